// The on-disk layout of the six OIFITS tables, written down once as data.
//
// Each table is an extension name, a keyword list and a column list. A column
// names the record field it fills by offsets, so one generic reader, writer,
// copy and release walk every table. The order of each list is the order in
// which the keywords and columns are written, and read.
#ifndef TOLVANE_LAYOUT_H
#define TOLVANE_LAYOUT_H

#include <cstddef>

#include "exchange.h"

namespace tolvane {

template <class T> struct Span {
  const T *first;
  std::size_t count;
  template <std::size_t N>
  constexpr Span(const T (&items)[N]) : first(items), count(N) {}
  constexpr const T *begin() const { return first; }
  constexpr const T *end() const { return first + count; }
  constexpr const T &operator[](std::size_t i) const { return first[i]; }
  constexpr std::size_t size() const { return count; }
};

enum class KeyKind : unsigned char {
  Revision, // OI_REVN: read into `revision`, always written as 1
  String,   // TSTRING from a char[71] field
  Real,     // TDOUBLE from a double field
  Extver,   // EXTVER: written from the writer's argument, never read
};

enum KeyFlags : unsigned {
  kKeyRequired = 0,
  kKeyOptional = 1u << 0,  // absent on read gives an empty string
  kKeyOmitEmpty = 1u << 1, // not written when the string is empty
  kKeyNaming = 1u << 2,    // the name the by-name readers search for
};

struct KeywordDef {
  const char *name;
  KeyKind kind;
  std::size_t field; // offset in the table header
  const char *comment;
  const char *unit; // attached with fits_write_key_unit when not null
  unsigned flags;
};

// Column values live in arrays hanging off the table header: the row array
// (`targ`, `elem`, `record`) or, for OI_WAVELENGTH, one array per column.
// A per-channel column's field is itself a pointer to `nwave` values.
enum class Storage : unsigned char { Inline, PerChannel };

constexpr int kPerChannel = 0; // ColumnDef::count of a per-channel column

struct ColumnDef {
  const char *ttype;
  const char *tform; // a leading '?' stands for the table's nwave
  const char *tunit; // "" for none
  int datatype;      // CFITSIO type of the in-memory values
  int count;         // values per cell, or kPerChannel
  Storage storage;
  std::size_t array;  // offset in the header of the pointer to the array
  std::size_t stride; // size of one element of that array
  std::size_t field;  // offset of the value in the element
  std::size_t size;   // size of one value; a string's capacity with its NUL
};

struct TableLayout {
  const char *extname;
  Span<KeywordDef> keys;
  Span<ColumnDef> cols;
  // Whether the columns are looked up when the table has no rows.
  bool lookup_when_empty;
  const char *revn_warning;  // reader's: expected, then value read
  const char *write_warning; // writer's: the revision written, twice
  const char *write_name;
};

// Bytes of one stored element of a column as the writer lays it out: from
// the type code that ends its TFORM.
constexpr int stored_size(const ColumnDef &col) {
  const char *code = col.tform;
  while (code[1] != '\0')
    ++code;
  switch (*code) {
  case 'I':
    return 2;
  case 'J':
  case 'E':
    return 4;
  case 'D':
    return 8;
  default: // 'L' and 'A': one byte per element
    return 1;
  }
}

namespace layout {

#define TOLVANE_KEY(T, name, kind, member, comment, unit, flags)               \
  KeywordDef { name, KeyKind::kind, offsetof(T, member), comment, unit, flags }
#define TOLVANE_REVN(T)                                                        \
  TOLVANE_KEY(T, "OI_REVN", Revision, revision,                                \
              "Revision number of the table definition", nullptr, 0)
#define TOLVANE_EXTVER(T, comment)                                             \
  KeywordDef { "EXTVER", KeyKind::Extver, 0, comment, nullptr, 0 }

// A value inside the row struct Row, which the header T points to by `rows`.
#define TOLVANE_COL(T, rows, Row, ttype, tform, tunit, type, count, member)    \
  ColumnDef {                                                                 \
    ttype, tform, tunit, type, count, Storage::Inline, offsetof(T, rows),      \
        sizeof(Row), offsetof(Row, member),                                    \
        sizeof(((Row *)nullptr)->member) / (count)                             \
  }
#define TOLVANE_STR(T, rows, Row, ttype, tform, member)                        \
  ColumnDef {                                                                 \
    ttype, tform, "", TSTRING, 1, Storage::Inline, offsetof(T, rows),          \
        sizeof(Row), offsetof(Row, member), sizeof(((Row *)nullptr)->member)   \
  }
#define TOLVANE_CHAN(T, Row, ttype, tform, tunit, type, member)                \
  ColumnDef {                                                                 \
    ttype, tform, tunit, type, kPerChannel, Storage::PerChannel,               \
        offsetof(T, record), sizeof(Row), offsetof(Row, member),               \
        sizeof(*((Row *)nullptr)->member)                                      \
  }

// OI_TARGET: one row per target.
#define T_COL(ttype, tform, tunit, type, member)                               \
  TOLVANE_COL(oi_target, targ, target, ttype, tform, tunit, type, 1, member)
#define T_STR(ttype, tform, member)                                            \
  TOLVANE_STR(oi_target, targ, target, ttype, tform, member)
inline constexpr KeywordDef kTargetKeys[] = {TOLVANE_REVN(oi_target)};
inline constexpr ColumnDef kTargetCols[] = {
    T_COL("TARGET_ID", "I", "", TINT, target_id),
    T_STR("TARGET", "16A", target),
    T_COL("RAEP0", "D", "deg", TDOUBLE, raep0),
    T_COL("DECEP0", "D", "deg", TDOUBLE, decep0),
    T_COL("EQUINOX", "E", "yr", TFLOAT, equinox),
    T_COL("RA_ERR", "D", "deg", TDOUBLE, ra_err),
    T_COL("DEC_ERR", "D", "deg", TDOUBLE, dec_err),
    T_COL("SYSVEL", "D", "m/s", TDOUBLE, sysvel),
    T_STR("VELTYP", "8A", veltyp),
    T_STR("VELDEF", "8A", veldef),
    T_COL("PMRA", "D", "deg/yr", TDOUBLE, pmra),
    T_COL("PMDEC", "D", "deg/yr", TDOUBLE, pmdec),
    T_COL("PMRA_ERR", "D", "deg/yr", TDOUBLE, pmra_err),
    T_COL("PMDEC_ERR", "D", "deg/yr", TDOUBLE, pmdec_err),
    T_COL("PARALLAX", "E", "deg", TFLOAT, parallax),
    T_COL("PARA_ERR", "E", "deg", TFLOAT, para_err),
    T_STR("SPECTYP", "16A", spectyp),
};
#undef T_COL
#undef T_STR
inline constexpr TableLayout kTarget = {
    "OI_TARGET",
    kTargetKeys,
    kTargetCols,
    false,
    "WARNING! Expecting value %d for OI_REVN keyword in OI_TARGETS table. "
    "Got %d\n",
    "WARNING! targets.revision != %d on entry to write_oi_target. "
    "Writing revision %d table\n",
    "write_oi_target"};

// OI_ARRAY: one row per element (telescope at a station).
#define A_COL(ttype, tform, tunit, type, count, member)                        \
  TOLVANE_COL(oi_array, elem, element, ttype, tform, tunit, type, count, member)
#define A_STR(ttype, tform, member)                                            \
  TOLVANE_STR(oi_array, elem, element, ttype, tform, member)
inline constexpr KeywordDef kArrayKeys[] = {
    TOLVANE_REVN(oi_array),
    TOLVANE_KEY(oi_array, "ARRNAME", String, arrname, "Array name", nullptr,
                kKeyNaming),
    TOLVANE_KEY(oi_array, "FRAME", String, frame, "Coordinate frame", nullptr,
                0),
    TOLVANE_KEY(oi_array, "ARRAYX", Real, arrayx, "Array centre x coordinate",
                "m", 0),
    TOLVANE_KEY(oi_array, "ARRAYY", Real, arrayy, "Array centre y coordinate",
                "m", 0),
    TOLVANE_KEY(oi_array, "ARRAYZ", Real, arrayz, "Array centre z coordinate",
                "m", 0),
    TOLVANE_EXTVER(oi_array, "ID number of this OI_ARRAY"),
};
inline constexpr ColumnDef kArrayCols[] = {
    A_STR("TEL_NAME", "16A", tel_name),
    A_STR("STA_NAME", "16A", sta_name),
    A_COL("STA_INDEX", "I", "", TINT, 1, sta_index),
    A_COL("DIAMETER", "E", "m", TFLOAT, 1, diameter),
    A_COL("STAXYZ", "3D", "m", TDOUBLE, 3, staxyz),
};
#undef A_COL
#undef A_STR
inline constexpr TableLayout kArray = {
    "OI_ARRAY",
    kArrayKeys,
    kArrayCols,
    false,
    "WARNING! Expecting value %d for OI_REVN keyword in OI_ARRAY table. "
    "Got %d\n",
    "WARNING! array.revision != %d on entry to write_oi_array. "
    "Writing revision %d table\n",
    "write_oi_array"};

// OI_WAVELENGTH: one row per channel, each column its own array.
#define W_COL(ttype, member)                                                   \
  ColumnDef {                                                                 \
    ttype, "E", "m", TFLOAT, 1, Storage::Inline,                               \
        offsetof(oi_wavelength, member), sizeof(float), 0, sizeof(float)       \
  }
inline constexpr KeywordDef kWavelengthKeys[] = {
    TOLVANE_REVN(oi_wavelength),
    TOLVANE_KEY(oi_wavelength, "INSNAME", String, insname, "Detector name",
                nullptr, kKeyNaming),
    TOLVANE_EXTVER(oi_wavelength, "ID number of this OI_WAVELENGTH"),
};
inline constexpr ColumnDef kWavelengthCols[] = {
    W_COL("EFF_WAVE", eff_wave),
    W_COL("EFF_BAND", eff_band),
};
#undef W_COL
inline constexpr TableLayout kWavelength = {
    "OI_WAVELENGTH",
    kWavelengthKeys,
    kWavelengthCols,
    true,
    "WARNING! Expecting value %d for OI_REVN keyword in OI_WAVELENGTH table. "
    "Got %d\n",
    "WARNING! wave.revision != %d on entry to write_oi_wavelength. "
    "Writing revision %d table\n",
    "write_oi_wavelength"};

// The data tables share their keywords and their leading columns.
#define DATA_KEYS(T, extver_comment)                                           \
  TOLVANE_REVN(T),                                                             \
      TOLVANE_KEY(T, "DATE-OBS", String, date_obs,                             \
                  "UTC start date of observations", nullptr, 0),               \
      TOLVANE_KEY(T, "ARRNAME", String, arrname, "Array name", nullptr,        \
                  kKeyOptional | kKeyOmitEmpty),                               \
      TOLVANE_KEY(T, "INSNAME", String, insname, "Detector name", nullptr, 0), \
      TOLVANE_EXTVER(T, extver_comment)
#define D_COL(T, Row, ttype, tform, tunit, type, count, member)                \
  TOLVANE_COL(T, record, Row, ttype, tform, tunit, type, count, member)
#define DATA_LEAD(T, Row)                                                      \
  D_COL(T, Row, "TARGET_ID", "I", "", TINT, 1, target_id),                     \
      D_COL(T, Row, "TIME", "D", "s", TDOUBLE, 1, time),                       \
      D_COL(T, Row, "MJD", "D", "day", TDOUBLE, 1, mjd),                       \
      D_COL(T, Row, "INT_TIME", "D", "s", TDOUBLE, 1, int_time)
#define DATA_FLAG(T, Row) TOLVANE_CHAN(T, Row, "FLAG", "?L", "", TLOGICAL, flag)

inline constexpr KeywordDef kVisKeys[] = {
    DATA_KEYS(oi_vis, "ID number of this OI_VIS")};
inline constexpr ColumnDef kVisCols[] = {
    DATA_LEAD(oi_vis, oi_vis_record),
    TOLVANE_CHAN(oi_vis, oi_vis_record, "VISAMP", "?D", "", TDOUBLE, visamp),
    TOLVANE_CHAN(oi_vis, oi_vis_record, "VISAMPERR", "?D", "", TDOUBLE,
                 visamperr),
    TOLVANE_CHAN(oi_vis, oi_vis_record, "VISPHI", "?D", "deg", TDOUBLE, visphi),
    TOLVANE_CHAN(oi_vis, oi_vis_record, "VISPHIERR", "?D", "deg", TDOUBLE,
                 visphierr),
    D_COL(oi_vis, oi_vis_record, "UCOORD", "1D", "m", TDOUBLE, 1, ucoord),
    D_COL(oi_vis, oi_vis_record, "VCOORD", "1D", "m", TDOUBLE, 1, vcoord),
    D_COL(oi_vis, oi_vis_record, "STA_INDEX", "2I", "", TINT, 2, sta_index),
    DATA_FLAG(oi_vis, oi_vis_record),
};
inline constexpr TableLayout kVis = {
    "OI_VIS",
    kVisKeys,
    kVisCols,
    false,
    "WARNING! Expecting value %d for OI_REVN keyword in OI_VIS table. Got %d\n",
    "WARNING! vis.revision != %d on entry to write_oi_vis. "
    "Writing revision %d table\n",
    "write_oi_vis"};

inline constexpr KeywordDef kVis2Keys[] = {
    DATA_KEYS(oi_vis2, "ID number of this OI_VIS2")};
inline constexpr ColumnDef kVis2Cols[] = {
    DATA_LEAD(oi_vis2, oi_vis2_record),
    TOLVANE_CHAN(oi_vis2, oi_vis2_record, "VIS2DATA", "?D", "", TDOUBLE,
                 vis2data),
    TOLVANE_CHAN(oi_vis2, oi_vis2_record, "VIS2ERR", "?D", "", TDOUBLE,
                 vis2err),
    D_COL(oi_vis2, oi_vis2_record, "UCOORD", "1D", "m", TDOUBLE, 1, ucoord),
    D_COL(oi_vis2, oi_vis2_record, "VCOORD", "1D", "m", TDOUBLE, 1, vcoord),
    D_COL(oi_vis2, oi_vis2_record, "STA_INDEX", "2I", "", TINT, 2, sta_index),
    DATA_FLAG(oi_vis2, oi_vis2_record),
};
inline constexpr TableLayout kVis2 = {
    "OI_VIS2",
    kVis2Keys,
    kVis2Cols,
    false,
    "WARNING! Expecting value %d for OI_REVN keyword in OI_VIS2 table. "
    "Got %d\n",
    "WARNING! vis2.revision != %d on entry to write_oi_vis2. "
    "Writing revision %d table\n",
    "write_oi_vis2"};

inline constexpr KeywordDef kT3Keys[] = {
    DATA_KEYS(oi_t3, "ID number of this OI_T3")};
inline constexpr ColumnDef kT3Cols[] = {
    DATA_LEAD(oi_t3, oi_t3_record),
    TOLVANE_CHAN(oi_t3, oi_t3_record, "T3AMP", "?D", "", TDOUBLE, t3amp),
    TOLVANE_CHAN(oi_t3, oi_t3_record, "T3AMPERR", "?D", "", TDOUBLE, t3amperr),
    TOLVANE_CHAN(oi_t3, oi_t3_record, "T3PHI", "?D", "deg", TDOUBLE, t3phi),
    TOLVANE_CHAN(oi_t3, oi_t3_record, "T3PHIERR", "?D", "deg", TDOUBLE,
                 t3phierr),
    D_COL(oi_t3, oi_t3_record, "U1COORD", "1D", "m", TDOUBLE, 1, u1coord),
    D_COL(oi_t3, oi_t3_record, "V1COORD", "1D", "m", TDOUBLE, 1, v1coord),
    D_COL(oi_t3, oi_t3_record, "U2COORD", "1D", "m", TDOUBLE, 1, u2coord),
    D_COL(oi_t3, oi_t3_record, "V2COORD", "1D", "m", TDOUBLE, 1, v2coord),
    D_COL(oi_t3, oi_t3_record, "STA_INDEX", "3I", "", TINT, 3, sta_index),
    DATA_FLAG(oi_t3, oi_t3_record),
};
inline constexpr TableLayout kT3 = {
    "OI_T3",
    kT3Keys,
    kT3Cols,
    false,
    "WARNING! Expecting value %d for OI_REVN keyword in OI_T3 table. Got %d\n",
    "WARNING! t3.revision != %d on entry to write_oi_t3. "
    "Writing revision %d table\n",
    "write_oi_t3"};

#undef DATA_KEYS
#undef D_COL
#undef DATA_LEAD
#undef DATA_FLAG
#undef TOLVANE_KEY
#undef TOLVANE_REVN
#undef TOLVANE_EXTVER
#undef TOLVANE_COL
#undef TOLVANE_STR
#undef TOLVANE_CHAN

} // namespace layout
} // namespace tolvane

#endif
