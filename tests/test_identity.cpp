// Target identity: name keys, sky geometry, alias files and the matcher's
// placements and conflicts.
#include <cmath>
#include <cstdio>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "merge/target_identity.h"

using namespace tolvane::identity;

namespace {

// Checks how rows of target tables are recognised as the same star, from the pieces up to the
// whole matcher. Name keys, separations, precession, alias files and rule texts are tested alone
// first; then TargetMatcher takes rows one at a time, returns a placement for each and gathers
// conflicts on the way. The order of rows matters, since the first row of a target founds it and
// supplies its output row. NaN marks an undefined quantity throughout, be it a position, a motion
// or a separation.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kAs = 1.0 / 3600.0; // one arcsec in degrees
constexpr double kMasYr = kAs / 1000.0;

TEST(TargetNames, SpellingsOfOneStarMatchAndOthersDoNot) {
  struct Case {
    std::string a, b;
    bool same;
  };
  // Blanks, case and leading zeros don't count, but the boundary between declination zone and
  // number does: with blanks simply dropped, "BD+2 3456" and "BD+23 456" would both read BD+23456.
  // The sign of a zero zone counts too, so BD+00 and BD-00 differ. The explicit length 14 keeps
  // the NUL and the junk after it in the string; without it the constructor would stop at the NUL.
  const Case cases[] = {
      {"HD 100546", "HD100546", true},
      {"HD 100546", "hd_100546 ", true},
      {"HD 100546", std::string("HD 100546\0junk", 14), true},
      {"HD 100546", "HD\t100546", true},
      {"HD 08890", "HD 8890", true},
      {"HIP 012345", "hip12345", true},
      {"GJ 65 A", "GJ65A", true},
      {"* alf Ori", "alpha Ori", true},
      {"*alf Ori", "Alp_Ori", true},
      {"tet01 Ori C", "theta 1 Ori C", true},
      {"mu. Cep", "MU CEP", true},
      {"ksi Boo", "xi Boo", true},
      {"V* R Leo", "R Leo", true},
      {"** STF 1234", "STF1234", true},
      {"BD+20 307", "BD +20 0307", true},
      {"BD-08 4352", "bd-8 4352", true},
      {"   ", "", true},
      {"HD 10054", "HD 100546", false},
      {"HD 1000", "HD 100", false},
      {"HD 100546 A", "HD 100546 B", false},
      {"alf Cen A", "alf Cen B", false},
      {"alf Ori", "bet Ori", false},
      {"tet1 Ori C", "tet2 Ori C", false},
      {"BD+2 3456", "BD+23 456", false},
      {"BD+00 123", "BD-00 123", false},
      // Greek words are letters only before a constellation.
      {"The Red Rectangle", "theta Red Rectangle", false},
      {"HD 100546", " HD 1005460", false},
  };
  for (const Case &c : cases) {
    const std::string ka = normalise_target_name(c.a);
    const std::string kb = normalise_target_name(c.b);
    // Comparing two keys with each other, not with a fixed text, leaves the form of the key free
    // to change.
    EXPECT_EQ(ka == kb, c.same) << "'" << c.a << "' -> '" << ka << "', '" << c.b
                                << "' -> '" << kb << "'";
  }
}

// Trailing blanks and whatever follows a NUL are dropped, while leading blanks and case still
// count.
TEST(TargetNames, ExactNameIsTheFitsString) {
  EXPECT_EQ(exact_target_name("HD 1  "), "HD 1");
  EXPECT_EQ(exact_target_name(std::string("HD 1\0 x", 7)), "HD 1");
  EXPECT_EQ(exact_target_name(" HD 1"), " HD 1");
  EXPECT_NE(exact_target_name("hd 1"), exact_target_name("HD 1"));
}

TEST(SkyGeometry, Separations) {
  struct Case {
    double ra1, dec1, ra2, dec2, arcsec, tolerance;
  };
  // The cases sit where simple formulas fail. A step of 1e-9 degrees is 3.6e-6 arcsec, too small
  // for an arccosine, since the cosine rounds to 1 in a double. From 359.9999 to 0.0001 is 0.0002
  // degrees across the wrap, or 0.72 arcsec, and two points 0.0001 degrees from the pole on
  // opposite meridians are just as far apart. At declination -45 the step in right ascension is
  // divided by the cosine to give 1 mas on the sky.
  const Case cases[] = {
      {0, 0, 0, kAs, 1, 1e-9},
      {10, 20, 10, 20 + 1e-9, 3.6e-6, 1e-10},
      {123.4, -45, 123.4 + 1e-3 * kAs / std::cos(45 * M_PI / 180), -45, 1e-3,
       1e-9},
      {359.9999, 0, 0.0001, 0, 0.72, 1e-9},
      {0, 90, 180, 90, 0, 1e-9},
      {0, 89.9999, 180, 89.9999, 0.72, 1e-6},
      {0, 0, 180, 0, 648000, 1e-6},
      {0, 0, 90, 0, 324000, 1e-6},
  };
  for (const Case &c : cases)
    EXPECT_NEAR(separation_arcsec(c.ra1, c.dec1, c.ra2, c.dec2), c.arcsec,
                c.tolerance)
        << c.ra1 << "," << c.dec1 << " to " << c.ra2 << "," << c.dec2;
  EXPECT_TRUE(std::isnan(separation_arcsec(kNaN, 0, 0, 0)));
}

TEST(SkyGeometry, PrecessionKnownCasesAndRoundTrip) {
  // Positions at another equinox from an independent implementation of the
  // IAU 1976 precession matrix, at B1950.0 and B1900.0 for 1950 and 1900.
  struct Case {
    double ra, dec, from, to, raOut, decOut;
  };
  const Case cases[] = {
      {10.68458, 41.26917, 2000, 2050, 11.372246823230821, 41.54237513983606},
      {279.23473479, 38.78368896, 2000, 1950, 278.81498398693486,
       38.74001735310942},
      {37.95456067, 89.26410897, 2000, 1900, 20.69512355485939,
       88.77385111267752},
  };
  for (const Case &c : cases) {
    // precess() overwrites its arguments, so it works on copies and the case keeps the starting
    // position for the way back.
    double ra = c.ra, dec = c.dec;
    ASSERT_TRUE(precess(ra, dec, c.from, c.to));
    EXPECT_LT(separation_arcsec(ra, dec, c.raOut, c.decOut), 1e-3)
        << c.ra << "," << c.dec << " to " << c.to;
    ASSERT_TRUE(precess(ra, dec, c.to, c.from));
    // The way back is held to 1e-6 arcsec, a thousand times tighter than the comparison with the
    // reference values.
    EXPECT_LT(separation_arcsec(ra, dec, c.ra, c.dec), 1e-6);
  }
  double ra = 10, dec = 20;
  // An equinox out of range or undefined is refused, and the position must then be left as it was.
  EXPECT_FALSE(precess(ra, dec, 500, 2000));
  EXPECT_FALSE(precess(ra, dec, 2000, kNaN));
  EXPECT_EQ(ra, 10);
  EXPECT_EQ(dec, 20);
}

TEST(Aliases, ParsingAndTransitiveGroups) {
  struct Case {
    const char *text;
    std::vector<std::set<std::string>> groups; // empty when it fails
    const char *error;
  };
  // In the second case B = C joins two groups that already exist, so groups must be merged and not
  // just extended; it also has CRLF line ends and no newline at the end. Blank lines count in the
  // line numbers: the third of "\n\nA =" is the faulty one. A '#' starts a comment after text as
  // well, which leaves the name after '=' empty there.
  const Case cases[] = {
      {"HD 100546 = MWC 1029\n# a comment\n\n  alf Ori = Betelgeuse # red\n",
       {{"HD 100546", "MWC 1029"}, {"alf Ori", "Betelgeuse"}},
       nullptr},
      {"A = B\r\nC = D\r\nB = C", {{"A", "B", "C", "D"}}, nullptr},
      {"A = B = C\nD=E", {{"A", "B", "C"}, {"D", "E"}}, nullptr},
      {"", {}, nullptr},
      {"A = B\nfoo\n", {}, "line 2: expected NAME = OTHER NAME"},
      {"= B\n", {}, "line 1: empty name before '='"},
      {"\n\nA =  # nothing\n", {}, "line 3: empty name after '='"},
      {"A = = B\n", {}, "line 1: empty name after '='"},
      {"A = B\x01\n", {}, "line 1: control character"},
  };
  for (const Case &c : cases) {
    AliasGroups aliases;
    // A group put in beforehand shows what becomes of old content: success replaces it, even with
    // nothing for an empty text, and failure leaves it alone.
    aliases.groups = {{"old", "kept"}};
    std::string error;
    const bool ok = parse_alias_file(c.text, &aliases, &error);
    EXPECT_EQ(ok, c.error == nullptr) << c.text;
    if (!ok) {
      // rfind at position 0 tests for a prefix, so the message may go on after the expected part,
      // as with "found no '='".
      EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
      EXPECT_EQ(aliases.groups.size(), 1u);
      continue;
    }
    std::vector<std::set<std::string>> groups;
    // Sets make the order of names within a group irrelevant; the order of the groups is still
    // compared.
    for (const auto &g : aliases.groups)
      groups.emplace_back(g.begin(), g.end());
    EXPECT_EQ(groups, c.groups) << c.text;
  }
}

TEST(Aliases, ReadingAFile) {
  // The process id keeps test processes running at the same time from sharing the file.
  const std::string path = testing::TempDir() + "tolvane_aliases_" +
                           std::to_string(getpid()) + ".txt";
  std::FILE *file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  std::fputs("HD 100546 = MWC 1029\nbroken\n", file);
  std::fclose(file);
  AliasGroups aliases;
  std::string error;
  EXPECT_FALSE(read_alias_file(path, &aliases, &error));
  EXPECT_EQ(error, path + ": line 2: expected NAME = OTHER NAME, found no '='");
  std::remove(path.c_str());
  // Two kinds of unreadable path: the file just removed, and a directory, which may open on some
  // systems but can't be read as text. Both errors must begin with the path.
  for (const std::string &unreadable : {path, testing::TempDir()}) {
    EXPECT_FALSE(read_alias_file(unreadable, &aliases, &error));
    EXPECT_EQ(error.rfind(unreadable + ": ", 0), 0u) << error;
  }
  EXPECT_TRUE(aliases.groups.empty());
}

TEST(MatchRule, Parsing) {
  struct Case {
    const char *text;
    bool ok;
    Rule rule;
    double tolerance;
  };
  // Without a number the tolerance is 1 arcsec. The number must be positive and fill the rest of
  // the text, so "1x" fails. Rule words are case-sensitive, and "positional" isn't taken for
  // "position". A refused text leaves the options at their defaults, which the loop checks as
  // well.
  const Case cases[] = {
      {"exact", true, Rule::exact, 1},
      {"name", true, Rule::name, 1},
      {"position", true, Rule::position, 1},
      {"position:0.25", true, Rule::position, 0.25},
      {"position:", false, Rule::name, 1},
      {"position:-1", false, Rule::name, 1},
      {"position:nan", false, Rule::name, 1},
      {"position:1x", false, Rule::name, 1},
      {"positional", false, Rule::name, 1},
      {"Name", false, Rule::name, 1},
  };
  for (const Case &c : cases) {
    MatchOptions options;
    std::string error;
    EXPECT_EQ(parse_match_rule(c.text, &options, &error), c.ok) << c.text;
    EXPECT_EQ(options.rule, c.rule) << c.text;
    EXPECT_EQ(options.position_tolerance_arcsec, c.tolerance) << c.text;
    EXPECT_EQ(error.empty(), c.ok) << c.text;
  }
  MatchOptions bad;
  // Options can be filled in without the parser, so the constructor has to refuse a zero tolerance
  // itself.
  bad.position_tolerance_arcsec = 0;
  EXPECT_THROW(TargetMatcher{bad}, std::invalid_argument);
}

// Builds a row with its position in degrees and its motions and parallax undefined, so that a case
// about names or positions can't raise a motion conflict by accident.
TargetRow row(std::string name, int input, int id, double ra, double dec,
              double equinox = 2000) {
  TargetRow r;
  r.name = std::move(name);
  r.raep0 = ra;
  r.decep0 = dec;
  r.equinox = equinox;
  r.pmra = r.pmdec = r.parallax = kNaN;
  r.input = input;
  r.target_id = id;
  return r;
}

// Works on its own copy of the row. Motions are in degrees per year and the parallax in degrees: 5
// * kAs / 1000 is 5 mas.
TargetRow with_motion(TargetRow r, double pmra, double pmdec, double parallax) {
  r.pmra = pmra;
  r.pmdec = pmdec;
  r.parallax = parallax;
  return r;
}

// Each case feeds rows in order and checks every placement and conflict.
TEST(TargetMatcher, PlacementsAndConflicts) {
  constexpr double ra = 165.2, dec = -70.2; // a southern star
  // Offsets in right ascension are divided by this to get a true distance on the sky: at this
  // declination 2.5 arcsec takes about 7.4 arcsec of right ascension.
  const double cosDec = std::cos(dec * M_PI / 180);
  // The expected separation has three readings: NaN demands NaN, a negative number skips the
  // check, and others are compared to within 1e-3 arcsec.
  struct Placed {
    std::size_t target;
    MatchedBy by;
    bool created;
    double separation; // NaN: none
  };
  struct Found {
    const char *kind;
    const char *figure; // a part of the message
    std::vector<int> inputs;
  };
  struct Case {
    const char *what;
    const char *rule;
    std::vector<TargetRow> rows;
    std::vector<Placed> placed;
    std::vector<Found> conflicts;
    // The default lets the cases without aliases leave this member out.
    AliasGroups aliases = {};
  };
  // Later rows are compared with the target's first row, not the one before. In the motion case 12
  // against 10 mas/yr is a conflict, while 10.5 against 10 is not, though it differs from 12 by
  // 1.5; undefined values alone raise nothing. Two names 0.4 arcsec apart are reported across
  // inputs but not within one. Near the pole, Bar lies 0.72 arcsec from Foo across it and joins
  // that target. In the alias case "MWC 1029" matches by name in the end, as its key was already
  // seen in the second row.
  const Case cases[] = {
      {"spellings of one star, 0.2 arcsec apart",
       "name",
       {row("HD 100546", 0, 1, ra, dec),
        row("hd_100546", 1, 4, ra, dec + 0.2 * kAs)},
       {{0, MatchedBy::name, true, kNaN}, {0, MatchedBy::name, false, 0.2}},
       {}},
      {"one name, 2.5 arcsec apart",
       "name",
       {row("HD 100546", 0, 1, ra, dec),
        row("HD100546", 1, 2, ra + 2.5 * kAs / cosDec, dec)},
       {{0, MatchedBy::name, true, kNaN}, {0, MatchedBy::name, false, 2.5}},
       {{"target-apart", "2.500 arcsec", {0, 1}}}},
      {"two names 0.4 arcsec apart in two inputs",
       "name",
       {row("HD 1 A", 0, 1, ra, dec), row("HD 1 B", 1, 1, ra, dec + 0.4 * kAs)},
       {{0, MatchedBy::name, true, kNaN}, {1, MatchedBy::name, true, kNaN}},
       {{"targets-close", "0.400 arcsec from 'HD 1 A'", {0, 1}}}},
      {"two names 0.4 arcsec apart in one input",
       "name",
       {row("HD 1 A", 0, 1, ra, dec), row("HD 1 B", 0, 2, ra, dec + 0.4 * kAs)},
       {{0, MatchedBy::name, true, kNaN}, {1, MatchedBy::name, true, kNaN}},
       {}},
      {"proper motions and parallaxes",
       "name",
       {with_motion(row("X", 0, 1, ra, dec), 10 * kMasYr, -3 * kMasYr,
                    5 * kAs / 1000),
        with_motion(row("X", 1, 1, ra, dec), 12 * kMasYr, kNaN,
                    5.5 * kAs / 1000),
        with_motion(row("X", 2, 1, ra, dec), 10.5 * kMasYr, kNaN,
                    7 * kAs / 1000),
        with_motion(row("X", 3, 1, ra, dec), kNaN, kNaN, kNaN)},
       {{0, MatchedBy::name, true, kNaN},
        {0, MatchedBy::name, false, 0},
        {0, MatchedBy::name, false, 0},
        {0, MatchedBy::name, false, 0}},
       {{"proper-motion",
         "PMRA 12.000 and 10.000 mas/yr, PMDEC undefined and -3.000",
         {0, 1}},
        {"parallax", "7.000 and 5.000 mas", {0, 2}}}},
      {"exact: trailing blanks only",
       "exact",
       {row("HD 1", 0, 1, 10, 10), row("HD 1  ", 1, 1, 10, 10),
        row("hd 1", 1, 2, 20, 10)},
       {{0, MatchedBy::exact, true, kNaN},
        {0, MatchedBy::exact, false, 0},
        {1, MatchedBy::exact, true, kNaN}},
       {}},
      {"position: names ignored, equinoxes reconciled",
       "position",
       {row("Vega", 0, 1, 279.23473479, 38.78368896),
        row("alf Lyr", 1, 3, 278.81498398693486, 38.74001735310942, 1950),
        row("HD 172167", 1, 4, 279.23473479, 38.78368896 + 1.5 * kAs)},
       {{0, MatchedBy::position, true, kNaN},
        {0, MatchedBy::position, false, 0},
        {1, MatchedBy::position, true, kNaN}},
       {}},
      {"position: one name kept as two, a row without position by name",
       "position",
       {row("Foo", 0, 1, 0, 89.9999), row("foo", 1, 1, 0, 89.9999 - 5 * kAs),
        row("FOO", 2, 1, kNaN, kNaN), row("Bar", 2, 2, 180, 89.9999)},
       {{0, MatchedBy::position, true, kNaN},
        {1, MatchedBy::position, true, kNaN},
        {0, MatchedBy::name, false, kNaN},
        {0, MatchedBy::position, false, 0.72}},
       {{"target-apart", "5.000 arcsec from it: kept as two", {0, 1}}}},
      {"position: a wide tolerance still reports what lies over 1 arcsec",
       "position:3",
       {row("A", 0, 1, ra, dec), row("B", 1, 1, ra, dec + 2 * kAs)},
       {{0, MatchedBy::position, true, kNaN},
        {0, MatchedBy::position, false, 2}},
       {{"target-apart", "by position but lies 2.000 arcsec", {0, 1}}}},
      {"position: EQUINOX missing is 2000, out of range is no position",
       "position",
       {row("A", 0, 1, ra, dec), row("B", 1, 1, ra, dec, kNaN),
        row("a", 1, 2, ra, dec, 0)},
       {{0, MatchedBy::position, true, kNaN},
        {0, MatchedBy::position, false, 0},
        {0, MatchedBy::name, false, kNaN}},
       {}},
      {"aliases before the rule",
       "name",
       {row("HD 100546", 0, 1, ra, dec), row("mwc_1029", 1, 1, ra, dec),
        row("HD100546", 1, 2, ra, dec), row("MWC 1029", 2, 1, 0, 0)},
       {{0, MatchedBy::name, true, kNaN},
        {0, MatchedBy::alias, false, 0},
        {0, MatchedBy::name, false, 0},
        {0, MatchedBy::name, false, -1}},
       {{"target-apart", "by name", {0, 2}}},
       {{{"HD 100546", "MWC 1029"}}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    MatchOptions options;
    std::string error;
    ASSERT_TRUE(parse_match_rule(c.rule, &options, &error));
    // The aliases must be in the options before the matcher is built from them.
    options.aliases = c.aliases;
    TargetMatcher matcher(options);
    // Stops here if a case is written with unequal lists, because the loop indexes both with i.
    ASSERT_EQ(c.rows.size(), c.placed.size());
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
      const Placement p = matcher.add(c.rows[i]);
      const Placed &e = c.placed[i];
      EXPECT_EQ(p.target, e.target) << "row " << i;
      // With a std::string on one side the words are compared by content, never by address, and a
      // failure prints them.
      EXPECT_EQ(rule_word(p.by), std::string(rule_word(e.by))) << "row " << i;
      EXPECT_EQ(p.created, e.created) << "row " << i;
      if (std::isnan(e.separation)) {
        EXPECT_TRUE(std::isnan(p.separation_arcsec)) << "row " << i;
      } else if (e.separation >= 0) {
        EXPECT_NEAR(p.separation_arcsec, e.separation, 1e-3) << "row " << i;
      }
    }
    const auto &found = matcher.conflicts();
    // The counts must agree before the loop indexes both lists, and an unexpected conflict fails
    // here too. The order of conflicts is part of what is checked.
    ASSERT_EQ(found.size(), c.conflicts.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
      EXPECT_EQ(found[i].kind, c.conflicts[i].kind);
      EXPECT_NE(found[i].message.find(c.conflicts[i].figure), std::string::npos)
          << found[i].message;
      EXPECT_EQ(found[i].inputs, c.conflicts[i].inputs) << found[i].message;
    }
  }
}

TEST(TargetMatcher, OutputRowIsTheFirstSeen) {
  TargetMatcher matcher(MatchOptions{});
  matcher.add(row("HD 100546", 0, 3, 1, 2));
  // The same star again, with another spelling and a lower id; neither may replace what the first
  // row gave.
  matcher.add(row("hd100546", 1, 1, 1, 2));
  ASSERT_EQ(matcher.target_count(), 1u);
  EXPECT_EQ(matcher.target_row(0).name, "HD 100546");
  EXPECT_EQ(matcher.target_row(0).target_id, 3);
  EXPECT_EQ(matcher.target_row(0).input, 0);
}

// Tens of thousands of targets spread over the sky, each seen again in a
// second input 0.6 arcsec off: every row finds its own target, and quickly
// (the search must not be quadratic).
TEST(TargetMatcher, PositionRuleScales) {
  constexpr int n = 40000;
  MatchOptions options;
  options.rule = Rule::position;
  TargetMatcher matcher(options);
  // With 40000 points on the sky, each has about one square degree to itself, so neighbours lie
  // far beyond the tolerance and a shifted row has just one possible target.
  auto point = [](int i, double *ra, double *dec) {
    // A Fibonacci lattice: nearly even spacing, poles included.
    const double z = 1.0 - (2.0 * i + 1.0) / n;
    *dec = std::asin(z) * 180 / M_PI;
    *ra = std::fmod(i * 137.50776405003785, 360.0);
  };
  for (int input = 0; input < 2; ++input)
    for (int i = 0; i < n; ++i) {
      double ra, dec;
      point(i, &ra, &dec);
      // 0.6 arcsec is within the default tolerance of 1 arcsec, so the second input must match by
      // position without an exact hit. The shift goes south, and the last point is about 0.4
      // degrees from the pole, so no declination passes -90.
      const double offset = input == 0 ? 0 : 0.6 * kAs;
      const Placement p = matcher.add(
          row("S " + std::to_string(i), input, i + 1, ra, dec - offset));
      // Targets are numbered as they are created, so point i is target i in both passes. ASSERT
      // ends the test at the first mismatch instead of printing thousands.
      ASSERT_EQ(p.target, static_cast<std::size_t>(i));
      ASSERT_EQ(p.created, input == 0);
    }
  EXPECT_EQ(matcher.target_count(), static_cast<std::size_t>(n));
}

} // namespace
