// Whether two OI_ARRAY tables of one ARRNAME describe one array, and the
// table that holds the stations of both. Internal C++: may throw
// std::bad_alloc, which callers at the C boundary catch.
#ifndef TOLVANE_ARRAY_UNION_H
#define TOLVANE_ARRAY_UNION_H

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::identity {

// One OI_ARRAY row, with the columns that say which station it is. Names
// as read (trailing blanks and NULs are not significant).
struct Station {
  std::string tel_name, sta_name;
  int sta_index = 0;
  double diameter = 0;
  std::array<double, 3> staxyz = {0, 0, 0};
};

struct ArrayDescription {
  std::string frame;
  double arrayx = 0, arrayy = 0, arrayz = 0;
  std::vector<Station> stations; // in row order
};

// A station of the union: which table's row it is and the STA_INDEX it
// has there (the first table's own, or the second's renumbered).
struct UnitedStation {
  int table = 0;       // 0: the first table, 1: the second
  std::size_t row = 0; // its row in that table
  int sta_index = 0;   // in the united table
};

// Why two tables are not one array.
struct ArrayDisagreement {
  // "FRAME", "ARRAYXYZ", "TEL_NAME", "STAXYZ", "STA_NAME" (a table lists a
  // name twice, or none), "STA_INDEX" (a table lists an index twice, or no
  // index is left for a station).
  std::string keyword;
  std::string station; // the STA_NAME concerned, if any
  double metres = 0;   // the distance, for ARRAYXYZ and STAXYZ; else NaN
  std::string message; // all of it in words, with the figures
};

struct ArrayUnion {
  bool agree = false;
  ArrayDisagreement disagreement; // when !agree
  // When agree: the first table's stations in its order, then those only
  // the second lists, in its order.
  std::vector<UnitedStation> stations;
  // Every STA_INDEX of the second table to its value in the union.
  std::map<int, int> second_index;
  // Rows of the second table the union adds, in order.
  std::vector<std::size_t> added;

  // The union's STA_INDEX for a STA_INDEX of the second table; none for an
  // index the second table does not list (a dangling reference, which the
  // caller keeps or reports).
  std::optional<int> map_second_index(int sta_index) const;
};

// Distances in metres below which two positions are one.
constexpr double kArrayTolerance_m = 0.1;

// Unites two OI_ARRAY tables of one ARRNAME (the caller pairs them).
//
// They agree when FRAME is equal (trailing blanks and case aside),
// ARRAYX/Y/Z lie within tolerance_m of each other (Euclidean distance), and
// every STA_NAME that both list has the same TEL_NAME and a STAXYZ within
// tolerance_m. A value undefined (NaN) in both tables is equal; in one only,
// it disagrees. DIAMETER is not compared, and the union keeps the first
// table's. Stations are one by STA_NAME (trailing blanks aside, case kept),
// whatever their STA_INDEX: a station the second table numbers otherwise
// takes the first's number through second_index. One STA_NAME with two
// TEL_NAMEs (another telescope moved onto the station) disagrees rather
// than making two stations, because one table cannot list a STA_NAME twice.
//
// A table that lists one STA_NAME twice, an empty STA_NAME, or one
// STA_INDEX twice cannot be united (which of the rows is the station?),
// so such a pair disagrees with keyword STA_NAME or STA_INDEX.
//
// A station only the second lists keeps its STA_INDEX unless the first uses
// it; then it gets the next number above every STA_INDEX of both tables (in
// the second's order), so exactly the clashing stations change and no new
// number is one another station already has in either input. Past 32767
// (the largest 1I value) the lowest number >= 1 neither table uses is
// taken instead; when none is left the tables disagree (STA_INDEX). An
// index below 1 (invalid) is kept as the table has it when nothing clashes.
ArrayUnion unite_arrays(const ArrayDescription &first,
                        const ArrayDescription &second,
                        double tolerance_m = kArrayTolerance_m);

} // namespace tolvane::identity

#endif
