/*
 * Decides whether two station tables describe one array and, when they do, builds the joined
 * station list and the map from the second table's indices. The checks run from the whole to the
 * detail: frame, centre, each table by itself, then station by station. The first that fails is
 * returned as a fresh disagreement, so no half-built union reaches the caller. Stations pair up by
 * name through a map of the first table's rows. Added stations whose index clashes are set aside
 * and numbered last, when every index that must stay is known.
 */
#include "merge/array_union.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <set>
#include <unordered_map>

#include "merge/target_identity.h"

namespace tolvane::identity {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int kMaxStaIndex = 32767;

// Only ASCII a to z change, 32 being the gap between the two cases, so the result does not depend
// on the locale.
std::string upper(std::string s) {
  for (char &c : s)
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 32);
  return s;
}

// Distance of two points; a coordinate undefined in both counts as equal,
// in one only makes the distance NaN.
double distance(const std::array<double, 3> &a,
                const std::array<double, 3> &b) {
  double sum = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    if (std::isnan(a[i]) && std::isnan(b[i]))
      continue;
    const double d = a[i] - b[i];
    sum += d * d;
  }
  return std::sqrt(sum);
}

// "WHAT differ by 0.300 m, more than 0.1 m".
std::string apart(const std::string &what, double d, double tolerance) {
  if (std::isnan(d))
    return what + " is undefined in one table only";
  // snprintf stops at the end of the buffer, so an enormous distance shortens the message and does
  // nothing worse.
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, " differ by %.3f m, more than %g m", d,
                tolerance);
  return what + buffer;
}

// agree keeps its default of false here; the station list and the maps of such a result are empty.
ArrayUnion disagree(std::string keyword, std::string station, double m,
                    std::string message) {
  ArrayUnion u;
  u.disagreement = {std::move(keyword), std::move(station), m,
                    std::move(message)};
  return u;
}

// Checks that a table lists each STA_NAME and STA_INDEX once, filling the
// map from name to row; a disagreement when it does not.
std::optional<ArrayUnion>
index_table(const ArrayDescription &table, const char *which,
            std::unordered_map<std::string, std::size_t> *pRowOfName) {
  std::unordered_map<int, std::size_t> rowOfIndex;
  for (std::size_t r = 0; r < table.stations.size(); ++r) {
    const Station &s = table.stations[r];
    const std::string name = fits_string(s.sta_name);
    if (name.empty())
      return disagree("STA_NAME", "", kNaN,
                      std::string("the ") + which +
                          " table has a station without STA_NAME (STA_INDEX " +
                          std::to_string(s.sta_index) + ")");
    if (!pRowOfName->emplace(name, r).second)
      return disagree("STA_NAME", name, kNaN,
                      std::string("the ") + which + " table lists station '" +
                          name + "' twice");
    // emplace leaves the earlier row in the map when the index is already there, which is how the
    // message can name both stations.
    if (!rowOfIndex.emplace(s.sta_index, r).second)
      return disagree(
          "STA_INDEX", name, kNaN,
          std::string("the ") + which + " table gives STA_INDEX " +
              std::to_string(s.sta_index) + " to '" +
              fits_string(table.stations[rowOfIndex[s.sta_index]].sta_name) +
              "' and to '" + name + "'");
  }
  return std::nullopt;
}

} // namespace

std::optional<int> ArrayUnion::map_second_index(int sta_index) const {
  auto it = second_index.find(sta_index);
  if (it == second_index.end())
    return std::nullopt;
  return it->second;
}

ArrayUnion unite_arrays(const ArrayDescription &first,
                        const ArrayDescription &second, double tolerance_m) {
  const std::string frame1 = upper(fits_string(first.frame));
  const std::string frame2 = upper(fits_string(second.frame));
  if (frame1 != frame2)
    return disagree("FRAME", "", kNaN,
                    "FRAME is '" + frame1 + "' in one table and '" + frame2 +
                        "' in the other");
  const double centres =
      distance({first.arrayx, first.arrayy, first.arrayz},
               {second.arrayx, second.arrayy, second.arrayz});
  // Written as a negated <= so that a NaN distance is refused too: NaN <= 0.1 is false, while a
  // test for centres > tolerance_m would let it pass.
  if (!(centres <= tolerance_m))
    return disagree(
        "ARRAYXYZ", "", centres,
        apart("the array centres (ARRAYX/Y/Z)", centres, tolerance_m));

  // rowOfName2 serves the duplicate check alone; the pairing below looks names up in the first
  // table's map.
  std::unordered_map<std::string, std::size_t> rowOfName1, rowOfName2;
  if (auto bad = index_table(first, "first", &rowOfName1))
    return *bad;
  if (auto bad = index_table(second, "second", &rowOfName2))
    return *bad;

  ArrayUnion u;
  std::set<int> used; // STA_INDEX values of the first table
  // Starting from 0 makes the first number handed out at least 1, even when both tables hold
  // negative indices only.
  int highest = 0;    // of both tables
  for (std::size_t r = 0; r < first.stations.size(); ++r) {
    const int index = first.stations[r].sta_index;
    u.stations.push_back({0, r, index});
    used.insert(index);
    highest = std::max(highest, index);
  }
  for (const Station &s : second.stations)
    highest = std::max(highest, s.sta_index);
  // used decides whether a station clashes, taken which numbers are still free. With A=1, B=2 in
  // the first table and C=2, D=5 in the second, C clashes, D keeps 5, and C becomes 6.
  std::set<int> taken = used; // and every index of the second
  for (const Station &s : second.stations)
    taken.insert(s.sta_index);

  std::vector<std::size_t> clashing;
  for (std::size_t r = 0; r < second.stations.size(); ++r) {
    const Station &s = second.stations[r];
    const std::string name = fits_string(s.sta_name);
    auto match = rowOfName1.find(name);
    if (match == rowOfName1.end()) {
      u.added.push_back(r);
      // Asking the first table is enough: index_table has shown that the second's own indices
      // differ from each other.
      if (used.count(s.sta_index) != 0) {
        clashing.push_back(r);
      } else {
        u.second_index[s.sta_index] = s.sta_index;
        u.stations.push_back({1, r, s.sta_index});
      }
      continue;
    }
    const Station &f = first.stations[match->second];
    const std::string tel1 = fits_string(f.tel_name);
    const std::string tel2 = fits_string(s.tel_name);
    if (tel1 != tel2)
      return disagree("TEL_NAME", name, kNaN,
                      "station '" + name + "' has TEL_NAME '" + tel1 +
                          "' in the first table and '" + tel2 +
                          "' in the second");
    const double d = distance(f.staxyz, s.staxyz);
    if (!(d <= tolerance_m))
      return disagree(
          "STAXYZ", name, d,
          apart("the STAXYZ of station '" + name + "'", d, tolerance_m));
    u.second_index[s.sta_index] = f.sta_index;
  }

  // Numbers for the stations whose own is taken, after all the others are
  // placed so that none of theirs is handed out.
  int next = highest;
  // Not reset between stations: taken only grows, so a number once found in use stays in use.
  int lowest = 1;
  for (std::size_t r : clashing) {
    int index;
    if (next < kMaxStaIndex) {
      index = ++next;
    } else {
      while (lowest <= kMaxStaIndex && taken.count(lowest) != 0)
        ++lowest;
      if (lowest > kMaxStaIndex)
        return disagree("STA_INDEX", fits_string(second.stations[r].sta_name),
                        kNaN,
                        "no STA_INDEX is left for station '" +
                            fits_string(second.stations[r].sta_name) + "'");
      index = lowest;
    }
    // Without this the search for a gap would give the next clashing station the same number.
    taken.insert(index);
    u.second_index[second.stations[r].sta_index] = index;
    u.stations.push_back({1, r, index});
  }
  // The added stations in the second's order, clashing or not.
  std::sort(u.stations.begin() + static_cast<long>(first.stations.size()),
            u.stations.end(),
            [](const UnitedStation &a, const UnitedStation &b) {
              // The sorted part comes from the second table alone, so its rows are distinct and
              // give one order.
              return a.row < b.row;
            });
  u.agree = true;
  return u;
}

} // namespace tolvane::identity
