// The lossless merge of files on small crafted inputs: each rewrite the
// merge makes (targets, instruments, arrays, correlations, OI_INSPOL rows),
// the references it must leave alone, the selection, and the failures that
// must leave no output.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "fixture.h"
#include "filemerge.h"
#include "merge/lossless_merge.h"

namespace {

using fixture::Column;
using fixture::Table;

// What CFITSIO reads back from a merged file, HDU by HDU.
struct Written {
  // One entry for each HDU after the primary, in file order, so extnames[i] is HDU i + 2. An HDU
  // without an EXTNAME keeps its place as an empty string, or the numbers that hdu() derives from
  // the index would be off.
  std::vector<std::string> extnames;
  // The CFITSIO status of opening the file and walking its HDUs. The constructor asserts nothing:
  // if the file cannot be opened this is nonzero and extnames stays empty, and the expectations of
  // the test are what fail.
  int status = 0;

  // Walks the file once for the extension names and closes it again. The accessors below open the
  // file anew, so an object of this class holds no CFITSIO handle between calls.
  explicit Written(const std::string &path) : path_(path) {
    fitsfile *f = nullptr;
    fits_open_file(&f, path.c_str(), READONLY, &status);
    int n = 0;
    fits_get_num_hdus(f, &n, &status);
    for (int i = 2; i <= n && status == 0; ++i) {
      fits_movabs_hdu(f, i, nullptr, &status);
      char name[FLEN_VALUE] = "";
      // A status apart from the walk's own: a missing EXTNAME is no failure here, and CFITSIO
      // calls given a nonzero status return at once, so sharing it would end the walk at the first
      // unnamed HDU.
      int keyStatus = 0;
      fits_read_key(f, TSTRING, "EXTNAME", name, nullptr, &keyStatus);
      extnames.push_back(name);
    }
    // When the open failed, f is null and closing it is an error too. That goes into a separate
    // variable, so that status keeps the first cause.
    int closeStatus = 0;
    fits_close_file(f, &closeStatus);
  }
  // The HDU number (1 = primary) of the nth table named extname.
  int hdu(const std::string &extname, int nth = 0) const {
    // nth is a local copy counted down on matches only, since && tests the name first. With
    // OI_VIS2 at indices 3 and 4, nth = 1 drops to 0 at index 3 and index 4 returns HDU 6.
    for (std::size_t i = 0; i < extnames.size(); ++i)
      if (extnames[i] == extname && nth-- == 0)
        return static_cast<int>(i) + 2;
    // No HDU has the number 0, so the tests use this result for "there is no such table" and count
    // tables by raising nth until they get it.
    return 0;
  }
  // Opens the file, moves to the HDU and hands the handle to body. It returns void because
  // ASSERT_EQ can only be used in a void function. For an absent table hdu() gives 0, which
  // CFITSIO refuses, so the test fails here and body does not run; the caller then returns its
  // initial value.
  template <class Body> void at(int hdu, Body body) const {
    fitsfile *f = nullptr;
    int s = 0;
    fits_open_file(&f, path_.c_str(), READONLY, &s);
    fits_movabs_hdu(f, hdu, nullptr, &s);
    ASSERT_EQ(s, 0) << path_ << " HDU " << hdu;
    // An ASSERT inside body leaves only body, not the test, and the file is still closed
    // afterwards. A test that indexes into what body filled has to check the sizes again itself.
    body(f);
    fits_close_file(f, &s);
  }
  // The value of a keyword as text, numbers included: an OI_REVN of 2 compares equal to "2". A
  // missing keyword gives "(absent)", so that presence and absence can both be checked with one
  // EXPECT_EQ.
  std::string key(int hdu, const char *name) const {
    std::string value = "(absent)";
    at(hdu, [&](fitsfile *f) {
      char text[FLEN_VALUE];
      int s = 0;
      if (fits_read_key(f, TSTRING, name, text, nullptr, &s) == 0)
        value = text;
    });
    return value;
  }
  // All cells of a numeric column as one flat list, row after row: element e of row r, both from
  // 0, is at r * repeat + e. In a STA_INDEX column of two stations a row, [1] is the second
  // station of the first row. CFITSIO converts the type, so a column of doubles can be read this
  // way when its values are whole numbers.
  std::vector<long long> integers(int hdu, const char *column) const {
    std::vector<long long> values;
    at(hdu, [&](fitsfile *f) {
      int s = 0, col = 0, anynul = 0;
      long rows = 0;
      int type = 0;
      long repeat = 0, width = 0;
      fits_get_colnum(f, CASEINSEN, const_cast<char *>(column), &col, &s);
      fits_get_num_rows(f, &rows, &s);
      fits_get_coltype(f, col, &type, &repeat, &width, &s);
      values.resize(static_cast<std::size_t>(rows * repeat));
      // A table without rows leaves nothing to read, and the empty list is the answer.
      if (!values.empty())
        fits_read_col(f, TLONGLONG, col, 1, 1, rows * repeat, nullptr,
                      values.data(), &anynul, &s);
      EXPECT_EQ(s, 0) << column;
    });
    return values;
  }
  // The cells of a string column, one a row, with trailing blanks cut. FITS pads strings to the
  // column's width, so without the cut a value would compare differently once the merge widens its
  // column.
  std::vector<std::string> strings(int hdu, const char *column) const {
    std::vector<std::string> values;
    at(hdu, [&](fitsfile *f) {
      int s = 0, col = 0, anynul = 0;
      long rows = 0;
      fits_get_colnum(f, CASEINSEN, const_cast<char *>(column), &col, &s);
      fits_get_num_rows(f, &rows, &s);
      for (long r = 1; r <= rows && s == 0; ++r) {
        char cell[200] = "";
        // For TSTRING CFITSIO wants an array of pointers to buffers, not a buffer. Reading one row
        // at a time makes that an array of one, and cell can be used again for each row.
        char *p = cell;
        fits_read_col(f, TSTRING, col, r, 1, 1, nullptr, &p, &anynul, &s);
        std::string value = cell;
        while (!value.empty() && value.back() == ' ')
          value.pop_back();
        values.push_back(value);
      }
      EXPECT_EQ(s, 0) << column;
    });
    return values;
  }

private:
  // Kept because at() opens the file again for every question asked of it.
  std::string path_;
};

using fixture::number_column;
using fixture::string_column;

// A target table of the given names, TARGET_IDs from first on.
Table targets(std::vector<std::string> names, int first = 1) {
  Table t = fixture::oi_target(static_cast<int>(names.size()));
  for (std::size_t i = 0; i < names.size(); ++i) {
    t.column("TARGET")->strings[i] = names[i];
    // The IDs run on from first in the order of the names: {"Vega", "Deneb"} with first = 7 gives
    // Vega 7 and Deneb 8.
    t.column("TARGET_ID")->numbers[i] = {double(first + static_cast<int>(i))};
  }
  return t;
}

// An OI_WAVELENGTH table with every channel moved by shift, in the unit of EFF_WAVE. The tests
// lean on two sizes of it: 1e-8 makes a different instrument of the same name, while 0.5e-10 still
// counts as the same one.
Table wavelength(const std::string &insname, int nwave, double shift = 0) {
  Table t = fixture::oi_wavelength(insname, nwave);
  for (auto &cell : t.column("EFF_WAVE")->numbers)
    cell[0] += shift;
  return t;
}

// An OI_VIS2 table whose rows all name the one target targetId, in place of the IDs the fixture
// gives them. A test that wants the fixture's varied IDs calls fixture::oi_vis2 itself.
Table vis2(const std::string &insname, const std::string &arrname, long rows,
           int nwave, int targetId = 1) {
  Table t = fixture::oi_vis2(insname, arrname, rows, nwave);
  for (auto &cell : t.column("TARGET_ID")->numbers)
    cell = {double(targetId)};
  return t;
}

// A simple night: one target, one array, one instrument, one OI_VIS2.
// A night's file: the target table given, one array, one instrument.
fixture::File night_of(const Table &targetTable, const std::string &insname,
                       double shift = 0, const std::string &arrname = "ARR") {
  // The order of adding is the order of the HDUs: target 2, array 3, wavelength 4, data 5, and
  // whatever a test adds later follows from 6 on. The data rows name target 1, which is the first
  // row of a table made by targets() with its default IDs.
  fixture::File f;
  f.add(targetTable)
      .add(fixture::oi_array(arrname, 4))
      .add(wavelength(insname, 3, shift))
      .add(vis2(insname, arrname, 5, 3));
  return f;
}

// Each target table as a night's file in dir: in0.fits, in1.fits, ...
std::vector<std::string> nights_of(const fixture::TempDir &dir,
                                   std::initializer_list<const Table *> tables) {
  std::vector<std::string> paths;
  for (const Table *t : tables) {
    paths.push_back(dir.path("in" + std::to_string(paths.size()) + ".fits"));
    // EXPECT and not ASSERT, because ASSERT can only be used in a function that returns void. A
    // failed write is recorded, and the merge that follows then fails on the missing input.
    EXPECT_EQ(night_of(*t, "INS").write(paths.back()), 0);
  }
  return paths;
}

// The common input of these tests: one star, with TARGET_ID 1 whatever its name. Two nights of
// different stars therefore clash on the ID, and the merge has to renumber the second.
fixture::File night(const std::string &star, const std::string &insname,
                    double shift = 0, const std::string &arrname = "ARR") {
  return night_of(targets({star}), insname, shift, arrname);
}

// Runs a merge on construction and keeps its outcome. It offers only the selection, overwrite and
// concat; a test that needs another option, or the messages left by CFITSIO, calls merge_oi_files
// itself.
struct Merge {
  int status = 0;
  std::string report;

  Merge(const std::vector<std::string> &inputs, const std::string &out,
        const oi_selection *selection = nullptr, int overwrite = 0,
        int concat = 0) {
    const std::vector<const char *> names = fixture::c_names(inputs);
    oi_file_merge_options options;
    // The defaults come first, so that each option not set below has a defined value.
    init_oi_file_merge_options(&options);
    options.selection = selection;
    options.overwrite = overwrite;
    options.concat = concat;
    options.quiet = 1;
    char *text = nullptr;
    // A global switch, set for the length of the call and put back right after, so that it does
    // not carry over into other tests of the process.
    oi_hush_errors = 1;
    merge_oi_files(names.data(), static_cast<int>(names.size()), out.c_str(),
                   &options, &text, &status);
    oi_hush_errors = 0;
    // The report is handed over as malloc'ed text, which the caller frees. The pointer stays null
    // when the merge gives none, and report is then empty; the failure tests check for that.
    if (text != nullptr) {
      report = text;
      std::free(text);
    }
    // CFITSIO's message stack is global. Emptying it keeps the messages of a failed merge out of
    // the tests that read the stack.
    fits_clear_errmsg();
  }
};

// True for whatever lies at the path, a partly written file included, which is what the checks for
// no output need.
bool exists(const std::string &path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

// The first input has Vega 7 and Deneb 8, the second Altair 1 and Deneb 2. OUT numbers the targets
// from 1 in the order first seen: Vega 1, Deneb 2, Altair 3. The data tables, which named Deneb as
// 8 and as 2, must therefore both say 2.
TEST(Lossless, SameTargetNamesAreOneRowAndIdsFollow) {
  fixture::TempDir dir;
  fixture::File a, b;
  a.add(targets({"Vega", "Deneb"}, 7)).add(wavelength("INS", 3));
  Table da = vis2("INS", "", 4, 3, 8); // Deneb
  a.add(da);
  b.add(targets({"Altair", "Deneb"}, 1)).add(wavelength("INS", 3));
  b.add(vis2("INS", "", 2, 3, 2)); // Deneb again
  ASSERT_EQ(a.write(dir.path("a.fits")), 0);
  ASSERT_EQ(b.write(dir.path("b.fits")), 0);
  const Merge m({dir.path("a.fits"), dir.path("b.fits")}, dir.path("o.fits"));
  ASSERT_EQ(m.status, 0);
  const Written out(dir.path("o.fits"));
  const int tgt = out.hdu("OI_TARGET");
  EXPECT_EQ(out.strings(tgt, "TARGET"),
            (std::vector<std::string>{"Vega", "Deneb", "Altair"}));
  EXPECT_EQ(out.integers(tgt, "TARGET_ID"), (std::vector<long long>{1, 2, 3}));
  EXPECT_EQ(out.integers(out.hdu("OI_VIS2", 0), "TARGET_ID"),
            std::vector<long long>(4, 2));
  EXPECT_EQ(out.integers(out.hdu("OI_VIS2", 1), "TARGET_ID"),
            std::vector<long long>(2, 2));
  // Same name and channels: one instrument.
  EXPECT_EQ(out.hdu("OI_WAVELENGTH", 1), 0);
  EXPECT_NE(m.report.find("\"report_version\": 1"), std::string::npos);
}

// The data rows name target 300, the last one, so a limit anywhere below 300 would show either in
// the length of the target table or in the ID that the rows end up with.
TEST(Lossless, MoreTargetsThanTheRecordsHold) {
  fixture::TempDir dir;
  std::vector<std::string> names;
  for (int i = 0; i < 300; ++i)
    names.push_back("STAR " + std::to_string(i));
  fixture::File a;
  a.add(targets(names)).add(wavelength("INS", 2));
  a.add(vis2("INS", "", 3, 2, 300));
  ASSERT_EQ(a.write(dir.path("a.fits")), 0);
  const Merge m({dir.path("a.fits")}, dir.path("o.fits"));
  ASSERT_EQ(m.status, 0);
  const Written out(dir.path("o.fits"));
  EXPECT_EQ(out.integers(out.hdu("OI_TARGET"), "TARGET_ID").size(), 300u);
  EXPECT_EQ(out.integers(out.hdu("OI_VIS2"), "TARGET_ID"),
            std::vector<long long>(3, 300));
}

// The renames, each with the names a second input's tables get.
struct RenameCase {
  // Shown in the trace of a failure, to tell which case it was.
  const char *what;
  // The file merged after one that uses the same name.
  fixture::File second;
  // The data table that refers to the name; its second occurrence in OUT is the one that came from
  // the second input.
  const char *extname;
  // The keyword holding the name. It stands in the data table and in the table that defines the
  // name, and the test looks at both.
  const char *keyword;
  const char *expected; // the second input's table, renamed
};

// Each case merges a first file with a second that uses the same INSNAME, ARRNAME or CORRNAME. The
// first input keeps its name, the second gets the expected one, and the data table and the
// defining table of the second input must agree on it.
TEST(Lossless, ClashingNamesAreRenamedAndFollowed) {
  fixture::File corrA, corrB;
  // Both files are built alike, down to the values of the OI_CORR table, and still the second is
  // expected as C_2: unlike equal arrays and instruments, equal correlation tables are not joined
  // into one.
  for (fixture::File *f : {&corrA, &corrB}) {
    Table corr;
    corr.extname = "OI_CORR";
    corr.keys = {{"OI_REVN", 1LL, "", ""}, {"CORRNAME", std::string("C"), "", ""},
                 {"NDATA", 6LL, "", ""}};
    corr.cols = {number_column("IINDX", "1J", {{1}, {2}}),
                 number_column("JINDX", "1J", {{2}, {3}}),
                 number_column("CORR", "1D", {{0.5}, {0.25}})};
    Table v = vis2("INS", "ARR", 2, 3);
    v.keys.push_back({"CORRNAME", std::string("C"), "", ""});
    // The index of each row's first channel in the correlation matrix. Two rows of three channels
    // give NDATA = 6 points, so the first row starts at 1 and the second at 4.
    v.add_column(number_column("CORRINDX_VIS2DATA", "1J", {{1}, {4}}));
    f->add(targets({"Vega"})).add(fixture::oi_array("ARR", 4));
    f->add(wavelength("INS", 3)).add(corr).add(v);
  }
  fixture::File movedArray = night("Vega", "INS", 0);
  Table moved = fixture::oi_array("ARR", 4);
  // Moves one station's x by 5, too far for the two arrays of this name to count as the same, so
  // the second must become ARR_2.
  moved.column("STAXYZ")->numbers[0][0] += 5.0;
  movedArray = fixture::File();
  movedArray.add(targets({"Vega"})).add(moved).add(wavelength("INS", 3));
  movedArray.add(vis2("INS", "ARR", 5, 3));

  std::vector<RenameCase> cases;
  cases.push_back({"instrument with other channels", night("Vega", "INS", 1e-8),
                   "OI_VIS2", "INSNAME", "INS_2"});
  cases.push_back({"array with a moved station", movedArray, "OI_VIS2",
                   "ARRNAME", "ARR_2"});
  cases.push_back({"equal array", night("Vega", "INS"), "OI_VIS2", "ARRNAME",
                   "ARR"});
  cases.push_back({"correlation", corrB, "OI_VIS2", "CORRNAME", "C_2"});
  for (RenameCase &c : cases) {
    SCOPED_TRACE(c.what);
    fixture::TempDir dir;
    const bool corr = std::string(c.keyword) == "CORRNAME";
    // A correlation clash needs a first file with an OI_CORR table of its own; the plain night has
    // none.
    const fixture::File first = corr ? corrA : night("Vega", "INS");
    ASSERT_EQ(first.write(dir.path("a.fits")), 0);
    ASSERT_EQ(c.second.write(dir.path("b.fits")), 0);
    const Merge m({dir.path("a.fits"), dir.path("b.fits")}, dir.path("o.fits"));
    ASSERT_EQ(m.status, 0);
    const Written out(dir.path("o.fits"));
    // Whatever the clash, the first input's data table keeps the name it had.
    EXPECT_EQ(out.key(out.hdu(c.extname, 0), c.keyword),
              std::string(c.keyword) == "INSNAME" ? "INS"
              : corr                              ? "C"
                                                  : "ARR");
    EXPECT_EQ(out.key(out.hdu(c.extname, 1), c.keyword), c.expected);
    // The table of that name exists once, and nothing else is renamed.
    const char *named = corr ? "OI_CORR"
                        : std::string(c.keyword) == "INSNAME" ? "OI_WAVELENGTH"
                                                              : "OI_ARRAY";
    // Whether a second defining table may exist follows from the expected name: INS_2 asks for a
    // second OI_WAVELENGTH, while ARR, the case of the equal array, asks that there be no second
    // OI_ARRAY.
    const bool renamed = std::string(c.expected).find("_2") != std::string::npos;
    EXPECT_EQ(out.hdu(named, 1) != 0, renamed);
    if (renamed) {
      EXPECT_EQ(out.key(out.hdu(named, 1), c.keyword), c.expected);
    }
    if (corr) { // indices into the correlation table that travelled with it
      EXPECT_EQ(out.integers(out.hdu("OI_VIS2", 1), "CORRINDX_VIS2DATA"),
                (std::vector<long long>{1, 4}));
    }
  }
}

// Many arrays and instruments of one name, all different: each gets the
// next free name, and a later table finds the one earlier table it equals
// (an array within the union's tolerance, channels within the wavelength
// tolerance) however many others share its name.
TEST(Lossless, ATableFindsItsEqualAmongManyOfItsName) {
  fixture::TempDir dir;
  constexpr int kDistinct = 30;
  std::vector<std::string> paths;
  // Writes the next input: a night whose array centre and channels are both shifted, while its
  // names stay ARR and INS. The shift is added to the ARRAYX value of the unshifted inputs.
  auto add_input = [&](double centreShift, double waveShift) {
    Table array = fixture::oi_array("ARR", 4);
    array.set_key("ARRAYX", 1942042.8 + centreShift);
    fixture::File f;
    f.add(targets({"Vega"}))
        .add(array)
        .add(wavelength("INS", 3, waveShift))
        .add(vis2("INS", "ARR", 2, 3));
    paths.push_back(dir.path("in" + std::to_string(paths.size()) + ".fits"));
    ASSERT_EQ(f.write(paths.back()), 0);
  };
  for (int k = 0; k < kDistinct; ++k)
    add_input(100.0 * k, 1e-8 * k);
  // Equal to the twelfth input's tables, just within their tolerances.
  add_input(100.0 * 11 + 0.05, 1e-8 * 11 + 0.5e-10);
  // This last input is number 31. It is off the twelfth by 0.05 in ARRAYX and 0.5e-10 in
  // wavelength, while neighbouring inputs differ by 100 and 1e-8, so there is only one table of
  // each kind it can match.
  const Merge m(paths, dir.path("o.fits"));
  ASSERT_EQ(m.status, 0);
  const Written out(dir.path("o.fits"));
  for (int k = 0; k < kDistinct; ++k) {
    // The first input keeps the plain name and the others count from 2: k = 1 gives ARR_2 and k =
    // 29 gives ARR_30.
    const std::string name = k == 0 ? "" : "_" + std::to_string(k + 1);
    EXPECT_EQ(out.key(out.hdu("OI_VIS2", k), "ARRNAME"), "ARR" + name);
    EXPECT_EQ(out.key(out.hdu("OI_VIS2", k), "INSNAME"), "INS" + name);
  }
  // The extra input matches k = 11, whose name is ARR_12, so its data must refer to that table.
  EXPECT_EQ(out.key(out.hdu("OI_VIS2", kDistinct), "ARRNAME"), "ARR_12");
  EXPECT_EQ(out.key(out.hdu("OI_VIS2", kDistinct), "INSNAME"), "INS_12");
  // Occurrences count from 0, so index 30 would be a thirty-first table. None may exist, since the
  // extra input's array and channels were found and not added.
  EXPECT_EQ(out.hdu("OI_ARRAY", kDistinct), 0);
  EXPECT_EQ(out.hdu("OI_WAVELENGTH", kDistinct), 0);
}

// The second input's INS has other channels and needs a new name. INS_2 looks free after two
// inputs, but the third brings an instrument of that name, so the second gets INS_3 and the third
// keeps its own. The names of every input must be known before any is handed out.
TEST(Lossless, AGeneratedNameIsFreeInEveryInput) {
  fixture::TempDir dir;
  ASSERT_EQ(night("Vega", "INS").write(dir.path("a.fits")), 0);
  ASSERT_EQ(night("Vega", "INS", 1e-8).write(dir.path("b.fits")), 0);
  ASSERT_EQ(night("Vega", "INS_2", 2e-8).write(dir.path("c.fits")), 0);
  const Merge m({dir.path("a.fits"), dir.path("b.fits"), dir.path("c.fits")},
                dir.path("o.fits"));
  ASSERT_EQ(m.status, 0);
  const Written out(dir.path("o.fits"));
  EXPECT_EQ(out.key(out.hdu("OI_VIS2", 1), "INSNAME"), "INS_3");
  EXPECT_EQ(out.key(out.hdu("OI_VIS2", 2), "INSNAME"), "INS_2");
}

// OI_INSPOL names its instruments in a column, one a row, and not in a keyword, so a rename has to
// go through the cells. The second input's INS becomes INS_2 there too. The 16 character column
// has room for it, so no width changes here.
TEST(Lossless, InspolRowsFollowTheirRenamedInstruments) {
  fixture::TempDir dir;
  auto with_inspol = [](double shift) {
    fixture::File f = night("Vega", "INS", shift);
    Table p;
    p.extname = "OI_INSPOL";
    p.keys = {{"OI_REVN", 1LL, "", ""}, {"NPOL", 1LL, "", ""},
              {"ARRNAME", std::string("ARR"), "", ""},
              {"ORIENT", std::string("NORTH"), "", ""},
              {"MODEL", std::string("test"), "", ""}};
    p.cols = {number_column("TARGET_ID", "1I", {{1}, {1}}),
              string_column("INSNAME", "16A", {"INS", "GHOST"}),
              number_column("MJD_OBS", "1D", {{60000}, {60000}}),
              number_column("MJD_END", "1D", {{60001}, {60001}}),
              number_column("JXX", "3D", {{1, 1, 1}, {1, 1, 1}}),
              number_column("STA_INDEX", "1I", {{1}, {2}})};
    f.add(p);
    return f;
  };
  ASSERT_EQ(with_inspol(0).write(dir.path("a.fits")), 0);
  ASSERT_EQ(with_inspol(1e-8).write(dir.path("b.fits")), 0);
  const Merge m({dir.path("a.fits"), dir.path("b.fits")}, dir.path("o.fits"));
  ASSERT_EQ(m.status, 0);
  const Written out(dir.path("o.fits"));
  EXPECT_EQ(out.strings(out.hdu("OI_INSPOL", 0), "INSNAME"),
            (std::vector<std::string>{"INS", "GHOST"}));
  // A name no table of its file has is kept as it was, and said.
  EXPECT_EQ(out.strings(out.hdu("OI_INSPOL", 1), "INSNAME"),
            (std::vector<std::string>{"INS_2", "GHOST"}));
  EXPECT_NE(m.report.find("'GHOST', which no OI_WAVELENGTH"),
            std::string::npos);
}

// A renamed instrument longer than OI_INSPOL's INSNAME column widens the
// column: the table is written with the wider TFORM, every other cell as
// it was. A table whose rows name no renamed instrument keeps its width.
TEST(Lossless, InspolColumnWidensForALongerRenamedInstrument) {
  // The second input's INSNAME cells and what must become of them. Both cells fill the 4
  // characters of the column, so that INS1_2, with 6, cannot fit without widening.
  struct Case {
    const char *what;
    std::vector<std::string> cells; // INSNAME of the second input's rows
    const char *tform;              // of its INSNAME column, merged
    std::vector<std::string> merged;
  };
  const std::vector<Case> cases = {
      {"a row names the renamed instrument", {"INS1", "GHST"}, "6A",
       {"INS1_2", "GHST"}},
      {"no row names it", {"GHST", "GHST"}, "4A", {"GHST", "GHST"}},
  };
  auto with_inspol = [](double shift, const std::vector<std::string> &cells) {
    fixture::File f = night("Vega", "INS1", shift);
    Table p;
    p.extname = "OI_INSPOL";
    p.keys = {{"OI_REVN", 1LL, "", ""}, {"NPOL", 1LL, "", ""},
              {"ARRNAME", std::string("ARR"), "", ""},
              {"ORIENT", std::string("NORTH"), "", ""},
              {"MODEL", std::string("test"), "", ""},
              {"TDIM2", std::string("(4)"), "", ""}};
    // The order matters to the checks below, which go by column number: INSNAME is column 2, for
    // TFORM2 and TDIM2, and the two MJD columns are 3 and 4. Every column after INSNAME also moves
    // when that one is widened.
    p.cols = {number_column("TARGET_ID", "1I", {{1}, {1}}),
              string_column("INSNAME", "4A", cells),
              number_column("MJD_OBS", "1D", {{60000}, {60000.5}}),
              number_column("MJD_END", "1D", {{60001}, {60001.5}}),
              number_column("JXX", "3D", {{1, 2, 3}, {4, 5, 6}}),
              number_column("STA_INDEX", "1I", {{1}, {2}})};
    f.add(p);
    return f;
  };
  // Joining tables (--concat) leaves the widened one apart, written alone.
  for (const int concat : {0, 1})
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what + std::string(concat ? ", joining tables" : ""));
    fixture::TempDir dir;
    ASSERT_EQ(with_inspol(0, {"INS1", "INS1"}).write(dir.path("a.fits")), 0);
    ASSERT_EQ(with_inspol(1e-8, c.cells).write(dir.path("b.fits")), 0);
    const Merge m({dir.path("a.fits"), dir.path("b.fits")}, dir.path("o.fits"),
                  nullptr, 0, concat);
    ASSERT_EQ(m.status, 0) << m.report;
    // With joining on, the report must give the INSNAME column as the reason for keeping the
    // tables apart. That is expected of both cases, also the one whose column stays at 4A.
    if (concat) {
      EXPECT_NE(m.report.find("\"kept_apart_by\": \"column INSNAME\""),
                std::string::npos)
          << m.report;
    }
    const Written out(dir.path("o.fits"));
    const int hdu = out.hdu("OI_INSPOL", 1);
    EXPECT_EQ(out.key(hdu, "TFORM2"), c.tform);
    // TDIM2 gives the length of a cell's strings. At 4A it still holds and stays "(4)"; at 6A it
    // would contradict the new width, so it must be gone.
    EXPECT_EQ(out.key(hdu, "TDIM2"),
              std::string(c.tform) == "4A" ? "(4)" : "(absent)");
    EXPECT_EQ(out.strings(hdu, "INSNAME"), c.merged);
    EXPECT_EQ(out.integers(hdu, "TARGET_ID"), (std::vector<long long>{1, 1}));
    // JXX lies behind the widened column. A row grows from 2 + 4 + 8 + 8 + 24 + 2 = 48 bytes to
    // 50, so a cell copied to its old place would be read back as other numbers.
    EXPECT_EQ(out.integers(hdu, "JXX"),
              (std::vector<long long>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(out.integers(hdu, "STA_INDEX"), (std::vector<long long>{1, 2}));
    out.at(hdu, [](fitsfile *f) {
      // MJD_OBS of both rows goes into the first two places and MJD_END into the last two, so that
      // one comparison covers both columns.
      double mjd[4] = {0, 0, 0, 0};
      int s = 0, anynul = 0;
      fits_read_col(f, TDOUBLE, 3, 1, 1, 2, nullptr, mjd, &anynul, &s);
      fits_read_col(f, TDOUBLE, 4, 1, 1, 2, nullptr, mjd + 2, &anynul, &s);
      EXPECT_EQ(s, 0);
      EXPECT_EQ(std::vector<double>(mjd, mjd + 4),
                (std::vector<double>{60000, 60000.5, 60001, 60001.5}));
    });
  }
  // A cut that leaves out the one row naming the renamed instrument
  // leaves the column as wide as it was.
  {
    fixture::TempDir dir;
    ASSERT_EQ(with_inspol(0, {"INS1", "INS1"}).write(dir.path("a.fits")), 0);
    ASSERT_EQ(with_inspol(1e-8, {"INS1", "GHST"}).write(dir.path("b.fits")),
              0);
    const std::vector<std::string> paths = {dir.path("a.fits"),
                                            dir.path("b.fits")};
    const std::vector<const char *> names = fixture::c_names(paths);
    // The list of conditions ends with a null pointer. The rows have MJD_OBS 60000 and 60000.5, so
    // the condition drops the first, which names INS1, and keeps the GHST row. The width must
    // follow from the rows kept, not from all rows of the input.
    const char *where[] = {"MJD_OBS > 60000.25", nullptr};
    oi_file_merge_options options;
    init_oi_file_merge_options(&options);
    options.quiet = 1;
    options.where = where;
    STATUS status = 0;
    oi_hush_errors = 1;
    merge_oi_files(names.data(), 2, dir.path("o.fits").c_str(), &options,
                   nullptr, &status);
    oi_hush_errors = 0;
    fits_clear_errmsg();
    ASSERT_EQ(status, 0);
    const Written out(dir.path("o.fits"));
    const int hdu = out.hdu("OI_INSPOL", 1);
    EXPECT_EQ(out.key(hdu, "TFORM2"), "4A");
    EXPECT_EQ(out.strings(hdu, "INSNAME"), (std::vector<std::string>{"GHST"}));
  }
}

// References to things the file does not have: target 9, instrument GHOST, array NOARR, and
// station 7 of an array with two. The merge must succeed, leave each as it was and name each in
// its report; the sound table beside them is copied as usual.
TEST(Lossless, DanglingReferencesAreKeptAndReported) {
  fixture::TempDir dir;
  fixture::File f;
  f.add(targets({"Vega"})).add(fixture::oi_array("ARR", 2));
  f.add(wavelength("INS", 3));
  Table v = vis2("GHOST", "NOARR", 2, 3, 9);
  f.add(v);
  Table w = vis2("INS", "ARR", 2, 3);
  // The second station of the first row, which integers() returns at index 1.
  w.column("STA_INDEX")->numbers[0] = {1, 7};
  f.add(w);
  ASSERT_EQ(f.write(dir.path("a.fits")), 0);
  const Merge m({dir.path("a.fits")}, dir.path("o.fits"));
  ASSERT_EQ(m.status, 0);
  const Written out(dir.path("o.fits"));
  const int bad = out.hdu("OI_VIS2", 0);
  EXPECT_EQ(out.key(bad, "INSNAME"), "GHOST");
  EXPECT_EQ(out.key(bad, "ARRNAME"), "NOARR");
  EXPECT_EQ(out.integers(bad, "TARGET_ID"), std::vector<long long>(2, 9));
  EXPECT_EQ(out.integers(out.hdu("OI_VIS2", 1), "STA_INDEX")[1], 7);
  for (const char *said :
       {"TARGET_ID 9, missing", "INSNAME 'GHOST' names no OI_WAVELENGTH",
        "ARRNAME 'NOARR' names no OI_ARRAY", "7 not in OI_ARRAY 'ARR'"})
    EXPECT_NE(m.report.find(said), std::string::npos) << said;
}

// A revision-1 file with Vega and then a revision-2 file with Altair 1 and Vega 2. The merged
// table takes the higher revision and its CATEGORY column, with Vega 1 and Altair 2. The second
// file's rows name Altair and so go from 1 to 2.
TEST(Lossless, RevisionsMeetInOneTargetTable) {
  fixture::TempDir dir;
  fixture::File v1 = night("Vega", "INS");
  fixture::File v2;
  Table t = targets({"Altair", "Vega"});
  t.set_key("OI_REVN", 2LL);
  t.add_column(string_column("CATEGORY", "3A", {"SCI", "CAL"}));
  t.set_tform("TARGET", "32A");
  v2.add(t).add(fixture::oi_array("ARR", 4)).add(wavelength("INS", 3));
  v2.add(vis2("INS", "ARR", 5, 3, 1));
  ASSERT_EQ(v1.write(dir.path("a.fits")), 0);
  ASSERT_EQ(v2.write(dir.path("b.fits")), 0);
  const Merge m({dir.path("a.fits"), dir.path("b.fits")}, dir.path("o.fits"));
  ASSERT_EQ(m.status, 0);
  const Written out(dir.path("o.fits"));
  const int tgt = out.hdu("OI_TARGET");
  EXPECT_EQ(out.key(tgt, "OI_REVN"), "2");
  EXPECT_EQ(out.strings(tgt, "TARGET"),
            (std::vector<std::string>{"Vega", "Altair"}));
  // The revision-1 row gets the empty value; Vega's row is the first seen.
  EXPECT_EQ(out.strings(tgt, "CATEGORY"),
            (std::vector<std::string>{"", "SCI"}));
  EXPECT_EQ(out.integers(out.hdu("OI_VIS2", 1), "TARGET_ID"),
            std::vector<long long>(5, 2));
}

// Only the second night has Altair. Everything of the first goes: its data, and then its
// instrument NIR and array ARR, which no kept table names any longer. The different names and
// channels of the nights make a leftover visible.
TEST(Lossless, SelectionNarrowsAndDropsWhatNothingKeptNames) {
  fixture::TempDir dir;
  ASSERT_EQ(night("Vega", "NIR").write(dir.path("a.fits")), 0);
  ASSERT_EQ(night("Altair", "VIS", 1e-7, "OTHER").write(dir.path("b.fits")),
            0);
  oi_selection selection;
  init_oi_selection(&selection);
  GList *names = g_list_append(nullptr, const_cast<char *>("Altair"));
  selection.targetList = names;
  const Merge m({dir.path("a.fits"), dir.path("b.fits")}, dir.path("o.fits"),
                &selection);
  // This frees the list's nodes only; the name itself is a literal. The selection still holds the
  // pointer, so it is initialised again before the next merge uses it.
  g_list_free(names);
  ASSERT_EQ(m.status, 0);
  const Written out(dir.path("o.fits"));
  EXPECT_EQ(out.extnames, (std::vector<std::string>{
                              "OI_TARGET", "OI_ARRAY", "OI_WAVELENGTH",
                              "OI_VIS2"}));
  EXPECT_EQ(out.key(out.hdu("OI_WAVELENGTH"), "INSNAME"), "VIS");
  EXPECT_EQ(out.key(out.hdu("OI_ARRAY"), "ARRNAME"), "OTHER");
  EXPECT_EQ(out.strings(out.hdu("OI_TARGET"), "TARGET"),
            std::vector<std::string>{"Altair"});
  EXPECT_NE(m.report.find("the selection keeps no data of this file"),
            std::string::npos);

  // Rows of a date range: the table is narrowed, its other rows dropped.
  init_oi_selection(&selection);
  // A cut that keeps no row is not a failure: the merge returns 0 and writes a file with nothing
  // but OI_TARGET.
  selection.mjdMax = 0; // before every row of the fixtures
  const Merge none({dir.path("a.fits")}, dir.path("none.fits"), &selection);
  ASSERT_EQ(none.status, 0);
  const Written empty(dir.path("none.fits"));
  EXPECT_EQ(empty.extnames, std::vector<std::string>{"OI_TARGET"});
}

// The inputs are one plain night and one whose primary holds an image, both with an extension that
// is not an OIFITS table. The merged file has a primary of its own, so the image primary must come
// out as an image extension, and the other extensions must pass through.
TEST(Lossless, OtherExtensionsAndPrimaryImagesAreKept) {
  fixture::TempDir dir;
  fixture::File f = night("Vega", "INS");
  fixture::Image image;
  image.extname = "IMAGE-OI INPUT PARAM";
  f.add(image);
  ASSERT_EQ(f.write(dir.path("a.fits")), 0);
  // A primary image, as image-reconstruction files carry one.
  {
    fitsfile *p = nullptr;
    // One status for the whole sequence: once it is nonzero the CFITSIO calls that follow do no
    // work, so the single check after the closes covers every step.
    int s = 0;
    long naxes[2] = {4, 3};
    fits_create_file(&p, dir.path("img.fits").c_str(), &s);
    fits_create_img(p, FLOAT_IMG, 2, naxes, &s);
    std::vector<float> pixels(12, 2.5f);
    fits_write_img(p, TFLOAT, 1, 12, pixels.data(), &s);
    fits_write_key_str(p, "OBSERVER", "someone", nullptr, &s);
    fitsfile *in = nullptr;
    fits_open_file(&in, dir.path("a.fits").c_str(), READONLY, &s);
    // HDUs 2 to 6 are the four tables of the night and the image extension added to it. HDU 1 is
    // left out, as the new file has its image primary in that place.
    for (int h = 2; h <= 6 && s == 0; ++h) {
      fits_movabs_hdu(in, h, nullptr, &s);
      fits_copy_hdu(in, p, 0, &s);
    }
    fits_close_file(in, &s);
    fits_close_file(p, &s);
    ASSERT_EQ(s, 0);
  }
  const Merge m({dir.path("a.fits"), dir.path("img.fits")}, dir.path("o.fits"));
  ASSERT_EQ(m.status, 0);
  const Written out(dir.path("o.fits"));
  // The two nights share target, array and instrument, which makes three tables. Two data tables,
  // the first input's extension, the image primary and the second input's extension bring it to
  // eight.
  ASSERT_EQ(out.extnames.size(), 8u);
  EXPECT_EQ(out.extnames[5], "IMAGE-OI INPUT PARAM");
  EXPECT_EQ(out.extnames[6], ""); // the primary image
  EXPECT_EQ(out.extnames[7], "IMAGE-OI INPUT PARAM");
  out.at(8, [](fitsfile *f) {
    int s = 0, naxis = 0, type = 0;
    long naxes[2] = {0, 0};
    fits_get_hdu_type(f, &type, &s);
    fits_get_img_dim(f, &naxis, &s);
    fits_get_img_size(f, 2, naxes, &s);
    float pixel = 0;
    int anynul = 0;
    // Reads pixel 12, the last of the 4 by 3 image, so that an image cut short would be noticed.
    fits_read_img(f, TFLOAT, 12, 1, nullptr, &pixel, &anynul, &s);
    EXPECT_EQ(s, 0);
    EXPECT_EQ(type, IMAGE_HDU);
    EXPECT_EQ(naxis, 2);
    EXPECT_EQ(naxes[0] * naxes[1], 12);
    EXPECT_EQ(pixel, 2.5f);
  });
}

// The rules for a keyword of the primary: equal values stay, as with ORIGIN; differing ones give
// MULTI, as with INSTRUME; DATE-OBS takes the earliest, here from the second input, so that taking
// the first would fail; and a keyword that one input lacks, ONLY_A, is left out.
TEST(Lossless, PrimaryHeaderMerged) {
  fixture::TempDir dir;
  const std::vector<std::pair<std::string, std::string>> cards[2] = {
      {{"INSTRUME", "NIR"}, {"ORIGIN", "ESO"}, {"DATE-OBS", "2024-03-15"},
       {"ONLY_A", "x"}},
      {{"INSTRUME", "VIS"}, {"ORIGIN", "ESO"}, {"DATE-OBS", "2024-03-14"}}};
  for (int i = 0; i < 2; ++i) {
    const std::string path = dir.path(i == 0 ? "a.fits" : "b.fits");
    ASSERT_EQ(night("Vega", "INS").write(path), 0);
    fitsfile *f = nullptr;
    int s = 0;
    fits_open_file(&f, path.c_str(), READWRITE, &s);
    for (const auto &[k, v] : cards[i])
      fits_update_key_str(f, k.c_str(), v.c_str(), nullptr, &s);
    fits_close_file(f, &s);
    ASSERT_EQ(s, 0);
  }
  const Merge m({dir.path("a.fits"), dir.path("b.fits")}, dir.path("o.fits"));
  ASSERT_EQ(m.status, 0);
  const Written out(dir.path("o.fits"));
  EXPECT_EQ(out.key(1, "INSTRUME"), "MULTI");
  EXPECT_EQ(out.key(1, "ORIGIN"), "ESO");
  EXPECT_EQ(out.key(1, "DATE-OBS"), "2024-03-14");
  EXPECT_EQ(out.key(1, "ONLY_A"), "(absent)");
  EXPECT_NE(out.key(1, "DATE"), "(absent)");
}

// The merged primary is taken from each input's primary as the plan reads
// it: what an input lacks, repeats or says with an image must come out as
// if every header had been looked at together.
TEST(Lossless, PrimaryHeaderFoldedInputByInput) {
  using Cards = std::vector<std::pair<std::string, std::string>>;
  // One input file: a night whose primary gets these cards and, if asked for, an image.
  struct Input {
    Cards cards; // appended in order; HISTORY as a HISTORY card
    // With an image the primary becomes an extension of its own in OUT and takes its header along,
    // so its ordinary cards have no say in the merged primary. CONTENT still counts: a revision-2
    // mark there makes the merged file revision 2.
    bool image = false;
  };
  struct Case {
    const char *what;
    std::vector<Input> inputs;
    Cards expected; // "(absent)": not in the merged primary
    std::vector<std::string> history; // the inputs' HISTORY, merged
  };
  // In the first case GAP is missing from the second input and LATE from the first, though the
  // third has both. A fold that forgot a gap would let them back in at the third. INSTRUME,
  // missing from the first input, gives MULTI even though the others agree. In the image
  // revision-2 case no primary has a DATE-OBS, and the expected 2024-03-15 is the day of MJD
  // 60384, which the rows of the fixture's data fall on.
  const std::vector<Case> cases = {
      {"a keyword the first or a middle input lacks",
       {{{{"ORIGIN", "ESO"}, {"GAP", "g"}}},
        {{{"ORIGIN", "ESO"}, {"LATE", "l"}, {"INSTRUME", "NIR"}}},
        {{{"ORIGIN", "ESO"}, {"GAP", "g"}, {"LATE", "l"},
          {"INSTRUME", "NIR"}}}},
       {{"ORIGIN", "ESO"}, {"GAP", "(absent)"}, {"LATE", "(absent)"},
        {"INSTRUME", "MULTI"}},
       {}},
      {"a header giving a keyword twice counts with its first",
       {{{{"ORIGIN", "ESO"}, {"ORIGIN", "other"}, {"INSTRUME", "NIR"},
          {"INSTRUME", "NIR"}, {"DATE-OBS", "2024-03-15"},
          {"DATE-OBS", "2024-03-01"}}},
        {{{"ORIGIN", "ESO"}, {"INSTRUME", "NIR"}, {"DATE-OBS", "2024-03-14"}}}},
       {{"ORIGIN", "ESO"}, {"INSTRUME", "NIR"}, {"DATE-OBS", "2024-03-14"}},
       {}},
      {"the earliest DATE-OBS neither first nor last",
       {{{{"DATE-OBS", "2024-03-15"}}},
        {{{"DATE-OBS", "2024-03-13"}}},
        {{{"DATE-OBS", "2024-03-14"}}}},
       {{"DATE-OBS", "2024-03-13"}},
       {}},
      {"an image primary among plain ones keeps its header to itself",
       {{{{"ORIGIN", "ESO"}, {"INSTRUME", "NIR"}, {"HISTORY", "from a"}}},
        {{{"INSTRUME", "VIS"}, {"OBSERVER", "someone"},
          {"HISTORY", "from the image"}},
         true},
        {{{"HISTORY", "from b"}, {"ORIGIN", "ESO"}, {"INSTRUME", "NIR"}}}},
       {{"ORIGIN", "ESO"}, {"INSTRUME", "NIR"}, {"OBSERVER", "(absent)"}},
       {"from a", "from b"}},
      // A revision-2 file has every mandatory keyword of its primary.
      {"revision 2 with an input that lacks ORIGIN",
       {{{{"CONTENT", "OIFITS2"}, {"ORIGIN", "ESO"}, {"INSTRUME", "NIR"},
          {"DATE-OBS", "2024-03-16"}}},
        {{{"INSTRUME", "NIR"}}}},
       {{"CONTENT", "OIFITS2"}, {"ORIGIN", "MULTI"}, {"INSTRUME", "NIR"},
        {"DATE-OBS", "2024-03-16"}, {"TELESCOP", "UNKNOWN"},
        {"OBSERVER", "UNKNOWN"}, {"OBJECT", "UNKNOWN"},
        {"INSMODE", "UNKNOWN"}, {"REFERENC", "(absent)"}},
       {}},
      {"revision 2 from an image's primary, no DATE-OBS in any primary",
       {{{{"ORIGIN", "ESO"}}},
        {{{"CONTENT", "OIFITS2"}, {"ORIGIN", "ESO"}}, true}},
       {{"CONTENT", "OIFITS2"}, {"ORIGIN", "ESO"}, {"DATE-OBS", "2024-03-15"},
        {"INSTRUME", "UNKNOWN"}},
       {}},
      {"revision 1 asks nothing of the primary",
       {{{{"ORIGIN", "ESO"}}}, {{{"INSTRUME", "NIR"}}}},
       {{"CONTENT", "(absent)"}, {"ORIGIN", "(absent)"},
        {"INSTRUME", "MULTI"}, {"DATE-OBS", "(absent)"},
        {"OBSERVER", "(absent)"}},
       {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fixture::TempDir dir;
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < c.inputs.size(); ++i) {
      const Input &in = c.inputs[i];
      const std::string path = dir.path("in" + std::to_string(i) + ".fits");
      // For an image input the night is first written under another name. Its tables are then
      // copied behind a new primary that holds the image.
      const std::string plain = path + ".plain";
      ASSERT_EQ(night("Vega", "INS").write(in.image ? plain : path), 0);
      fitsfile *f = nullptr;
      int s = 0;
      if (in.image) {
        long naxes[2] = {4, 3};
        fits_create_file(&f, path.c_str(), &s);
        fits_create_img(f, FLOAT_IMG, 2, naxes, &s);
        std::vector<float> pixels(12, 2.5f);
        fits_write_img(f, TFLOAT, 1, 12, pixels.data(), &s);
        fitsfile *from = nullptr;
        int n = 0;
        fits_open_file(&from, plain.c_str(), READONLY, &s);
        fits_get_num_hdus(from, &n, &s);
        for (int h = 2; h <= n && s == 0; ++h) {
          fits_movabs_hdu(from, h, nullptr, &s);
          fits_copy_hdu(from, f, 0, &s);
        }
        fits_close_file(from, &s);
        // Copying leaves the last table as the current HDU. Without going back, the cards below
        // would be written to that table's header and not to the primary.
        fits_movabs_hdu(f, 1, nullptr, &s);
      } else {
        fits_open_file(&f, path.c_str(), READWRITE, &s);
      }
      // The writing calls append a card even if the keyword is there already, which the case of a
      // keyword given twice needs. An update would replace the first card instead.
      for (const auto &[name, value] : in.cards)
        if (name == "HISTORY")
          fits_write_history(f, value.c_str(), &s);
        else
          fits_write_key_str(f, name.c_str(), value.c_str(), nullptr, &s);
      fits_close_file(f, &s);
      ASSERT_EQ(s, 0);
      paths.push_back(path);
    }
    const Merge m(paths, dir.path("o.fits"));
    ASSERT_EQ(m.status, 0);
    const Written out(dir.path("o.fits"));
    for (const auto &[name, value] : c.expected)
      EXPECT_EQ(out.key(1, name.c_str()), value) << name;
    std::vector<std::string> history;
    // Collects the text of the primary's HISTORY cards in their order, up to the first line the
    // merge wrote about itself.
    out.at(1, [&](fitsfile *f) {
      int s = 0, n = 0;
      fits_get_hdrspace(f, &n, nullptr, &s);
      for (int k = 1; k <= n && s == 0; ++k) {
        char card[FLEN_CARD] = "";
        fits_read_record(f, k, card, &s);
        std::string text = card;
        if (text.rfind("HISTORY ", 0) != 0)
          continue;
        // The keyword field of a card is 8 characters wide, and the history text starts right
        // after it.
        text = text.substr(8);
        // What the merge says of itself follows the inputs' own.
        if (text.rfind("Merged by tolvane", 0) == 0)
          break;
        while (!text.empty() && text.back() == ' ')
          text.pop_back();
        history.push_back(text);
      }
    });
    EXPECT_EQ(history, c.history);
  }
}

// Compresses a whole file in one go with zlib, to give the merge a gzipped copy of a known input.
void write_gzip(const std::string &from, const std::string &to) {
  std::ifstream in(from, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)),
                    std::istreambuf_iterator<char>());
  gzFile gz = gzopen(to.c_str(), "wb");
  gzwrite(gz, bytes.data(), static_cast<unsigned>(bytes.size()));
  gzclose(gz);
}

TEST(Lossless, CompressedInputsWithinTheirBound) {
  fixture::TempDir dir;
  ASSERT_EQ(night("Vega", "INS").write(dir.path("a.fits")), 0);
  write_gzip(dir.path("a.fits"), dir.path("a.fits.gz"));
  const Merge m({dir.path("a.fits.gz")}, dir.path("o.fits"));
  ASSERT_EQ(m.status, 0);
  // The same four tables as from the plain file: target, array, instrument and data.
  EXPECT_EQ(Written(dir.path("o.fits")).extnames.size(), 4u);

  std::vector<const char *> names = {dir.path("a.fits.gz").c_str()};
  // The list passed to the merge holds bare pointers, so the path lives in a named string that
  // lasts beyond the call.
  const std::string name = dir.path("a.fits.gz");
  names[0] = name.c_str();
  oi_file_merge_options options;
  init_oi_file_merge_options(&options);
  // FITS files are made of blocks of 2880 bytes, and this one has a primary and four tables, each
  // starting a block of its own, so it expands to far more than 4000 bytes.
  options.maxExpanded = 4000; // less than the file expands to
  options.quiet = 1;
  int status = 0;
  oi_hush_errors = 1;
  merge_oi_files(names.data(), 1, dir.path("small.fits").c_str(), &options,
                 nullptr, &status);
  oi_hush_errors = 0;
  EXPECT_EQ(status, FILE_NOT_OPENED);
  // The stack hands out its oldest message first, so the one about the bound must be the first the
  // merge left. The Merge helper clears the stack, which is why this merge is called directly.
  char message[FLEN_ERRMSG] = "";
  fits_read_errmsg(message);
  EXPECT_NE(std::string(message).find("expands to more than 4000 bytes"),
            std::string::npos)
      << message;
  fits_clear_errmsg();
  EXPECT_FALSE(exists(dir.path("small.fits")));
}

// Tables of several chunks, their TARGET_IDs rewritten and a date range
// cutting rows out across a chunk's end: every row kept comes out once, in
// order, whole, with its reference rewritten.
TEST(Lossless, TablesOfManyChunksKeepEveryRowInOrder) {
  fixture::TempDir dir;
  std::vector<std::string> paths;
  for (const char *star : {"Vega", "Deneb"}) {
    // The star's name goes into its three target names, so the two inputs share none. OUT has six
    // targets, and the second input's IDs 1 to 3 become 4 to 6.
    const std::string s = star;
    fixture::File f;
    // Rows of 5 KB, 3 MB a table: chunks of about 200 rows.
    f.add(targets({s + " A", s + " B", s + " C"}))
        .add(fixture::oi_array("ARR", 4))
        .add(wavelength("INS", 300))
        .add(fixture::oi_vis2("INS", "ARR", 600, 300));
    paths.push_back(dir.path(s + ".fits"));
    ASSERT_EQ(f.write(paths.back()), 0);
  }
  oi_selection selection;
  init_oi_selection(&selection);
  // Rows 150 to 449 of each table, MJD 60384.25 + 0.001 r.
  selection.mjdMin = 60384.25 + 0.001 * 149.5;
  // Both limits lie halfway between the times of two rows, so rounding in the MJD cannot move a
  // row across the edge. Rows 150 to 449 make 300.
  selection.mjdMax = 60384.25 + 0.001 * 449.5;
  const Merge m(paths, dir.path("o.fits"), &selection);
  ASSERT_EQ(m.status, 0);
  const Written out(dir.path("o.fits"));
  for (int input = 0; input < 2; ++input) {
    const int hdu = out.hdu("OI_VIS2", input);
    std::vector<long long> ids = out.integers(hdu, "TARGET_ID");
    std::vector<double> mjd(300), first(300), last(300);
    out.at(hdu, [&](fitsfile *f) {
      int s = 0, col = 0, anynul = 0;
      long rows = 0;
      fits_get_num_rows(f, &rows, &s);
      // The three lists have room for exactly 300 values, so the number of rows must be right
      // before anything is read into them.
      ASSERT_EQ(rows, 300);
      fits_get_colnum(f, CASEINSEN, const_cast<char *>("MJD"), &col, &s);
      fits_read_col(f, TDOUBLE, col, 1, 1, rows, nullptr, mjd.data(), &anynul,
                    &s);
      fits_get_colnum(f, CASEINSEN, const_cast<char *>("VIS2DATA"), &col, &s);
      for (long r = 1; r <= rows && s == 0; ++r) {
        fits_read_col(f, TDOUBLE, col, r, 1, 1, nullptr, &first[r - 1],
                      &anynul, &s);
        // Element 300 is the last channel. With the first channel it brackets the row's values, so
        // a row cut or shifted at the end of a chunk shows.
        fits_read_col(f, TDOUBLE, col, r, 300, 1, nullptr, &last[r - 1],
                      &anynul, &s);
      }
      EXPECT_EQ(s, 0);
    });
    // An ASSERT inside the lambda above would not have ended the test, so the length is checked
    // here before ids is indexed.
    ASSERT_EQ(ids.size(), 300u);
    for (int k = 0; k < 300; ++k) {
      const int r = 150 + k; // the input's row
      // The input's IDs go 1, 2, 3 in turn with the row number, and the second input's are raised
      // by 3. Row 150 of the second input has 150 % 3 = 0 and so gives 1 + 0 + 3 = 4.
      EXPECT_EQ(ids[k], 1 + r % 3 + 3 * input) << "row " << r;
      EXPECT_NEAR(mjd[k], 60384.25 + 0.001 * r, 1e-9) << "row " << r;
      // The values are compared exactly, since the merge has to copy them and not compute them
      // again.
      EXPECT_EQ(first[k], 0.25 + r) << "row " << r;
      EXPECT_EQ(last[k], 0.25 + r + 0.001 * 299) << "row " << r;
    }
  }
}

// Each way to fail has its own status and gives no report. The bad input comes second, after one
// that was read without trouble, so a file begun too early would be left behind and be found by
// the last check.
TEST(Lossless, FailuresLeaveNoOutput) {
  fixture::TempDir dir;
  ASSERT_EQ(night("Vega", "INS").write(dir.path("a.fits")), 0);
  ASSERT_EQ(night("Vega", "INS").write(dir.path("cut.fits")), 0);
  // Five FITS blocks stay, so the file opens normally but ends before its tables do.
  fixture::truncate_file(dir.path("cut.fits"), 2880 * 5);
  fixture::File noTarget;
  noTarget.add(wavelength("INS", 3));
  ASSERT_EQ(noTarget.write(dir.path("none.fits")), 0);
  {
    // Something already at the output path. It is plain text and not FITS, so that any touch of it
    // by the merge can be told.
    std::ofstream existing(dir.path("old.fits"));
    existing << "old";
  }
  struct Case {
    std::vector<std::string> inputs;
    std::string out;
    int overwrite;
    int status;
  } cases[] = {
      {{dir.path("a.fits"), dir.path("cut.fits")}, dir.path("o1.fits"), 0,
       READ_ERROR},
      {{dir.path("a.fits"), dir.path("none.fits")}, dir.path("o2.fits"), 0,
       BAD_HDU_NUM},
      {{dir.path("a.fits"), dir.path("missing.fits")}, dir.path("o3.fits"), 0,
       FILE_NOT_OPENED},
      {{dir.path("a.fits")}, dir.path("old.fits"), 0, FILE_NOT_CREATED},
      {{dir.path("a.fits"), dir.path("cut.fits")}, dir.path("old.fits"), 1,
       READ_ERROR},
  };
  // For the existing file the old text must survive in both cases: without overwrite the merge is
  // refused, and with overwrite the failing input must be noticed before the old file is given up.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.out);
    const Merge m(c.inputs, c.out, nullptr, c.overwrite);
    EXPECT_EQ(m.status, c.status);
    EXPECT_TRUE(m.report.empty());
    if (c.out == dir.path("old.fits")) {
      std::ifstream kept(c.out);
      std::string text;
      kept >> text;
      EXPECT_EQ(text, "old");
    } else {
      EXPECT_FALSE(exists(c.out));
    }
  }
}

// The file's bytes with its DATE card blanked: two merges a second apart
// differ there only.
std::string undated(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  // A header is a row of 80-byte cards, so steps of 80 from the start land on each of them. The
  // search stops after four blocks, as only the primary's DATE is meant. The ten characters
  // compared do not match DATE-OBS, and the blanks put in keep the length and all offsets.
  for (std::size_t at = 0; at + 80 <= bytes.size() && at < 2880 * 4; at += 80)
    if (bytes.compare(at, 10, "DATE    = ") == 0)
      bytes.replace(at, 80, 80, ' ');
  return bytes;
}

// Merges with `threads` workers; the messages left on CFITSIO's stack.
int merge_threaded(const std::vector<std::string> &inputs,
                   const std::string &out, int threads,
                   std::vector<std::string> *pMessages = nullptr) {
  const std::vector<const char *> names = fixture::c_names(inputs);
  oi_file_merge_options options;
  init_oi_file_merge_options(&options);
  options.quiet = 1;
  options.threads = threads;
  int status = 0;
  oi_hush_errors = 1;
  merge_oi_files(names.data(), static_cast<int>(names.size()), out.c_str(),
                 &options, nullptr, &status);
  oi_hush_errors = 0;
  char message[FLEN_ERRMSG];
  // Takes the messages off the stack oldest first, so what lay there before the merge comes out
  // first. The stack is emptied even when nobody asked for the messages, so the next call does not
  // see them.
  while (fits_read_errmsg(message) != 0)
    if (pMessages != nullptr)
      pMessages->push_back(message);
  return status;
}

// Gives every HDU of the file at path its CHECKSUM and DATASUM; with
// verify, checks them instead and returns how many HDUs fail.
int checksums(const std::string &path, bool verify) {
  fitsfile *f = nullptr;
  int status = 0, n = 0, failing = 0;
  fits_open_file(&f, path.c_str(), verify ? READONLY : READWRITE, &status);
  fits_get_num_hdus(f, &n, &status);
  for (int i = 1; i <= n && status == 0; ++i) {
    fits_movabs_hdu(f, i, nullptr, &status);
    // CFITSIO's check sets these to 1 for a right sum, 0 for a missing keyword and -1 for a wrong
    // one. When writing they stay 0, so the count does not move then.
    int data = 0, hdu = 0;
    if (verify)
      fits_verify_chksum(f, &data, &hdu, &status);
    else
      fits_write_chksum(f, &status);
    // An HDU counts once even if both sums are wrong, and one that carries no sums is not counted.
    failing += data < 0 || hdu < 0;
  }
  fits_close_file(f, &status);
  EXPECT_EQ(status, 0) << path;
  return failing;
}

// The merged OI_TARGET is written cell by cell, its columns the union of
// the inputs': each column keeps the display and null keywords of the input
// it comes from, renumbered for its place in the output, and no column
// takes another's.
TEST(Lossless, ColumnKeywordsFollowTheirColumnIntoTheMergedTargets) {
  fixture::TempDir dir;
  // The number of columns the fixture's target table has by itself, so that a test column added
  // first is number n + 1.
  const int n = static_cast<int>(fixture::oi_target(1).cols.size());
  Table a = targets({"Vega"});
  a.add_column(number_column("NS_X", "1J", {{7}}));
  // Here the new columns stand in the other order: NS_MAG is n + 1 with a TDISP and NS_X is n + 2
  // with a TNULL. In OUT, NS_X is n + 1 and NS_MAG n + 2, so keywords copied with their old
  // numbers would land on the wrong column.
  Table b = targets({"Deneb"});
  b.add_column(number_column("NS_MAG", "1E", {{4.5}}))
      .add_column(number_column("NS_X", "1J", {{8}}))
      .set_key("TDISP" + std::to_string(n + 1), std::string("F6.2"))
      .set_key("TNULL" + std::to_string(n + 2), 99LL);
  const Merge m(nights_of(dir, {&a, &b}), dir.path("o.fits"));
  ASSERT_EQ(m.status, 0);
  const Written out(dir.path("o.fits"));
  const int hdu = out.hdu("OI_TARGET");
  int x = 0, mag = 0;
  out.at(hdu, [&](fitsfile *f) {
    int s = 0;
    fits_get_colnum(f, CASESEN, const_cast<char *>("NS_X"), &x, &s);
    fits_get_colnum(f, CASESEN, const_cast<char *>("NS_MAG"), &mag, &s);
    EXPECT_EQ(s, 0);
  });
  // NS_X from the first input, which gives it no keyword; NS_MAG after it,
  // from the second, with its display.
  ASSERT_EQ(x, n + 1);
  ASSERT_EQ(mag, n + 2);
  EXPECT_EQ(out.key(hdu, ("TDISP" + std::to_string(mag)).c_str()), "F6.2");
  EXPECT_EQ(out.key(hdu, ("TDISP" + std::to_string(x)).c_str()), "(absent)");
  // NS_X is taken from the first input, so the second input's null value for a column of that name
  // is not taken over.
  EXPECT_EQ(out.key(hdu, ("TNULL" + std::to_string(x)).c_str()), "(absent)");
  EXPECT_EQ(out.key(hdu, ("TNULL" + std::to_string(mag)).c_str()), "(absent)");
}

// A string column that a later input's longer strings widen loses the
// TDIM that gave its first source's width: kept, it would cut each cell
// of the wider column into cells of the old width, shifting every row
// after the first.
TEST(Lossless, AWidenedStringColumnKeepsEveryRow) {
  fixture::TempDir dir;
  Table a = targets({"Vega", "Deneb"});
  // TARGET is the second column, so TDIM2 is its shape. The 16 characters of "Alpha Centauri B" in
  // the other input then force the column from 8 to 16.
  a.set_tform("TARGET", "8A").set_key("TDIM2", std::string("(8)"));
  Table b = targets({"Alpha Centauri B"});
  const Merge m(nights_of(dir, {&a, &b}), dir.path("o.fits"));
  ASSERT_EQ(m.status, 0);
  const Written out(dir.path("o.fits"));
  const int hdu = out.hdu("OI_TARGET");
  EXPECT_EQ(out.strings(hdu, "TARGET"),
            (std::vector<std::string>{"Vega", "Deneb", "Alpha Centauri B"}));
  EXPECT_EQ(out.integers(hdu, "TARGET_ID"), (std::vector<long long>{1, 2, 3}));
  // The other string column must be intact as well, which it would not be if the rows had slipped.
  EXPECT_EQ(out.strings(hdu, "VELDEF"),
            (std::vector<std::string>{"OPTICAL", "OPTICAL", "OPTICAL"}));
}

// Two targets of one name kept apart by their positions: the second's
// generated name fits the merged TARGET column, which widens for it.
TEST(Lossless, ARenamedTargetFitsItsColumn) {
  fixture::TempDir dir;
  // The 16 letters fill the column, and the generated name with _2 needs 18, so the merge has to
  // size the column by its output names and not by those it read.
  const std::string name = "ABCDEFGHIJKLMNOP"; // as wide as TARGET
  std::vector<std::string> paths;
  // The two declinations are 50.25 degrees apart, so matching by position must keep the targets
  // separate in spite of their common name.
  for (double dec : {-20.25, 30.0}) {
    Table t = targets({name});
    t.column("DECEP0")->numbers[0] = {dec};
    paths.push_back(dir.path("in" + std::to_string(paths.size()) + ".fits"));
    ASSERT_EQ(night_of(t, "INS").write(paths.back()), 0);
  }
  const std::vector<const char *> names = fixture::c_names(paths);
  oi_file_merge_options options;
  init_oi_file_merge_options(&options);
  options.quiet = 1;
  options.matchTargets = "position";
  STATUS status = 0;
  const std::string merged = dir.path("o.fits");
  merge_oi_files(names.data(), 2, merged.c_str(), &options, nullptr, &status);
  ASSERT_EQ(status, 0);
  const Written out(merged);
  EXPECT_EQ(out.strings(out.hdu("OI_TARGET"), "TARGET"),
            (std::vector<std::string>{name, name + "_2"}));
}

// A table whose EXTVER another table of its name already has is written
// with the next one: its EXTVER card as CFITSIO's update of the keyword
// makes it, the comment kept; the other cards as they were.
TEST(Lossless, ARenumberedExtverIsTheCardCfitsioWouldWrite) {
  // The inputs are the same file twice, so target, array and instrument match and only the second
  // data table's EXTVER has to change. A third copy, altered through CFITSIO, gives the header to
  // compare with.
  fixture::TempDir dir;
  Table v = vis2("INS", "ARR", 2, 3);
  // A comment of the test's own on the card, so that one rewritten with a standard comment would
  // differ.
  for (auto &key : v.keys)
    if (key.name == "EXTVER")
      key.comment = "the first of its kind";
  fixture::File f;
  f.add(targets({"Vega"}))
      .add(fixture::oi_array("ARR", 4))
      .add(wavelength("INS", 3))
      .add(v);
  ASSERT_EQ(f.write(dir.path("a.fits")), 0);
  ASSERT_EQ(f.write(dir.path("b.fits")), 0);
  ASSERT_EQ(f.write(dir.path("expected.fits")), 0);
  // What CFITSIO makes of the second input's table, renumbered.
  fitsfile *in = nullptr;
  int s = 0;
  fits_open_file(&in, dir.path("expected.fits").c_str(), READWRITE, &s);
  fits_movnam_hdu(in, BINARY_TBL, const_cast<char *>("OI_VIS2"), 0, &s);
  // A null comment tells CFITSIO to leave the card's comment as it is.
  fits_update_key_lng(in, "EXTVER", 2, nullptr, &s);
  char card[FLEN_CARD] = "";
  fits_read_card(in, "EXTVER", card, &s);
  int nkeys = 0;
  fits_get_hdrspace(in, &nkeys, nullptr, &s);
  std::vector<std::string> expected;
  for (int k = 1; k <= nkeys && s == 0; ++k) {
    char c[FLEN_CARD] = "";
    fits_read_record(in, k, c, &s);
    expected.push_back(c);
  }
  fits_close_file(in, &s);
  ASSERT_EQ(s, 0);
  const Merge m({dir.path("a.fits"), dir.path("b.fits")}, dir.path("o.fits"));
  ASSERT_EQ(m.status, 0);
  const Written out(dir.path("o.fits"));
  std::vector<std::string> written;
  out.at(out.hdu("OI_VIS2", 1), [&](fitsfile *o) {
    int t = 0, n = 0;
    fits_get_hdrspace(o, &n, nullptr, &t);
    for (int k = 1; k <= n && t == 0; ++k) {
      char c[FLEN_CARD] = "";
      fits_read_record(o, k, c, &t);
      written.push_back(c);
    }
  });
  // Compares the whole header card by card, order included, and so covers both the changed card
  // and all the others.
  EXPECT_EQ(written, expected);
  // Checks the reference itself: CFITSIO writes an integer right-aligned to column 30 of the card.
  EXPECT_NE(std::string(card).find("EXTVER  =                    2"),
            std::string::npos)
      << card;
}

// The inputs carry valid checksums. Deneb's rows change from target 1 to 2, so a sum copied along
// with the second data table would be wrong for its new bytes, and verifying would find it.
TEST(Lossless, ChecksumsOfChangedTablesAreWrittenAnew) {
  fixture::TempDir dir;
  // Both name their one target 1: the second's rows are renumbered.
  const std::string a = dir.path("a.fits"), b = dir.path("b.fits");
  ASSERT_EQ(night("Vega", "INS").write(a), 0);
  ASSERT_EQ(night("Deneb", "INS").write(b), 0);
  checksums(a, false);
  checksums(b, false);
  const Merge m({a, b}, dir.path("o.fits"));
  ASSERT_EQ(m.status, 0);
  EXPECT_EQ(checksums(dir.path("o.fits"), true), 0);
}

// A merge's memory must not grow with its inputs' headers: once planned,
// none is held, whatever matched (instruments alike and renamed, arrays
// alike, united and renamed). They are read again from the file when the
// writer asks.
TEST(Lossless, ThePlanHoldsNoHeader) {
  fixture::TempDir dir;
  std::vector<std::string> inputs;
  // Inputs 0, 1 and 3 have the same channels, while 2 and 4 each have others under the same name.
  // So the plan meets both instruments that match and instruments it must rename.
  const double shifts[] = {0, 0, 1e-8, 0, 2e-8};
  const char *arrays[] = {"ARR", "ARR", "ARR", "ARR2", "ARR"};
  for (int i = 0; i < 5; ++i) {
    inputs.push_back(dir.path("n" + std::to_string(i) + ".fits"));
    fixture::File f = night("Vega", "INS", shifts[i], arrays[i]);
    if (i == 4) // one array of a name taken by another: renamed
      f.add(fixture::oi_array("ARR2", 2));
    ASSERT_EQ(f.write(inputs.back()), 0);
  }
  const std::vector<const char *> names = fixture::c_names(inputs);
  oi_file_merge_options options;
  init_oi_file_merge_options(&options);
  options.quiet = 1;
  tolvane::lossless::Plan plan;
  STATUS status = 0;
  // Calls the planning step alone, without the writer, so the state seen is the one between the
  // two.
  tolvane::lossless::plan_merge(plan, names.data(),
                                static_cast<int>(names.size()), options,
                                &status);
  ASSERT_EQ(status, 0);
  // Makes sure that the plan found distinct instruments at all; the loop below would prove little
  // about an empty plan.
  ASSERT_GE(plan.wavelengths.size(), 2u);
  for (const auto &in : plan.inputs)
    for (const auto &hdu : in.file->hdus())
      EXPECT_FALSE(hdu.cards_held()) << in.path << ": " << hdu.label();
}

// The three stars and two instruments repeat with different periods, so all six pairs occur among
// the 30 inputs and the threads have shared targets and instruments to agree on.
TEST(Lossless, WorkerThreadsWriteTheFileOfOneThread) {
  fixture::TempDir dir;
  std::vector<std::string> inputs;
  const char *stars[] = {"Vega", "Deneb", "Altair"};
  const char *instruments[] = {"INS_A", "INS_B"};
  for (int i = 0; i < 30; ++i) {
    inputs.push_back(dir.path("n" + std::to_string(i) + ".fits"));
    ASSERT_EQ(night(stars[i % 3], instruments[i % 2], 0, "ARR")
                  .write(inputs.back()),
              0);
  }
  ASSERT_EQ(merge_threaded(inputs, dir.path("one.fits"), 1), 0);
  for (int threads : {2, 4, 7}) {
    SCOPED_TRACE(threads);
    const std::string out = dir.path("t" + std::to_string(threads) + ".fits");
    ASSERT_EQ(merge_threaded(inputs, out, threads), 0);
    // EXPECT_TRUE on the comparison, so that a failure does not print two whole files as EXPECT_EQ
    // would.
    EXPECT_TRUE(undated(out) == undated(dir.path("one.fits")));
  }
}

// What a merge of inputs into out under the cut `set` gives, with `threads`
// threads: its bytes (DATE left out) and its report, empty on failure.
struct CutMerge {
  // The status of the merge; with a nonzero one, bytes stays empty.
  int status = 0;
  std::string bytes, report;
};
CutMerge merge_cut(const std::vector<std::string> &inputs,
                   const std::string &out, int threads,
                   const std::function<void(oi_file_merge_options &)> &set) {
  const std::vector<const char *> names = fixture::c_names(inputs);
  oi_file_merge_options options;
  init_oi_file_merge_options(&options);
  options.quiet = 1;
  // Lets a test run merge after merge on one output path.
  options.overwrite = 1;
  options.threads = threads;
  set(options);
  char *report = nullptr;
  CutMerge m;
  oi_hush_errors = 1;
  merge_oi_files(names.data(), static_cast<int>(names.size()), out.c_str(),
                 &options, &report, &m.status);
  oi_hush_errors = 0;
  if (report != nullptr) {
    m.report = report;
    std::free(report);
  }
  if (m.status == 0)
    m.bytes = undated(out);
  return m;
}

// Under a cut, the rows of inputs held in memory are decided on threads of
// their own while later inputs are planned: the file and the report are
// those of one thread, for every kind of decision a row may get.
TEST(Lossless, RowsDecidedOnWorkersGiveTheFileOfOneThread) {
  fixture::TempDir dir;
  std::vector<std::string> inputs;
  const char *stars[] = {"Vega", "Deneb", "Altair"};
  for (int i = 0; i < 24; ++i) {
    Table v = vis2("INS", "ARR", 6, 3);
    for (long r = 0; r < v.nrows; ++r) {
      // Every row gets its own time, errors and stations. The second error goes through 0.02,
      // 0.04, 0.06 and 0.08 with i + r, and the station pair through 1-2, 2-3 and 3-4, so that
      // cuts on time, noise or station each split tables and do not just keep or drop them whole.
      const auto at = static_cast<std::size_t>(r);
      // Nights and signal-to-noise ratios that differ from row to row.
      v.column("MJD")->numbers[at] = {60000.3 + 0.4 * i + 0.01 * r};
      v.column("VIS2ERR")->numbers[at] = {0.01, 0.02 * (1 + (i + r) % 4),
                                          0.3};
      v.column("STA_INDEX")->numbers[at] = {double(1 + (i + r) % 3),
                                            double(2 + (i + r) % 3)};
    }
    fixture::File f;
    f.add(targets({stars[i % 3]}))
        .add(fixture::oi_array("ARR", 4))
        .add(wavelength("INS", 3))
        .add(v);
    inputs.push_back(dir.path("n" + std::to_string(i) + ".fits"));
    ASSERT_EQ(f.write(inputs.back()), 0);
  }
  // These lists end with a null pointer. The options hold only pointers to them, so they live in
  // the test itself, beyond the merges that use them.
  const char *const snr[] = {"SNR > 5", nullptr};
  const char *const nights[] = {"2023-02-26", "2023-02-27", nullptr};
  const char *const stations[] = {"S1", nullptr};
  const char *const excluded[] = {"Deneb", nullptr};
  struct Case {
    const char *name;
    std::function<void(oi_file_merge_options &)> set;
  } cases[] = {
      {"a value of channels",
       [&](oi_file_merge_options &o) {
         o.where = snr;
         o.dropFlagged = 1;
       }},
      {"nights", [&](oi_file_merge_options &o) { o.excludeNights = nights; }},
      {"stations and targets",
       [&](oi_file_merge_options &o) {
         o.excludeStations = stations;
         o.excludeTargets = excluded;
       }},
  };
  const std::string out = dir.path("out.fits");
  ASSERT_EQ(merge_threaded(inputs, out, 1), 0);
  // The merge without a cut, for comparison: a case that gave these same bytes would cut nothing
  // and so test nothing.
  const std::string plain = undated(out);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const CutMerge one = merge_cut(inputs, out, 1, c.set);
    const CutMerge four = merge_cut(inputs, out, 4, c.set);
    ASSERT_EQ(one.status, 0);
    ASSERT_EQ(four.status, 0);
    EXPECT_FALSE(one.bytes == plain); // the case cuts something
    EXPECT_TRUE(four.bytes == one.bytes);
    // The report must agree as well as the file, so counts and warnings may not depend on the
    // order in which the threads finish.
    EXPECT_TRUE(four.report == one.report);
  }
}

// A table too large to be held in memory has its rows decided in parts on
// threads: the parts' decisions join into those of one piece, flags of a
// FLAG whose channels are no multiple of a word among them.
TEST(Lossless, ALargeTableDecidedInPartsGivesTheFileOfOnePiece) {
  fixture::TempDir dir;
  constexpr long kRows = 11000;
  // 101 channels leave a remainder in words of 8, 32 or 64 bits, so one row's flags do not end
  // where a word does.
  constexpr int kChannels = 101;
  Table v = vis2("INS", "ARR", kRows, kChannels);
  for (long r = 0; r < kRows; ++r) {
    const auto at = static_cast<std::size_t>(r);
    v.column("MJD")->numbers[at] = {60000.3 + 0.002 * r};
    std::vector<double> &value = v.column("VIS2DATA")->numbers[at];
    std::vector<double> &err = v.column("VIS2ERR")->numbers[at];
    // Rows whose every channel fails, rows of some, and rows of none.
    for (int k = 0; k < kChannels; ++k) {
      // With a value of 0.25, an error of 0.01 gives a ratio of 25 and passes SNR > 5, while 0.5
      // and 1.0 give 0.5 and 0.25 and fail. Every seventh row fails in all channels, and in the
      // others one channel in five does.
      value[static_cast<std::size_t>(k)] = 0.25;
      err[static_cast<std::size_t>(k)] =
          r % 7 == 0 ? 1.0 : ((r * 31 + k * 17) % 5 == 0 ? 0.5 : 0.01);
    }
  }
  fixture::File f;
  f.add(targets({"Vega"}))
      .add(fixture::oi_array("ARR", 4))
      .add(wavelength("INS", kChannels))
      .add(v);
  const std::string in = dir.path("large.fits");
  ASSERT_EQ(f.write(in), 0);
  struct stat info {};
  ASSERT_EQ(stat(in.c_str(), &info), 0);
  // Guards the premise of the test. Each row has 17 bytes a channel, 1717 for 101, so 11000 rows
  // come to almost 19 million bytes, above the 17.8 million asked for. A smaller table might not
  // be decided in parts, and the test would then pass without testing that.
  ASSERT_GT(info.st_size, 17 << 20); // read from the file, not held
  const char *const snr[] = {"SNR > 5", nullptr};
  const char *const nights[] = {"2023-02-26", nullptr};
  auto cut = [&](oi_file_merge_options &o) {
    o.where = snr;
    o.dropFlagged = 1;
    o.excludeNights = nights;
  };
  const std::string out = dir.path("out.fits");
  const CutMerge one = merge_cut({in}, out, 1, cut);
  const CutMerge four = merge_cut({in}, out, 4, cut);
  ASSERT_EQ(one.status, 0);
  ASSERT_EQ(four.status, 0);
  // Rows went, and channels were flagged in those that stay.
  EXPECT_EQ(one.report.find("\"rows_out\": 11000"), std::string::npos);
  // The cut must have flagged something, or the joining of flags from several parts would not be
  // exercised.
  EXPECT_EQ(one.report.find("\"flagged\": 0"), std::string::npos);
  EXPECT_TRUE(four.bytes == one.bytes);
  EXPECT_TRUE(four.report == one.report);
}

// One bad input among twenty, with good ones before and after it. With four threads, later inputs
// may be under way when it fails; status and messages must still be those of a single thread, and
// no output may be left.
TEST(Lossless, AnInputFailingOnAWorkerIsReportedAsAlone) {
  fixture::TempDir dir;
  std::vector<std::string> inputs;
  for (int i = 0; i < 20; ++i) {
    inputs.push_back(dir.path("n" + std::to_string(i) + ".fits"));
    ASSERT_EQ(night("Vega", "INS").write(inputs.back()), 0);
  }
  const std::string cut = dir.path("cut.fits");
  ASSERT_EQ(night("Vega", "INS").write(cut), 0);
  fixture::truncate_file(cut, 2880 * 5);
  fixture::File noTarget;
  noTarget.add(wavelength("INS", 3));
  const std::string none = dir.path("none.fits");
  ASSERT_EQ(noTarget.write(none), 0);
  struct Case {
    // The place in the list where the bad input replaces a good one.
    std::size_t at;
    std::string input;
    int status;
  } cases[] = {{13, cut, READ_ERROR}, {17, none, BAD_HDU_NUM}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.input);
    std::vector<std::string> these = inputs;
    these[c.at] = c.input;
    // The caller's own message, below what the merge says, stays.
    ffpmsg("the caller's own message");
    std::vector<std::string> threaded, alone;
    EXPECT_EQ(merge_threaded(these, dir.path("o.fits"), 4, &threaded),
              c.status);
    // The first merge's messages were all taken off the stack, this one included, so it is put
    // there again to give the second merge the same start.
    ffpmsg("the caller's own message");
    EXPECT_EQ(merge_threaded(these, dir.path("o.fits"), 1, &alone), c.status);
    EXPECT_FALSE(exists(dir.path("o.fits")));
    ASSERT_FALSE(threaded.empty());
    // The oldest message comes out first, so this shows that the merge did not clear what its
    // caller had left on the stack.
    EXPECT_EQ(threaded.front(), "the caller's own message");
    EXPECT_EQ(threaded, alone);
    // Some message must name the failing file. Only the last 12 characters of the path are looked
    // for, as a CFITSIO message holds 80 at most and a long path may not fit whole.
    bool named = false;
    for (const std::string &m : threaded)
      named = named || m.find(c.input.substr(c.input.size() - 12)) !=
                           std::string::npos;
    EXPECT_TRUE(named);
  }
}

} // namespace

namespace {

// Target matching and array unions: the rules of identity, seen in OUT.

Table targets_at(const std::vector<std::string> &names,
                 const std::vector<std::pair<double, double>> &where) {
  // Places each target at its pair of right ascension and declination, in degrees. The two lists
  // go in parallel, so where needs at least as many entries as names.
  Table t = targets(names);
  for (std::size_t i = 0; i < names.size(); ++i) {
    t.column("RAEP0")->numbers[i] = {where[i].first};
    t.column("DECEP0")->numbers[i] = {where[i].second};
  }
  return t;
}

fixture::File star_file(const Table &t) {
  // A small night without an OI_ARRAY table, whose two data rows name the first target. The
  // identity tests look only at targets, so it carries nothing else that could match or clash.
  fixture::File f;
  f.add(t).add(wavelength("INS", 3));
  f.add(vis2("INS", "", 2, 3, 1));
  return f;
}

// What merge_with gives back. names stays empty when no output was written, which is how a refused
// merge shows.
struct Identity {
  int status = 0;
  std::string report;
  std::vector<std::string> names; // of OUT's OI_TARGET
};

// Writes the files, merges them under the rule and reads back what the tests compare. The
// temporary directory belongs to this function, so the target names have to be read before it
// returns. A null rule asks for the default matching, and alias is the text of an alias file, not
// its path.
Identity merge_with(const std::vector<fixture::File> &files,
                    const char *rule, int strict = 0,
                    const char *alias = nullptr) {
  fixture::TempDir dir;
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < files.size(); ++i) {
    paths.push_back(dir.path("in" + std::to_string(i) + ".fits"));
    EXPECT_EQ(files[i].write(paths.back()), 0);
  }
  std::string aliasPath;
  if (alias != nullptr) {
    aliasPath = dir.path("aliases.txt");
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before the merge reads it.
    std::ofstream(aliasPath) << alias;
  }
  const std::vector<const char *> names = fixture::c_names(paths);
  oi_file_merge_options options;
  init_oi_file_merge_options(&options);
  options.matchTargets = rule;
  options.strict = strict;
  options.quiet = 1;
  options.aliasFile = alias != nullptr ? aliasPath.c_str() : nullptr;
  Identity out;
  char *text = nullptr;
  oi_hush_errors = 1;
  merge_oi_files(names.data(), static_cast<int>(names.size()),
                 dir.path("o.fits").c_str(), &options, &text, &out.status);
  oi_hush_errors = 0;
  fits_clear_errmsg();
  if (text != nullptr) {
    out.report = text;
    std::free(text);
  }
  if (exists(dir.path("o.fits"))) {
    const Written w(dir.path("o.fits"));
    out.names = w.strings(w.hdu("OI_TARGET"), "TARGET");
  }
  return out;
}

TEST(Identity, SpellingsOfOneStarAreOneTarget) {
  // All four stars stand at one place, so position cannot tell them apart and the outcome depends
  // on the names alone.
  const std::vector<std::pair<double, double>> here = {{165.0, -70.2}};
  // Case, blanks and underscores do not make another star, so the first three inputs become one
  // row. The fourth has a component letter and stays a second target.
  const Identity m = merge_with(
      {star_file(targets_at({"HD 100546"}, here)),
       star_file(targets_at({"HD100546"}, here)),
       star_file(targets_at({"hd_100546 "}, here)),
       star_file(targets_at({"HD 100546 B"}, here))},
      nullptr);
  ASSERT_EQ(m.status, 0);
  // The first row's name; a component is another star.
  EXPECT_EQ(m.names, (std::vector<std::string>{"HD 100546", "HD 100546 B"}));
  EXPECT_NE(m.report.find("\"name\": \"HD100546\", \"target_id\": 1, "
                          "\"output_id\": 1, \"output_name\": \"HD 100546\", "
                          "\"rule\": \"name\""),
            std::string::npos)
      << m.report;
  // Under the exact rule every spelling is a target of its own.
  EXPECT_EQ(merge_with({star_file(targets_at({"HD 100546"}, here)),
                        star_file(targets_at({"HD100546"}, here))},
                       "exact")
                .names.size(),
            2u);
}

// Under the default rule each conflict is a warning of a certain kind and the merge goes through.
// With strict set, the same files must be refused with OI_MERGE_CONFLICT and leave neither output
// nor report.
TEST(Identity, ConflictsAreWarnedOrRefused) {
  struct Case {
    const char *what;
    std::vector<fixture::File> files;
    const char *rule;
    // The kind of warning expected in the report; null for the case that must give none about
    // targets.
    const char *kind;
    // The rows expected in OUT's target table. Two names close together stay two targets, while
    // one name stays one target even with a conflict.
    std::size_t targets;
  };
  // Coordinates are in degrees, so 5.0 / 3600 moves the star by 5 arcseconds.
  Table moved = targets_at({"Vega"}, {{279.2347, 38.7837 + 5.0 / 3600}});
  Table fast = targets_at({"Vega"}, {{279.2347, 38.7837}});
  fast.column("PMRA")->numbers[0] = {0.2 / 3600};
  std::vector<Case> cases = {
      {"one name 5 arcsec apart",
       {star_file(targets_at({"Vega"}, {{279.2347, 38.7837}})),
        star_file(moved)},
       nullptr, "target-apart", 1},
      {"two names 0.3 arcsec apart",
       {star_file(targets_at({"Vega"}, {{279.2347, 38.7837}})),
        star_file(targets_at({"alf Lyr"}, {{279.2347, 38.7837 + 0.3 / 3600}}))},
       nullptr, "targets-close", 2},
      {"one star, another proper motion",
       {star_file(targets_at({"Vega"}, {{279.2347, 38.7837}})),
        star_file(fast)},
       nullptr, "proper-motion", 1},
      {"by position, whatever the names",
       {star_file(targets_at({"Vega"}, {{279.2347, 38.7837}})),
        star_file(targets_at({"alf Lyr"}, {{279.2347, 38.7837 + 0.3 / 3600}}))},
       "position", nullptr, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const Identity m = merge_with(c.files, c.rule);
    ASSERT_EQ(m.status, 0);
    EXPECT_EQ(m.names.size(), c.targets);
    if (c.kind == nullptr) {
      // The start of the word is enough to cover both target-apart and targets-close.
      EXPECT_EQ(m.report.find("\"kind\": \"target"), std::string::npos);
      continue;
    }
    EXPECT_NE(m.report.find(std::string("\"kind\": \"") + c.kind + "\""),
              std::string::npos)
        << m.report;
    const Identity refused = merge_with(c.files, c.rule, 1);
    EXPECT_EQ(refused.status, OI_MERGE_CONFLICT);
    EXPECT_TRUE(refused.names.empty() && refused.report.empty());
  }
}

// The alias line joins two names that no spelling rule would. It writes "HD 163296" with a blank
// while the file has "HD163296", so aliases too are matched whatever the spacing. OUT keeps MWC
// 275, the name seen first.
TEST(Identity, AliasesAndBadOptions) {
  const Identity m = merge_with(
      {star_file(targets_at({"MWC 275"}, {{269.0887, -21.9561}})),
       star_file(targets_at({"HD163296"}, {{269.0874, -21.9562}}))},
      nullptr, 0, "# one star\nHD 163296 = MWC 275\n");
  ASSERT_EQ(m.status, 0);
  EXPECT_EQ(m.names, std::vector<std::string>{"MWC 275"});
  EXPECT_NE(m.report.find("\"rule\": \"alias\""), std::string::npos);
  // One rule that does not exist and one with a negative distance. Both must be refused as bad
  // options, as must the alias file without an equals sign below.
  for (const char *rule : {"fuzzy", "position:-1"})
    EXPECT_EQ(merge_with({star_file(targets({"Vega"}))}, rule).status,
              OI_MERGE_BAD_OPTION)
        << rule;
  EXPECT_EQ(merge_with({star_file(targets({"Vega"}))}, nullptr, 0,
                       "no equals sign here\n")
                .status,
            OI_MERGE_BAD_OPTION);
}

// An array of the given stations (STA_NAME, STA_INDEX); a station's place
// follows from its name, so that one name is one place in every table.
Table array_of(const std::vector<std::pair<std::string, int>> &stations,
               double moved = 0) {
  Table t = fixture::oi_array("VLTI", static_cast<int>(stations.size()));
  for (std::size_t i = 0; i < stations.size(); ++i) {
    // The place follows from the digit that ends the name: B2 gives 2 and stands at (20, -10, 1).
    // Names must therefore end in a digit. moved shifts the x of the first station only.
    const double k = stations[i].first.back() - '0';
    t.column("TEL_NAME")->strings[i] = "AT" + stations[i].first;
    t.column("STA_NAME")->strings[i] = stations[i].first;
    t.column("STA_INDEX")->numbers[i] = {double(stations[i].second)};
    t.column("STAXYZ")->numbers[i] = {10 * k + (i == 0 ? moved : 0), -5 * k,
                                      1};
  }
  return t;
}

// The same table as revision 2 has it: FOV and FOVTYPE, wider names.
Table with_fov(Table t) {
  t.set_key("OI_REVN", 2LL);
  // One value for each station; the number of rows is taken from the first column, which holds
  // strings.
  std::vector<std::vector<double>> fov(t.cols[0].strings.size(), {0.5});
  t.add_column(number_column("FOV", "1D", fov));
  t.add_column(string_column(
      "FOVTYPE", "6A",
      std::vector<std::string>(t.cols[0].strings.size(), "RADIUS")));
  t.set_tform("STA_NAME", "32A");
  return t;
}

// A night on that array, observing baselines given as station pairs.
fixture::File on_array(const Table &array,
                       const std::vector<std::pair<int, int>> &baselines) {
  // The data table names the array VLTI, the name array_of gives, so the station numbers in
  // baselines are those of that array's STA_INDEX and not its row numbers.
  fixture::File f;
  f.add(targets({"Vega"})).add(array).add(wavelength("INS", 3));
  Table v = vis2("INS", "VLTI", static_cast<long>(baselines.size()), 3);
  for (std::size_t r = 0; r < baselines.size(); ++r)
    v.column("STA_INDEX")->numbers[r] = {double(baselines[r].first),
                                         double(baselines[r].second)};
  f.add(v);
  return f;
}

// OUT's baselines as station-name pairs, table by table.
std::vector<std::vector<std::string>> baselines(const Written &out) {
  // For each data table, finds the OI_ARRAY of its ARRNAME, maps that array's STA_INDEX to
  // STA_NAME and writes each row as a pair such as "A0-B2". This makes files comparable however
  // the merge numbered their stations.
  std::vector<std::vector<std::string>> all;
  for (int n = 0; out.hdu("OI_VIS2", n) != 0; ++n) {
    const int hdu = out.hdu("OI_VIS2", n);
    std::string arrname = out.key(hdu, "ARRNAME");
    int array = 0;
    for (int a = 0; out.hdu("OI_ARRAY", a) != 0; ++a)
      if (out.key(out.hdu("OI_ARRAY", a), "ARRNAME") == arrname)
        array = out.hdu("OI_ARRAY", a);
    std::map<long long, std::string> name;
    const auto index = out.integers(array, "STA_INDEX");
    const auto names = out.strings(array, "STA_NAME");
    for (std::size_t i = 0; i < index.size(); ++i)
      name[index[i]] = names[i];
    std::vector<std::string> pairs;
    const auto cells = out.integers(hdu, "STA_INDEX");
    // The cells come as a flat list with two stations a row, hence the steps of two. A number that
    // the array does not have gives an empty name, so a wrong reference shows in the comparison.
    for (std::size_t i = 0; i + 1 < cells.size(); i += 2)
      pairs.push_back(name[cells[i]] + "-" + name[cells[i + 1]]);
    all.push_back(pairs);
  }
  return all;
}

TEST(Identity, ArraysOfOneNameAreTheirUnion) {
  const Table first = array_of({{"A0", 1}, {"B2", 2}, {"C1", 3}});
  struct Case {
    const char *what;
    Table second;
    std::size_t arrays;   // OI_ARRAY tables in OUT
    std::size_t stations; // rows of the first
  };
  // Whether two arrays of one name are joined depends on where their stations stand, not on their
  // numbers. In the second case D0 has index 1, which A0 has in the first file; the union must
  // give D0 a free number and rewrite the second file's baselines. A station moved by 1 m, or a
  // centre by 10 m, keeps the arrays apart.
  const Case cases[] = {
      {"the same stations, reordered and renumbered",
       array_of({{"C1", 1}, {"A0", 2}, {"B2", 3}}), 1, 3},
      {"a subset and a new station clashing on an index",
       array_of({{"B2", 2}, {"D0", 1}}), 1, 4},
      {"a station one metre away", array_of({{"A0", 1}, {"B2", 2}}, 1.0), 2,
       3},
      {"a revision-2 table, with columns the first lacks",
       with_fov(array_of({{"B2", 2}, {"D0", 1}})), 1, 4},
      {"the same stations, the array's centre 10 m away",
       array_of({{"A0", 1}, {"B2", 2}, {"C1", 3}})
           .set_key("ARRAYX", 1942052.8),
       2, 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fixture::TempDir dir;
    ASSERT_EQ(on_array(first, {{1, 2}, {2, 3}}).write(dir.path("a.fits")), 0);
    // The second night observes its first two stations and its first and
    // last, by its own numbers.
    std::vector<std::pair<int, int>> observed;
    // Column 2, counted from 0, is STA_INDEX, and column 1, used further down, is STA_NAME.
    const auto &idx = c.second.cols[2].numbers;
    observed.push_back({int(idx[0][0]), int(idx[1][0])});
    // The last station and not the third, since some arrays have only two. The second baseline
    // then repeats the first.
    observed.push_back({int(idx[0][0]), int(idx.back()[0])});
    ASSERT_EQ(on_array(c.second, observed).write(dir.path("b.fits")), 0);
    const Merge m({dir.path("a.fits"), dir.path("b.fits")}, dir.path("o.fits"));
    ASSERT_EQ(m.status, 0);
    const Written out(dir.path("o.fits"));
    int arrays = 0;
    while (out.hdu("OI_ARRAY", arrays) != 0)
      ++arrays;
    EXPECT_EQ(static_cast<std::size_t>(arrays), c.arrays);
    EXPECT_EQ(out.strings(out.hdu("OI_ARRAY"), "STA_NAME").size(), c.stations);
    if (const_cast<Table &>(c.second).column("FOV") != nullptr &&
        c.arrays == 1) {
      // The union has the columns of both; the first's rows lack FOV.
      const auto types = out.strings(out.hdu("OI_ARRAY"), "FOVTYPE");
      // The first three rows come from the revision-1 file, B2 among them although the second file
      // has it with a FOVTYPE. Only D0, which is new, brings its own value.
      EXPECT_EQ(types, (std::vector<std::string>{"", "", "", "RADIUS"}));
      EXPECT_EQ(out.key(out.hdu("OI_ARRAY"), "OI_REVN"), "2");
    }
    // Whatever the numbering, every baseline names the stations it did.
    const auto names = c.second.cols[1].strings;
    // The first file observed 1-2 and 2-3, which are A0-B2 and B2-C1. For the second file the
    // pairs are built from its own names, in the order its rows were written.
    EXPECT_EQ(baselines(out),
              (std::vector<std::vector<std::string>>{
                  {"A0-B2", "B2-C1"},
                  {names[0] + "-" + names[1], names[0] + "-" + names.back()}}));
    // Two arrays in OUT and two stations in the second file mark the moved-station case; the case
    // of the moved centre has three.
    if (c.arrays == 2 && c.second.cols[1].strings.size() == 2) {
      // The report says which station, and how far.
      EXPECT_NE(m.report.find("'A0'"), std::string::npos) << m.report;
      EXPECT_NE(m.report.find("1 m"), std::string::npos) << m.report;
    } else if (c.arrays == 2) { // or that the centres are apart
      EXPECT_NE(m.report.find("ARRAYX"), std::string::npos) << m.report;
    }
  }
}

} // namespace
