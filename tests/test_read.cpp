// Reading tables and files: the two scans, what each reader takes from a
// table and what it requires, revision warnings, the error report and its
// silencing, zero-row tables, and the whole-file reader with its name
// indexes.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "fixture_match.h"
#include "inspect.h"
#include "read_kinds.h"
#include "same_records.h"

namespace {

using fixture::Table;

// A file open read-only for the length of a test.
class Open {
public:
  // A constructor returns no value, so the fatal ASSERT macros can't be used here. A failed open
  // is recorded as a test failure and the object still gets built.
  explicit Open(const std::string &path) {
    STATUS status = 0;
    fits_open_file(&f_, path.c_str(), READONLY, &status);
    EXPECT_EQ(0, status) << path;
  }
  // Closes just what was opened. The status is local, so an error on closing is not reported.
  ~Open() {
    STATUS status = 0;
    if (f_ != nullptr)
      fits_close_file(f_, &status);
  }
  // The object owns the handle. A copy would hold the same pointer, and the two destructors would
  // close it twice.
  Open(const Open &) = delete;
  Open &operator=(const Open &) = delete;
  fitsfile *get() { return f_; }
  // Absolute HDU numbers count from 1, the primary HDU. In files built with fixture::File the
  // first added table is therefore HDU 2.
  void move(int hdu) {
    STATUS status = 0;
    fits_movabs_hdu(f_, hdu, nullptr, &status);
    EXPECT_EQ(0, status);
  }
  // The current position, counted as in move(). The tests use it to see where a reader has left
  // the file.
  int hdu() {
    int n = 0;
    fits_get_hdu_num(f_, &n);
    return n;
  }

private:
  // Stays null if nothing was opened, which is what the destructor tests for.
  fitsfile *f_ = nullptr;
};

using same::no_arrays;

// A record filled with a pattern, to show that a call left it alone.
template <class T> struct Untouched {
  T record;
  // The pattern is not zero, so a reader that merely cleared the record would be noticed too. T
  // has to be a plain C struct for the byte fill to be allowed.
  Untouched() { std::memset(&record, 0xAB, sizeof record); }
  // Compares the raw bytes, padding included. That works because both records were filled by
  // memset over their full size, not member by member.
  bool still() const {
    T pattern;
    std::memset(&pattern, 0xAB, sizeof pattern);
    return std::memcmp(&pattern, &record, sizeof record) == 0;
  }
};

// --- the scans
// ------------------------------------------------------------------

// TARGET, an image and an ASCII table named like an array (with ARRNAME A),
// arrays A and B around a wavelength table, an unnamed image.
fixture::File scan_file() {
  // With the primary as HDU 1 the places are: target 2, image 3, array A 4, ASCII table 5,
  // wavelength table W 6, unnamed image 7, array B 8. The tests below rely on these numbers, so
  // adding or moving an entry means changing them as well.
  fixture::File f;
  f.add(fixture::oi_target(2))
      .add(fixture::Image{"OI_ARRAY", {{"ARRNAME", std::string("A"), "", ""}}})
      .add(fixture::oi_array("A", 3))
      .add(fixture::AsciiTable{"OI_ARRAY",
                               {{"ARRNAME", std::string("A"), "", ""}}})
      .add(fixture::oi_wavelength("W", 4))
      .add(fixture::Image{})
      .add(fixture::oi_array("B", 2));
  return f;
}

// A relative scan begins after the current HDU and stays on the table it has read, so repeated
// calls step through the file. From HDU 1 the first call passes the image at 3 and stops at 4; the
// second passes the ASCII table at 5 and stops at 8. Neither look-alike may be taken, although
// both carry the right EXTNAME and an ARRNAME.
TEST(ReadScan, RelativeScanWalksOneKindInFileOrder) {
  fixture::TempDir dir;
  const std::string path = dir.path("scan.fits");
  ASSERT_EQ(0, scan_file().write(path));
  Open file(path);

  oi_array a{}, b{};
  STATUS status = 0;
  // The output is captured to show that passing over HDUs of other kinds prints nothing.
  const inspect::Output o = inspect::capture([&] {
    read_next_oi_array(file.get(), &a, &status);
    EXPECT_EQ(4, file.hdu());
    read_next_oi_array(file.get(), &b, &status);
    EXPECT_EQ(8, file.hdu());
  });
  ASSERT_EQ(0, status);
  EXPECT_EQ("", o.out + o.err);
  EXPECT_TRUE(matches::table(fixture::oi_array("A", 3), a));
  EXPECT_TRUE(matches::table(fixture::oi_array("B", 2), b));

  // Past array B there is no further match. Running out of tables is the normal end of a loop over
  // a file, so it sets END_OF_FILE but prints no report and leaves the record as it was.
  Untouched<oi_array> end;
  const inspect::Output last = inspect::capture([&] {
    EXPECT_EQ(END_OF_FILE,
              read_next_oi_array(file.get(), &end.record, &status));
  });
  EXPECT_EQ(END_OF_FILE, status);
  EXPECT_EQ("", last.out + last.err);
  EXPECT_TRUE(end.still());
  free_oi_array(&a);
  free_oi_array(&b);

  oi_wavelength w{};
  // Both resets are needed: a reader called with a status already set does nothing, and the last
  // scan has left the file beyond the wavelength table at HDU 6.
  status = 0;
  file.move(1);
  ASSERT_EQ(0, read_next_oi_wavelength(file.get(), &w, &status));
  EXPECT_TRUE(matches::table(fixture::oi_wavelength("W", 4), w));
  free_oi_wavelength(&w);
  // The record was freed just above. Nothing is read into it here, so it needs no second free.
  EXPECT_EQ(END_OF_FILE, read_next_oi_wavelength(file.get(), &w, &status));
  fits_clear_errmsg();
}

// The search by name must not depend on where the file stands. The loop begins it from each of the
// eight HDUs: from HDU 8, for example, array A at 4 lies behind the current position and still has
// to be found.
TEST(ReadScan, AbsoluteScanFindsByNameFromAnyPosition) {
  fixture::TempDir dir;
  const std::string path = dir.path("scan.fits");
  ASSERT_EQ(0, scan_file().write(path));
  Open file(path);
  // A scan leaves nothing on CFITSIO's message stack, whose few places
  // marks left behind would take from the caller's messages.
  fits_clear_errmsg();
  // Planted before the loop and read back after it. The 24 searches in between, three for each of
  // eight starting points, must not push it off the stack.
  fits_write_errmsg("the caller's own message");
  for (int start = 1; start <= 8; ++start) {
    SCOPED_TRACE("from HDU " + std::to_string(start));
    // B comes first and A second, so that one lookup aims at the last HDU and the other at a table
    // in the middle. The cast is there because the reader takes a non-const char pointer.
    for (const auto &[name, rows, hdu] :
         {std::tuple<const char *, int, int>{"B", 2, 8}, {"A", 3, 4}}) {
      file.move(start);
      oi_array t{};
      STATUS status = 0;
      ASSERT_EQ(
          0, read_oi_array(file.get(), const_cast<char *>(name), &t, &status));
      EXPECT_EQ(hdu, file.hdu());
      EXPECT_TRUE(matches::table(fixture::oi_array(name, rows), t));
      free_oi_array(&t);
    }
    // The array searches have moved the file, so the starting point is set again before the
    // wavelength search.
    file.move(start);
    oi_wavelength w{};
    STATUS status = 0;
    ASSERT_EQ(0, read_oi_wavelength(file.get(), const_cast<char *>("W"), &w,
                                    &status));
    EXPECT_TRUE(matches::table(fixture::oi_wavelength("W", 4), w));
    free_oi_wavelength(&w);
  }
  char message[FLEN_ERRMSG] = "";
  // CFITSIO hands out the oldest message first, so the planted one comes back here if it is still
  // on the stack.
  fits_read_errmsg(message);
  EXPECT_STREQ("the caller's own message", message);
  fits_clear_errmsg();
}

// A search by name that finds nothing is an error, BAD_HDU_NUM, and is reported, unlike the silent
// END_OF_FILE of a relative scan.
TEST(ReadScan, AbsoluteScanWithoutMatch) {
  fixture::TempDir dir;
  const std::string path = dir.path("scan.fits");
  ASSERT_EQ(0, scan_file().write(path));
  Open file(path);
  // Pairs a call with the function name expected in its error report.
  struct Case {
    const char *reader;
    std::function<STATUS(STATUS *)> read;
  };
  // Zeroed first, so that no_arrays() below can tell whether a failed search has left an array
  // pointer in them.
  oi_array a{};
  oi_wavelength w{};
  const std::vector<Case> cases = {
      {"read_oi_array",
       [&](STATUS *s) {
         return read_oi_array(file.get(), const_cast<char *>("C"), &a, s);
       }},
      // Names are exact: case counts.
      {"read_oi_array",
       [&](STATUS *s) {
         return read_oi_array(file.get(), const_cast<char *>("b"), &a, s);
       }},
      {"read_oi_wavelength",
       [&](STATUS *s) {
         // "A" does exist in the file, but as an ARRNAME. A wavelength search must look at the
         // INSNAME of wavelength tables and so not find it.
         return read_oi_wavelength(file.get(), const_cast<char *>("A"), &w, s);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reader);
    STATUS status = 0;
    const inspect::Output o = inspect::capture([&] { c.read(&status); });
    // The calls leave messages behind on failure. Clearing them keeps one case from affecting the
    // next.
    fits_clear_errmsg();
    EXPECT_EQ(BAD_HDU_NUM, status);
    // The whole list is compared, so one failure has to give exactly one report line, under the
    // name of the function that the caller used.
    EXPECT_EQ(std::vector<std::string>{std::string("CFITSIO error in ") +
                                       c.reader + ":"},
              inspect::reports(o.err));
    EXPECT_TRUE(no_arrays(a));
    EXPECT_TRUE(no_arrays(w));
  }
}

// A file of one primary HDU has nothing to search.
TEST(ReadScan, AbsoluteScanOfAPrimaryAlone) {
  fixture::TempDir dir;
  const std::string path = dir.path("primary.fits");
  // A fixture::File with nothing added still writes its primary HDU, so the file is valid and can
  // be opened.
  ASSERT_EQ(0, fixture::File().write(path));
  Open file(path);
  oi_array a{};
  STATUS status = 0;
  // The flag is global and shared by the tests of this program. It is set just around the call and
  // put back to 0, or later tests that expect a report would find none.
  oi_hush_errors = 1;
  read_oi_array(file.get(), const_cast<char *>("A"), &a, &status);
  oi_hush_errors = 0;
  fits_clear_errmsg();
  EXPECT_EQ(BAD_HDU_NUM, status);
}

// An array table without ARRNAME is no candidate for the search by name,
// but the relative scan reads it and fails on the missing keyword.
TEST(ReadScan, ArrayWithoutArrname) {
  // The table without ARRNAME is HDU 3 and array B is HDU 4, so both kinds of scan meet the
  // incomplete table before the good one.
  fixture::TempDir dir;
  const std::string path = dir.path("noname.fits");
  ASSERT_EQ(0, fixture::File()
                   .add(fixture::oi_target(1))
                   .add(fixture::oi_array("X", 1).drop_key("ARRNAME"))
                   .add(fixture::oi_array("B", 2))
                   .write(path));
  Open file(path);
  oi_array t{};
  STATUS status = 0;
  ASSERT_EQ(0, read_oi_array(file.get(), const_cast<char *>("B"), &t, &status));
  EXPECT_EQ(4, file.hdu());
  free_oi_array(&t);

  // Back to the start, so that the relative scan comes to HDU 3 first. It selects by table kind
  // alone and finds the missing keyword when it reads the table.
  file.move(1);
  const inspect::Output o =
      inspect::capture([&] { read_next_oi_array(file.get(), &t, &status); });
  fits_clear_errmsg();
  EXPECT_EQ(KEY_NO_EXIST, status);
  EXPECT_EQ(std::vector<std::string>{"CFITSIO error in read_next_oi_array:"},
            inspect::reports(o.err));
  // After a failed read the caller has nothing to free.
  EXPECT_TRUE(no_arrays(t));
}

// A binary table without EXTNAME ends a relative scan that meets it; the
// absolute scan passes it over.
TEST(ReadScan, BinaryTableWithoutExtname) {
  // No extname is set on this table. It becomes HDU 3, between the target table and array A at HDU
  // 4, so a scan from HDU 1 has to deal with it first.
  Table anonymous;
  anonymous.cols.push_back({"X", "D", "", {{1.0}}, {}});
  fixture::TempDir dir;
  const std::string path = dir.path("anonymous.fits");
  ASSERT_EQ(0, fixture::File()
                   .add(fixture::oi_target(1))
                   .add(anonymous)
                   .add(fixture::oi_array("A", 2))
                   .write(path));
  Open file(path);
  oi_array t{};
  STATUS status = 0;
  file.move(1);
  const inspect::Output o =
      inspect::capture([&] { read_next_oi_array(file.get(), &t, &status); });
  fits_clear_errmsg();
  // The scan stops with an error at HDU 3 and does not go on to the array table behind it.
  EXPECT_EQ(KEY_NO_EXIST, status);
  EXPECT_EQ(std::vector<std::string>{"CFITSIO error in read_next_oi_array:"},
            inspect::reports(o.err));

  // The failure left the status set, and the next reader would return at once with it. The
  // position needs no reset, because the search by name does not depend on it.
  status = 0;
  ASSERT_EQ(0, read_oi_array(file.get(), const_cast<char *>("A"), &t, &status));
  EXPECT_TRUE(matches::table(fixture::oi_array("A", 2), t));
  free_oi_array(&t);
}

// The three names differ from the right ones in case alone: all letters, some letters, and just
// the last one. The last form makes sure that the comparison covers the full length of the name.
TEST(ReadScan, ExtnameIsCaseSensitive) {
  Table array = fixture::oi_array("A", 2);
  array.extname = "oi_array";
  Table vis = fixture::oi_vis("W", "A", 1, 2);
  vis.extname = "Oi_Vis";
  Table wave = fixture::oi_wavelength("W", 2);
  wave.extname = "OI_WAVELENGTh";
  fixture::TempDir dir;
  const std::string path = dir.path("case.fits");
  ASSERT_EQ(0, fixture::File()
                   .add(fixture::oi_target(1))
                   .add(array)
                   .add(wave)
                   .add(vis)
                   .write(path));
  Open file(path);
  STATUS status = 0;
  oi_array a{};
  oi_wavelength w{};
  oi_vis v{};
  EXPECT_EQ(END_OF_FILE, read_next_oi_array(file.get(), &a, &status));
  // END_OF_FILE from the previous scan is still in the status. Without the reset the next reader
  // would return that value without looking at the file, and the expectation would pass for the
  // wrong reason.
  status = 0;
  file.move(1);
  EXPECT_EQ(END_OF_FILE, read_next_oi_wavelength(file.get(), &w, &status));
  status = 0;
  file.move(1);
  EXPECT_EQ(END_OF_FILE, read_next_oi_vis(file.get(), &v, &status));
  status = 0;
  // Reports are silenced from here on. The relative scans above end without printing, but a failed
  // search by name would report.
  oi_hush_errors = 1;
  EXPECT_EQ(BAD_HDU_NUM,
            read_oi_array(file.get(), const_cast<char *>("A"), &a, &status));
  status = 0;
  EXPECT_EQ(BAD_HDU_NUM, read_oi_wavelength(file.get(), const_cast<char *>("W"),
                                            &w, &status));
  oi_hush_errors = 0;
  fits_clear_errmsg();
}

// The names differ only by a suffix: OI_VIS2 is no OI_VIS, and the other
// way round.
TEST(ReadScan, DataKindsKeptApart) {
  // The tables are OI_VIS2 at HDU 3, OI_T3 at 4 and OI_VIS at 5. The row counts 2, 1 and 3 differ,
  // so a table taken for another kind would not match its expected content.
  fixture::TempDir dir;
  const std::string path = dir.path("kinds.fits");
  const Table vis2 = fixture::oi_vis2("W", "", 2, 3);
  const Table vis = fixture::oi_vis("W", "", 3, 3);
  const Table t3 = fixture::oi_t3("W", "", 1, 3);
  ASSERT_EQ(0, fixture::File()
                   .add(fixture::oi_target(1))
                   .add(vis2)
                   .add(t3)
                   .add(vis)
                   .write(path));
  Open file(path);
  STATUS status = 0;
  oi_vis v{};
  // The scan meets OI_VIS2 at HDU 3 first. A comparison of just the first six characters would
  // stop there instead of at 5.
  ASSERT_EQ(0, read_next_oi_vis(file.get(), &v, &status));
  EXPECT_EQ(5, file.hdu());
  EXPECT_TRUE(matches::table(vis, v));
  free_oi_vis(&v);
  EXPECT_EQ(END_OF_FILE, read_next_oi_vis(file.get(), &v, &status));

  status = 0;
  file.move(1);
  oi_vis2 v2{};
  ASSERT_EQ(0, read_next_oi_vis2(file.get(), &v2, &status));
  EXPECT_EQ(3, file.hdu());
  EXPECT_TRUE(matches::table(vis2, v2));
  free_oi_vis2(&v2);
  // The other direction: after HDU 3 the remaining tables are OI_T3 and OI_VIS, and neither may be
  // taken for OI_VIS2.
  EXPECT_EQ(END_OF_FILE, read_next_oi_vis2(file.get(), &v2, &status));

  status = 0;
  file.move(1);
  oi_t3 t{};
  ASSERT_EQ(0, read_next_oi_t3(file.get(), &t, &status));
  EXPECT_TRUE(matches::table(t3, t));
  free_oi_t3(&t);
  fits_clear_errmsg();
}

// The target reader has no relative form here: it takes the first OI_TARGET table wherever the
// file stands. The two tables are HDU 3 with three rows and HDU 4 with one row and another name.
TEST(ReadTarget, FirstTargetTableFromAnyPosition) {
  fixture::TempDir dir;
  const std::string path = dir.path("two.fits");
  const Table first = fixture::oi_target(3);
  Table second = fixture::oi_target(1);
  second.column("TARGET")->strings[0] = "OTHER";
  ASSERT_EQ(0, fixture::File()
                   .add(fixture::oi_array("A", 1))
                   .add(first)
                   .add(second)
                   .write(path));
  Open file(path);
  // Starts on the second target table, so a reader that looked at the current HDU or searched
  // onward from it would return the wrong one.
  file.move(4);
  oi_target t{};
  STATUS status = 0;
  ASSERT_EQ(0, read_oi_target(file.get(), &t, &status));
  EXPECT_EQ(3, file.hdu());
  EXPECT_TRUE(matches::table(first, t));
  free_oi_target(&t);
}

// --- values
// ---------------------------------------------------------------------

using kinds::Kind;


// Writes `table` after an OI_TARGET table (unless it is one) and reads it
// with the kind's reader from HDU 1.
STATUS read_back(const Kind &kind, const Table &table, fixture::TempDir &dir,
                 inspect::Output *output = nullptr) {
  // The file name depends on the kind alone, so repeated calls for one kind in the same directory
  // write to the same path.
  const std::string path = dir.path(std::string(kind.name) + ".fits");
  fixture::File file;
  // The table under test ends up as HDU 3 behind the target table, or as HDU 2 when it is the
  // target table itself.
  if (table.extname != "OI_TARGET")
    file.add(fixture::oi_target(1));
  file.add(table);
  EXPECT_EQ(0, file.write(path));
  Open open(path);
  STATUS status = 0;
  inspect::Output o;
  // The reader's status is handed back, not checked here, because many callers expect a failure.
  // What was printed is copied out just for those who ask.
  kind.read(open.get(), table, &status, &o);
  if (output != nullptr)
    *output = o;
  return status;
}

// Nine sizes for each kind: 1, 3 and 700 rows, each with 0, 1 and 7 channels. Zero channels is a
// legal width, so such a table has to read without an error or a message.
TEST(ReadValues, EveryKindReadsWhatTheFileHolds) {
  fixture::TempDir dir;
  for (const Kind &kind : kinds::all()) {
    for (long rows : {1L, 3L, 700L}) {
      for (int nwave : {0, 1, 7}) {
        SCOPED_TRACE(std::string(kind.name) + " rows " + std::to_string(rows) +
                     " nwave " + std::to_string(nwave));
        inspect::Output o;
        EXPECT_EQ(0, read_back(kind, kind.make(rows, nwave), dir, &o));
        EXPECT_EQ("", o.out + o.err);
      }
    }
  }
}

// Columns are found by name, whatever their case, order or company; other
// keywords are ignored.
TEST(ReadValues, ColumnsFoundByNameAlone) {
  fixture::TempDir dir;
  for (const Kind &kind : kinds::all()) {
    SCOPED_TRACE(kind.name);
    Table t = kind.make(4, 3);
    // Reversed and in lower case, no column keeps its usual place or spelling, so a reader that
    // went by column number or exact case would fail.
    std::reverse(t.cols.begin(), t.cols.end());
    // The cast to unsigned char is required: tolower() is undefined for negative values, which a
    // plain char may have.
    for (fixture::Column &c : t.cols)
      for (char &ch : c.ttype)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // The foreign column goes in second, among the table's own columns, so that those after it are
    // shifted by one.
    t.cols.insert(t.cols.begin() + 1,
                  fixture::Column{"EXTRA", "2E", "", {{1, 2}, {3, 4}}, {}});
    t.set_key("EXTVER", 42LL).set_key("OBSERVER", std::string("nobody"));
    EXPECT_EQ(0, read_back(kind, t, dir));
  }
}

// A string cell is read without its trailing blanks; one of blanks alone
// is the empty string it was written as, and leading blanks stay.
TEST(ReadValues, BlankStringCells) {
  fixture::TempDir dir;
  Table t = fixture::oi_array("A", 4);
  // Covers an empty cell, a cell of blanks, a leading blank, and a value with blanks both inside
  // and at the end. The last, "X  Y  ", must come back as "X  Y": the inner blanks stay.
  t.column("TEL_NAME")->strings = {"", "    ", " X", "X  Y  "};
  // "16_CHARACTERS_AB" is itself 16 characters long and has to come back whole, with its
  // terminating null after it.
  t.column("STA_NAME")->strings = {" ", "S", "", "16_CHARACTERS_AB"};
  const std::string path = dir.path("blank.fits");
  ASSERT_EQ(0, fixture::File().add(fixture::oi_target(1)).add(t).write(path));
  Open file(path);
  oi_array a{};
  STATUS status = 0;
  ASSERT_EQ(0, read_next_oi_array(file.get(), &a, &status));
  const char *tel[] = {"", "", " X", "X  Y"};
  const char *sta[] = {"", "S", "", "16_CHARACTERS_AB"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_STREQ(tel[i], a.elem[i].tel_name) << i;
    EXPECT_STREQ(sta[i], a.elem[i].sta_name) << i;
  }
  free_oi_array(&a);
}

// Every cell is converted from the stored type: 32-bit integers into the
// int fields, single precision into the double fields, double precision
// into the float fields.
TEST(ReadValues, StoredTypesConverted) {
  fixture::TempDir dir;
  // The formats are FITS TFORM codes: J and K are 32-bit and 64-bit integers, E and D single and
  // double precision, and a leading number is the count of values in a cell. A code of 3E on a
  // data column thus needs a table of three channels, and STA_INDEX takes 2J for a pair of
  // stations but 3J for a triple.
  const std::vector<std::pair<
      std::string, std::vector<std::pair<const char *, const char *>>>>
      cases = {
          {"OI_TARGET",
           {{"TARGET_ID", "J"},
            {"RAEP0", "E"},
            {"EQUINOX", "D"},
            {"PARALLAX", "D"}}},
          {"OI_ARRAY",
           {{"STA_INDEX", "K"}, {"STAXYZ", "3E"}, {"DIAMETER", "D"}}},
          {"OI_WAVELENGTH", {{"EFF_WAVE", "D"}, {"EFF_BAND", "D"}}},
          {"OI_VIS",
           {{"TARGET_ID", "J"},
            {"VISAMP", "3E"},
            {"VISPHI", "3E"},
            {"TIME", "E"},
            {"STA_INDEX", "2J"}}},
          {"OI_VIS2", {{"VIS2DATA", "3E"}, {"VIS2ERR", "3E"}, {"UCOORD", "E"}}},
          {"OI_T3", {{"T3PHI", "3E"}, {"STA_INDEX", "3J"}, {"V2COORD", "D"}}},
      };
  for (const Kind &kind : kinds::all()) {
    for (const auto &[name, formats] : cases) {
      // The entries are matched to kinds by name, so their order in the list does not matter here.
      if (name != kind.name)
        continue;
      SCOPED_TRACE(name);
      // Three channels, to agree with the 3E formats above.
      Table t = kind.make(3, 3);
      for (const auto &[column, tform] : formats)
        t.set_tform(column, tform);
      EXPECT_EQ(0, read_back(kind, t, dir));
    }
  }
}

TEST(ReadRevision, OtherRevisionsWarnAndAreRead) {
  // The second name is the one printed in the warning. It equals the table's name except for
  // OI_TARGET, whose warning says OI_TARGETS.
  const std::vector<std::pair<const char *, const char *>> warnings = {
      {"OI_TARGET", "OI_TARGETS"},
      {"OI_ARRAY", "OI_ARRAY"},
      {"OI_WAVELENGTH", "OI_WAVELENGTH"},
      {"OI_VIS", "OI_VIS"},
      {"OI_VIS2", "OI_VIS2"},
      {"OI_T3", "OI_T3"}};
  fixture::TempDir dir;
  // Runs in step with kinds::all(), so the list above must keep the same order as the kinds. It
  // moves on once per kind, after both revisions are done.
  std::size_t i = 0;
  for (const Kind &kind : kinds::all()) {
    // One value above the expected 1 and one below it, so a check for newer revisions alone would
    // not pass.
    for (long long revision : {2LL, 0LL}) {
      SCOPED_TRACE(std::string(kind.name) + " " + std::to_string(revision));
      Table t = kind.make(2, 2);
      t.set_key("OI_REVN", revision);
      inspect::Output o;
      EXPECT_EQ(0, read_back(kind, t, dir, &o));
      // The warning goes to standard output and not to the error stream, and the read still
      // succeeds. The full text is compared, so it must appear exactly once.
      EXPECT_EQ(std::string("WARNING! Expecting value 1 for OI_REVN keyword "
                            "in ") +
                    warnings[i].second + " table. Got " +
                    std::to_string(revision) + "\n",
                o.out);
      EXPECT_EQ("", o.err);
    }
    ++i;
  }
}

// --- required keywords and columns -------------------------------------------

const char *reader_name(const std::string &kind) {
  // Gives the function named in the error report when read_back() fails on a kind. Apart from
  // OI_TARGET these are the relative readers. Any name not tested for falls through to the OI_T3
  // reader, so a new kind needs a branch of its own.
  if (kind == "OI_TARGET")
    return "read_oi_target";
  if (kind == "OI_ARRAY")
    return "read_next_oi_array";
  if (kind == "OI_WAVELENGTH")
    return "read_next_oi_wavelength";
  if (kind == "OI_VIS")
    return "read_next_oi_vis";
  if (kind == "OI_VIS2")
    return "read_next_oi_vis2";
  return "read_next_oi_t3";
}

TEST(ReadRequired, MissingKeywordFails) {
  // ARRNAME is listed for OI_ARRAY but not for the three data tables, where it may be absent; the
  // next test covers that.
  const std::vector<std::pair<std::string, std::vector<const char *>>>
      required = {
          {"OI_TARGET", {"OI_REVN"}},
          {"OI_ARRAY",
           {"OI_REVN", "ARRNAME", "FRAME", "ARRAYX", "ARRAYY", "ARRAYZ"}},
          {"OI_WAVELENGTH", {"OI_REVN", "INSNAME"}},
          {"OI_VIS", {"OI_REVN", "DATE-OBS", "INSNAME"}},
          {"OI_VIS2", {"OI_REVN", "DATE-OBS", "INSNAME"}},
          {"OI_T3", {"OI_REVN", "DATE-OBS", "INSNAME"}},
      };
  fixture::TempDir dir;
  for (const Kind &kind : kinds::all()) {
    for (const auto &[name, keys] : required) {
      if (name != kind.name)
        continue;
      for (const char *key : keys) {
        SCOPED_TRACE(name + " without " + key);
        inspect::Output o;
        // The table is made afresh for each keyword, so exactly one is missing at a time and the
        // failure can be put down to it.
        EXPECT_EQ(KEY_NO_EXIST,
                  read_back(kind, kind.make(2, 2).drop_key(key), dir, &o));
        fits_clear_errmsg();
        EXPECT_EQ(std::vector<std::string>{std::string("CFITSIO error in ") +
                                           reader_name(name) + ":"},
                  inspect::reports(o.err));
      }
    }
  }
}

// ARRNAME is optional in the data tables: absent, it reads as empty.
TEST(ReadRequired, DataTablesWithoutArrname) {
  fixture::TempDir dir;
  for (const Kind &kind : kinds::all()) {
    const std::string name = kind.name;
    // The other kinds are passed over: OI_ARRAY requires ARRNAME, and the target and wavelength
    // tables are not data tables.
    if (name != "OI_VIS" && name != "OI_VIS2" && name != "OI_T3")
      continue;
    SCOPED_TRACE(name);
    inspect::Output o;
    EXPECT_EQ(0, read_back(kind, kind.make(2, 2).drop_key("ARRNAME"), dir, &o));
    EXPECT_EQ("", o.err);
  }
}

TEST(ReadRequired, MissingColumnFails) {
  fixture::TempDir dir;
  for (const Kind &kind : kinds::all()) {
    const Table whole = kind.make(2, 2);
    for (const fixture::Column &c : whole.cols) {
      SCOPED_TRACE(std::string(kind.name) + " without " + c.ttype);
      // The column is dropped from a copy. The loop runs over the columns of the whole table, and
      // removing one from there would upset the iteration as well as the later cases.
      Table t = whole;
      t.drop_column(c.ttype);
      inspect::Output o;
      EXPECT_EQ(COL_NOT_FOUND, read_back(kind, t, dir, &o));
      fits_clear_errmsg();
      EXPECT_EQ(std::vector<std::string>{std::string("CFITSIO error in ") +
                                         reader_name(kind.name) + ":"},
                inspect::reports(o.err));
    }
  }
}

// With no rows, OI_TARGET and OI_ARRAY look no column up, OI_WAVELENGTH
// looks both up, and a data table looks up only its first per-channel
// column, whose repeat count is its nwave.
TEST(ReadEmpty, ZeroRowTablesAndTheColumnsTheyNeed) {
  struct Case {
    const char *kind;
    std::vector<const char *> keep; // columns left in the table
    STATUS expected;
  };
  // Each case keeps just the named columns. OI_VIS with TIME, VISPHI and FLAG still fails,
  // although VISPHI and FLAG are per-channel columns too: the channel count is taken from VISAMP
  // and from no other column.
  const std::vector<Case> cases = {
      {"OI_TARGET", {}, 0},
      {"OI_TARGET", {"TARGET"}, 0},
      {"OI_ARRAY", {}, 0},
      {"OI_WAVELENGTH", {"EFF_WAVE", "EFF_BAND"}, 0},
      {"OI_WAVELENGTH", {"EFF_WAVE"}, COL_NOT_FOUND},
      {"OI_WAVELENGTH", {"EFF_BAND"}, COL_NOT_FOUND},
      {"OI_VIS", {"VISAMP"}, 0},
      {"OI_VIS", {"TIME", "VISPHI", "FLAG"}, COL_NOT_FOUND},
      {"OI_VIS2", {"VIS2DATA"}, 0},
      {"OI_VIS2", {"VIS2ERR"}, COL_NOT_FOUND},
      {"OI_T3", {"T3AMP"}, 0},
      {"OI_T3", {"T3PHI"}, COL_NOT_FOUND},
  };
  fixture::TempDir dir;
  for (const Case &c : cases) {
    for (const Kind &kind : kinds::all()) {
      // One side is made a std::string so that the text is compared and not the addresses of two C
      // strings.
      if (kind.name != std::string(c.kind))
        continue;
      SCOPED_TRACE(std::string(c.kind) + " keeping " +
                   std::to_string(c.keep.size()) + " columns");
      // No rows but seven channels, so the data columns still have a repeat count to be read as
      // nwave.
      Table t = kind.make(0, 7);
      std::vector<fixture::Column> kept;
      for (const fixture::Column &col : t.cols)
        for (const char *name : c.keep)
          if (col.ttype == name)
            kept.push_back(col);
      t.cols = kept;
      // Set for the successful cases too, since the loop does not tell them apart. It is put back
      // before the next case.
      oi_hush_errors = 1;
      EXPECT_EQ(c.expected, read_back(kind, t, dir));
      oi_hush_errors = 0;
      fits_clear_errmsg();
    }
  }
}

// --- report, hush and status on entry ----------------------------------------

TEST(ReadReport, ReportThenStackOrSilence) {
  fixture::TempDir dir;
  const Kind &vis = kinds::named("OI_VIS");
  const Table t = vis.make(2, 2).drop_column("VCOORD");
  // Starts from an empty stack, so that what is found on it later comes from the reads below.
  fits_clear_errmsg();
  inspect::Output o;
  EXPECT_EQ(COL_NOT_FOUND, read_back(vis, t, dir, &o));
  // Position 0 means that the report's first line opens the output, with nothing printed before
  // it.
  EXPECT_EQ(0u, o.err.find("CFITSIO error in read_next_oi_vis:\n")) << o.err;
  // CFITSIO's report follows the line and empties its stack.
  EXPECT_GT(o.err.size(), std::strlen("CFITSIO error in read_next_oi_vis:\n"));
  EXPECT_TRUE(inspect::error_stack().empty());

  // The same failure again with reports off. The status must be the same as before: the flag
  // changes what is printed, not what is returned.
  oi_hush_errors = 1;
  EXPECT_EQ(COL_NOT_FOUND, read_back(vis, t, dir, &o));
  oi_hush_errors = 0;
  EXPECT_EQ("", o.err);
  // Hushed, the stack is left for the caller.
  EXPECT_FALSE(inspect::error_stack().empty());
}

// The file holds a good table of every kind, so with a clear status these readers would have
// something to read. The status on entry is then the one thing that can stop them.
TEST(ReadStatus, SetOnEntryDoesNothing) {
  fixture::TempDir dir;
  const std::string path = dir.path("all.fits");
  ASSERT_EQ(0, fixture::File()
                   .add(fixture::oi_target(2))
                   .add(fixture::oi_array("A", 2))
                   .add(fixture::oi_wavelength("W", 2))
                   .add(fixture::oi_vis("W", "A", 1, 2))
                   .add(fixture::oi_vis2("W", "A", 1, 2))
                   .add(fixture::oi_t3("W", "A", 1, 2))
                   .write(path));
  Open file(path);
  Untouched<oi_target> target;
  Untouched<oi_array> array;
  Untouched<oi_wavelength> wave;
  Untouched<oi_vis> vis;
  Untouched<oi_vis2> vis2;
  Untouched<oi_t3> t3;
  // Writable arrays, because the readers that search by name take a non-const char pointer.
  char a[] = "A", w[] = "W";
  const std::vector<std::function<STATUS(STATUS *)>> readers = {
      [&](STATUS *s) { return read_oi_target(file.get(), &target.record, s); },
      [&](STATUS *s) { return read_oi_array(file.get(), a, &array.record, s); },
      [&](STATUS *s) {
        return read_next_oi_array(file.get(), &array.record, s);
      },
      [&](STATUS *s) {
        return read_oi_wavelength(file.get(), w, &wave.record, s);
      },
      [&](STATUS *s) {
        return read_next_oi_wavelength(file.get(), &wave.record, s);
      },
      [&](STATUS *s) { return read_next_oi_vis(file.get(), &vis.record, s); },
      [&](STATUS *s) { return read_next_oi_vis2(file.get(), &vis2.record, s); },
      [&](STATUS *s) { return read_next_oi_t3(file.get(), &t3.record, s); },
  };
  for (std::size_t i = 0; i < readers.size(); ++i) {
    SCOPED_TRACE("reader " + std::to_string(i));
    file.move(1);
    // Any nonzero status would serve. The returned value starts at 0, so that it can equal the
    // error just by being handed back from the reader.
    STATUS status = MEMORY_ALLOCATION;
    STATUS returned = 0;
    const inspect::Output o =
        inspect::capture([&] { returned = readers[i](&status); });
    EXPECT_EQ(MEMORY_ALLOCATION, returned);
    EXPECT_EQ(MEMORY_ALLOCATION, status);
    EXPECT_EQ("", o.out + o.err);
    // Not even the file position may change, since a caller in the middle of an error may still
    // depend on it.
    EXPECT_EQ(1, file.hdu());
  }
  // Checked once after the loop. The array and wavelength records are each shared by two readers,
  // and both must have left them alone.
  EXPECT_TRUE(target.still() && array.still() && wave.still() && vis.still() &&
              vis2.still() && t3.still());
}

// --- whole files
// ---------------------------------------------------------------

// Collects the GLib warnings of the default domain while it lives.
class Warnings {
public:
  Warnings() {
    // A null domain stands for GLib's default one. While this handler is installed it takes the
    // place of the default handler, so the warnings are not printed. It keeps the address of the
    // messages member, so the object must stay where it was built.
    id_ = g_log_set_handler(nullptr, G_LOG_LEVEL_WARNING, collect, &messages);
  }
  // Removed by id from the same domain. Without this a later warning would be written into a
  // vector that no longer exists.
  ~Warnings() { g_log_remove_handler(nullptr, id_); }
  std::vector<std::string> messages;

private:
  static void collect(const gchar *, GLogLevelFlags, const gchar *message,
                      gpointer self) {
    // GLib calls back through a plain C function pointer, hence a static member. The vector
    // arrives as the user data given at registration.
    static_cast<std::vector<std::string> *>(self)->push_back(message);
  }
  guint id_;
};

// The original key under which a name is indexed, or null.
const char *indexed_key(GHashTable *hash, const char *name) {
  gpointer key = nullptr, value = nullptr;
  // The extended lookup is needed for two reasons: it tells an absent name from one that maps to
  // null, and it gives the key pointer held in the table, not the equal string passed in.
  if (!g_hash_table_lookup_extended(hash, name, &key, &value))
    return nullptr;
  return static_cast<const char *>(key);
}

template <class T> T *nth(GList *list, int n) {
  // Counts from 0 and gives null beyond the end of the list. The caller must name the right type,
  // as the list holds untyped pointers.
  return static_cast<T *>(g_list_nth_data(list, n));
}

TEST(ReadOiFits, TargetsAloneGiveAnEmptyDataset) {
  fixture::TempDir dir;
  const std::string path = dir.path("targets.fits");
  const Table targets = fixture::oi_target(3);
  ASSERT_EQ(0, fixture::File().add(targets).write(path));
  oi_fits oi;
  STATUS status = 0;
  // Old messages would otherwise spoil the check for an empty stack below.
  fits_clear_errmsg();
  const inspect::Output o =
      inspect::capture([&] { read_oi_fits(path.c_str(), &oi, &status); });
  ASSERT_EQ(0, status);
  EXPECT_EQ("", o.out + o.err);
  // The end of each pass leaves nothing on CFITSIO's stack.
  EXPECT_TRUE(inspect::error_stack().empty());
  EXPECT_TRUE(matches::table(targets, oi.targets));
  EXPECT_EQ(0,
            oi.numArray + oi.numWavelength + oi.numVis + oi.numVis2 + oi.numT3);
  EXPECT_TRUE(oi.arrayList == nullptr && oi.wavelengthList == nullptr &&
              oi.visList == nullptr && oi.vis2List == nullptr &&
              oi.t3List == nullptr);
  // Both indexes exist even with nothing in them, so lookups work on a dataset without data
  // tables. The check is fatal because the size calls after it need real tables.
  ASSERT_TRUE(oi.arrayHash != nullptr && oi.wavelengthHash != nullptr);
  EXPECT_EQ(0u, g_hash_table_size(oi.arrayHash));
  EXPECT_EQ(0u, g_hash_table_size(oi.wavelengthHash));
  free_oi_fits(&oi);
}

TEST(ReadOiFits, FailuresLeaveTheContainerZeroed) {
  fixture::TempDir dir;
  const std::string noTarget = dir.path("notarget.fits");
  ASSERT_EQ(0, fixture::File().add(fixture::oi_array("A", 1)).write(noTarget));
  // The second OI_VIS table lacks FLAG, so the failure comes when the targets, the wavelength
  // table and one OI_VIS table have already been read. This tests that a half-filled container is
  // cleared.
  const std::string badVis = dir.path("badvis.fits");
  ASSERT_EQ(0, fixture::File()
                   .add(fixture::oi_target(1))
                   .add(fixture::oi_wavelength("W", 2))
                   .add(fixture::oi_vis("W", "", 2, 2))
                   .add(fixture::oi_vis("W", "", 2, 2).drop_column("FLAG"))
                   .add(fixture::oi_vis2("W", "", 2, 2))
                   .write(badVis));
  struct Case {
    std::string path;
    STATUS expected;
    std::vector<std::string> reports;
  };
  // The reports come from the inside out: the table reader first, then read_oi_fits. When the file
  // cannot be opened no table reader has run, so there is one line alone.
  const std::vector<Case> cases = {
      {noTarget,
       BAD_HDU_NUM,
       {"CFITSIO error in read_oi_target:", "CFITSIO error in read_oi_fits:"}},
      {badVis,
       COL_NOT_FOUND,
       {"CFITSIO error in read_next_oi_vis:",
        "CFITSIO error in read_oi_fits:"}},
      {dir.path("missing.fits"),
       FILE_NOT_OPENED,
       {"CFITSIO error in read_oi_fits:"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    oi_fits oi;
    // Filled with a nonzero pattern, so that the zeroes found afterwards must come from the call.
    std::memset(&oi, 0xAB, sizeof oi);
    STATUS status = 0;
    const inspect::Output o =
        inspect::capture([&] { read_oi_fits(c.path.c_str(), &oi, &status); });
    fits_clear_errmsg();
    EXPECT_EQ(c.expected, status);
    EXPECT_EQ(c.reports, inspect::reports(o.err));
    EXPECT_TRUE(same::zeroed(oi));
    // Freeing after a failed read must be harmless, so that callers can use one cleanup path for
    // both outcomes.
    free_oi_fits(&oi);
  }
}

TEST(ReadOiFits, StatusSetOnEntryLeavesTheContainer) {
  oi_fits oi;
  std::memset(&oi, 0xAB, sizeof oi);
  oi_fits before = oi;
  STATUS status = READ_ERROR;
  const inspect::Output o = inspect::capture([&] {
    // The path need not exist: with the status set no open is attempted. An attempt would show up
    // as a report or as another status.
    EXPECT_EQ(READ_ERROR, read_oi_fits("/nonexistent", &oi, &status));
  });
  EXPECT_EQ("", o.out + o.err);
  EXPECT_EQ(0, std::memcmp(&before, &oi, sizeof oi));
}

// Every kind is read in its own pass, so data tables before the
// configuration tables still find them, and each list keeps file order.
TEST(ReadOiFits, PassesPerKindInFileOrder) {
  fixture::TempDir dir;
  const std::string path = dir.path("order.fits");
  // The reference to W2 and B points forward to HDUs 9 and 3, and the three channels agree with
  // W2's three. The OI_T3 table likewise uses W1, with two channels, and C at HDU 10.
  const Table vis = fixture::oi_vis("W2", "B", 2, 3);
  const Table t3 = fixture::oi_t3("W1", "C", 1, 2);
  ASSERT_EQ(0, fixture::File()
                   .add(vis)
                   .add(fixture::oi_array("B", 2))
                   .add(t3)
                   .add(fixture::oi_target(2))
                   .add(fixture::oi_wavelength("W1", 2))
                   .add(fixture::oi_array("A", 1))
                   .add(fixture::oi_vis2("W1", "A", 1, 2))
                   .add(fixture::oi_wavelength("W2", 3))
                   .add(fixture::oi_array("C", 3))
                   .write(path));
  oi_fits oi;
  STATUS status = 0;
  ASSERT_EQ(0, read_oi_fits(path.c_str(), &oi, &status));
  // Fatal, because the lines below dereference three entries. File order is B, A, C, which is not
  // alphabetical, so a sorted list would be noticed.
  ASSERT_EQ(3, oi.numArray);
  EXPECT_STREQ("B", nth<oi_array>(oi.arrayList, 0)->arrname);
  EXPECT_STREQ("A", nth<oi_array>(oi.arrayList, 1)->arrname);
  EXPECT_STREQ("C", nth<oi_array>(oi.arrayList, 2)->arrname);
  ASSERT_EQ(2, oi.numWavelength);
  EXPECT_STREQ("W1", nth<oi_wavelength>(oi.wavelengthList, 0)->insname);
  // Compares addresses: a lookup returns the very record held in the list, not a copy of it.
  EXPECT_EQ(oi_fits_lookup_array(&oi, "B"), nth<oi_array>(oi.arrayList, 0));
  EXPECT_EQ(oi_fits_lookup_array(&oi, "C"), nth<oi_array>(oi.arrayList, 2));
  EXPECT_EQ(oi_fits_lookup_array(&oi, "A"), nth<oi_array>(oi.arrayList, 1));
  EXPECT_EQ(oi_fits_lookup_wavelength(&oi, "W2"),
            nth<oi_wavelength>(oi.wavelengthList, 1));
  EXPECT_EQ(oi_fits_lookup_wavelength(&oi, "W1"),
            nth<oi_wavelength>(oi.wavelengthList, 0));
  ASSERT_EQ(1, oi.numVis);
  EXPECT_TRUE(matches::table(vis, *nth<oi_vis>(oi.visList, 0)));
  ASSERT_EQ(1, oi.numT3);
  EXPECT_TRUE(matches::table(t3, *nth<oi_t3>(oi.t3List, 0)));
  EXPECT_EQ(1, oi.numVis2);
  free_oi_fits(&oi);
}

// The indexes hold the names the data tables use, keyed by the first data
// table's own field; tables no data table names are not indexed; an empty
// INSNAME is a name like any other, an empty ARRNAME is none.
TEST(ReadOiFits, NameIndexesKeyedByTheFirstDataTable) {
  fixture::TempDir dir;
  const std::string path = dir.path("index.fits");
  // Traced in order: the first OI_VIS enters A and X, the second finds both present, the third
  // adds nothing because its ARRNAME is empty, and the OI_T3 adds the empty INSNAME. That leaves
  // one array name and two wavelength names.
  ASSERT_EQ(0, fixture::File()
                   .add(fixture::oi_target(1))
                   .add(fixture::oi_array("A", 2))
                   .add(fixture::oi_array("UNUSED", 2))
                   .add(fixture::oi_wavelength("X", 2))
                   .add(fixture::oi_wavelength("", 1))
                   .add(fixture::oi_vis("X", "A", 1, 2))
                   .add(fixture::oi_vis("X", "A", 1, 2))
                   .add(fixture::oi_vis("X", "", 1, 2))
                   .add(fixture::oi_t3("", "A", 1, 1))
                   .write(path));
  oi_fits oi;
  STATUS status = 0;
  Warnings warnings;
  ASSERT_EQ(0, read_oi_fits(path.c_str(), &oi, &status));
  EXPECT_TRUE(warnings.messages.empty());
  oi_vis *first = nth<oi_vis>(oi.visList, 0);
  EXPECT_EQ(1u, g_hash_table_size(oi.arrayHash));
  // The pointers are compared, not the text. The key is the field inside the first data record, so
  // the index borrows its keys and can be used just as long as that record lives.
  EXPECT_EQ(first->arrname, indexed_key(oi.arrayHash, "A"));
  EXPECT_EQ(nth<oi_array>(oi.arrayList, 0), oi_fits_lookup_array(&oi, "A"));
  EXPECT_EQ(nullptr, oi_fits_lookup_array(&oi, "UNUSED"));
  EXPECT_EQ(2u, g_hash_table_size(oi.wavelengthHash));
  EXPECT_EQ(first->insname, indexed_key(oi.wavelengthHash, "X"));
  // The empty name was first used by the OI_T3 table, so its key lies in that record.
  EXPECT_EQ(nth<oi_t3>(oi.t3List, 0)->insname,
            indexed_key(oi.wavelengthHash, ""));
  EXPECT_EQ(nth<oi_wavelength>(oi.wavelengthList, 1),
            oi_fits_lookup_wavelength(&oi, ""));
  free_oi_fits(&oi);
}

// A name no table carries maps to null; being null, it is looked up again
// for every data table that carries it, with one warning each time, and
// keeps the first table's key.
TEST(ReadOiFits, MissingTablesWarnOncePerDataTable) {
  fixture::TempDir dir;
  const std::string path = dir.path("missing.fits");
  ASSERT_EQ(0, fixture::File()
                   .add(fixture::oi_target(1))
                   .add(fixture::oi_vis2("NOPE", "GONE", 1, 2))
                   .add(fixture::oi_vis2("NOPE", "GONE", 2, 2))
                   .add(fixture::oi_t3("NOPE", "", 1, 2))
                   .write(path));
  oi_fits oi;
  STATUS status = 0;
  // Must be in place before the read, since the warnings are given while the file is being read.
  Warnings warnings;
  inspect::Output o;
  o = inspect::capture([&] { read_oi_fits(path.c_str(), &oi, &status); });
  ASSERT_EQ(0, status);
  EXPECT_EQ("", o.err);
  // Two for each OI_VIS2 table, array before wavelength, and one for the OI_T3 table, whose empty
  // ARRNAME is not looked up: 2 + 2 + 1 = 5.
  const std::vector<std::string> expected = {
      "Missing OI_ARRAY with ARRNAME=GONE",
      "Missing OI_WAVELENGTH with INSNAME=NOPE",
      "Missing OI_ARRAY with ARRNAME=GONE",
      "Missing OI_WAVELENGTH with INSNAME=NOPE",
      "Missing OI_WAVELENGTH with INSNAME=NOPE"};
  EXPECT_EQ(expected, warnings.messages);
  // Inserting under a name that is already present replaces the value but keeps the old key in a
  // GHashTable, so the key still points into the first OI_VIS2 record after three insertions.
  EXPECT_EQ(nth<oi_vis2>(oi.vis2List, 0)->insname,
            indexed_key(oi.wavelengthHash, "NOPE"));
  EXPECT_EQ(nth<oi_vis2>(oi.vis2List, 0)->arrname,
            indexed_key(oi.arrayHash, "GONE"));
  // The lookup gives null here just as for a name that was not indexed at all. Callers have to be
  // ready for null even when a data table carries the name.
  EXPECT_EQ(nullptr, oi_fits_lookup_wavelength(&oi, "NOPE"));
  EXPECT_EQ(nullptr, oi_fits_lookup_array(&oi, "GONE"));
  free_oi_fits(&oi);
}

TEST(ReadOiFits, RevisionWarningsDoNotStopTheRead) {
  fixture::TempDir dir;
  const std::string path = dir.path("rev.fits");
  ASSERT_EQ(0, fixture::File()
                   .add(fixture::oi_target(1).set_key("OI_REVN", 2LL))
                   .add(fixture::oi_wavelength("W", 2))
                   .add(fixture::oi_vis2("W", "", 1, 2).set_key("OI_REVN", 3LL))
                   .write(path));
  oi_fits oi;
  STATUS status = 0;
  const inspect::Output o =
      inspect::capture([&] { read_oi_fits(path.c_str(), &oi, &status); });
  ASSERT_EQ(0, status);
  // The order follows the passes, targets before OI_VIS2. The wavelength table has the expected
  // revision and adds no line.
  EXPECT_EQ("WARNING! Expecting value 1 for OI_REVN keyword in OI_TARGETS "
            "table. Got 2\n"
            "WARNING! Expecting value 1 for OI_REVN keyword in OI_VIS2 table. "
            "Got 3\n",
            o.out);
  // The revision is kept as found in the file, not replaced by the expected 1, so a caller can
  // still see what it was given.
  EXPECT_EQ(2, oi.targets.revision);
  EXPECT_EQ(3, nth<oi_vis2>(oi.vis2List, 0)->revision);
  free_oi_fits(&oi);
}

} // namespace
