// Files that break the layout: each small crafted file must give a clear
// status, leave the record (or the container) without arrays, and never
// crash, overrun or return a wrong value quietly. The sanitizer build runs
// the same cases and catches what a status cannot show: a write past a
// field, a read past a cell, an allocation sized by a header's claim.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "fixture_match.h"
#include "inspect.h"
#include "read_kinds.h"
#include "same_records.h"

// A header with a negative row count makes CFITSIO itself, while it parses
// the header, ask for terabytes. In a normal run that allocation fails and
// CFITSIO returns a status; under AddressSanitizer it would abort the run
// instead. Letting it fail here as it does elsewhere also keeps the tests'
// own guard: any oversized allocation of the library's would then surface
// as MEMORY_ALLOCATION instead of the status a case expects.
extern "C" const char *__asan_default_options() {
  return "allocator_may_return_null=1";
}

namespace {

using fixture::Table;

using kinds::Kind;

const Kind &reader(const std::string &kind) { return kinds::named(kind); }

// A file holding `table` in HDU 3 after an OI_TARGET table (or in HDU 2 if
// it is the target table); a data table is followed by the array and
// wavelength tables it names, so that the whole-file reader finds them.
std::string file_with(const Table &table, fixture::TempDir &dir) {
  const std::string path = dir.path(table.extname + ".fits");
  fixture::File file;
  const std::string kind = table.extname;
  if (kind != "OI_TARGET")
    file.add(fixture::oi_target(1));
  file.add(table);
  if (kind == "OI_VIS" || kind == "OI_VIS2" || kind == "OI_T3")
    file.add(fixture::oi_array("A", 1)).add(fixture::oi_wavelength("W", 3));
  EXPECT_EQ(0, file.write(path));
  return path;
}

int hdu_of(const Table &table) { return table.extname == "OI_TARGET" ? 2 : 3; }

// What the reader of the table's kind and the whole-file reader make of
// the file at `path`.
struct Outcome {
  STATUS table = 0;
  STATUS file = 0;
  std::vector<std::string> stack; // messages of the table reader
};

Outcome read_both(const std::string &path, const Table &expected) {
  Outcome out;
  oi_hush_errors = 1;
  fits_clear_errmsg();
  fitsfile *f = nullptr;
  STATUS status = 0;
  fits_open_file(&f, path.c_str(), READONLY, &status);
  if (status == 0) {
    STATUS readStatus = 0;
    out.table =
        reader(expected.extname).read(f, expected, &readStatus, nullptr);
    out.stack = inspect::error_stack();
    fits_close_file(f, &status);
  } else {
    out.table = status;
  }
  fits_clear_errmsg();

  oi_fits oi;
  status = 0;
  out.file = read_oi_fits(path.c_str(), &oi, &status);
  oi_hush_errors = 0;
  fits_clear_errmsg();
  if (status != 0) {
    EXPECT_TRUE(same::zeroed(oi)) << "read_oi_fits left a partial container";
  }
  free_oi_fits(&oi);
  return out;
}

// --- strings wider than their fields ----------------------------------------

TEST(MalformedStrings, WiderColumnReadsWhatFitsRefusesTheRest) {
  struct Case {
    const char *kind;
    const char *column;
    const char *tform;
    std::size_t capacity; // characters the record field holds
  };
  const std::vector<Case> cases = {
      {"OI_TARGET", "TARGET", "32A", 16},  {"OI_TARGET", "SPECTYP", "17A", 16},
      {"OI_TARGET", "VELTYP", "16A", 8},   {"OI_TARGET", "VELDEF", "9A", 8},
      {"OI_ARRAY", "TEL_NAME", "20A", 16}, {"OI_ARRAY", "STA_NAME", "70A", 16},
  };
  fixture::TempDir dir;
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.column + " " + c.tform);
    Table t = reader(c.kind).make(3, 0);
    t.set_tform(c.column, c.tform);
    std::vector<std::string> &cells = t.column(c.column)->strings;
    cells[0] = "X";
    // Exactly as long as the field holds, then the same with blanks after
    // it, which FITS does not count.
    cells[1] = std::string(c.capacity, 'F');
    cells[2] = std::string(c.capacity, 'G') + "   ";
    Outcome fits = read_both(file_with(t, dir), t);
    EXPECT_EQ(0, fits.table);
    EXPECT_EQ(0, fits.file);

    cells[2] = std::string(c.capacity + 1, 'H');
    const Outcome wide = read_both(file_with(t, dir), t);
    EXPECT_EQ(COL_TOO_WIDE, wide.table);
    EXPECT_EQ(COL_TOO_WIDE, wide.file);
    EXPECT_TRUE(
        inspect::stack_mentions(wide.stack, {c.kind, c.column, "row 3"}))
        << ::testing::PrintToString(wide.stack);
  }
}

// --- repeat counts
// -------------------------------------------------------------

// A per-channel column or FLAG whose repeat differs from the first
// per-channel column's would have the reader run into the next row's cells
// or leave channels unset.
TEST(MalformedRepeats, PerChannelColumnsAgreeWithTheFirst) {
  const std::vector<std::pair<const char *, std::vector<const char *>>> cases =
      {{"OI_VIS", {"VISAMPERR", "VISPHI", "VISPHIERR", "FLAG"}},
       {"OI_VIS2", {"VIS2ERR", "FLAG"}},
       {"OI_T3", {"T3AMPERR", "T3PHI", "T3PHIERR", "FLAG"}}};
  fixture::TempDir dir;
  for (const auto &[kind, columns] : cases) {
    for (const char *column : columns) {
      for (int repeat : {2, 4, 0, 1}) {
        SCOPED_TRACE(std::string(kind) + " " + column + " repeat " +
                     std::to_string(repeat));
        Table t = reader(kind).make(3, 3);
        const std::string code = std::string(column) == "FLAG" ? "L" : "D";
        t.set_tform(column, std::to_string(repeat) + code);
        const Outcome o = read_both(file_with(t, dir), t);
        EXPECT_EQ(BAD_TFORM, o.table);
        EXPECT_EQ(BAD_TFORM, o.file);
        EXPECT_TRUE(inspect::stack_mentions(o.stack, {kind, column}))
            << ::testing::PrintToString(o.stack);
      }
    }
  }
}

// The first per-channel column sets the count; the others then disagree.
TEST(MalformedRepeats, FirstPerChannelColumnDiffering) {
  fixture::TempDir dir;
  for (const auto &[kind, first] :
       {std::pair<const char *, const char *>{"OI_VIS", "VISAMP"},
        {"OI_VIS2", "VIS2DATA"},
        {"OI_T3", "T3AMP"}}) {
    SCOPED_TRACE(kind);
    Table t = reader(kind).make(2, 3);
    t.set_tform(first, "5D");
    const Outcome o = read_both(file_with(t, dir), t);
    EXPECT_EQ(BAD_TFORM, o.table);
    EXPECT_EQ(BAD_TFORM, o.file);
  }
}

// Fixed-size fields need their elements: fewer is refused, more are
// ignored beyond the field (as reading the first elements of a cell does).
TEST(MalformedRepeats, FixedSizeColumns) {
  struct Case {
    const char *kind;
    const char *column;
    const char *tform;
    STATUS expected;
  };
  const std::vector<Case> cases = {
      {"OI_VIS", "STA_INDEX", "1I", BAD_TFORM},
      {"OI_VIS2", "STA_INDEX", "1I", BAD_TFORM},
      {"OI_T3", "STA_INDEX", "2I", BAD_TFORM},
      {"OI_ARRAY", "STAXYZ", "2D", BAD_TFORM},
      {"OI_ARRAY", "STAXYZ", "D", BAD_TFORM},
      {"OI_VIS", "UCOORD", "0D", BAD_TFORM},
      {"OI_T3", "STA_INDEX", "4I", 0},
      {"OI_VIS", "STA_INDEX", "3I", 0},
      {"OI_ARRAY", "STAXYZ", "4D", 0},
  };
  fixture::TempDir dir;
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.column + " " + c.tform);
    Table t = reader(c.kind).make(3, 2);
    t.set_tform(c.column, c.tform);
    const Outcome o = read_both(file_with(t, dir), t);
    EXPECT_EQ(c.expected, o.table);
    EXPECT_EQ(c.expected, o.file);
  }
}

// Variable-length arrays hold their cells in the heap: no fixed repeat to
// read by.
TEST(MalformedRepeats, VariableLengthColumnsRefused) {
  fixture::TempDir dir;
  for (const auto &[kind, column] :
       {std::pair<const char *, const char *>{"OI_VIS", "VISAMP"},
        {"OI_VIS", "VISPHI"},
        {"OI_VIS2", "FLAG"},
        {"OI_T3", "T3PHIERR"}}) {
    SCOPED_TRACE(std::string(kind) + " " + column);
    Table t = reader(kind).make(2, 3);
    t.set_tform(column, std::string(column) == "FLAG" ? "1PL(3)" : "1PD(3)");
    const Outcome o = read_both(file_with(t, dir), t);
    EXPECT_EQ(BAD_TFORM, o.table);
    EXPECT_EQ(BAD_TFORM, o.file);
  }
}

// --- counts beyond the record or the file
// --------------------------------------

// A header may claim rows the file cannot hold, or more than the record's
// count can say: both fail before anything is sized from the claim.
TEST(MalformedCounts, RowCountsClaimedByTheHeader) {
  struct Case {
    long long naxis2;
    STATUS configuration; // OI_TARGET, OI_ARRAY, OI_WAVELENGTH (int counts)
    STATUS data;          // OI_VIS, OI_VIS2, OI_T3 (long counts)
  };
  const std::vector<Case> cases = {
      {1000000000000LL, ARRAY_TOO_BIG, READ_ERROR},
      {3000000000LL, ARRAY_TOO_BIG, READ_ERROR},
      {2147483648LL, ARRAY_TOO_BIG, READ_ERROR},
      {2147483647LL, READ_ERROR, READ_ERROR},
      {100000, READ_ERROR, READ_ERROR},
      // Past the fill of the table's last block.
      {1000, READ_ERROR, READ_ERROR},
  };
  fixture::TempDir dir;
  for (const Kind &r : kinds::all()) {
    const std::string kind = r.name;
    const bool data = kind == "OI_VIS" || kind == "OI_VIS2" || kind == "OI_T3";
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(r.name) + " NAXIS2 " + std::to_string(c.naxis2));
      const Table t = r.make(4, 3);
      const std::string path = file_with(t, dir);
      ASSERT_EQ(0, fixture::patch_key(path, hdu_of(t), "NAXIS2", c.naxis2));
      const Outcome o = read_both(path, t);
      const STATUS expected = data ? c.data : c.configuration;
      EXPECT_EQ(expected, o.table);
      // The whole-file reader meets the claim first in the array pass,
      // which walks past a wavelength table whose rows would run past the
      // end of the file.
      EXPECT_EQ(kind == "OI_WAVELENGTH" ? READ_ERROR : expected, o.file);
      EXPECT_TRUE(inspect::stack_mentions(o.stack, {r.name}))
          << ::testing::PrintToString(o.stack);
    }
  }
}

// The row width and the repeat counts agree with each other, but the
// channel count is beyond an int, or beyond what the file holds.
TEST(MalformedCounts, ChannelCountsClaimedByTheHeader) {
  struct Case {
    const char *kind;
    std::vector<int> columns; // TFORMn of every per-channel column
    long long repeat;
    STATUS expected;
  };
  const std::vector<Case> cases = {
      {"OI_VIS", {5, 6, 7, 8, 12}, 3000000000LL, ARRAY_TOO_BIG},
      {"OI_VIS2", {5, 6, 10}, 2147483648LL, ARRAY_TOO_BIG},
      {"OI_T3", {5, 6, 7, 8, 14}, 1LL << 40, ARRAY_TOO_BIG},
      {"OI_VIS", {5, 6, 7, 8, 12}, 1000000, READ_ERROR},
      {"OI_T3", {5, 6, 7, 8, 14}, 2147483647LL, READ_ERROR},
  };
  fixture::TempDir dir;
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " repeat " + std::to_string(c.repeat));
    const Table t = reader(c.kind).make(2, 3);
    const std::string path = file_with(t, dir);
    long long naxis1 = 0;
    for (const inspect::Card &card : inspect::cards(path, 3))
      if (card.name == "NAXIS1")
        naxis1 = std::stoll(card.value);
    std::vector<std::pair<std::string, fixture::Value>> cards;
    for (int n : c.columns) {
      const bool flag = n == c.columns.back();
      cards.emplace_back("TFORM" + std::to_string(n),
                         std::to_string(c.repeat) + (flag ? "L" : "D"));
      naxis1 += (c.repeat - 3) * (flag ? 1 : 8);
    }
    cards.emplace_back("NAXIS1", naxis1);
    ASSERT_EQ(0, fixture::patch_keys(path, 3, cards));
    const Outcome o = read_both(path, t);
    EXPECT_EQ(c.expected, o.table);
    // Such rows cannot be in the file: the array pass, the first to walk
    // past the table, finds the file cut short.
    EXPECT_EQ(READ_ERROR, o.file);
  }
}

// Counts that are no counts at all.
TEST(MalformedCounts, NegativeCountsRefused) {
  fixture::TempDir dir;
  for (const Kind &r : kinds::all()) {
    SCOPED_TRACE(r.name);
    const Table t = r.make(2, 2);
    const std::string path = file_with(t, dir);
    ASSERT_EQ(0, fixture::patch_key(path, hdu_of(t), "NAXIS2", -3LL));
    const Outcome o = read_both(path, t);
    EXPECT_NE(0, o.table);
    EXPECT_NE(0, o.file);
  }
}

// --- values the record cannot hold
// ---------------------------------------------

TEST(MalformedValues, NoQuietlyWrongValues) {
  struct Case {
    const char *kind;
    const char *column;
    const char *tform;
    double value; // put in the second row
    STATUS expected;
  };
  const std::vector<Case> cases = {
      {"OI_TARGET", "TARGET_ID", "K", 1099511627776.0, NUM_OVERFLOW},
      {"OI_ARRAY", "STA_INDEX", "D", -3e10, NUM_OVERFLOW},
      {"OI_VIS", "TARGET_ID", "D", 4e9, NUM_OVERFLOW},
      {"OI_T3", "STA_INDEX", "3K", 1e15, NUM_OVERFLOW},
  };
  fixture::TempDir dir;
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.column);
    Table t = reader(c.kind).make(3, 2);
    t.set_tform(c.column, c.tform);
    std::vector<double> &cell = t.column(c.column)->numbers[1];
    std::fill(cell.begin(), cell.end(), c.value);
    const Outcome o = read_both(file_with(t, dir), t);
    EXPECT_EQ(c.expected, o.table);
    EXPECT_EQ(c.expected, o.file);
  }
}

// Columns of the wrong kind altogether: text for numbers, numbers for
// flags, the same name twice.
TEST(MalformedValues, ColumnsOfTheWrongKind) {
  fixture::TempDir dir;
  std::vector<std::pair<std::string, Table>> cases;
  {
    Table t = fixture::oi_vis("W", "A", 2, 2);
    *t.column("TARGET_ID") = {"TARGET_ID", "8A", "", {}, {"12", "x"}};
    cases.emplace_back("text TARGET_ID", t);
  }
  {
    Table t = fixture::oi_vis2("W", "A", 2, 2);
    t.column("FLAG")->tform = "2I";
    cases.emplace_back("numeric FLAG", t);
  }
  {
    Table t = fixture::oi_t3("W", "A", 2, 2);
    fixture::Column again = *t.column("TIME");
    again.ttype = "time";
    t.add_column(again);
    cases.emplace_back("TIME twice", t);
  }
  for (const auto &[label, table] : cases) {
    SCOPED_TRACE(label);
    const Outcome o = read_both(file_with(table, dir), table);
    EXPECT_NE(0, o.table);
    EXPECT_NE(0, o.file);
  }
}

// --- files that are not whole
// -------------------------------------------------

TEST(MalformedFiles, NotFitsAtAll) {
  fixture::TempDir dir;
  const std::vector<std::pair<std::string, std::string>> files = {
      {"empty.fits", ""},
      {"text.fits", "SIMPLE? no, just some text that is not FITS at all\n"},
      {"short.fits", std::string(100, ' ')}};
  for (const auto &[name, content] : files) {
    SCOPED_TRACE(name);
    const std::string path = dir.path(name);
    {
      std::FILE *f = std::fopen(path.c_str(), "wb");
      std::fwrite(content.data(), 1, content.size(), f);
      std::fclose(f);
    }
    oi_fits oi;
    STATUS status = 0;
    oi_hush_errors = 1;
    EXPECT_NE(0, read_oi_fits(path.c_str(), &oi, &status));
    oi_hush_errors = 0;
    fits_clear_errmsg();
    EXPECT_TRUE(same::zeroed(oi));
    free_oi_fits(&oi);
  }
}

// Every cut of a file, one card apart: a cut inside a header or inside the
// data of an HDU is a failure of the whole read; only a cut between HDUs
// leaves a valid, shorter file, read as such. A cut in the fill after an
// HDU's data may go either way, but a success then holds every table
// before the cut.
TEST(MalformedFiles, TruncatedAnywhere) {
  fixture::TempDir dir;
  const std::string whole = dir.path("whole.fits");
  fixture::File file;
  file.add(fixture::oi_target(3))
      .add(fixture::oi_array("A", 4))
      .add(fixture::Image{"PICTURE", {}})
      .add(fixture::oi_wavelength("W", 5))
      .add(fixture::oi_vis("W", "A", 30, 5))
      .add(fixture::oi_vis2("W", "A", 10, 5))
      .add(fixture::oi_t3("W", "A", 8, 5));
  ASSERT_EQ(0, file.write(whole));
  const std::vector<fixture::Extent> hdus = fixture::extents(whole);
  ASSERT_EQ(8u, hdus.size());
  const std::vector<unsigned char> bytes = fixture::file_bytes(whole);
  // The kind of each HDU's table, in file order ("" for the others).
  const std::vector<std::string> kinds = {
      "",       "OI_TARGET", "OI_ARRAY", "", "OI_WAVELENGTH",
      "OI_VIS", "OI_VIS2",   "OI_T3"};

  const std::string cut = dir.path("cut.fits");
  oi_hush_errors = 1;
  for (std::size_t at = 0; at <= bytes.size(); at += 80) {
    SCOPED_TRACE("cut at " + std::to_string(at));
    {
      std::FILE *f = std::fopen(cut.c_str(), "wb");
      std::fwrite(bytes.data(), 1, at, f);
      std::fclose(f);
    }
    const long long t = static_cast<long long>(at);
    bool partial = false, boundary = false;
    std::size_t complete = 0; // HDUs whose data end before the cut
    for (std::size_t i = 0; i < hdus.size(); ++i) {
      if (hdus[i].dataEnd <= t)
        complete = i + 1;
      if (hdus[i].header < t && t < hdus[i].dataEnd)
        partial = true;
      if (hdus[i].next == t)
        boundary = true;
    }
    oi_fits oi;
    STATUS status = 0;
    read_oi_fits(cut.c_str(), &oi, &status);
    fits_clear_errmsg();
    const bool hasTarget = complete >= 2;
    if (partial || !hasTarget) {
      EXPECT_NE(0, status);
    } else if (boundary) {
      EXPECT_EQ(0, status);
    }
    if (status != 0) {
      EXPECT_TRUE(same::zeroed(oi));
    } else {
      // Whatever was read is exactly the tables wholly before the cut.
      auto count = [&](const char *kind) {
        int n = 0;
        for (std::size_t i = 0; i < complete; ++i)
          n += kinds[i] == kind;
        return n;
      };
      EXPECT_EQ(count("OI_ARRAY"), oi.numArray);
      EXPECT_EQ(count("OI_WAVELENGTH"), oi.numWavelength);
      EXPECT_EQ(count("OI_VIS"), oi.numVis);
      EXPECT_EQ(count("OI_VIS2"), oi.numVis2);
      EXPECT_EQ(count("OI_T3"), oi.numT3);
    }
    free_oi_fits(&oi);
  }
  oi_hush_errors = 0;
}

} // namespace
