// Which target rows of several inputs name one target: the names as
// astronomers write them, the sky positions, and the aliases a user declares.
// Internal C++: functions may throw std::bad_alloc (and the TargetMatcher
// constructor std::invalid_argument); callers at the C boundary catch them.
#ifndef TOLVANE_TARGET_IDENTITY_H
#define TOLVANE_TARGET_IDENTITY_H

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tolvane::identity {

// ---- Names --------------------------------------------------------------

// The value a FITS string holds: cut at the first NUL, trailing blanks
// dropped. Leading blanks stay (FITS gives them meaning).
std::string fits_string(std::string_view value);

// The key of the `exact` rule: the name as a FITS string.
inline std::string exact_target_name(std::string_view name) {
  return fits_string(name);
}

// The key of the `name` rule: two names are one target when their keys are
// equal. From the exact name:
//  - ASCII letters compared without case; blanks, tabs and underscores
//    ignored everywhere;
//  - a leading "*", "**" or "V*" word (the catalogue prefixes for a star, a
//    double star, a variable star) ignored when more follows;
//  - a Bayer letter spelled out or abbreviated ("alpha", "alp", "alf";
//    "theta", "the", "tet"; "mu", "mu." ...), with its optional number
//    written with or without leading zeros or a blank ("tet01", "theta 1"),
//    is one letter, but only as the first word and only when one of the 88
//    constellation abbreviations follows, so no other word is touched;
//  - in a name that starts with HD, HIP, HR, HIC, SAO or GJ and a number,
//    the number is read without leading zeros (HD 08890 = HD 8890: the
//    catalogue number is an integer);
//  - BD, CD and CPD designations keep their zone and number apart ("BD+2
//    3456" is not "BD+23 456"), each without leading zeros or sign blanks;
//    one written with no blank between zone and number is left as it is,
//    because its zone cannot be told.
// Nothing else: no edit distances, no constellation genitives, no Gl = GJ,
// no common names. Component letters stay significant ("HD 100546 A" is not
// "HD 100546 B"). A name made only of blanks has an empty key, like its
// exact name; two such rows are one target by either rule.
std::string normalise_target_name(std::string_view name);

// ---- Positions ----------------------------------------------------------

// Great-circle separation in arcsec of two (RA, Dec) in degrees, from the
// angle between their unit vectors (atan2 of the cross and dot products), so
// that it is exact to rounding for tiny and for near-antipodal separations.
// NaN when any coordinate is not finite.
double separation_arcsec(double ra1_deg, double dec1_deg, double ra2_deg,
                         double dec2_deg);

// (RA, Dec) in degrees at mean equinox `from_year` brought to mean equinox
// `to_year` by the IAU 1976 precession. Years before 1984 are Besselian
// (B1950.0 is JD 2433282.4235), later ones Julian, as FITS reads EQUINOX.
// Only precession: the FK4 to FK5 frame change (E-terms of aberration up to
// 0.34", the equinox correction) is not modelled, so a position of a 1950
// file brought to 2000 can still differ from its FK5 value by up to about
// 1", and proper motion between the two epochs is not applied (PMRA is not
// defined as with or without cos(Dec)). Returns false, leaving the
// coordinates as they are, when an input is not finite or a year lies
// outside 1000..3000, where the polynomial no longer holds.
bool precess(double &ra_deg, double &dec_deg, double from_year, double to_year);

// ---- Aliases ------------------------------------------------------------

// Groups of names a user declares to be one target, each holding distinct
// names as written, transitively joined: no name is in two groups.
struct AliasGroups {
  std::vector<std::vector<std::string>> groups;
};

// Parses an alias file: one declaration a line, "NAME = OTHER NAME" (or more
// names, "A = B = C"); '#' starts a comment that runs to the end of the line
// (so a name cannot hold '#'); blank lines are skipped; names are trimmed of
// blanks at both ends and a CR before the line end is ignored. On success
// returns true and replaces *pAliases. On the first malformed line (no '=',
// an empty name, a control character) returns false, leaves *pAliases
// unchanged and sets *pError to "line N: what is wrong".
bool parse_alias_file(std::string_view text, AliasGroups *pAliases,
                      std::string *pError);

// parse_alias_file on the contents of the file at path. False, with *pError
// set to "PATH: line N: ..." or "PATH: the reason it cannot be read", and
// *pAliases unchanged, on failure.
bool read_alias_file(const std::string &path, AliasGroups *pAliases,
                     std::string *pError);

// ---- Matching -----------------------------------------------------------

enum class Rule { exact, name, position };
// What placed a row in its target, as the merge report words it.
enum class MatchedBy { exact, name, position, alias };
const char *rule_word(MatchedBy by);

struct MatchOptions {
  Rule rule = Rule::name;
  // Rows within this distance are one target under Rule::position.
  double position_tolerance_arcsec = 1.0;
  // Matched rows further apart, and distinct targets closer, than this are
  // reported as conflicts.
  double conflict_arcsec = 1.0;
  // Proper motion (each of PMRA, PMDEC) and parallax of one target's rows
  // differing by more than these (in deg/yr and deg) are reported: 1 mas/yr
  // and 1 mas. Values copied from one catalogue agree far better (PARALLAX
  // is a float, good to 1e-7 of itself); values from different catalogues
  // usually differ by more, and the user should hear that only the first
  // row's values are kept. A value undefined (NaN) in either row is not
  // compared: absence is not disagreement.
  double proper_motion_tolerance_deg_per_yr = 1e-3 / 3600.0;
  double parallax_tolerance_deg = 1e-3 / 3600.0;
  AliasGroups aliases;
  // Names of the inputs for messages, by input index; "input N" (1-based)
  // for an index it lacks.
  std::vector<std::string> input_labels;
};

// Sets options->rule (and the tolerance) from "exact", "name", "position"
// or "position:ARCSEC", as the command and the bindings spell it. False,
// with *pError set and *pOptions unchanged, for anything else, including a
// tolerance that is not a finite number in (0, 648000].
bool parse_match_rule(std::string_view text, MatchOptions *pOptions,
                      std::string *pError);

// One OI_TARGET row. Coordinates in degrees, proper motion in deg/yr,
// parallax in degrees, NaN where the input lacks the value.
struct TargetRow {
  std::string name;
  double raep0 = 0, decep0 = 0, equinox = 2000;
  double pmra = 0, pmdec = 0, parallax = 0;
  int input = 0;     // index of the input in merge order
  int target_id = 0; // its TARGET_ID there
};

// Where a row went.
struct Placement {
  std::size_t target = 0; // 0-based output target
  // What matched it. A row that starts a target reports the active rule
  // (the rule under which nothing matched it; `name` for a row without a
  // usable position under Rule::position, which is matched by name).
  MatchedBy by = MatchedBy::name;
  bool created = false; // the row started the target: its output row
  // To the target's first row, at equinox 2000; NaN when the row started
  // the target or either row has no usable position.
  double separation_arcsec = 0;
};

struct Conflict {
  // "target-apart": one target by the rule, rows further apart than
  //   conflict_arcsec (also: one name kept as two targets by position);
  // "targets-close": a new target closer than conflict_arcsec to one of
  //   another input (possible alias);
  // "proper-motion", "parallax": one target, values that differ.
  std::string kind;
  std::string message;     // names, TARGET_IDs, inputs and figures
  std::vector<int> inputs; // input indexes involved, in merge order
  // The target it concerns, as its first row: the conflicts of one kind
  // about one target are said together.
  std::string about;
};

// Places target rows, fed in merge order, in output targets.
//
// A row joins, in this order: the target whose alias group holds its name
// (MatchedBy::alias, unless the rule alone picks that target too: then the
// rule's word); under exact and name, the target of its key; under
// position, the nearest target whose first row is within the tolerance
// (both at equinox 2000), or, when the row or the target of its name key
// has no usable position (non-finite RA/Dec, |Dec| > 90, an EQUINOX outside
// 1000..3000; a non-finite EQUINOX counts as 2000), that target, by name.
// Otherwise it starts a new target, whose output row and name are its own.
// Positions are compared with each target's first row only, so a target
// does not drift. Alias names are keyed as the rule keys names (the exact
// name under exact, normalise_target_name otherwise), so groups whose names
// share a key are one.
//
// Under position, two targets may keep one exact name; the caller makes
// the output names unique.
//
// Conflicts (see Conflict) are collected as rows come. "targets-close" is
// checked only for a row that starts a target, against targets none of
// whose rows come from that row's input, because an input that lists two
// close targets meant them to be two.
//
// add() is O(1) on average: names by hash, positions in a grid of cells on
// the unit sphere one search radius wide.
class TargetMatcher {
public:
  // Throws std::invalid_argument for a tolerance that is not finite and
  // positive.
  explicit TargetMatcher(MatchOptions options);

  Placement add(const TargetRow &row);

  std::size_t target_count() const { return targets_.size(); }
  // The output row of target t (t < target_count()).
  const TargetRow &target_row(std::size_t t) const { return targets_[t].first; }
  const std::vector<Conflict> &conflicts() const { return conflicts_; }

private:
  struct Target {
    TargetRow first;
    bool placed = false;        // first row has a usable position
    double x = 0, y = 0, z = 0; // its unit vector at equinox 2000
    std::vector<int> inputs;    // inputs with a row here, sorted
  };
  struct Cell {
    long long i, j, k;
    bool operator==(const Cell &o) const {
      return i == o.i && j == o.j && k == o.k;
    }
  };
  struct CellHash {
    std::size_t operator()(const Cell &c) const;
  };

  std::string key(std::string_view name) const;
  std::string label(int input) const;
  std::string describe(const TargetRow &row) const;
  Cell cell_of(double x, double y, double z) const;
  // Nearest target within radius_arcsec of the vector, or npos.
  std::size_t nearest(double x, double y, double z, double radius_arcsec,
                      double *pSeparation, int skipInput) const;
  void check_values(const TargetRow &row, std::size_t t);

  MatchOptions options_;
  double cellSize_; // in unit-vector coordinates
  std::vector<Target> targets_;
  std::unordered_map<std::string, std::size_t> byKey_;
  std::unordered_map<std::string, std::size_t> groupOfKey_;
  std::unordered_map<std::size_t, std::size_t> byGroup_;
  std::unordered_map<Cell, std::vector<std::size_t>, CellHash> grid_;
  std::vector<Conflict> conflicts_;
};

} // namespace tolvane::identity

#endif
