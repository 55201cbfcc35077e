// The lossless merge of files on small crafted inputs: each rewrite the
// merge makes (targets, instruments, arrays, correlations, OI_INSPOL rows),
// the references it must leave alone, the selection, and the failures that
// must leave no output.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "fixture.h"
#include "oimerge.h"

namespace {

using fixture::Column;
using fixture::Table;

// What CFITSIO reads back from a merged file, HDU by HDU.
struct Written {
  std::vector<std::string> extnames;
  int status = 0;

  explicit Written(const std::string &path) : path_(path) {
    fitsfile *f = nullptr;
    fits_open_file(&f, path.c_str(), READONLY, &status);
    int n = 0;
    fits_get_num_hdus(f, &n, &status);
    for (int i = 2; i <= n && status == 0; ++i) {
      fits_movabs_hdu(f, i, nullptr, &status);
      char name[FLEN_VALUE] = "";
      int keyStatus = 0;
      fits_read_key(f, TSTRING, "EXTNAME", name, nullptr, &keyStatus);
      extnames.push_back(name);
    }
    int closeStatus = 0;
    fits_close_file(f, &closeStatus);
  }
  // The HDU number (1 = primary) of the nth table named extname.
  int hdu(const std::string &extname, int nth = 0) const {
    for (std::size_t i = 0; i < extnames.size(); ++i)
      if (extnames[i] == extname && nth-- == 0)
        return static_cast<int>(i) + 2;
    return 0;
  }
  template <class Body> void at(int hdu, Body body) const {
    fitsfile *f = nullptr;
    int s = 0;
    fits_open_file(&f, path_.c_str(), READONLY, &s);
    fits_movabs_hdu(f, hdu, nullptr, &s);
    ASSERT_EQ(s, 0) << path_ << " HDU " << hdu;
    body(f);
    fits_close_file(f, &s);
  }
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
      if (!values.empty())
        fits_read_col(f, TLONGLONG, col, 1, 1, rows * repeat, nullptr,
                      values.data(), &anynul, &s);
      EXPECT_EQ(s, 0) << column;
    });
    return values;
  }
  std::vector<std::string> strings(int hdu, const char *column) const {
    std::vector<std::string> values;
    at(hdu, [&](fitsfile *f) {
      int s = 0, col = 0, anynul = 0;
      long rows = 0;
      fits_get_colnum(f, CASEINSEN, const_cast<char *>(column), &col, &s);
      fits_get_num_rows(f, &rows, &s);
      for (long r = 1; r <= rows && s == 0; ++r) {
        char cell[200] = "";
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
  std::string path_;
};

Column string_column(const char *ttype, const char *tform,
                     std::vector<std::string> cells) {
  Column c;
  c.ttype = ttype;
  c.tform = tform;
  c.strings = std::move(cells);
  return c;
}

Column number_column(const char *ttype, const char *tform,
                     std::vector<std::vector<double>> cells) {
  Column c;
  c.ttype = ttype;
  c.tform = tform;
  c.numbers = std::move(cells);
  return c;
}

// A target table of the given names, TARGET_IDs from first on.
Table targets(std::vector<std::string> names, int first = 1) {
  Table t = fixture::oi_target(static_cast<int>(names.size()));
  for (std::size_t i = 0; i < names.size(); ++i) {
    t.column("TARGET")->strings[i] = names[i];
    t.column("TARGET_ID")->numbers[i] = {double(first + static_cast<int>(i))};
  }
  return t;
}

Table wavelength(const std::string &insname, int nwave, double shift = 0) {
  Table t = fixture::oi_wavelength(insname, nwave);
  for (auto &cell : t.column("EFF_WAVE")->numbers)
    cell[0] += shift;
  return t;
}

Table vis2(const std::string &insname, const std::string &arrname, long rows,
           int nwave, int targetId = 1) {
  Table t = fixture::oi_vis2(insname, arrname, rows, nwave);
  for (auto &cell : t.column("TARGET_ID")->numbers)
    cell = {double(targetId)};
  return t;
}

// A simple night: one target, one array, one instrument, one OI_VIS2.
fixture::File night(const std::string &star, const std::string &insname,
                    double shift = 0, const std::string &arrname = "ARR") {
  fixture::File f;
  f.add(targets({star}))
      .add(fixture::oi_array(arrname, 4))
      .add(wavelength(insname, 3, shift))
      .add(vis2(insname, arrname, 5, 3));
  return f;
}

struct Merge {
  int status = 0;
  std::string report;

  Merge(const std::vector<std::string> &inputs, const std::string &out,
        const oi_selection *selection = nullptr, int overwrite = 0) {
    std::vector<const char *> names;
    for (const std::string &in : inputs)
      names.push_back(in.c_str());
    oi_file_merge_options options;
    init_oi_file_merge_options(&options);
    options.selection = selection;
    options.overwrite = overwrite;
    options.quiet = 1;
    char *text = nullptr;
    oi_hush_errors = 1;
    merge_oi_files(names.data(), static_cast<int>(names.size()), out.c_str(),
                   &options, &text, &status);
    oi_hush_errors = 0;
    if (text != nullptr) {
      report = text;
      std::free(text);
    }
    fits_clear_errmsg();
  }
};

bool exists(const std::string &path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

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
  const char *what;
  fixture::File second;
  const char *extname;
  const char *keyword;
  const char *expected; // the second input's table, renamed
};

TEST(Lossless, ClashingNamesAreRenamedAndFollowed) {
  fixture::File corrA, corrB;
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
    v.add_column(number_column("CORRINDX_VIS2DATA", "1J", {{1}, {4}}));
    f->add(targets({"Vega"})).add(fixture::oi_array("ARR", 4));
    f->add(wavelength("INS", 3)).add(corr).add(v);
  }
  fixture::File movedArray = night("Vega", "INS", 0);
  Table moved = fixture::oi_array("ARR", 4);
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
    const fixture::File first = corr ? corrA : night("Vega", "INS");
    ASSERT_EQ(first.write(dir.path("a.fits")), 0);
    ASSERT_EQ(c.second.write(dir.path("b.fits")), 0);
    const Merge m({dir.path("a.fits"), dir.path("b.fits")}, dir.path("o.fits"));
    ASSERT_EQ(m.status, 0);
    const Written out(dir.path("o.fits"));
    EXPECT_EQ(out.key(out.hdu(c.extname, 0), c.keyword),
              std::string(c.keyword) == "INSNAME" ? "INS"
              : corr                              ? "C"
                                                  : "ARR");
    EXPECT_EQ(out.key(out.hdu(c.extname, 1), c.keyword), c.expected);
    // The table of that name exists once, and nothing else is renamed.
    const char *named = corr ? "OI_CORR"
                        : std::string(c.keyword) == "INSNAME" ? "OI_WAVELENGTH"
                                                              : "OI_ARRAY";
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

TEST(Lossless, DanglingReferencesAreKeptAndReported) {
  fixture::TempDir dir;
  fixture::File f;
  f.add(targets({"Vega"})).add(fixture::oi_array("ARR", 2));
  f.add(wavelength("INS", 3));
  Table v = vis2("GHOST", "NOARR", 2, 3, 9);
  f.add(v);
  Table w = vis2("INS", "ARR", 2, 3);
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
  selection.mjdMax = 0; // before every row of the fixtures
  const Merge none({dir.path("a.fits")}, dir.path("none.fits"), &selection);
  ASSERT_EQ(none.status, 0);
  const Written empty(dir.path("none.fits"));
  EXPECT_EQ(empty.extnames, std::vector<std::string>{"OI_TARGET"});
}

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
    int s = 0;
    long naxes[2] = {4, 3};
    fits_create_file(&p, dir.path("img.fits").c_str(), &s);
    fits_create_img(p, FLOAT_IMG, 2, naxes, &s);
    std::vector<float> pixels(12, 2.5f);
    fits_write_img(p, TFLOAT, 1, 12, pixels.data(), &s);
    fits_write_key_str(p, "OBSERVER", "someone", nullptr, &s);
    fitsfile *in = nullptr;
    fits_open_file(&in, dir.path("a.fits").c_str(), READONLY, &s);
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
    fits_read_img(f, TFLOAT, 12, 1, nullptr, &pixel, &anynul, &s);
    EXPECT_EQ(s, 0);
    EXPECT_EQ(type, IMAGE_HDU);
    EXPECT_EQ(naxis, 2);
    EXPECT_EQ(naxes[0] * naxes[1], 12);
    EXPECT_EQ(pixel, 2.5f);
  });
}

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
  EXPECT_EQ(Written(dir.path("o.fits")).extnames.size(), 4u);

  std::vector<const char *> names = {dir.path("a.fits.gz").c_str()};
  const std::string name = dir.path("a.fits.gz");
  names[0] = name.c_str();
  oi_file_merge_options options;
  init_oi_file_merge_options(&options);
  options.maxExpanded = 4000; // less than the file expands to
  options.quiet = 1;
  int status = 0;
  oi_hush_errors = 1;
  merge_oi_files(names.data(), 1, dir.path("small.fits").c_str(), &options,
                 nullptr, &status);
  oi_hush_errors = 0;
  EXPECT_EQ(status, FILE_NOT_OPENED);
  char message[FLEN_ERRMSG] = "";
  fits_read_errmsg(message);
  EXPECT_NE(std::string(message).find("expands to more than 4000 bytes"),
            std::string::npos)
      << message;
  fits_clear_errmsg();
  EXPECT_FALSE(exists(dir.path("small.fits")));
}

TEST(Lossless, FailuresLeaveNoOutput) {
  fixture::TempDir dir;
  ASSERT_EQ(night("Vega", "INS").write(dir.path("a.fits")), 0);
  ASSERT_EQ(night("Vega", "INS").write(dir.path("cut.fits")), 0);
  fixture::truncate_file(dir.path("cut.fits"), 2880 * 5);
  fixture::File noTarget;
  noTarget.add(wavelength("INS", 3));
  ASSERT_EQ(noTarget.write(dir.path("none.fits")), 0);
  {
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

} // namespace
