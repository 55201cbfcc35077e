// The parsers of the merge's cuts: conditions, lengths with units, nights,
// and the options struct's lists; what the command and the library refuse
// before reading any input.
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "merge/expression.h"
#include "merge/filter.h"

using namespace tolvane::lossless;

// Drives the parsers behind the merge's cuts with tables of good and bad text, from a single
// condition up to the whole options struct. Each parser reports success as a bool and writes its
// result through a pointer; those for conditions and filters also fill in a message, which the
// tests search for the offending text or option. The last test feeds lists through parse_filter
// and finds the nights as day numbers, the same MJD values that parse_night gives.
TEST(Condition, ParsesEveryOperatorAndRefusesWhatIsNotOne) {
  struct Case {
    const char *text;
    bool ok;
    const char *name;
    Compare op;
    double value;
  };
  // Names come back in upper case, and a hyphen belongs to the name: "A-1 > 2" is the column A-1,
  // not a subtraction. The value must be one finite decimal number, so 1e999, which overflows a
  // double, is refused like "inf".
  const Case cases[] = {
      {"VIS2ERR < 0.1", true, "VIS2ERR", Compare::Less, 0.1},
      {"snr>=3", true, "SNR", Compare::GreaterEqual, 3},
      {"  INT_TIME<=  1e2 ", true, "INT_TIME", Compare::LessEqual, 100},
      {"MJD==59000.5", true, "MJD", Compare::Equal, 59000.5},
      {"BASELINE != -4", true, "BASELINE", Compare::NotEqual, -4},
      {"MY-COL > 2", true, "MY-COL", Compare::Greater, 2},
      {"A-1 > 2", true, "A-1", Compare::Greater, 2},
      {"", false, "", Compare::Less, 0},
      {"< 3", false, "", Compare::Less, 0},
      {"3 < VIS2ERR", false, "", Compare::Less, 0},
      {"VIS2ERR 3", false, "", Compare::Less, 0},
      {"VIS2ERR =< 3", false, "", Compare::Less, 0},
      {"VIS2ERR = 3", false, "", Compare::Less, 0},
      {"VIS2ERR <", false, "", Compare::Less, 0},
      {"VIS2ERR < nan", false, "", Compare::Less, 0},
      {"VIS2ERR < inf", false, "", Compare::Less, 0},
      {"VIS2ERR < 0x10", false, "", Compare::Less, 0},
      {"VIS2ERR < 1e999", false, "", Compare::Less, 0},
      {"VIS2ERR < 3 4", false, "", Compare::Less, 0},
      {"VIS2ERR < 3 AND MJD > 2", false, "", Compare::Less, 0},
  };
  for (const Case &c : cases) {
    Condition got;
    std::string why;
    EXPECT_EQ(parse_condition(c.text, &got, &why), c.ok) << c.text;
    if (!c.ok) {
      // The message must quote the refused text whole, so that a user who gave several conditions
      // can tell which one failed.
      EXPECT_NE(why.find(std::string("'") + c.text + "'"), std::string::npos)
          << why;
      continue;
    }
    EXPECT_EQ(got.name, c.name) << c.text;
    EXPECT_EQ(got.op, c.op) << c.text;
    EXPECT_DOUBLE_EQ(got.value, c.value) << c.text;
  }
}

// In C++ NAN != 1 is true, so a plain comparison would let an undefined value pass "X != 1".
// holds() must rule NaN out first.
TEST(Condition, NanFailsEveryOperator) {
  for (const char *text :
       {"X < 1", "X <= 1", "X > 1", "X >= 1", "X == 1", "X != 1"}) {
    Condition c;
    std::string why;
    ASSERT_TRUE(parse_condition(text, &c, &why)) << why;
    EXPECT_FALSE(c.holds(NAN)) << text;
  }
  Condition c;
  std::string why;
  ASSERT_TRUE(parse_condition("X != 1", &c, &why));
  // Ordinary numbers must still be told apart, or a holds() that refused everything would pass the
  // loop above.
  EXPECT_TRUE(c.holds(2));
  EXPECT_FALSE(c.holds(1));
}

TEST(CloseNames, FindsMisspellingsFirst) {
  const std::vector<std::string> columns = {"VIS2ERR", "VIS2DATA", "VISAMPERR",
                                            "MJD", "INT_TIME"};
  EXPECT_EQ(close_names("VIS2EER", columns).front(), "VIS2ERR");
  EXPECT_EQ(close_names("int_tim", columns).front(), "INT_TIME");
  EXPECT_TRUE(close_names("WEATHER", columns).empty());
}

TEST(Length, UnitsAndMistakes) {
  // A bare number is in metres, and blanks may stand between number and unit.
  const std::pair<const char *, double> good[] = {
      {"2.2e-6", 2.2e-6}, {"2.0um", 2.0e-6}, {"2000nm", 2.0e-6},
      {"2.0 um", 2.0e-6}, {"0.0021mm", 2.1e-6}, {"2.1micron", 2.1e-6},
      {"3m", 3}};
  for (const auto &[text, metres] : good) {
    double got = 0;
    ASSERT_TRUE(parse_length(text, &got)) << text;
    // The tolerance is relative, because scaling by a unit may round the last digits: for 2.0um it
    // is 2e-18 m.
    EXPECT_NEAR(got, metres, metres * 1e-12) << text;
  }
  // Zero and negative lengths are refused too. "2.0umm" shows that a unit must match to its end,
  // not just begin like a known one.
  for (const char *text : {"", "um", "2.0 parsec", "-2um", "0", "nan", "inf",
                           "2.0umm", "1e999"}) {
    double got = 0;
    EXPECT_FALSE(parse_length(text, &got)) << text;
  }
}

TEST(Night, DatesRoundTripAndImpossibleOnesFail) {
  long long mjd = 0;
  ASSERT_TRUE(parse_night("2020-05-30", &mjd));
  EXPECT_EQ(mjd, 58999); // MJD 59000 is 2020-05-31
  ASSERT_TRUE(parse_night("2000-01-01", &mjd));
  EXPECT_EQ(mjd, 51544);
  ASSERT_TRUE(parse_night("2024-02-29", &mjd));
  EXPECT_EQ(night_text(mjd), "2024-02-29");
  // Steps of 37 days, longer than a month, reach varied days and months from 1968 to 2050,
  // including dates before 1970, where a count from the Unix epoch is negative.
  for (long long day = 40000; day < 70000; day += 37)
    ASSERT_TRUE(parse_night(night_text(day), &mjd) && mjd == day) << day;
  for (const char *text : {"2023-02-29", "2020-13-01", "2020-00-10",
                           "2020-04-31", "20-05-30", "2020/05/30",
                           "2020-5-30", "2020-05-30T00"})
    EXPECT_FALSE(parse_night(text, &mjd)) << text;
}

TEST(FilterOptions, ListsSplitAtCommasAndMistakesAreNamed) {
  // Each list ends with a null pointer. One string may hold several names: "A0, B2" gives two
  // stations, without the blank after the comma.
  const char *stations[] = {"A0, B2", "C1", nullptr};
  const char *baselines[] = {"B2-A0,C1-D0", nullptr};
  const char *nights[] = {"2020-05-30", nullptr};
  const char *where[] = {"VIS2ERR < 0.1", "SNR > 3", nullptr};
  oi_file_merge_options options;
  init_oi_file_merge_options(&options);
  Filter f;
  std::string why;
  ASSERT_TRUE(parse_filter(options, &f, &why));
  EXPECT_FALSE(f.active); // the defaults cut nothing
  options.stations = stations;
  options.baselines = baselines;
  options.nights = nights;
  options.where = where;
  options.waveMin = 2e-6;
  ASSERT_TRUE(parse_filter(options, &f, &why)) << why;
  EXPECT_TRUE(f.active && f.byWave);
  EXPECT_EQ(f.stations, (std::set<std::string>{"A0", "B2", "C1"}));
  // Pairs in either order are one.
  EXPECT_EQ(f.baselines.count({"A0", "B2"}), 1u);
  EXPECT_EQ(f.baselines.count({"C1", "D0"}), 1u);
  EXPECT_EQ(f.nights.count(58999), 1u);
  EXPECT_EQ(f.where.size(), 2u);
  // With just waveMin set, the upper end stays open.
  EXPECT_EQ(f.waveMax, HUGE_VAL);

  struct Bad {
    const char *what;
    std::function<void(oi_file_merge_options &)> set;
  };
  // These arrays are static so that the lambdas below, which capture nothing, can use them.
  static const char *empty[] = {"A0,,B2", nullptr};
  static const char *single[] = {"A0", nullptr};
  static const char *triple[] = {"A0-B2-C1", nullptr};
  static const char *date[] = {"2020-02-30", nullptr};
  static const char *expr[] = {"VIS2ERR <", nullptr};
  // The three wavelength mistakes are a reversed range, a negative end and a NaN. The message must
  // name --wave-min even when waveMax holds the bad value.
  const Bad bad[] = {
      {"--wave-min", [](auto &o) { o.waveMin = 3e-6, o.waveMax = 2e-6; }},
      {"--wave-min", [](auto &o) { o.waveMin = -1; }},
      {"--wave-min", [](auto &o) { o.waveMax = NAN; }},
      {"--station", [](auto &o) { o.stations = empty; }},
      {"--baseline", [](auto &o) { o.baselines = single; }},
      {"--exclude-baseline", [](auto &o) { o.excludeBaselines = triple; }},
      {"--exclude-night", [](auto &o) { o.excludeNights = date; }},
      {"--where", [](auto &o) { o.where = expr; }},
  };
  for (const Bad &b : bad) {
    // Starting from the defaults keeps one mistake out of the next case: a NaN left in waveMax
    // could fail the later ones for the wrong reason.
    init_oi_file_merge_options(&options);
    b.set(options);
    why.clear();
    EXPECT_FALSE(parse_filter(options, &f, &why)) << b.what;
    EXPECT_NE(why.find(b.what), std::string::npos) << why;
  }
}
