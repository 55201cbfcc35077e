// The text summary of a dataset, byte for byte.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "builders.h"

namespace {

// pGStr as the program found it, before any test ran.
GString *const kGStrAtLoad = pGStr;

const char kEmpty[] = "OIFITS data:\n"
                      "  0 OI_ARRAY tables:\n"
                      "  0 OI_WAVELENGTH tables:\n"
                      "  0 OI_VIS tables:\n"
                      "  0 OI_VIS2 tables:\n"
                      "  0 OI_T3 tables:\n";

// A container whose tables belong to the test (on the stack, with no rows
// or channels behind them where the summary does not look), so that counts
// far beyond what a test could allocate can be shown. Released without
// touching the tables.
class View {
public:
  View() { init_oi_fits(&oi_); }
  ~View() {
    g_list_free(oi_.arrayList);
    g_list_free(oi_.wavelengthList);
    g_list_free(oi_.visList);
    g_list_free(oi_.vis2List);
    g_list_free(oi_.t3List);
    g_hash_table_destroy(oi_.arrayHash);
    g_hash_table_destroy(oi_.wavelengthHash);
  }
  View(const View &) = delete;
  View &operator=(const View &) = delete;

  const oi_fits *get() const { return &oi_; }
  View &add(oi_array *p) { return push(oi_.arrayList, oi_.numArray, p); }
  View &add(oi_wavelength *p) {
    return push(oi_.wavelengthList, oi_.numWavelength, p);
  }
  View &add(oi_vis *p) { return push(oi_.visList, oi_.numVis, p); }
  View &add(oi_vis2 *p) { return push(oi_.vis2List, oi_.numVis2, p); }
  View &add(oi_t3 *p) { return push(oi_.t3List, oi_.numT3, p); }

private:
  View &push(GList *&list, int &count, void *table) {
    list = g_list_append(list, table);
    ++count;
    return *this;
  }
  oi_fits oi_;
};

template <class T>
T data_header(const char *insname, const char *arrname, const char *date,
              long numrec, int nwave) {
  T t{};
  t.revision = 1;
  g_strlcpy(t.insname, insname, sizeof t.insname);
  g_strlcpy(t.arrname, arrname, sizeof t.arrname);
  g_strlcpy(t.date_obs, date, sizeof t.date_obs);
  t.numrec = numrec;
  t.nwave = nwave;
  return t;
}

// The channels a wavelength table shows, in the order given.
struct Channels {
  std::vector<float> wave;
  oi_wavelength table{};
  explicit Channels(std::vector<float> values, const char *insname = "AMBER")
      : wave(std::move(values)) {
    g_strlcpy(table.insname, insname, sizeof table.insname);
    table.nwave = static_cast<int>(wave.size());
    table.eff_wave = wave.empty() ? nullptr : wave.data();
    table.eff_band = nullptr; // the summary never reads the bands
  }
};

TEST(Summary, EmptyContainerShowsSixLines) {
  builders::Dataset ds;
  EXPECT_STREQ(format_oi_fits_summary(ds.get()), kEmpty);
}

TEST(Summary, EveryKindOfTable) {
  builders::Dataset ds;
  ds.targets({"alpha"});
  ds.add(builders::make_array("VLTI", 4)).add(builders::make_array("", 0));
  oi_wavelength *pWave = builders::make_wavelength("AMBER", 2);
  pWave->eff_wave[0] = 2.2e-6f;
  pWave->eff_wave[1] = 1.5e-6f;
  ds.add(pWave);
  ds.add(builders::make_vis("AMBER", "VLTI", 3, 2));
  ds.add(builders::make_vis2("AMBER", "", 12, 2));
  ds.add(builders::make_vis2("PIONIER", "VLTI", 1, 2));
  ds.add(builders::make_t3("AMBER", "VLTI", 0, 2));
  const char expected[] =
      "OIFITS data:\n"
      "  2 OI_ARRAY tables:\n"
      "    ARRNAME='VLTI'  4 elements\n"
      "    ARRNAME=''  0 elements\n"
      "  1 OI_WAVELENGTH tables:\n"
      "    INSNAME='AMBER'  2 channels   1500.0- 2200.0nm\n"
      "  1 OI_VIS tables:\n"
      "    INSNAME='AMBER'  ARRNAME='VLTI'  DATE_OBS=2024-03-15\n"
      "         3 records x   2 wavebands\n"
      "  2 OI_VIS2 tables:\n"
      "    INSNAME='AMBER'  ARRNAME=''  DATE_OBS=2024-03-15\n"
      "        12 records x   2 wavebands\n"
      "    INSNAME='PIONIER'  ARRNAME='VLTI'  DATE_OBS=2024-03-15\n"
      "         1 records x   2 wavebands\n"
      "  1 OI_T3 tables:\n"
      "    INSNAME='AMBER'  ARRNAME='VLTI'  DATE_OBS=2024-03-15\n"
      "         0 records x   2 wavebands\n";
  EXPECT_STREQ(format_oi_fits_summary(ds.get()), expected);
}

TEST(Summary, TwoVisTablesAndNothingElse) {
  builders::Dataset ds;
  ds.add(builders::make_vis("A", "B", 1, 1)).add(builders::make_vis("C", "", 2, 5));
  EXPECT_STREQ(format_oi_fits_summary(ds.get()),
               "OIFITS data:\n"
               "  0 OI_ARRAY tables:\n"
               "  0 OI_WAVELENGTH tables:\n"
               "  2 OI_VIS tables:\n"
               "    INSNAME='A'  ARRNAME='B'  DATE_OBS=2024-03-15\n"
               "         1 records x   1 wavebands\n"
               "    INSNAME='C'  ARRNAME=''  DATE_OBS=2024-03-15\n"
               "         2 records x   5 wavebands\n"
               "  0 OI_VIS2 tables:\n"
               "  0 OI_T3 tables:\n");
}

// The range starts from 1e11 m in single precision and 0 m, is taken over
// the values that are strictly beyond, never NaN, and is shown in nm after
// widening to double.
TEST(Summary, WavelengthRange) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<float> wave;
    const char *range;
  };
  const Case cases[] = {
      {{1.5e-6f, 2.2e-6f}, " 1500.0- 2200.0nm"},
      {{2.2e-6f, 1.5e-6f, 1.8e-6f}, " 1500.0- 2200.0nm"},
      {{1.65e-6f}, " 1650.0- 1650.0nm"},
      {{}, "99999997952000000000.0-    0.0nm"},
      {{nan}, "99999997952000000000.0-    0.0nm"},
      {{nan, nan, nan}, "99999997952000000000.0-    0.0nm"},
      {{nan, 1.5e-6f, nan, 2.2e-6f}, " 1500.0- 2200.0nm"},
      {{2.2e-6f, nan, 1.5e-6f, nan}, " 1500.0- 2200.0nm"},
      // Wider than the field, shown whole.
      {{0.5f}, "500000000.0-500000000.0nm"},
      {{1e-9f, 1.25e-7f}, "    1.0-  125.0nm"},
      // Neither beyond the starting values: both stay.
      {{1e11f}, "99999997952000000000.0-99999997952000000000.0nm"},
      {{2e11f}, "99999997952000000000.0-199999995904000000000.0nm"},
      {{0.0f}, "    0.0-    0.0nm"},
      {{-1e-6f}, "-1000.0-    0.0nm"},
      {{inf, 1e-6f}, " 1000.0-    infnm"},
  };
  for (const Case &c : cases) {
    Channels channels(c.wave);
    SCOPED_TRACE(std::to_string(c.wave.size()) + " channels, expecting " +
                 c.range);
    View view;
    view.add(&channels.table);
    const std::string expected =
        std::string("OIFITS data:\n"
                    "  0 OI_ARRAY tables:\n"
                    "  1 OI_WAVELENGTH tables:\n"
                    "    INSNAME='AMBER'  ") +
        std::to_string(c.wave.size()) + " channels  " + c.range +
        "\n"
        "  0 OI_VIS tables:\n"
        "  0 OI_VIS2 tables:\n"
        "  0 OI_T3 tables:\n";
    EXPECT_EQ(format_oi_fits_summary(view.get()), expected);
  }
}

// The second line of a data-table entry: records in five columns, channels
// in three, both growing as the values need.
TEST(Summary, RecordAndChannelCountWidths) {
  struct Case {
    long numrec;
    int nwave;
    const char *line;
  };
  const Case cases[] = {
      {0, 0, "         0 records x   0 wavebands"},
      {7, 3, "         7 records x   3 wavebands"},
      {99999, 999, "     99999 records x 999 wavebands"},
      {123456, 3, "     123456 records x   3 wavebands"},
      {12, 1000, "        12 records x 1000 wavebands"},
      // numrec is a long: a count beyond the range of int shows whole.
      {3000000000L, 1, "     3000000000 records x   1 wavebands"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    oi_vis vis = data_header<oi_vis>("I", "A", "2000-01-01", c.numrec, c.nwave);
    oi_vis2 vis2 = data_header<oi_vis2>("I", "A", "2000-01-01", c.numrec, c.nwave);
    oi_t3 t3 = data_header<oi_t3>("I", "A", "2000-01-01", c.numrec, c.nwave);
    View view;
    view.add(&vis).add(&vis2).add(&t3);
    const std::string entry =
        std::string("    INSNAME='I'  ARRNAME='A'  DATE_OBS=2000-01-01\n") +
        c.line + "\n";
    EXPECT_EQ(format_oi_fits_summary(view.get()),
              "OIFITS data:\n"
              "  0 OI_ARRAY tables:\n"
              "  0 OI_WAVELENGTH tables:\n"
              "  1 OI_VIS tables:\n" +
                  entry + "  1 OI_VIS2 tables:\n" + entry +
                  "  1 OI_T3 tables:\n" + entry);
  }
}

// Names are shown as they are, between quotes; the date without. Text that
// looks like a format is only text.
TEST(Summary, NamesShownAsTheyAre) {
  struct Case {
    std::string insname, arrname, date;
  };
  const Case cases[] = {
      {"", "", ""},
      {"A B  ", " C", "2024-01-01T12:00:00"},
      {"50%d%s", "%n%%", "%s"},
      {std::string(70, 'x'), std::string(70, 'y'), std::string(70, 'z')},
      {"it's", "'", "'"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("INSNAME '" + c.insname + "'");
    oi_t3 t3 = data_header<oi_t3>(c.insname.c_str(), c.arrname.c_str(),
                                  c.date.c_str(), 1, 1);
    oi_array array{};
    g_strlcpy(array.arrname, c.arrname.c_str(), sizeof array.arrname);
    Channels channels({1e-6f}, c.insname.c_str());
    View view;
    view.add(&array).add(&channels.table).add(&t3);
    EXPECT_EQ(format_oi_fits_summary(view.get()),
              "OIFITS data:\n"
              "  1 OI_ARRAY tables:\n"
              "    ARRNAME='" + c.arrname + "'  0 elements\n"
              "  1 OI_WAVELENGTH tables:\n"
              "    INSNAME='" + c.insname + "'  1 channels   1000.0- 1000.0nm\n"
              "  0 OI_VIS tables:\n"
              "  0 OI_VIS2 tables:\n"
              "  1 OI_T3 tables:\n"
              "    INSNAME='" + c.insname + "'  ARRNAME='" + c.arrname +
                  "'  DATE_OBS=" + c.date + "\n"
              "         1 records x   1 wavebands\n");
  }
}

// The string starts at 512 bytes; a longer summary is still returned whole.
TEST(Summary, LongerThanTheFirstCapacity) {
  std::vector<oi_vis2> tables;
  tables.reserve(40);
  std::string expected = "OIFITS data:\n"
                         "  0 OI_ARRAY tables:\n"
                         "  0 OI_WAVELENGTH tables:\n"
                         "  0 OI_VIS tables:\n"
                         "  40 OI_VIS2 tables:\n";
  View view;
  for (int i = 0; i < 40; ++i) {
    const std::string name = "INSTRUMENT_" + std::to_string(i);
    tables.push_back(
        data_header<oi_vis2>(name.c_str(), "CHARA", "2023-06-01", 100 + i, 6));
    view.add(&tables.back());
    expected += "    INSNAME='" + name +
                "'  ARRNAME='CHARA'  DATE_OBS=2023-06-01\n"
                "       " +
                std::to_string(100 + i) + " records x   6 wavebands\n";
  }
  expected += "  0 OI_T3 tables:\n";
  ASSERT_GT(expected.size(), 2048u);
  const char *text = format_oi_fits_summary(view.get());
  EXPECT_EQ(std::strlen(text), expected.size());
  EXPECT_EQ(text, expected);
}

TEST(Summary, GlobalStringIsNullUntilTheFirstSummary) {
  EXPECT_EQ(kGStrAtLoad, nullptr);
  builders::Dataset ds;
  const char *text = format_oi_fits_summary(ds.get());
  ASSERT_NE(pGStr, nullptr);
  EXPECT_EQ(text, pGStr->str);
  EXPECT_GE(pGStr->allocated_len, 512u);
}

// Every call replaces the text of the one global string: the first
// summary's text is gone, and the buffer returned is the string's.
TEST(Summary, EachCallReplacesTheLastText) {
  builders::Dataset big, small;
  for (int i = 0; i < 20; ++i)
    big.add(builders::make_array(("A" + std::to_string(i)).c_str(), 1));
  small.add(builders::make_wavelength("W", 1, 2e-6f));

  const std::string first = format_oi_fits_summary(big.get());
  GString *const string = pGStr;
  const char *text = format_oi_fits_summary(small.get());
  EXPECT_EQ(pGStr, string) << "the global string is reused, not replaced";
  EXPECT_EQ(text, pGStr->str);
  EXPECT_EQ(pGStr->len, std::strlen(text));
  const std::string second = text;
  EXPECT_EQ(second, "OIFITS data:\n"
                    "  0 OI_ARRAY tables:\n"
                    "  1 OI_WAVELENGTH tables:\n"
                    "    INSNAME='W'  1 channels   2000.0- 2000.0nm\n"
                    "  0 OI_VIS tables:\n"
                    "  0 OI_VIS2 tables:\n"
                    "  0 OI_T3 tables:\n");
  EXPECT_EQ(second.find("A19"), std::string::npos);
  // And back: the same dataset gives the same text again.
  EXPECT_EQ(format_oi_fits_summary(big.get()), first);
  EXPECT_STREQ(format_oi_fits_summary(small.get()), second.c_str());
}

// Runs body with standard output sent to a file, and returns what it wrote.
template <class Body> std::string capture_stdout(Body body) {
  std::fflush(stdout);
  std::FILE *file = std::tmpfile();
  EXPECT_NE(file, nullptr);
  const int saved = dup(fileno(stdout));
  dup2(fileno(file), fileno(stdout));
  body();
  std::fflush(stdout);
  dup2(saved, fileno(stdout));
  close(saved);
  std::string out;
  std::rewind(file);
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
    out.append(buffer, n);
  std::fclose(file);
  return out;
}

TEST(Summary, PrintWritesExactlyTheFormattedText) {
  oi_vis vis = data_header<oi_vis>("%d%s%%", "%n", "%s", 5, 2);
  View view;
  view.add(&vis);
  const std::string expected = format_oi_fits_summary(view.get());
  ASSERT_NE(expected.find("INSNAME='%d%s%%'"), std::string::npos);
  EXPECT_EQ(capture_stdout([&] { print_oi_fits_summary(view.get()); }),
            expected);
  // The text printed is also the last summary.
  EXPECT_EQ(std::string(pGStr->str), expected);

  builders::Dataset empty;
  EXPECT_EQ(capture_stdout([&] { print_oi_fits_summary(empty.get()); }),
            kEmpty);
}

} // namespace
