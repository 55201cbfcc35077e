// unite_arrays: which OI_ARRAY tables of one name are one array, and the
// stations and STA_INDEX map of their union.
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "merge/array_union.h"

using namespace tolvane::identity;

namespace {

// Feeds pairs of array descriptions to unite_arrays and compares the result with hand-written
// expectations. Small builders make stations and tables that share a frame and centre, so each
// case differs from the common base only where it says so. One table-driven test covers both
// outcomes, a union or a reported disagreement, and then follows the second table's indices
// through the map to the united stations. A second test asks the map for an index the second table
// never used.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// VLTI-like stations: name, index, east offset in metres.
Station at(const char *sta, int index, double east, const char *tel = "AT") {
  Station s;
  s.tel_name = tel;
  s.sta_name = sta;
  s.sta_index = index;
  s.diameter = 1.8;
  // The second coordinate follows east, so a new east moves both: 20 gives (20, 40, -1), and 20.02
  // gives (20.02, 40.04, -1), about 0.045 m away, which the reordered case still expects to match.
  s.staxyz = {east, 2.0 * east, -1.0};
  return s;
}

ArrayDescription array(std::vector<Station> stations) {
  ArrayDescription a;
  a.frame = "GEOCENTRIC";
  a.arrayx = 1942014.1;
  a.arrayy = -5455311.9;
  a.arrayz = -2654521.1;
  a.stations = std::move(stations);
  return a;
}

std::string trimmed(std::string name) {
  // For a name of blanks only, find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole
  // name is erased.
  name.erase(name.find_last_not_of(' ') + 1);
  return name;
}

template <class F> ArrayDescription changed(ArrayDescription a, F change) {
  // The description was passed by value, so the edit leaves the shared base as it was for the
  // other cases.
  change(a);
  return a;
}

TEST(ArrayUnion, AgreeingAndDisagreeingTables) {
  const ArrayDescription base =
      array({at("A0", 1, 10), at("B2", 2, 20), at("C1", 3, 30)});
  struct Case {
    const char *what;
    ArrayDescription first, second;
    // When they agree: the union as (STA_NAME, STA_INDEX), the second's
    // index map, and the second's rows added.
    std::vector<std::pair<std::string, int>> stations;
    // From the second table's STA_INDEX to the union's. With 1, 2 and 3 taken by the first table,
    // G1 keeps its free 6, while K0 (1) and J2 (3) move above the highest index of either table,
    // to 7 and 8.
    std::map<int, int> index;
    // Zero-based rows of the second table, in its own order.
    std::vector<std::size_t> added;
    // When they do not.
    const char *keyword = nullptr;
    // Stays empty when the disagreement concerns the whole table or a station without a name.
    const char *station = "";
    // NaN stands for no distance: either the keyword is not a position, or a coordinate is
    // undefined in one table only.
    double metres = kNaN;
  };
  const Case cases[] = {
      {"one table twice",
       base,
       base,
       {{"A0", 1}, {"B2", 2}, {"C1", 3}},
       {{1, 1}, {2, 2}, {3, 3}},
       {}},
      {"reordered and renumbered",
       base,
       array({at("C1", 1, 30), at("A0", 2, 10), at("B2  ", 3, 20.02)}),
       {{"A0", 1}, {"B2", 2}, {"C1", 3}},
       {{1, 3}, {2, 1}, {3, 2}},
       {}},
      {"a subset and one more",
       base,
       array({at("B2", 2, 20), at("D0", 7, 70)}),
       {{"A0", 1}, {"B2", 2}, {"C1", 3}, {"D0", 7}},
       {{2, 2}, {7, 7}},
       {1}},
      {"new stations on indices the first uses",
       base,
       array({at("K0", 1, 90), at("A0", 5, 10), at("G1", 6, 60),
              at("J2", 3, 80)}),
       {{"A0", 1}, {"B2", 2}, {"C1", 3}, {"K0", 7}, {"G1", 6}, {"J2", 8}},
       {{1, 7}, {5, 1}, {6, 6}, {3, 8}},
       {0, 2, 3}},
      {"no index left above: the lowest free one",
       array({at("A0", 32767, 10), at("B2", 1, 20)}),
       array({at("K0", 32767, 90)}),
       {{"A0", 32767}, {"B2", 1}, {"K0", 2}},
       {{32767, 2}},
       {0}},
      {"undefined in both is equal",
       changed(base, [](auto &a) { a.stations[0].staxyz[2] = kNaN; }),
       changed(base, [](auto &a) { a.stations[0].staxyz[2] = kNaN; }),
       {{"A0", 1}, {"B2", 2}, {"C1", 3}},
       {{1, 1}, {2, 2}, {3, 3}},
       {}},
      {"a station moved 0.25 m",
       base,
       changed(base, [](auto &a) { a.stations[1].staxyz[0] += 0.25; }),
       {},
       {},
       {},
       "STAXYZ",
       "B2",
       0.25},
      {"a station undefined in one table",
       base,
       changed(base, [](auto &a) { a.stations[2].staxyz[1] = kNaN; }),
       {},
       {},
       {},
       "STAXYZ",
       "C1",
       kNaN},
      {"another telescope on a station",
       base,
       changed(base, [](auto &a) { a.stations[0].tel_name = "UT1"; }),
       {},
       {},
       {},
       "TEL_NAME",
       "A0"},
      {"another frame",
       base,
       changed(base, [](auto &a) { a.frame = "SKY"; }),
       {},
       {},
       {},
       "FRAME"},
      {"centres 0.5 m apart",
       base,
       changed(base,
               [](auto &a) {
                 a.arrayy += 0.3;
                 // With the 0.3 above, the distance is sqrt(0.09 + 0.16) = 0.5 m.
                 a.arrayz -= 0.4;
               }),
       {},
       {},
       {},
       "ARRAYXYZ",
       "",
       0.5},
      {"a station listed twice",
       base,
       array({at("A0", 1, 10), at("A0", 4, 10)}),
       {},
       {},
       {},
       "STA_NAME",
       "A0"},
      {"an index given twice",
       array({at("A0", 1, 10), at("B2", 1, 20)}),
       base,
       {},
       {},
       {},
       "STA_INDEX",
       "B2"},
      {"a station without a name",
       base,
       array({at("  ", 4, 10)}),
       {},
       {},
       {},
       "STA_NAME"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const ArrayUnion u = unite_arrays(c.first, c.second);
    // A mismatch here ends the whole test, later cases included, because the checks below read
    // fields that belong to one outcome only.
    ASSERT_EQ(u.agree, c.keyword == nullptr) << u.disagreement.message;
    if (!u.agree) {
      EXPECT_EQ(u.disagreement.keyword, c.keyword);
      EXPECT_EQ(u.disagreement.station, c.station);
      // NaN equals nothing, itself included, so an expected NaN needs its own check.
      if (std::isnan(c.metres))
        EXPECT_TRUE(std::isnan(u.disagreement.metres));
      else
        EXPECT_NEAR(u.disagreement.metres, c.metres, 1e-6);
      EXPECT_NE(u.disagreement.message.find(c.station), std::string::npos)
          << u.disagreement.message;
      continue;
    }
    std::vector<std::pair<std::string, int>> stations;
    for (const UnitedStation &s : u.stations) {
      // A united station holds no name here, only its source table (0 for the first) and row, so
      // the name is looked up there.
      const ArrayDescription &table = s.table == 0 ? c.first : c.second;
      stations.emplace_back(trimmed(table.stations.at(s.row).sta_name),
                            s.sta_index);
    }
    // Order counts: the first table's stations in their rows, then the added ones as the second
    // lists them.
    EXPECT_EQ(stations, c.stations);
    EXPECT_EQ(u.second_index, c.index);
    EXPECT_EQ(u.added, c.added);
    // Every data row of the second names, through the map, the union's
    // station of its own name.
    for (const Station &s : c.second.stations) {
      const std::optional<int> mapped = u.map_second_index(s.sta_index);
      ASSERT_TRUE(mapped.has_value());
      int rows = 0;
      for (const auto &[name, index] : stations)
        if (index == *mapped) {
          ++rows;
          EXPECT_EQ(name, trimmed(s.sta_name)) << "index " << s.sta_index;
        }
      // Exactly one match also shows that no two united stations share this index.
      EXPECT_EQ(rows, 1) << "index " << s.sta_index;
    }
  }
}

TEST(ArrayUnion, UnlistedIndexHasNoImage) {
  const ArrayUnion u =
      unite_arrays(array({at("A0", 1, 10)}), array({at("A0", 2, 10)}));
  ASSERT_TRUE(u.agree);
  EXPECT_EQ(u.map_second_index(2), 1);
  // Index 1 exists in the union, but the second table never used it, so it must not pass through
  // unchanged.
  EXPECT_FALSE(u.map_second_index(1).has_value());
}

} // namespace
