// The OI table kinds of both revisions as the files hold them: for each
// kind its keywords and its standard columns, what each revision requires
// of them, and which of them refer to another table. The file-level engine
// (the lossless merge, the checks) walks this description; supporting a new
// table kind is an entry here, not a new code path.
//
// The in-memory records of the six revision-1 tables have their own layout
// (layout.h); this one describes files, columns the records do not hold
// included.
#ifndef TOLVANE_OIFITS_KINDS_H
#define TOLVANE_OIFITS_KINDS_H

#include <cstddef>
#include <cstring>

namespace tolvane::file {

// What a keyword or a cell names.
enum class Ref : unsigned char {
  None,
  Target,   // a TARGET_ID of the file's OI_TARGET
  Insname,  // an OI_WAVELENGTH by its INSNAME
  Arrname,  // an OI_ARRAY by its ARRNAME
  Corrname, // an OI_CORR by its CORRNAME
  Station,  // a STA_INDEX of the OI_ARRAY that the table's ARRNAME names
  Corrindx, // an element of the matrix of the table's CORRNAME
};

// What a table of one OI_REVN requires of a keyword or column.
enum class Need : unsigned char {
  Absent,      // not part of the table at this revision
  Optional,    // may be there
  Conditional, // required in some cases (the checks say which)
  Mandatory,   // always required
};

// How many values a column holds per row.
enum class Repeat : unsigned char {
  Fixed,           // `count` values
  Channels,        // NWAVE of the table's OI_WAVELENGTH
  ChannelsSquared, // NWAVE squared (VISREFMAP)
  Any,             // any count (strings of free width)
};

// The value type of a keyword: 'A' string, 'I' integer, 'E' real.
struct KeywordDef {
  const char *name;
  char type;
  Need need1; // at OI_REVN = 1
  Need need2; // at OI_REVN = 2
  Ref ref;
};

struct ColumnDef {
  const char *ttype;
  const char *codes; // the TFORM type codes the standard allows
  Repeat repeat;
  long count;       // values per row when Fixed; the width of an 'A' field
  const char *unit; // nullptr: unitless; "*": a unit of the file's choice
  Need need1;
  Need need2;
  Ref ref;
};

struct KindDef {
  const char *extname;
  // The highest OI_REVN the standard defines for the kind: 2 for the six
  // revision-1 tables, 1 for those revision 2 added.
  int latest;
  const KeywordDef *keywords;
  std::size_t nkeywords;
  const ColumnDef *columns;
  std::size_t ncolumns;
  // A data table: rows of measurements of targets, selected by target,
  // instrument and date.
  bool data;
  // The column(s) holding a row's date: MJD, or the ends of an interval.
  const char *mjd;
  const char *mjdEnd;
};

namespace kinds_detail {

constexpr Need A = Need::Absent, O = Need::Optional, C = Need::Conditional,
               M = Need::Mandatory;
constexpr Repeat F = Repeat::Fixed, W = Repeat::Channels,
                 W2 = Repeat::ChannelsSquared, AnyWidth = Repeat::Any;
constexpr Ref N = Ref::None;

constexpr KeywordDef kTargetKeys[] = {
    {"OI_REVN", 'I', M, M, N},
};
constexpr ColumnDef kTargetColumns[] = {
    {"TARGET_ID", "I", F, 1, nullptr, M, M, Ref::Target},
    {"TARGET", "A", F, 16, nullptr, M, M, N},
    {"RAEP0", "D", F, 1, "deg", M, M, N},
    {"DECEP0", "D", F, 1, "deg", M, M, N},
    {"EQUINOX", "E", F, 1, "yr", M, M, N},
    {"RA_ERR", "D", F, 1, "deg", M, M, N},
    {"DEC_ERR", "D", F, 1, "deg", M, M, N},
    {"SYSVEL", "D", F, 1, "m/s", M, M, N},
    {"VELTYP", "A", F, 8, nullptr, M, M, N},
    {"VELDEF", "A", F, 8, nullptr, M, M, N},
    {"PMRA", "D", F, 1, "deg/yr", M, M, N},
    {"PMDEC", "D", F, 1, "deg/yr", M, M, N},
    {"PMRA_ERR", "D", F, 1, "deg/yr", M, M, N},
    {"PMDEC_ERR", "D", F, 1, "deg/yr", M, M, N},
    {"PARALLAX", "E", F, 1, "deg", M, M, N},
    {"PARA_ERR", "E", F, 1, "deg", M, M, N},
    {"SPECTYP", "A", F, 16, nullptr, M, M, N},
    {"CATEGORY", "A", F, 3, nullptr, A, O, N},
};

constexpr KeywordDef kArrayKeys[] = {
    {"OI_REVN", 'I', M, M, N}, {"ARRNAME", 'A', M, M, Ref::Arrname},
    {"FRAME", 'A', M, M, N},   {"ARRAYX", 'E', M, M, N},
    {"ARRAYY", 'E', M, M, N},  {"ARRAYZ", 'E', M, M, N},
};
constexpr ColumnDef kArrayColumns[] = {
    {"TEL_NAME", "A", F, 16, nullptr, M, M, N},
    {"STA_NAME", "A", F, 16, nullptr, M, M, N},
    {"STA_INDEX", "I", F, 1, nullptr, M, M, Ref::Station},
    {"DIAMETER", "E", F, 1, "m", M, M, N},
    {"STAXYZ", "D", F, 3, "m", M, M, N},
    {"FOV", "D", F, 1, "arcsec", A, M, N},
    {"FOVTYPE", "A", F, 6, nullptr, A, M, N},
};

constexpr KeywordDef kWavelengthKeys[] = {
    {"OI_REVN", 'I', M, M, N},
    {"INSNAME", 'A', M, M, Ref::Insname},
};
constexpr ColumnDef kWavelengthColumns[] = {
    {"EFF_WAVE", "E", F, 1, "m", M, M, N},
    {"EFF_BAND", "E", F, 1, "m", M, M, N},
};

// The keywords every OI_VIS, OI_VIS2 and OI_T3 shares, then each one's own.
#define TOLVANE_DATA_KEYS                                                      \
  {"OI_REVN", 'I', M, M, N}, {"DATE-OBS", 'A', M, M, N},                       \
      {"ARRNAME", 'A', O, M, Ref::Arrname},                                    \
      {"INSNAME", 'A', M, M, Ref::Insname}, {                                  \
    "CORRNAME", 'A', A, C, Ref::Corrname                                       \
  }
#define TOLVANE_DATA_COLUMNS                                                   \
  {"TARGET_ID", "I", F, 1, nullptr, M, M, Ref::Target},                        \
      {"TIME", "D", F, 1, "s", M, M, N}, {"MJD", "D", F, 1, "day", M, M, N}, { \
    "INT_TIME", "D", F, 1, "s", M, M, N                                        \
  }

constexpr KeywordDef kVisKeys[] = {
    TOLVANE_DATA_KEYS,          {"AMPTYP", 'A', A, O, N},
    {"PHITYP", 'A', A, O, N},   {"AMPORDER", 'I', A, O, N},
    {"PHIORDER", 'I', A, O, N},
};
constexpr ColumnDef kVisColumns[] = {
    TOLVANE_DATA_COLUMNS,
    {"VISAMP", "D", W, 0, "*", M, M, N},
    {"VISAMPERR", "D", W, 0, "*", M, M, N},
    {"VISPHI", "D", W, 0, "deg", M, M, N},
    {"VISPHIERR", "D", W, 0, "deg", M, M, N},
    {"VISREFMAP", "L", W2, 0, nullptr, A, C, N},
    {"RVIS", "D", W, 0, "*", A, O, N},
    {"RVISERR", "D", W, 0, "*", A, O, N},
    {"IVIS", "D", W, 0, "*", A, O, N},
    {"IVISERR", "D", W, 0, "*", A, O, N},
    {"CORRINDX_VISAMP", "J", F, 1, nullptr, A, O, Ref::Corrindx},
    {"CORRINDX_VISPHI", "J", F, 1, nullptr, A, O, Ref::Corrindx},
    {"CORRINDX_RVIS", "J", F, 1, nullptr, A, O, Ref::Corrindx},
    {"CORRINDX_IVIS", "J", F, 1, nullptr, A, O, Ref::Corrindx},
    {"UCOORD", "D", F, 1, "m", M, M, N},
    {"VCOORD", "D", F, 1, "m", M, M, N},
    {"STA_INDEX", "I", F, 2, nullptr, M, M, Ref::Station},
    {"FLAG", "L", W, 0, nullptr, M, M, N},
};

constexpr KeywordDef kVis2Keys[] = {TOLVANE_DATA_KEYS};
constexpr ColumnDef kVis2Columns[] = {
    TOLVANE_DATA_COLUMNS,
    {"VIS2DATA", "D", W, 0, nullptr, M, M, N},
    {"VIS2ERR", "D", W, 0, nullptr, M, M, N},
    {"CORRINDX_VIS2DATA", "J", F, 1, nullptr, A, O, Ref::Corrindx},
    {"UCOORD", "D", F, 1, "m", M, M, N},
    {"VCOORD", "D", F, 1, "m", M, M, N},
    {"STA_INDEX", "I", F, 2, nullptr, M, M, Ref::Station},
    {"FLAG", "L", W, 0, nullptr, M, M, N},
};

constexpr KeywordDef kT3Keys[] = {TOLVANE_DATA_KEYS};
constexpr ColumnDef kT3Columns[] = {
    TOLVANE_DATA_COLUMNS,
    {"T3AMP", "D", W, 0, nullptr, M, M, N},
    {"T3AMPERR", "D", W, 0, nullptr, M, M, N},
    {"T3PHI", "D", W, 0, "deg", M, M, N},
    {"T3PHIERR", "D", W, 0, "deg", M, M, N},
    {"CORRINDX_T3AMP", "J", F, 1, nullptr, A, O, Ref::Corrindx},
    {"CORRINDX_T3PHI", "J", F, 1, nullptr, A, O, Ref::Corrindx},
    {"U1COORD", "D", F, 1, "m", M, M, N},
    {"V1COORD", "D", F, 1, "m", M, M, N},
    {"U2COORD", "D", F, 1, "m", M, M, N},
    {"V2COORD", "D", F, 1, "m", M, M, N},
    {"STA_INDEX", "I", F, 3, nullptr, M, M, Ref::Station},
    {"FLAG", "L", W, 0, nullptr, M, M, N},
};
#undef TOLVANE_DATA_KEYS
#undef TOLVANE_DATA_COLUMNS

// The tables revision 2 added exist at OI_REVN = 1 only.
constexpr KeywordDef kFluxKeys[] = {
    {"OI_REVN", 'I', M, A, N},
    {"DATE-OBS", 'A', M, A, N},
    {"INSNAME", 'A', M, A, Ref::Insname},
    {"CALSTAT", 'A', M, A, N},
    {"ARRNAME", 'A', C, A, Ref::Arrname},
    {"CORRNAME", 'A', O, A, Ref::Corrname},
    {"FOV", 'E', C, A, N},
    {"FOVTYPE", 'A', C, A, N},
};
constexpr ColumnDef kFluxColumns[] = {
    {"TARGET_ID", "I", F, 1, nullptr, M, A, Ref::Target},
    {"MJD", "D", F, 1, "day", M, A, N},
    {"INT_TIME", "D", F, 1, "s", M, A, N},
    {"FLUXDATA", "D", W, 0, "*", M, A, N},
    {"FLUXERR", "D", W, 0, "*", M, A, N},
    {"CORRINDX_FLUXDATA", "J", F, 1, nullptr, O, A, Ref::Corrindx},
    {"STA_INDEX", "I", F, 1, nullptr, C, A, Ref::Station},
    {"FLAG", "L", W, 0, nullptr, M, A, N},
};

constexpr KeywordDef kCorrKeys[] = {
    {"OI_REVN", 'I', M, A, N},
    {"CORRNAME", 'A', M, A, Ref::Corrname},
    {"NDATA", 'I', M, A, N},
};
constexpr ColumnDef kCorrColumns[] = {
    {"IINDX", "J", F, 1, nullptr, M, A, N},
    {"JINDX", "J", F, 1, nullptr, M, A, N},
    {"CORR", "D", F, 1, nullptr, M, A, N},
};

constexpr KeywordDef kInspolKeys[] = {
    {"OI_REVN", 'I', M, A, N},
    {"NPOL", 'I', M, A, N},
    {"ARRNAME", 'A', M, A, Ref::Arrname},
    {"ORIENT", 'A', M, A, N},
    {"MODEL", 'A', M, A, N},
};
constexpr ColumnDef kInspolColumns[] = {
    {"TARGET_ID", "I", F, 1, nullptr, M, A, Ref::Target},
    {"INSNAME", "A", AnyWidth, 0, nullptr, M, A, Ref::Insname},
    {"MJD_OBS", "D", F, 1, "day", M, A, N},
    {"MJD_END", "D", F, 1, "day", M, A, N},
    {"JXX", "C", W, 0, nullptr, M, A, N},
    {"JYY", "C", W, 0, nullptr, M, A, N},
    {"JXY", "C", W, 0, nullptr, M, A, N},
    {"JYX", "C", W, 0, nullptr, M, A, N},
    {"STA_INDEX", "I", F, 1, nullptr, M, A, Ref::Station},
};

template <class T, std::size_t n> constexpr std::size_t count(const T (&)[n]) {
  return n;
}

} // namespace kinds_detail

#define TOLVANE_KIND(name, latest, keys, columns, data, mjd, mjdEnd)           \
  {                                                                            \
    name, latest, kinds_detail::keys, kinds_detail::count(kinds_detail::keys), \
        kinds_detail::columns, kinds_detail::count(kinds_detail::columns),     \
        data, mjd, mjdEnd                                                      \
  }

// In the order a merged file holds them.
constexpr KindDef kKinds[] = {
    TOLVANE_KIND("OI_TARGET", 2, kTargetKeys, kTargetColumns, false, nullptr,
                 nullptr),
    TOLVANE_KIND("OI_ARRAY", 2, kArrayKeys, kArrayColumns, false, nullptr,
                 nullptr),
    TOLVANE_KIND("OI_WAVELENGTH", 2, kWavelengthKeys, kWavelengthColumns, false,
                 nullptr, nullptr),
    TOLVANE_KIND("OI_CORR", 1, kCorrKeys, kCorrColumns, false, nullptr,
                 nullptr),
    TOLVANE_KIND("OI_INSPOL", 1, kInspolKeys, kInspolColumns, true, "MJD_OBS",
                 "MJD_END"),
    TOLVANE_KIND("OI_VIS", 2, kVisKeys, kVisColumns, true, "MJD", nullptr),
    TOLVANE_KIND("OI_VIS2", 2, kVis2Keys, kVis2Columns, true, "MJD", nullptr),
    TOLVANE_KIND("OI_T3", 2, kT3Keys, kT3Columns, true, "MJD", nullptr),
    TOLVANE_KIND("OI_FLUX", 1, kFluxKeys, kFluxColumns, true, "MJD", nullptr),
};
#undef TOLVANE_KIND

constexpr std::size_t kNumKinds = sizeof kKinds / sizeof kKinds[0];

namespace kinds_detail {
// The primary header of a revision-2 file; revision 1 asks nothing of it.
constexpr KeywordDef kPrimaryKeys[] = {
    {"ORIGIN", 'A', A, M, N},   {"DATE", 'A', A, M, N},
    {"DATE-OBS", 'A', A, M, N}, {"CONTENT", 'A', A, M, N},
    {"TELESCOP", 'A', A, M, N}, {"INSTRUME", 'A', A, M, N},
    {"OBSERVER", 'A', A, M, N}, {"OBJECT", 'A', A, M, N},
    {"INSMODE", 'A', A, M, N},  {"AUTHOR", 'A', A, O, N},
    {"REFERENC", 'A', A, O, N}, {"PROG_ID", 'A', A, O, N},
    {"PROCSOFT", 'A', A, O, N}, {"OBSTECH", 'A', A, O, N},
    {"RA", 'E', A, O, N},       {"DEC", 'E', A, O, N},
    {"EQUINOX", 'E', A, O, N},  {"RADECSYS", 'A', A, O, N},
    {"SPECSYS", 'A', A, O, N},  {"TEXPTIME", 'E', A, O, N},
    {"MJD-OBS", 'E', A, O, N},  {"MJD-END", 'E', A, O, N},
    {"BASE_MIN", 'E', A, O, N}, {"BASE_MAX", 'E', A, O, N},
    {"WAVELMIN", 'E', A, O, N}, {"WAVELMAX", 'E', A, O, N},
    {"NUM_CHAN", 'I', A, O, N}, {"SPEC_RES", 'E', A, O, N},
    {"VIS2ERR", 'E', A, O, N},  {"VISPHERR", 'E', A, O, N},
    {"T3PHIERR", 'E', A, O, N},
};
} // namespace kinds_detail

constexpr const KeywordDef *kPrimaryKeywords = kinds_detail::kPrimaryKeys;
constexpr std::size_t kNumPrimaryKeywords =
    kinds_detail::count(kinds_detail::kPrimaryKeys);

// The values the standard allows for a string keyword or column of a kind,
// at one revision (0: at every revision that has the keyword or column).
// Sources disagree on the case of AMPTYP and PHITYP, so values compare
// without regard to case.
struct AllowedValues {
  const char *extname;
  const char *name;
  bool column;
  int revn;
  const char *values[7]; // ends at the first null
};

constexpr AllowedValues kAllowedValues[] = {
    {"OI_ARRAY", "FRAME", false, 1, {"GEOCENTRIC"}},
    {"OI_ARRAY", "FRAME", false, 2, {"GEOCENTRIC", "SKY"}},
    {"OI_ARRAY", "FOVTYPE", true, 0, {"FWHM", "RADIUS"}},
    {"OI_TARGET", "VELTYP", true, 0,
     {"LSR", "HELIOCEN", "BARYCENT", "GEOCENTR", "TOPOCENT", "UNKNOWN"}},
    {"OI_TARGET", "VELDEF", true, 0, {"OPTICAL", "RADIO"}},
    {"OI_TARGET", "CATEGORY", true, 0, {"CAL", "SCI"}},
    {"OI_VIS", "AMPTYP", false, 0,
     {"absolute", "differential", "correlated flux"}},
    {"OI_VIS", "PHITYP", false, 0, {"absolute", "differential"}},
    {"OI_FLUX", "CALSTAT", false, 0, {"C", "U"}},
    {"OI_FLUX", "FOVTYPE", false, 0, {"FWHM", "RADIUS"}},
    {"OI_INSPOL", "ORIENT", false, 0, {"NORTH", "LABORATORY"}},
};

// The allowed values of a keyword (column false) or column of kind at
// revision revn, or null when the standard does not enumerate them.
inline const AllowedValues *find_allowed(const KindDef &kind,
                                         const char *name, bool column,
                                         int revn) {
  for (const AllowedValues &a : kAllowedValues)
    if (std::strcmp(a.extname, kind.extname) == 0 &&
        std::strcmp(a.name, name) == 0 && a.column == column &&
        (a.revn == 0 || a.revn == revn))
      return &a;
  return nullptr;
}

// The error columns of the data tables and the values they are the errors
// of: an unflagged error is never negative.
struct ErrorColumn {
  const char *extname;
  const char *error;
  const char *value;
};

constexpr ErrorColumn kErrorColumns[] = {
    {"OI_VIS", "VISAMPERR", "VISAMP"},   {"OI_VIS", "VISPHIERR", "VISPHI"},
    {"OI_VIS", "RVISERR", "RVIS"},       {"OI_VIS", "IVISERR", "IVIS"},
    {"OI_VIS2", "VIS2ERR", "VIS2DATA"},  {"OI_T3", "T3AMPERR", "T3AMP"},
    {"OI_T3", "T3PHIERR", "T3PHI"},      {"OI_FLUX", "FLUXERR", "FLUXDATA"},
};

// The kind named extname, or null when it names none (lookups are exact:
// the standard's names are upper case).
inline const KindDef *find_kind(const char *extname) {
  for (const KindDef &k : kKinds)
    if (std::strcmp(k.extname, extname) == 0)
      return &k;
  return nullptr;
}

inline Need need_at(Need need1, Need need2, int revn) {
  return revn >= 2 ? need2 : need1;
}

inline const ColumnDef *find_column(const KindDef &kind, const char *ttype) {
  for (std::size_t i = 0; i < kind.ncolumns; ++i)
    if (std::strcmp(kind.columns[i].ttype, ttype) == 0)
      return &kind.columns[i];
  return nullptr;
}

inline const KeywordDef *find_keyword(const KindDef &kind, const char *name) {
  for (std::size_t i = 0; i < kind.nkeywords; ++i)
    if (std::strcmp(kind.keywords[i].name, name) == 0)
      return &kind.keywords[i];
  return nullptr;
}

} // namespace tolvane::file

#endif
