// Files that CFITSIO itself cannot read safely, as the fuzz targets found
// them. Each file is made by the fixture writer, most then given one raw
// card: the read must fail with a status and an error report, never crash.
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "filecheck.h"
#include "filemerge.h"
#include "fixture.h"
#include "inspect.h"
#include "same_records.h"
#include "tolvane.h"

namespace {

// Rewrites the card `name` of the header of HDU `hdu` (1 is the primary)
// with the 80 bytes of `card`, as they are: no quotes added, nothing
// checked. The file is walked first, so CFITSIO never parses the damage.
// Returns the card's offset in the file, -1 when the header lacks it.
long long put_card(const std::string &path, int hdu, const std::string &name,
                   const std::string &card) {
  const std::vector<fixture::Extent> hdus = fixture::extents(path);
  std::vector<unsigned char> bytes = fixture::file_bytes(path);
  const std::string key = (name + "        ").substr(0, 8);
  for (long long at = hdus[hdu - 1].header; at < hdus[hdu - 1].data;
       at += 80) {
    if (std::memcmp(&bytes[at], key.data(), 8) == 0) {
      const std::string padded = (card + std::string(80, ' ')).substr(0, 80);
      std::memcpy(&bytes[at], padded.data(), 80);
      std::FILE *f = std::fopen(path.c_str(), "wb");
      std::fwrite(bytes.data(), 1, bytes.size(), f);
      std::fclose(f);
      return at;
    }
  }
  ADD_FAILURE() << "no " << name << " in HDU " << hdu;
  return -1;
}

// A TTYPEn card whose value is `length` characters and not a quoted string.
std::string unquoted_ttype(int n, std::size_t length) {
  std::string card = "TTYPE" + std::to_string(n);
  card.resize(8, ' ');
  return card + "= " + std::string(length, 'X');
}

fixture::File observation() {
  fixture::File file;
  file.add(fixture::oi_target(2))
      .add(fixture::oi_array("A", 2))
      .add(fixture::oi_wavelength("W", 3))
      .add(fixture::oi_vis("W", "A", 2, 3))
      .add(fixture::oi_vis2("W", "A", 2, 3));
  return file;
}

STATUS read_file(const std::string &path, std::string *pErr) {
  oi_fits oi;
  STATUS status = 0;
  *pErr = inspect::capture([&] { read_oi_fits(path.c_str(), &oi, &status); })
              .err;
  EXPECT_TRUE(status != 0 || oi.numVis2 == 1);
  if (status != 0) {
    EXPECT_TRUE(same::zeroed(oi));
  }
  free_oi_fits(&oi);
  fits_clear_errmsg();
  return status;
}

// CFITSIO copies an unquoted TTYPEn value into its 70-byte column name
// unbounded; wherever the reader would meet such a header, it refuses the
// file before CFITSIO parses that header.
TEST(HostileHeaders, UnquotedColumnNamesTooLongForCfitsio) {
  struct Case {
    const char *where;
    // Damages the observation file at path.
    std::function<void(const std::string &path)> damage;
    STATUS expected;
  };
  const std::vector<Case> cases = {
      {"the target table, found by name",
       [](const std::string &path) {
         put_card(path, 2, "TTYPE2", unquoted_ttype(2, 70));
       },
       NO_QUOTE},
      // CFITSIO ends a keyword name at a blank, '=' or NUL: this is still
      // the primary header's END card.
      {"a target table after an END card with more on it",
       [](const std::string &path) {
         put_card(path, 1, "END", "END   * and more");
         put_card(path, 2, "TTYPE4", unquoted_ttype(4, 75));
       },
       NO_QUOTE},
      // CFITSIO takes the value after an '=' that follows the name, in
      // column 9 or not.
      {"a target table with an '=' right after the name",
       [](const std::string &path) {
         put_card(path, 2, "TTYPE8", "TTYPE8=" + std::string(72, 'p'));
       },
       NO_QUOTE},
      {"a data table the scans walk past",
       [](const std::string &path) {
         put_card(path, 6, "TTYPE5", unquoted_ttype(5, 71));
       },
       NO_QUOTE},
      {"the first HDU, parsed as the file opens",
       [](const std::string &path) {
         const long long start = fixture::extents(path)[1].header;
         put_card(path, 2, "TTYPE3", unquoted_ttype(3, 70));
         const std::vector<unsigned char> bytes = fixture::file_bytes(path);
         std::FILE *f = std::fopen(path.c_str(), "wb");
         std::fwrite(bytes.data() + start, 1, bytes.size() - start, f);
         std::fclose(f);
       },
       NO_QUOTE},
      // CFITSIO fails to read a block the file holds only in part but keeps
      // it in its buffer: a second parse of the header would find the card.
      {"a header whose last block is cut short",
       [](const std::string &path) {
         const fixture::Extent vis = fixture::extents(path)[4];
         EXPECT_GE(put_card(path, 5, "TTYPE12", unquoted_ttype(12, 70)),
                   vis.header + 2880);
         fixture::truncate_file(path, vis.header + 2880 + 2000);
       },
       READ_ERROR},
  };
  fixture::TempDir dir;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.where);
    const std::string path = dir.path("hostile.fits");
    ASSERT_EQ(0, observation().write(path));
    c.damage(path);
    std::string err;
    EXPECT_EQ(c.expected, read_file(path, &err));
    EXPECT_NE(std::string::npos, err.find("CFITSIO error in read_oi_fits"))
        << err;
    if (c.expected == NO_QUOTE) {
      EXPECT_NE(std::string::npos, err.find("TTYPE")) << err;
    }
    // The streaming merge reads its inputs on its own path.
    oi_merge_stream *pStream = new_oi_merge_stream(nullptr);
    STATUS status = 0;
    oi_hush_errors = 1;
    EXPECT_EQ(c.expected, add_oi_merge_input(pStream, path.c_str(), &status));
    oi_hush_errors = 0;
    fits_clear_errmsg();
    free_oi_merge_stream(pStream);
    // So do the check and the lossless merge, which describe files whole,
    // on several threads when there are inputs enough.
    oi_check_options checkOptions;
    init_oi_check_options(&checkOptions);
    oi_check_report report{};
    status = 0;
    oi_hush_errors = 1;
    EXPECT_EQ(c.expected,
              check_oi_fits(path.c_str(), &checkOptions, &report, &status));
    free_oi_check_report(&report);
    const std::vector<const char *> inputs(9, path.c_str());
    oi_file_merge_options mergeOptions;
    init_oi_file_merge_options(&mergeOptions);
    mergeOptions.quiet = 1;
    status = 0;
    EXPECT_EQ(c.expected,
              merge_oi_files(inputs.data(), static_cast<int>(inputs.size()),
                             dir.path("merged.fits").c_str(), &mergeOptions,
                             nullptr, &status));
    oi_hush_errors = 0;
    fits_clear_errmsg();
  }
}

// CFITSIO's message about an integer value it cannot convert overruns its
// buffer for a value of 29 characters or more; the reader refuses such a
// value before CFITSIO converts it.
TEST(HostileHeaders, IntegerValuesTooLongForCfitsio) {
  struct Case {
    const char *what;
    const char *replaces; // the card of the OI_VIS header rewritten
    std::string card;
    STATUS expected;
  };
  const std::string garbage(40, 'X'), digits(60, '9');
  const std::vector<Case> cases = {
      {"OI_REVN of letters", "OI_REVN", "OI_REVN = " + garbage, BAD_INTKEY},
      {"OI_REVN of digits", "OI_REVN", "OI_REVN = " + digits, BAD_INTKEY},
      {"OI_REVN quoted", "OI_REVN", "OI_REVN = '" + garbage + "'", BAD_INTKEY},
      // CFITSIO looks a keyword up from the last card read: the value
      // checked and the value converted must be the same card's.
      {"OI_REVN twice, the second too long", "EXTVER",
       "OI_REVN = " + garbage, 0},
  };
  fixture::TempDir dir;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.path("hostile.fits");
    ASSERT_EQ(0, observation().write(path));
    put_card(path, 5, c.replaces, c.card);
    std::string err;
    EXPECT_EQ(c.expected, read_file(path, &err)) << err;
  }
}

// The single-table readers walk a file their caller opened; they too stop
// before a header that CFITSIO cannot parse.
TEST(HostileHeaders, SingleTableReadersStopBeforeTheHeader) {
  fixture::TempDir dir;
  const std::string path = dir.path("hostile.fits");
  ASSERT_EQ(0, observation().write(path));
  put_card(path, 6, "TTYPE1", unquoted_ttype(1, 70));
  oi_hush_errors = 1;
  struct Read {
    const char *name;
    std::function<STATUS(fitsfile *, STATUS *)> call;
  };
  const std::vector<Read> reads = {
      {"read_next_oi_vis2",
       [](fitsfile *f, STATUS *s) {
         oi_vis2 t{};
         read_next_oi_vis2(f, &t, s);
         free_oi_vis2(&t);
         return *s;
       }},
      {"read_oi_target",
       [](fitsfile *f, STATUS *s) {
         oi_target t{};
         read_oi_target(f, &t, s);
         free_oi_target(&t);
         return *s;
       }},
      {"read_oi_wavelength",
       [](fitsfile *f, STATUS *s) {
         oi_wavelength t{};
         read_oi_wavelength(f, const_cast<char *>("W"), &t, s);
         free_oi_wavelength(&t);
         return *s;
       }},
  };
  for (const Read &r : reads) {
    SCOPED_TRACE(r.name);
    fitsfile *f = nullptr;
    STATUS status = 0;
    ASSERT_EQ(0, fits_open_file(&f, path.c_str(), READONLY, &status));
    EXPECT_EQ(NO_QUOTE, r.call(f, &status));
    status = 0;
    fits_close_file(f, &status);
    fits_clear_errmsg();
  }
  oi_hush_errors = 0;
}

// Only what overruns is refused: an unquoted name that fits is CFITSIO's
// to read, on a column the reader does not use.
TEST(HostileHeaders, UnquotedColumnNameThatFitsIsRead) {
  fixture::TempDir dir;
  const std::string path = dir.path("odd.fits");
  fixture::File file = observation();
  fixture::File odd;
  for (fixture::Hdu hdu : file.hdus()) {
    if (auto *t = std::get_if<fixture::Table>(&hdu); t && t->extname == "OI_VIS2")
      t->add_column({"EXTRA", "D", "", {{1.0}, {2.0}}, {}});
    odd.add(hdu);
  }
  ASSERT_EQ(0, odd.write(path));
  put_card(path, 6, "TTYPE11", unquoted_ttype(11, 69));
  std::string err;
  EXPECT_EQ(0, read_file(path, &err)) << err;
}

// A string column may hold several substrings per cell ("8A2": four of two
// characters). CFITSIO puts its null value, "NULL", in place of a substring
// that starts with a NUL byte, here the padding of "OPTICAL", however narrow
// the substring; the reader takes the first substring of each cell, and its
// buffer has room for what CFITSIO writes (the sanitizer build checks).
TEST(HostileTables, StringColumnOfNarrowSubstrings) {
  fixture::TempDir dir;
  const std::string path = dir.path("narrow.fits");
  ASSERT_EQ(0, fixture::File()
                   .add(fixture::oi_target(2).set_tform("VELDEF", "8A2"))
                   .write(path));
  oi_fits oi;
  STATUS status = 0;
  ASSERT_EQ(0, read_oi_fits(path.c_str(), &oi, &status));
  ASSERT_EQ(2, oi.targets.ntarget);
  EXPECT_STREQ("OP", oi.targets.targ[0].veldef);
  EXPECT_STREQ("OP", oi.targets.targ[1].veldef);
  free_oi_fits(&oi);
}

} // namespace
