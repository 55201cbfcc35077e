// Joining data tables, dropping repeated records and ordering rows by date
// in the lossless merge, on small crafted inputs: what keeps two tables
// apart and what does not, heaps, OI_CORR, OI_INSPOL, a doubled merge, and
// a thousand inputs of three instruments.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "fixture.h"
#include "filemerge.h"

namespace {

using fixture::Column;
using fixture::Table;

// The names get the ids 1, 2, 3 and so on, so ids mean something only within one file: two files
// holding different stars both call theirs 1, and the merge has to renumber.
Table targets(std::vector<std::string> names) {
  Table t = fixture::oi_target(static_cast<int>(names.size()));
  for (std::size_t i = 0; i < names.size(); ++i) {
    t.column("TARGET")->strings[i] = names[i];
    t.column("TARGET_ID")->numbers[i] = {double(i + 1)};
  }
  return t;
}

// Every row points at target 1 and at stations 1 and 2, so the file it goes into needs just one
// target. Two tables built with the same arguments hold equal records; mjd0 is what sets their
// dates apart.
Table vis2(const std::string &insname, long rows, double mjd0 = 60000) {
  Table t = fixture::oi_vis2(insname, "ARR", rows, 3);
  for (long r = 0; r < rows; ++r) {
    t.column("TARGET_ID")->numbers[static_cast<std::size_t>(r)] = {1};
    // Rows are 0.01 day apart: three rows from 60000 give 60000, 60000.01 and 60000.02. Within one
    // table the dates therefore rise and no row repeats another.
    t.column("MJD")->numbers[static_cast<std::size_t>(r)] = {mjd0 + 0.01 * r};
    t.column("STA_INDEX")->numbers[static_cast<std::size_t>(r)] = {1, 2};
  }
  return t;
}

// The three channels match the three per row that vis2() asks for. A nonzero shift keeps the
// INSNAME but moves each wavelength, which makes two instruments of one name that the merge must
// tell apart.
Table wavelength(const std::string &insname, double shift = 0) {
  Table t = fixture::oi_wavelength(insname, 3);
  for (auto &cell : t.column("EFF_WAVE")->numbers)
    cell[0] += shift;
  return t;
}

// One night: a target, the array ARR, the instrument and a table of data.
fixture::File night(Table data, const std::string &star = "Vega",
                    double shift = 0, const std::string &insname = "INS") {
  // The order fixes the HDU positions: primary, OI_TARGET, OI_ARRAY, OI_WAVELENGTH, then the data.
  // HeapsAreJoinedWithTheirDescriptors finds the data table by that position. The table's INSNAME
  // must equal insname for its reference to resolve.
  fixture::File f;
  f.add(targets({star}))
      .add(fixture::oi_array("ARR", 4))
      .add(wavelength(insname, shift))
      .add(std::move(data));
  return f;
}

// Runs one merge in its constructor and keeps the status and the report, so a test can check a
// failure as easily as a success. Nothing is asserted here; the caller must look at status.
struct Merge {
  int status = 0;
  std::string report;

  Merge(const std::vector<std::string> &inputs, const std::string &out,
        bool concat, bool dedup = false, const char *sort = nullptr,
        int version = OI_FILE_MERGE_OPTIONS_VERSION) {
    const std::vector<const char *> names = fixture::c_names(inputs);
    oi_file_merge_options options;
    init_oi_file_merge_options(&options);
    options.quiet = 1;
    // Lets a test merge to the same output path again, as the loop over the cases does with
    // o.fits.
    options.overwrite = 1;
    options.concat = concat;
    options.dedup = dedup;
    options.sort = sort;
    // Set after the initialiser so that a test can present the struct as an older caller would,
    // with the newer fields filled in all the same.
    options.version = version;
    char *text = nullptr;
    // A global switch, so it is put back to 0 straight after the call; otherwise later tests would
    // lose their error messages too.
    oi_hush_errors = 1;
    merge_oi_files(names.data(), static_cast<int>(names.size()), out.c_str(),
                   &options, &text, &status);
    oi_hush_errors = 0;
    // The report is a malloc'd string that the caller owns. It is copied and then freed; if none
    // was handed out, report stays empty.
    if (text != nullptr) {
      report = text;
      std::free(text);
    }
    // CFITSIO keeps its error messages on one stack for the whole process. Clearing it stops an
    // expected failure from leaving messages behind for the next call.
    fits_clear_errmsg();
  }
};

// A merged file as CFITSIO reads it back.
class Output {
public:
  // CFITSIO calls do nothing once status is positive, so after a failed open n_ stays 0 and hdus()
  // finds no tables.
  explicit Output(const std::string &path) {
    fits_open_file(&f_, path.c_str(), READONLY, &status_);
    fits_get_num_hdus(f_, &n_, &status_);
  }
  ~Output() {
    int s = 0;
    fits_close_file(f_, &s);
  }
  int status() const { return status_; }
  // The HDU numbers of the tables named extname.
  std::vector<int> hdus(const char *extname) {
    std::vector<int> found;
    // HDU 1 is the primary, which is no table, so the search starts at 2. The numbers come back in
    // file order, which the tests rely on when they compare lists of names.
    for (int i = 2; i <= n_; ++i) {
      std::string name = key(i, "EXTNAME");
      if (name == extname)
        found.push_back(i);
    }
    return found;
  }
  std::string key(int hdu, const char *name) {
    int s = 0;
    char text[FLEN_VALUE] = "";
    fits_movabs_hdu(f_, hdu, nullptr, &s);
    // A missing keyword gives a text of its own, so that it can be told from one with an empty
    // value; the CORRNAME lists below compare against it.
    if (fits_read_key(f_, TSTRING, name, text, nullptr, &s) != 0)
      return "(absent)";
    return text;
  }
  long rows(int hdu) {
    int s = 0;
    // Stays -1 if the HDU cannot be reached, and then the row loops of column() and texts() do not
    // run at all.
    long n = -1;
    fits_movabs_hdu(f_, hdu, nullptr, &s);
    fits_get_num_rows(f_, &n, &s);
    return n;
  }
  // Every element of a column, row after row (variable-length cells too).
  std::vector<double> column(int hdu, const char *ttype) {
    int s = 0, col = 0, anynul = 0;
    fits_movabs_hdu(f_, hdu, nullptr, &s);
    fits_get_colnum(f_, CASEINSEN, const_cast<char *>(ttype), &col, &s);
    std::vector<double> values;
    for (long r = 1; r <= rows(hdu) && s == 0; ++r) {
      long repeat = 0, offset = 0;
      int type = 0;
      long width = 0;
      // Asked again for each row, because the descriptor read below overwrites repeat with the
      // length of that one row.
      fits_get_coltype(f_, col, &type, &repeat, &width, &s);
      // CFITSIO gives a variable-length column a negative type code. The real element count of
      // such a cell is in its descriptor, not in the TFORM.
      if (type < 0)
        fits_read_descript(f_, col, r, &repeat, &offset, &s);
      std::vector<double> cell(static_cast<std::size_t>(repeat));
      // An empty cell adds no values, so the result does not show where rows end: cells of 1, 2, 0
      // and 4 elements come back as seven numbers in a row.
      if (repeat > 0)
        fits_read_col(f_, TDOUBLE, col, r, 1, repeat, nullptr, cell.data(),
                      &anynul, &s);
      values.insert(values.end(), cell.begin(), cell.end());
    }
    EXPECT_EQ(s, 0) << ttype;
    return values;
  }
  std::vector<std::string> texts(int hdu, const char *ttype) {
    int s = 0, col = 0, anynul = 0;
    fits_movabs_hdu(f_, hdu, nullptr, &s);
    fits_get_colnum(f_, CASEINSEN, const_cast<char *>(ttype), &col, &s);
    std::vector<std::string> values;
    for (long r = 1; r <= rows(hdu) && s == 0; ++r) {
      // Room for 99 characters and the terminator, well above the 16 of the INSNAME column read
      // with it.
      char cell[100] = "";
      char *p = cell;
      fits_read_col(f_, TSTRING, col, r, 1, 1, nullptr, &p, &anynul, &s);
      values.push_back(cell);
    }
    return values;
  }

private:
  fitsfile *f_ = nullptr;
  int status_ = 0;
  int n_ = 0;
};

// The extensions of a file, header and data, byte for byte.
std::string extensions(const std::string &path) {
  const std::vector<fixture::Extent> e = fixture::extents(path);
  const std::vector<unsigned char> bytes = fixture::file_bytes(path);
  // Starts at the header of the second HDU, so differences in the primary header do not count.
  // at() throws if the file has no extension.
  return std::string(bytes.begin() + e.at(1).header, bytes.end());
}

TEST(Join, TablesJoinOrStayApartByWhatTheyShare) {
  struct Case {
    const char *what;
    std::function<fixture::File()> second;
    const char *apartBy; // null: joined
  };
  // The edit is captured by value because the returned function runs later, in the loop, when this
  // parameter is gone. The rows start at 60001, a day after those of a.fits.
  auto edited = [](std::function<void(Table &)> edit) {
    return [edit] {
      Table v = vis2("INS", 5, 60001);
      edit(v);
      return night(v);
    };
  };
  // A keyword that describes one column is reported by that column's name, not its own: TDIM5
  // belongs to the fifth column, VIS2DATA, and TSCAL6 to the sixth, VIS2ERR.
  const std::vector<Case> cases = {
      {"an earlier DATE-OBS",
       edited([](Table &v) { v.set_key("DATE-OBS", std::string("2024-03-01")); }),
       nullptr},
      {"another EXTVER", edited([](Table &v) { v.set_key("EXTVER", 7LL); }),
       nullptr},
      {"a keyword of its own",
       edited([](Table &v) {
         v.keys.push_back({"NIGHT", std::string("second"), "", ""});
       }),
       "keyword NIGHT"},
      {"a HISTORY card",
       edited([](Table &v) {
         v.keys.push_back({"HISTORY", std::string("recalibrated"), "", ""});
       }),
       "keyword HISTORY"},
      {"an instrument of other channels",
       [] { return night(vis2("INS", 5), "Vega", 1e-8); }, "keyword INSNAME"},
      {"another array",
       edited([](Table &v) { v.set_key("ARRNAME", std::string("OTHER")); }),
       "keyword ARRNAME"},
      {"another unit",
       edited([](Table &v) { v.column("UCOORD")->tunit = "km"; }),
       "column UCOORD"},
      {"another format", edited([](Table &v) { v.set_tform("TARGET_ID", "1J"); }),
       "column TARGET_ID"},
      {"a TDIM", edited([](Table &v) { v.keys.push_back({"TDIM5", std::string("(3,1)"), "", ""}); }),
       "column VIS2DATA"},
      {"a scaling",
       edited([](Table &v) { v.keys.push_back({"TSCAL6", 2.0, "", ""}); }),
       "column VIS2ERR"},
      {"a null value",
       edited([](Table &v) { v.keys.push_back({"TNULL1", -1LL, "", ""}); }),
       "column TARGET_ID"},
      {"a column of its own",
       edited([](Table &v) {
         // Five cells, one for each of the five rows that edited() builds.
         v.add_column(fixture::number_column("NOTE", "1D", {{1}, {2}, {3}, {4}, {5}}));
       }),
       "column NOTE"},
  };
  fixture::TempDir dir;
  ASSERT_EQ(night(vis2("INS", 5)).write(dir.path("a.fits")), 0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.second().write(dir.path("b.fits")), 0);
    const Merge m({dir.path("a.fits"), dir.path("b.fits")},
                  dir.path("o.fits"), true);
    ASSERT_EQ(m.status, 0);
    // Closed at the end of each pass, before the next merge replaces the file.
    Output out(dir.path("o.fits"));
    const std::vector<int> tables = out.hdus("OI_VIS2");
    if (c.apartBy == nullptr) {
      ASSERT_EQ(tables.size(), 1u);
      EXPECT_EQ(out.rows(tables[0]), 10);
      EXPECT_EQ(m.report.find("kept_apart_by"), std::string::npos);
    } else {
      ASSERT_EQ(tables.size(), 2u);
      // The quotes on both sides are part of the search, so the reason must match in full and not
      // merely start the same.
      EXPECT_NE(m.report.find(std::string("\"kept_apart_by\": \"") +
                              c.apartBy + "\""),
                std::string::npos)
          << m.report;
    }
  }
  // DATE-OBS is the earliest the joined tables give.
  ASSERT_EQ(cases[0].second().write(dir.path("b.fits")), 0);
  ASSERT_EQ(Merge({dir.path("a.fits"), dir.path("b.fits")},
                  dir.path("o.fits"), true)
                .status,
            0);
  Output out(dir.path("o.fits"));
  EXPECT_EQ(out.key(out.hdus("OI_VIS2").at(0), "DATE-OBS"), "2024-03-01");
}

// The inputs go back in time, 60002, 60001, 60000, so input order and date order are opposites and
// neither can pass for the other.
TEST(Join, RowsFollowInInputOrderWithTheirReferencesAndRanges) {
  fixture::TempDir dir;
  // Altair's file numbers its target 1 too: the output's 2.
  ASSERT_EQ(night(vis2("INS", 3, 60002)).write(dir.path("a.fits")), 0);
  ASSERT_EQ(night(vis2("INS", 2, 60001), "Altair").write(dir.path("b.fits")),
            0);
  ASSERT_EQ(night(vis2("INS", 3, 60000)).write(dir.path("c.fits")), 0);
  const std::vector<std::string> inputs = {
      dir.path("a.fits"), dir.path("b.fits"), dir.path("c.fits")};
  const Merge m(inputs, dir.path("o.fits"), true);
  ASSERT_EQ(m.status, 0);
  {
    Output out(dir.path("o.fits"));
    const int v = out.hdus("OI_VIS2").at(0);
    // Vega has id 1 in the first and third inputs and shares one output target; Altair's two rows,
    // also 1 in their own file, must have been rewritten to 2.
    EXPECT_EQ(out.column(v, "TARGET_ID"),
              (std::vector<double>{1, 1, 1, 2, 2, 1, 1, 1}));
    EXPECT_EQ(out.column(v, "MJD").front(), 60002);
    EXPECT_EQ(out.column(v, "MJD").back(), 60000.02);
  }
  // Ranges count from 1 and include both ends: inputs of 3, 2 and 3 rows fill 1 to 3, 4 to 5 and 6
  // to 8.
  for (const char *range : {"[1, 3]", "[4, 5]", "[6, 8]"})
    EXPECT_NE(m.report.find(std::string("\"output_rows\": ") + range),
              std::string::npos)
        << range;
  // Ordered by date, rows of one date keep their order.
  const Merge sorted(inputs, dir.path("s.fits"), true, false, "mjd");
  ASSERT_EQ(sorted.status, 0);
  Output out(dir.path("s.fits"));
  const int v = out.hdus("OI_VIS2").at(0);
  EXPECT_EQ(out.column(v, "MJD"),
            (std::vector<double>{60000, 60000.01, 60000.02, 60001, 60001.01,
                                 60002, 60002.01, 60002.02}));
  // The same list as before sorting, since the blocks of 3, 2 and 3 rows are merely reversed. The
  // MJD check shows that the rows moved; this one shows that Altair's id stayed with the rows of
  // 60001.
  EXPECT_EQ(out.column(v, "TARGET_ID"),
            (std::vector<double>{1, 1, 1, 2, 2, 1, 1, 1}));
  EXPECT_NE(sorted.report.find("\"ordered_by_mjd\": true"), std::string::npos);
  // Ordering may scatter an input's rows, so the report gives null in place of a range.
  EXPECT_NE(sorted.report.find("\"output_rows\": null"), std::string::npos);
  EXPECT_EQ(Merge(inputs, dir.path("x.fits"), true, false, "time").status,
            OI_MERGE_BAD_OPTION);
}

// A table whose rows carry arrays of their own length in the heap.
Table with_heap(double base) {
  // The cells hold 1, 2, 0 and 4 doubles, a heap of 7 x 8 = 56 bytes. base moves both the dates
  // and the values, so tables of different bases share no record.
  Table v = vis2("INS", 4, 60000 + base);
  v.add_column(fixture::number_column("NOTE", "PD(4)",
                       {{base}, {base + 1, base + 2}, {}, {base + 3, base + 4,
                                                           base + 5, base + 6}}));
  return v;
}

TEST(Join, HeapsAreJoinedWithTheirDescriptors) {
  fixture::TempDir dir;
  ASSERT_EQ(night(with_heap(10)).write(dir.path("a.fits")), 0);
  ASSERT_EQ(night(with_heap(20)).write(dir.path("b.fits")), 0);
  ASSERT_EQ(Merge({dir.path("a.fits"), dir.path("b.fits")}, dir.path("o.fits"),
                  true)
                .status,
            0);
  {
    Output out(dir.path("o.fits"));
    const std::vector<int> tables = out.hdus("OI_VIS2");
    ASSERT_EQ(tables.size(), 1u);
    // The second heap lands behind the first, so its descriptors must move by 56 bytes; left as
    // they were, the last four rows would read 10 to 16 again.
    EXPECT_EQ(out.column(tables[0], "NOTE"),
              (std::vector<double>{10, 11, 12, 13, 14, 15, 16, 20, 21, 22, 23,
                                   24, 25, 26}));
  }
  // A repeat is a repeat wherever its arrays lie in the heap; a record of
  // other arrays is not.
  ASSERT_EQ(Merge({dir.path("a.fits"), dir.path("b.fits"), dir.path("a.fits")},
                  dir.path("d.fits"), true, true)
                .status,
            0);
  // Equality byte for byte also covers the heap: the arrays of the dropped rows must not be left
  // behind in it.
  EXPECT_TRUE(extensions(dir.path("d.fits")) == extensions(dir.path("o.fits")));
  // A descriptor pointing past its heap would point into another member's
  // once moved: refused, nothing written.
  {
    // Index 4 is the data table, after the primary, OI_TARGET, OI_ARRAY and OI_WAVELENGTH.
    const fixture::Extent vis = fixture::extents(dir.path("b.fits")).at(4);
    // Opened for both reading and writing, since opening for output alone would empty the file.
    // The stream closes with this block, so the bytes are on disk before the merge reads them.
    std::fstream f(dir.path("b.fits"),
                   std::ios::in | std::ios::out | std::ios::binary);
    // NOTE is the last column, so the first row, 105 bytes wide, ends with its descriptor: a
    // 4-byte length, then a 4-byte offset, both big-endian. Only the offset is replaced.
    f.seekp(vis.data + 105 - 4);
    const char past[4] = {0, 0, 1, 0}; // offset 256 of a 56-byte heap
    f.write(past, sizeof past);
  }
  const Merge bad({dir.path("a.fits"), dir.path("b.fits")},
                  dir.path("bad.fits"), true);
  EXPECT_EQ(bad.status, BAD_HEAP_PTR);
  EXPECT_FALSE(std::filesystem::exists(dir.path("bad.fits")));
}

// A night observed with every kind of table that refers to another: an
// OI_CORR the OI_VIS2 indexes, an OI_T3, an OI_INSPOL naming its
// instruments cell by cell; and an image the merge copies as it is.
fixture::File full_night(double shift, double corr, double mjd = 60003) {
  // This first OI_VIS2 has no CORRNAME and stays at 60000 whatever mjd is, so each file has two
  // OI_VIS2 that cannot join, and only the correlated one follows mjd.
  fixture::File f = night(vis2("INS", 2), "Vega", shift);
  Table c;
  c.extname = "OI_CORR";
  // NDATA is 6 because the correlated table has two rows of three channels.
  c.keys = {{"OI_REVN", 1LL, "", ""}, {"CORRNAME", std::string("C"), "", ""},
            {"NDATA", 6LL, "", ""}};
  c.cols = {fixture::number_column("IINDX", "1J", {{1}, {2}}),
            fixture::number_column("JINDX", "1J", {{2}, {3}}),
            fixture::number_column("CORR", "1D", {{corr}, {0.25}})};
  Table v = vis2("INS", 2, mjd);
  v.keys.push_back({"CORRNAME", std::string("C"), "", ""});
  // Each row gives the index of its first channel: row 1 takes entries 1 to 3 and row 2 takes 4 to
  // 6, within NDATA.
  v.add_column(fixture::number_column("CORRINDX_VIS2DATA", "1J", {{1}, {4}}));
  Table t = fixture::oi_t3("INS", "ARR", 2, 3);
  // The file has a single target, so each triple-product row must name 1.
  for (auto &cell : t.column("TARGET_ID")->numbers)
    cell = {1};
  Table p;
  p.extname = "OI_INSPOL";
  p.keys = {{"OI_REVN", 1LL, "", ""}, {"NPOL", 1LL, "", ""},
            {"ARRNAME", std::string("ARR"), "", ""},
            {"ORIENT", std::string("NORTH"), "", ""},
            {"MODEL", std::string("test"), "", ""}};
  p.cols = {fixture::number_column("TARGET_ID", "1I", {{1}, {1}}),
            fixture::string_column("INSNAME", "16A", {"INS", "GHOST"}),
            fixture::number_column("MJD_OBS", "1D", {{60000}, {60000}}),
            fixture::number_column("MJD_END", "1D", {{60001}, {60001}}),
            fixture::number_column("JXX", "3D", {{1, 1, 1}, {1, 1, 1}}),
            fixture::number_column("STA_INDEX", "1I", {{1}, {2}})};
  fixture::Image image;
  image.extname = "EXPOSURE";
  f.add(c).add(v).add(t).add(p).add(image);
  return f;
}

TEST(Join, DedupMakesADoubledMergeASingleOne) {
  fixture::TempDir dir;
  ASSERT_EQ(full_night(0, 0.5).write(dir.path("a.fits")), 0);
  ASSERT_EQ(Merge({dir.path("a.fits")}, dir.path("one.fits"), true).status, 0);
  const Merge twice({dir.path("a.fits"), dir.path("a.fits")},
                    dir.path("two.fits"), true, true);
  ASSERT_EQ(twice.status, 0);
  EXPECT_TRUE(extensions(dir.path("two.fits")) ==
              extensions(dir.path("one.fits")));
  // Each data table of the night has two rows, so the second copy of a table loses 2.
  EXPECT_NE(twice.report.find("\"repeats_dropped\": 2"), std::string::npos);
  // Without dedup every record is there twice, each OI_VIS2 with its own
  // correlation table.
  ASSERT_EQ(Merge({dir.path("a.fits"), dir.path("a.fits")},
                  dir.path("both.fits"), true)
                .status,
            0);
  Output both(dir.path("both.fits"));
  EXPECT_EQ(both.hdus("OI_CORR").size(), 2u);
  // The two plain tables join into one, while the two correlated ones stay apart: 1 + 2 = 3.
  EXPECT_EQ(both.hdus("OI_VIS2").size(), 3u);
  EXPECT_EQ(both.rows(both.hdus("OI_T3").at(0)), 4);
  EXPECT_EQ(both.rows(both.hdus("OI_INSPOL").at(0)), 4);
}

TEST(Join, CorrelationsAndInstrumentsKeepTheirReferencesValid) {
  fixture::TempDir dir;
  // The second night: other channels (INS becomes INS_2) and another
  // correlation under the same name (C becomes C_2).
  ASSERT_EQ(full_night(0, 0.5).write(dir.path("a.fits")), 0);
  ASSERT_EQ(full_night(1e-8, 0.75).write(dir.path("b.fits")), 0);
  const Merge m({dir.path("a.fits"), dir.path("b.fits")}, dir.path("o.fits"),
                true, true);
  ASSERT_EQ(m.status, 0);
  Output out(dir.path("o.fits"));
  ASSERT_EQ(out.hdus("OI_CORR").size(), 2u);
  std::vector<std::string> corrnames;
  for (int h : out.hdus("OI_VIS2"))
    corrnames.push_back(out.key(h, "CORRNAME"));
  EXPECT_EQ(corrnames,
            (std::vector<std::string>{"(absent)", "C", "(absent)", "C_2"}));
  // OI_INSPOL has no INSNAME keyword: its tables join, each row naming
  // its instrument as the merge renamed it; the second night's row of an
  // instrument neither file has (GHOST, kept as it was) is the first's.
  const std::vector<int> inspol = out.hdus("OI_INSPOL");
  ASSERT_EQ(inspol.size(), 1u);
  // Of 2 + 2 rows one is dropped. Repeats are judged after renaming: INS of the second night has
  // become INS_2 and no longer equals the first row, while the GHOST rows still match.
  EXPECT_EQ(out.texts(inspol[0], "INSNAME"),
            (std::vector<std::string>{"INS", "GHOST", "INS_2"}));
  EXPECT_EQ(out.hdus("OI_T3").size(), 2u);
}

TEST(Join, EqualCorrelationsOfOtherRecordsStayApartUnderDedup) {
  // Two nights with equal correlation tables whose records differ: one
  // table would have two records index each entry, so each keeps its own.
  fixture::TempDir dir;
  ASSERT_EQ(full_night(0, 0.5).write(dir.path("a.fits")), 0);
  // Same channels and correlations as the first night; only the correlated records differ, at
  // 60010 instead of 60003. The plain OI_VIS2 repeats in full, hence a single "(absent)" below.
  ASSERT_EQ(full_night(0, 0.5, 60010).write(dir.path("b.fits")), 0);
  const Merge m({dir.path("a.fits"), dir.path("b.fits"), dir.path("a.fits")},
                dir.path("o.fits"), true, true);
  ASSERT_EQ(m.status, 0);
  EXPECT_NE(m.report.find("records of both that repeat none index its "
                          "entries"),
            std::string::npos);
  Output out(dir.path("o.fits"));
  EXPECT_EQ(out.hdus("OI_CORR").size(), 2u);
  std::vector<std::string> corrnames;
  for (int h : out.hdus("OI_VIS2"))
    corrnames.push_back(out.key(h, "CORRNAME"));
  // The third input repeats the first: its records, and its table, go.
  EXPECT_EQ(corrnames, (std::vector<std::string>{"(absent)", "C", "C_2"}));
  // The first table named C: two rows, not four, so the third input added nothing to it.
  EXPECT_EQ(out.rows(out.hdus("OI_VIS2").at(1)), 2);
}

TEST(Join, RepeatsWithinATableAndOlderCallers) {
  fixture::TempDir dir;
  Table v = vis2("INS", 3);
  // Every column is copied, so the third row equals the first in full, its date included; a row
  // that differed in any cell would be kept.
  for (Column &c : v.cols)
    c.numbers[2] = c.numbers[0];
  ASSERT_EQ(night(v).write(dir.path("a.fits")), 0);
  // concat is off: repeats are dropped inside a single table even when no tables are joined.
  const Merge m({dir.path("a.fits")}, dir.path("o.fits"), false, true);
  ASSERT_EQ(m.status, 0);
  Output out(dir.path("o.fits"));
  EXPECT_EQ(out.rows(out.hdus("OI_VIS2").at(0)), 2);
  EXPECT_NE(m.report.find("\"repeats_dropped\": 1"), std::string::npos);
  // A caller built against version 2 passes a struct without the new
  // fields: whatever follows it is not read.
  ASSERT_EQ(night(vis2("INS", 3)).write(dir.path("b.fits")), 0);
  // concat, dedup and an order that does not exist are all set. Status 0 and two separate OI_VIS2
  // show that none of them was read under version 2.
  ASSERT_EQ(Merge({dir.path("a.fits"), dir.path("b.fits")},
                  dir.path("v2.fits"), true, true, "bogus", 2)
                .status,
            0);
  Output old(dir.path("v2.fits"));
  EXPECT_EQ(old.hdus("OI_VIS2").size(), 2u);
}

TEST(Join, AThousandInputsOfThreeInstrumentsMakeAFewTables) {
  fixture::TempDir dir;
  std::vector<std::string> inputs;
  const char *instruments[] = {"ALPHA", "BETA", "GAMMA"};
  for (int i = 0; i < 1000; ++i) {
    // The shift depends on the instrument alone, so the inputs of one instrument carry equal
    // wavelength tables and 1000 of them reduce to three.
    const int k = i % 3;
    fixture::File f;
    f.add(targets({"STAR_" + std::to_string(i % 7)}))
        .add(fixture::oi_array("ARR", 4))
        .add(wavelength(instruments[k], k * 1e-7))
        .add(vis2(instruments[k], 2, 60000 + i))
        .add(fixture::oi_t3(instruments[k], "ARR", 1, 3));
    inputs.push_back(dir.path("in" + std::to_string(i) + ".fits"));
    ASSERT_EQ(f.write(inputs.back()), 0);
  }
  const Merge m(inputs, dir.path("o.fits"), true);
  ASSERT_EQ(m.status, 0);
  Output out(dir.path("o.fits"));
  EXPECT_EQ(out.hdus("OI_WAVELENGTH").size(), 3u);
  const std::vector<int> vis = out.hdus("OI_VIS2"), t3 = out.hdus("OI_T3");
  ASSERT_EQ(vis.size(), 3u);
  ASSERT_EQ(t3.size(), 3u);
  long records = 0;
  // Tables come in the order in which their instruments first appear: inputs 0, 1 and 2 bring
  // ALPHA, BETA and GAMMA.
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(out.key(vis[k], "INSNAME"), instruments[k]);
    records += out.rows(vis[k]) + out.rows(t3[k]);
  }
  // Each input adds two OI_VIS2 rows and one OI_T3 row, 3 x 1000 in all; without dedup none may be
  // lost.
  EXPECT_EQ(records, 3000);
  // The first instrument's rows, input after input, with their targets.
  const std::vector<double> mjd = out.column(vis[0], "MJD");
  // ALPHA is in inputs 0, 3, 6 up to 999, which is 334 inputs of two rows each.
  ASSERT_EQ(mjd.size(), 668u);
  // Element 2 is the first row of ALPHA's second input, number 3, dated 60000 + 3. Its star,
  // STAR_3, is the fourth new name met, so its id is 4.
  EXPECT_EQ(mjd[2], 60003);
  EXPECT_EQ(out.column(vis[0], "TARGET_ID")[2], 4);
}

} // namespace
