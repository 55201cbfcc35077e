// The rules that need the rows, in one pass over the data: the tables that
// define names and ids (OI_TARGET, OI_ARRAY, OI_WAVELENGTH, OI_CORR) are
// read first, so that every reference of the data tables can be resolved
// as their rows go by.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "check/context.h"
#include "fits/big_endian.h"

namespace tolvane::check {

using file::Column;
using file::ColumnDef;
using file::Hdu;
using file::KindDef;
using file::Repeat;

namespace {

// Big-endian cells, decoded in place: the raw rows are read as the file
// holds them.
using raw::load32;
using raw::load64;

// A column whose cells can be read from the raw row: plain integers, plain
// reals, strings or logicals. Scaled columns and variable-length arrays are
// left to the format rules.
struct Cells {
  // Null when the table lacks a column of the wanted type. The accessors below dereference it
  // unchecked, so test the Cells as a bool before reading a cell.
  const Column *col = nullptr;
  explicit operator bool() const { return col != nullptr; }
  long long repeat() const { return col->repeat; }
  const char *name() const { return col->ttype.c_str(); }

  long long integer(const unsigned char *row, long long i) const {
    const unsigned char *p = row + col->offset;
    switch (col->code) {
    case 'I':
      // The two bytes are joined as an int from 0 to 65535, and the cast then restores the sign:
      // FF FE gives 65534, which becomes -2.
      return static_cast<std::int16_t>((p[2 * i] << 8) | p[2 * i + 1]);
    case 'J':
      return static_cast<std::int32_t>(load32(p + 4 * i));
    default:
      return static_cast<std::int64_t>(load64(p + 8 * i));
    }
  }
  // integer() returns the stored number even for a null cell, so a caller that must skip nulls has
  // to ask here. Without a declared null value no number counts as null.
  bool null(long long value) const {
    return col->hasNull && value == col->tnull;
  }
  // The bytes are put in host order as an integer first and then copied into the float or double,
  // because a pointer cast would break the aliasing rules. Widening an E cell to double loses
  // nothing.
  double real(const unsigned char *row, long long i) const {
    const unsigned char *p = row + col->offset;
    if (col->code == 'E') {
      const std::uint32_t v = load32(p + 4 * i);
      float f;
      std::memcpy(&f, &v, 4);
      return f;
    }
    const std::uint64_t v = load64(p + 8 * i);
    double d;
    std::memcpy(&d, &v, 8);
    return d;
  }
  // A string that fills its cell has no terminating NUL, so the search for one stops at the cell's
  // width. Trailing blanks are dropped, so a cell of blanks comes back empty.
  std::string text(const unsigned char *row) const {
    const char *p = reinterpret_cast<const char *>(row + col->offset);
    const std::size_t n = strnlen(p, static_cast<std::size_t>(col->repeat));
    return file::trim_right(std::string(p, n));
  }
  const unsigned char *bytes(const unsigned char *row) const {
    return row + col->offset;
  }
};

// Gives empty Cells when the column is absent, of another type or without elements, and callers
// then skip the checks that need it. The repeat test is what makes reading element 0 valid without
// a further check.
Cells integers(const Hdu &hdu, const char *ttype) {
  const Column *c = find_column(hdu, ttype);
  return Cells{c != nullptr && c->plain_integer() && c->repeat > 0 ? c
                                                                   : nullptr};
}
Cells reals(const Hdu &hdu, const char *ttype) {
  const Column *c = find_column(hdu, ttype);
  return Cells{c != nullptr && c->plain_real() && c->repeat > 0 ? c : nullptr};
}
Cells strings(const Hdu &hdu, const char *ttype) {
  const Column *c = find_column(hdu, ttype);
  return Cells{c != nullptr && c->code == 'A' && c->repeat > 0 ? c : nullptr};
}
// Takes the column itself, which may be null, so that CellRules can pass each column of the file
// and read_data the result of its FLAG lookup.
Cells logicals(const Column *c) {
  return Cells{c != nullptr && c->code == 'L' && c->repeat > 0 ? c : nullptr};
}

// Nine significant digits, so 57000.123456 is shown as 57000.1235. The longest result, such as
// -1.23456789e-308, is well within the 32 bytes.
std::string number(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", v);
  return text;
}

std::string hdu_text(const Hdu &hdu) {
  return "HDU " + std::to_string(hdu.number);
}

// Reads the rows of hdu a few megabytes at a time and calls
// each(row0, row) for every row.
template <class Each>
void for_each_row(Context &ctx, const Hdu &hdu, STATUS *pStatus, Each &&each) {
  // A status already set makes this do nothing, so callers need not test it first. The rowBytes
  // test also guards the division below against zero.
  if (*pStatus != 0 || hdu.rows <= 0 || hdu.rowBytes <= 0)
    return;
  constexpr long long kChunk = 8LL << 20;
  // At least one row even when a row is larger than the chunk, and never more than the table has.
  // Rows of 1000 bytes give 8388608 / 1000 = 8388 rows a chunk.
  const long long perChunk = std::min<long long>(
      std::max<long long>(1, kChunk / hdu.rowBytes), hdu.rows);
  std::vector<unsigned char> buffer(
      static_cast<std::size_t>(perChunk * hdu.rowBytes));
  for (long long first = 0; first < hdu.rows; first += perChunk) {
    // The last chunk may be short: 20000 rows at 8388 a chunk are read as 8388, 8388 and 3224.
    const long long n = std::min(perChunk, hdu.rows - first);
    // Each read overwrites the buffer, so a row pointer is valid only during the call that
    // receives it. After a failed read no row of that chunk is visited, but what the earlier rows
    // recorded stays.
    ctx.in.read_rows(hdu, first, n, buffer.data(), pStatus);
    if (*pStatus != 0)
      return;
    for (long long r = 0; r < n; ++r)
      each(first + r, buffer.data() + r * hdu.rowBytes);
  }
}

// Sorts each INSNAME's intervals and joins those that overlap, so that a
// date is looked up by bisection.
void join_inspol_times(Context &ctx) {
  for (auto &entry : ctx.inspolTimes) {
    std::vector<std::pair<double, double>> &times = entry.second;
    // Sorting by start means each interval can only overlap the last joined one. From (1,5),
    // (2,3), (5,8), (10,12) come (1,8) and (10,12): the maximum keeps 5 when (2,3) lies inside
    // (1,5), and intervals that merely touch are joined as well.
    std::sort(times.begin(), times.end());
    std::vector<std::pair<double, double>> joined;
    for (const auto &t : times)
      if (!joined.empty() && t.first <= joined.back().second)
        joined.back().second = std::max(joined.back().second, t.second);
      else
        joined.push_back(t);
    times = std::move(joined);
  }
}

// Needs the sorted, disjoint intervals that join_inspol_times leaves. The bisection finds the
// first interval starting after mjd, so only the one before it can hold the date. With (1,8) and
// (10,12), the date 9 is tested against (1,8) and fails, while 8 passes since both ends count.
bool covered(const std::vector<std::pair<double, double>> &times, double mjd) {
  auto after = std::upper_bound(
      times.begin(), times.end(), mjd,
      [](double v, const std::pair<double, double> &t) { return v < t.first; });
  return after != times.begin() && mjd <= std::prev(after)->second;
}

// The checks every table gets on its cells: logical bytes, and the values
// of the string columns whose values the standard lists.
struct CellRules {
  // Taken from the columns the file has, whether or not the standard defines them, whereas listed
  // is taken from the columns of the table's definition.
  std::vector<Cells> logical;
  std::vector<std::pair<Cells, const file::AllowedValues *>> listed;

  // Done once per table, so that the lookups by name are not repeated for each row. The Cells
  // point into the table's columns, which must outlive this object.
  CellRules(const Table &t) {
    for (const Column &c : t.hdu->columns)
      if (Cells l = logicals(&c))
        logical.push_back(l);
    for (std::size_t i = 0; i < t.kind->ncolumns; ++i) {
      const ColumnDef &def = t.kind->columns[i];
      if (const file::AllowedValues *a =
              file::find_allowed(*t.kind, def.ttype, true, t.revn))
        if (Cells s = strings(*t.hdu, def.ttype))
          listed.emplace_back(s, a);
    }
  }

  // row0 counts from 0 within the table, while row points at that row's bytes.
  void run(Context &ctx, const Hdu &hdu, long long row0,
           const unsigned char *row) const {
    for (const Cells &l : logical) {
      const unsigned char *p = l.bytes(row);
      for (long long i = 0; i < l.repeat(); ++i)
        if (p[i] != 'T' && p[i] != 'F' && p[i] != 0) {
          // The message lambdas here and below capture locals by reference, so they may only be
          // called while the call that receives them is running.
          ctx.out.row(Rule::ColumnLogical, hdu, l.name(), "", row0, [&] {
            return l.col->ttype + " holds byte " + std::to_string(p[i]) +
                   " at element " + std::to_string(i + 1) + ", not T, F or 0";
          });
          // One finding per column and row is enough, so the first bad byte ends the scan of this
          // cell.
          break;
        }
    }
    for (const auto &entry : listed) {
      const Cells &s = entry.first;
      const file::AllowedValues *values = entry.second;
      // A blank is a string's null: no value given, as a merge gives the
      // rows of a table that lacks the column.
      const std::string value = s.text(row);
      if (!value.empty() && !allowed(*values, value))
        ctx.out.row(Rule::ColumnValue, hdu, s.name(), value, row0, [&] {
          std::string list;
          // A null entry marks the end of the values when the array is not full.
          for (const char *v : values->values) {
            if (v == nullptr)
              break;
            list += (list.empty() ? "" : ", ") + quoted(v);
          }
          return s.col->ttype + " " + quoted(value) + " is not one of " + list;
        });
    }
  }
};

// Row r's value of a column whose values must differ from row to row:
// reported when an earlier row has it. shown is the value as the message
// names it (quoted for a string).
template <class Value>
void report_repeat(Context &ctx, std::map<Value, long long> &seen, Rule rule,
                   const Hdu &hdu, const char *column, const Value &value,
                   const std::string &text, const std::string &shown,
                   long long r) {
  // emplace leaves an existing entry alone, so the map keeps the first row that had the value. A
  // value in rows 0, 3 and 7 is reported at rows 3 and 7, and both messages name row 1, since
  // messages count rows from 1.
  const auto inserted = seen.emplace(value, r);
  if (inserted.second)
    return;
  const long long first = inserted.first->second;
  ctx.out.row(rule, hdu, column, text, r, [&] {
    return std::string(column) + " " + shown + " is also that of row " +
           std::to_string(first + 1);
  });
}

// Row r's integer value v of a column that counts from 1.
void report_below_one(Context &ctx, Rule rule, const Hdu &hdu,
                      const char *column, long long v, long long r) {
  if (v < 1)
    ctx.out.row(rule, hdu, column, std::to_string(v), r, [&] {
      return std::string(column) + " " + std::to_string(v) + " is below 1";
    });
}

// Ids are gathered in ctx.targetIds over all the target tables, while the two maps are local, so
// duplicates are looked for within one table only.
void read_targets(Context &ctx, const Table &t, STATUS *pStatus) {
  const Hdu &hdu = *t.hdu;
  const Cells id = integers(hdu, "TARGET_ID");
  const Cells name = strings(hdu, "TARGET");
  const CellRules cells(t);
  std::map<long long, long long> idRows;
  std::map<std::string, long long> nameRows;
  for_each_row(ctx, hdu, pStatus, [&](long long r, const unsigned char *row) {
    cells.run(ctx, hdu, r, row);
    if (id) {
      const long long v = id.integer(row, 0);
      // Inserted before the id is judged, so that data rows referring to a duplicate or too small
      // id do not get a finding of their own for it.
      ctx.targetIds.insert(v);
      report_below_one(ctx, Rule::TargetIdMin, hdu, "TARGET_ID", v, r);
      report_repeat(ctx, idRows, Rule::TargetIdDuplicate, hdu, "TARGET_ID", v,
                    std::to_string(v), std::to_string(v), r);
    }
    if (name) {
      const std::string v = name.text(row);
      if (v.empty()) {
        ctx.out.row(Rule::TargetNameEmpty, hdu, "TARGET", "", r,
                    [] { return std::string("TARGET is empty"); });
        // Leaves the lambda for this row only, and the pass goes on. Empty names therefore never
        // count as duplicates of each other.
        return;
      }
      report_repeat(ctx, nameRows, Rule::TargetNameDuplicate, hdu, "TARGET", v,
                    v, quoted(v), r);
    }
  });
}

// The rows fill a local Array, which is handed to ctx.arrays at the end under its ARRNAME. The
// entry keeps a pointer to the table's Hdu, which must outlive the context's use of it.
void read_array(Context &ctx, const Table &t, STATUS *pStatus) {
  const Hdu &hdu = *t.hdu;
  const std::string arrname = string_key(hdu, "ARRNAME");
  Array array{&hdu, {}};
  const Cells sta = integers(hdu, "STA_INDEX");
  const Cells staName = strings(hdu, "STA_NAME");
  const CellRules cells(t);
  std::map<long long, long long> rows;
  std::map<std::string, long long> names;
  for_each_row(ctx, hdu, pStatus, [&](long long r, const unsigned char *row) {
    cells.run(ctx, hdu, r, row);
    if (staName) {
      const std::string name = staName.text(row);
      if (name.empty())
        ctx.out.row(Rule::StationName, hdu, "STA_NAME", "", r,
                    [] { return std::string("STA_NAME is empty"); });
      else
        report_repeat(ctx, names, Rule::StationName, hdu, "STA_NAME", name,
                      name, quoted(name), r);
    }
    // Comes after the names, so that a table without usable STA_INDEX cells still has its station
    // names checked.
    if (!sta)
      return;
    const long long v = sta.integer(row, 0);
    array.stations.insert(v);
    report_below_one(ctx, Rule::StationMin, hdu, "STA_INDEX", v, r);
    report_repeat(ctx, rows, Rule::StationDuplicate, hdu, "STA_INDEX", v,
                  std::to_string(v), std::to_string(v), r);
  });
  double xyz[3];
  // The three values are used only when every read succeeded, as xyz starts uninitialised.
  if (same_text(string_key(hdu, "FRAME"), "GEOCENTRIC") &&
      hdu.real_value("ARRAYX", &xyz[0]) && hdu.real_value("ARRAYY", &xyz[1]) &&
      hdu.real_value("ARRAYZ", &xyz[2])) {
    // Distances from 6271 to 6471 km pass. Coordinates given in kilometres would yield about 6371
    // instead of 6371000 and be reported. The test is written as a negated "within", so that a NaN
    // distance is reported too.
    const double r =
        std::sqrt(xyz[0] * xyz[0] + xyz[1] * xyz[1] + xyz[2] * xyz[2]);
    // A centre of (0, 0, 0) is the common way of not giving one.
    if (r != 0 && !(std::fabs(r - 6371e3) <= 100e3))
      ctx.out.add(Rule::ArrayCentre, &hdu,
                  "the centre (" + number(xyz[0]) + ", " + number(xyz[1]) +
                      ", " + number(xyz[2]) + ") m lies " + number(r / 1e3) +
                      " km from the Earth's centre",
                  nullptr, "ARRAYX");
  }
  // Without a name no table can refer to this array, so there is nothing to store. The findings on
  // its rows have been made by then.
  if (arrname.empty())
    return;
  // When the name is taken the earlier table stays, so references in data tables resolve to the
  // first one and the message names it.
  auto [at, fresh] = ctx.arrays.emplace(arrname, std::move(array));
  if (!fresh)
    ctx.out.add(Rule::UniqueArrname, &hdu,
                "ARRNAME " + quoted(arrname) + " is also that of " +
                    hdu_text(*at->second.hdu),
                nullptr, "ARRNAME");
}

void read_wavelength(Context &ctx, const Table &t, STATUS *pStatus) {
  const Hdu &hdu = *t.hdu;
  const Cells wave = reals(hdu, "EFF_WAVE");
  const Cells band = reals(hdu, "EFF_BAND");
  const CellRules cells(t);
  for_each_row(ctx, hdu, pStatus, [&](long long r, const unsigned char *row) {
    cells.run(ctx, hdu, r, row);
    if (wave) {
      const double v = wave.real(row, 0);
      // The negated form also catches NaN, for which every comparison is false. The second test
      // accepts both limits, 1e-7 m and 2e-5 m, and reports a value such as 2.2, a wavelength
      // given in micrometres instead of metres.
      if (!(std::isfinite(v) && v > 0))
        ctx.out.row(Rule::EffWave, hdu, "EFF_WAVE", "", r, [&] {
          return "EFF_WAVE " + number(v) + " is not a finite positive number";
        });
      else if (v < 1e-7 || v > 2e-5)
        ctx.out.row(Rule::EffWaveRange, hdu, "EFF_WAVE", "", r, [&] {
          return "EFF_WAVE " + number(v) + " m is outside 0.1 to 20 um";
        });
    }
    if (band) {
      const double v = band.real(row, 0);
      // NaN fails v >= 0 and is caught by the negation, but positive infinity passes it and needs
      // its own test. A width of 0 is accepted.
      if (!(v >= 0) || std::isinf(v))
        ctx.out.row(Rule::EffBand, hdu, "EFF_BAND", "", r, [&] {
          return "EFF_BAND " + number(v) + " is negative or not a number";
        });
    }
  });
  const std::string insname = string_key(hdu, "INSNAME");
  if (insname.empty())
    return;
  // One row describes one channel, so the row count is what read_data later compares the columns'
  // element counts with.
  auto [at, fresh] =
      ctx.wavelengths.emplace(insname, Wavelength{&hdu, hdu.rows});
  if (!fresh)
    ctx.out.add(Rule::UniqueInsname, &hdu,
                "INSNAME " + quoted(insname) + " is also that of " +
                    hdu_text(*at->second.hdu),
                nullptr, "INSNAME");
}

void read_corr(Context &ctx, const Table &t, STATUS *pStatus) {
  const Hdu &hdu = *t.hdu;
  Corr corr;
  corr.hdu = &hdu;
  // When NDATA cannot be read the upper bounds are skipped, here and in read_data, and only the
  // lower bounds and the order are checked.
  corr.hasNdata = hdu.integer_value("NDATA", &corr.ndata);
  const Cells iindx = integers(hdu, "IINDX");
  const Cells jindx = integers(hdu, "JINDX");
  const Cells value = reals(hdu, "CORR");
  const CellRules cells(t);
  for_each_row(ctx, hdu, pStatus, [&](long long r, const unsigned char *row) {
    cells.run(ctx, hdu, r, row);
    if (iindx && jindx) {
      const long long i = iindx.integer(row, 0), j = jindx.integer(row, 0);
      // The column that breaks the rule: IINDX when no JINDX could follow
      // it, JINDX when it is out of range or not after IINDX; both when
      // each is out of range.
      const bool badI = i < 1 || (corr.hasNdata && i >= corr.ndata);
      // With NDATA = 10, the pair (3, 3) blames JINDX alone and (0, 11) blames both. For (10, 10)
      // only IINDX is blamed, because the order is not tested once IINDX is known to be bad.
      const bool badJ =
          j < 2 || (corr.hasNdata && j > corr.ndata) || (!badI && j <= i);
      // The first letter is enough to tell the two names apart, and a row where both are bad gets
      // two findings.
      for (const char *column : {"IINDX", "JINDX"})
        if (column[0] == 'I' ? badI : badJ)
          ctx.out.row(Rule::CorrIndex, hdu, column, "", r, [&] {
            return "IINDX " + std::to_string(i) + ", JINDX " +
                   std::to_string(j) + " break 1 <= IINDX < JINDX <= NDATA" +
                   (corr.hasNdata ? " = " + std::to_string(corr.ndata) : "");
          });
    }
    if (value) {
      const double c = value.real(row, 0);
      // Written as a negated range so that NaN is reported as well.
      if (!(c >= -1 && c <= 1))
        ctx.out.row(Rule::CorrValue, hdu, "CORR", "", r, [&] {
          return "CORR " + number(c) + " is not from -1 to 1";
        });
    }
  });
  const std::string corrname = string_key(hdu, "CORRNAME");
  if (corrname.empty())
    return;
  // Stored with no ranges yet: read_data appends them as it meets CORRINDX cells, and
  // check_overlaps compares them at the end.
  auto [at, fresh] = ctx.corrs.emplace(corrname, std::move(corr));
  if (!fresh)
    ctx.out.add(Rule::UniqueCorrname, &hdu,
                "CORRNAME " + quoted(corrname) + " is also that of " +
                    hdu_text(*at->second.hdu),
                nullptr, "CORRNAME");
}

struct ErrorCells {
  // error and value are both present in every entry that read_data keeps, while flag is empty when
  // the table has no usable FLAG column.
  Cells error, value, flag;
};

struct CorrindxCells {
  Cells index;
  long long width; // the channels of the column it indexes
};

// Handles the OI_INSPOL tables as well as the other data tables. The former add their intervals to
// ctx.inspolTimes and the latter look their dates up there, so all OI_INSPOL tables must have gone
// through here, and their times been joined, before the first other table.
void read_data(Context &ctx, const Table &t, STATUS *pStatus) {
  const Hdu &hdu = *t.hdu;
  const KindDef &kind = *t.kind;
  const bool inspol = std::strcmp(kind.extname, "OI_INSPOL") == 0;
  std::string raw;

  // The references of the header.
  const Wavelength *wave = nullptr;
  // raw_value only tells whether the keyword is there, so a blank INSNAME is still looked up,
  // unlike a blank ARRNAME or CORRNAME below. When the file has no OI_WAVELENGTH entry at all, no
  // reference is reported here.
  if (!inspol && hdu.raw_value("INSNAME", &raw) && !ctx.wavelengths.empty()) {
    const std::string insname = string_key(hdu, "INSNAME");
    auto found = ctx.wavelengths.find(insname);
    if (found == ctx.wavelengths.end())
      ctx.out.add(Rule::RefInsname, &hdu,
                  "INSNAME " + quoted(insname) +
                      " names no OI_WAVELENGTH table",
                  nullptr, "INSNAME");
    else
      wave = &found->second;
  }
  if (wave != nullptr) {
    // One finding for the table: its per-channel columns share one size.
    std::string wrong;
    for (std::size_t i = 0; i < kind.ncolumns; ++i) {
      const ColumnDef &def = kind.columns[i];
      if (def.repeat != Repeat::Channels &&
          def.repeat != Repeat::ChannelsSquared)
        continue;
      const Column *c = find_column(hdu, def.ttype);
      // A column that is absent or of a type the definition does not allow is left out, so only
      // element counts are judged here.
      if (c == nullptr || std::strchr(def.codes, c->code) == nullptr)
        continue;
      // For 8 channels a per-channel column must hold 8 elements a row, and one over channel pairs
      // 64.
      const long long want = def.repeat == Repeat::Channels
                                 ? wave->nwave
                                 : wave->nwave * wave->nwave;
      if (c->repeat == want)
        continue;
      wrong += (wrong.empty() ? "" : ", ") + c->ttype + " (" +
               std::to_string(c->repeat) + ")";
    }
    if (!wrong.empty())
      ctx.out.add(Rule::ColumnChannels, &hdu,
                  "OI_WAVELENGTH " + quoted(string_key(hdu, "INSNAME")) + " (" +
                      hdu_text(*wave->hdu) + ") has " +
                      std::to_string(wave->nwave) +
                      " channels, but these columns hold other counts a "
                      "row: " +
                      wrong,
                  nullptr, "INSNAME");
  }
  const Array *array = nullptr;
  const std::string arrname = string_key(hdu, "ARRNAME");
  // An absent or blank ARRNAME means that no array is referred to. array then stays null, which
  // turns off the station lookup but not the test for repeated stations.
  if (!arrname.empty()) {
    auto found = ctx.arrays.find(arrname);
    if (found == ctx.arrays.end())
      ctx.out.add(Rule::RefArrname, &hdu,
                  "ARRNAME " + quoted(arrname) + " names no OI_ARRAY table",
                  nullptr, "ARRNAME");
    else
      array = &found->second;
  }
  // Not const, unlike wave and array, because the rows append their index ranges to it.
  Corr *corr = nullptr;
  const std::string corrname = string_key(hdu, "CORRNAME");
  if (!corrname.empty()) {
    auto found = ctx.corrs.find(corrname);
    if (found == ctx.corrs.end())
      ctx.out.add(Rule::RefCorrname, &hdu,
                  "CORRNAME " + quoted(corrname) + " names no OI_CORR table",
                  nullptr, "CORRNAME");
    else
      corr = &found->second;
  }

  // The cells the rows are checked on.
  const Cells target =
      ctx.ntargetTables > 0 ? integers(hdu, "TARGET_ID") : Cells{};
  // Both Cells read STA_INDEX. This one is empty unless the array was found, so a non-empty
  // stations implies that array may be dereferenced.
  const Cells stations =
      array != nullptr ? integers(hdu, "STA_INDEX") : Cells{};
  const Cells repeatedStations = integers(hdu, "STA_INDEX");
  const Cells mjd = reals(hdu, kind.mjd);
  const Cells mjdEnd =
      kind.mjdEnd != nullptr ? reals(hdu, kind.mjdEnd) : Cells{};
  // A TIME other than 0 is a finding only from revision 2 of the table on, so older tables get
  // empty Cells and skip the test.
  const Cells time = t.revn >= 2 ? reals(hdu, "TIME") : Cells{};
  const Cells intTime = reals(hdu, "INT_TIME");
  const Column *flagColumn = find_column(hdu, "FLAG");
  std::vector<ErrorCells> errors;
  for (const file::ErrorColumn &e : file::kErrorColumns)
    if (std::strcmp(e.extname, kind.extname) == 0) {
      ErrorCells cells{reals(hdu, e.error), reals(hdu, e.value),
                       logicals(flagColumn)};
      // A pair is dropped when either column is missing, since the error tests look at the value
      // of the same channel.
      if (cells.error && cells.value)
        errors.push_back(cells);
    }
  std::vector<CorrindxCells> corrindx;
  if (corr != nullptr)
    for (const Column &c : hdu.columns)
      if (c.ttype.compare(0, 9, "CORRINDX_") == 0) {
        // The text after the nine characters of the prefix names the column being indexed:
        // CORRINDX_VIS2DATA leads to VIS2DATA, whose repeat is the number of indexes a row takes
        // up.
        const Column *data = find_column(hdu, c.ttype.c_str() + 9);
        Cells index = integers(hdu, c.ttype.c_str());
        if (index && data != nullptr)
          corrindx.push_back({index, data->repeat});
      }
  // In OI_INSPOL the instrument name is a column, given row by row. In the other data tables it is
  // a header keyword, held in tableInsname.
  const Cells insnames = inspol ? strings(hdu, "INSNAME") : Cells{};
  const std::string tableInsname = string_key(hdu, "INSNAME");
  // The end iterator means that no coverage test is made, either because this is an OI_INSPOL
  // table or because no polarisation rows name this instrument.
  const auto polarised =
      inspol ? ctx.inspolTimes.end() : ctx.inspolTimes.find(tableInsname);
  const Column *jones = inspol ? find_column(hdu, "JXX") : nullptr;
  std::set<std::string> listed;
  const CellRules cells(t);

  // Neighbouring rows often share a name, so the last lookup is kept and repeated only when the
  // name changes.
  std::string lastInsname;
  const Wavelength *lastWave = nullptr;
  for_each_row(ctx, hdu, pStatus, [&](long long r, const unsigned char *row) {
    cells.run(ctx, hdu, r, row);
    if (target) {
      const long long v = target.integer(row, 0);
      if (ctx.targetIds.count(v) == 0)
        ctx.out.row(Rule::RefTarget, hdu, "TARGET_ID", std::to_string(v), r,
                    [&] {
                      return "TARGET_ID " + std::to_string(v) +
                             " names no row of OI_TARGET";
                    });
    }
    if (repeatedStations) {
      const long long n = repeatedStations.repeat();
      for (long long s = 0; s < n; ++s) {
        const long long v = repeatedStations.integer(row, s);
        if (repeatedStations.null(v))
          continue;
        // The standard's cells hold at most three stations; a file's may
        // hold any number, which are not compared pair by pair.
        bool repeated = false;
        // Looks back at no more than the first eight cells, which keeps the cost per row linear in
        // the number of stations. For stations 1, 2, 1 the third cell matches the first and is
        // reported.
        for (long long e = 0; e < s && e < 8 && !repeated; ++e)
          repeated = repeatedStations.integer(row, e) == v;
        if (repeated) {
          ctx.out.row(Rule::StationRepeated, hdu, "STA_INDEX", "", r, [&] {
            return "STA_INDEX names station " + std::to_string(v) + " twice";
          });
          // The first occurrence has already been looked up in the array, so an unknown station
          // that is repeated gets only one RefStation finding in the row.
          continue;
        }
        if (stations && array->stations.count(v) == 0)
          ctx.out.row(
              Rule::RefStation, hdu, "STA_INDEX", std::to_string(v), r, [&] {
                return "STA_INDEX " + std::to_string(v) +
                       " is not a station of OI_ARRAY " + quoted(arrname);
              });
      }
    }
    for (const Cells *m : {&mjd, &mjdEnd})
      if (*m) {
        const double v = m->real(row, 0);
        // 27073 is 1 January 1933 and 106696 is 1 January 2151, so all of 2150 passes.
        if (v < 27073 || v > 106696)
          ctx.out.row(Rule::MjdRange, hdu, m->name(), "", r, [&] {
            return m->col->ttype + " " + number(v) +
                   " is outside the years 1933 to 2150";
          });
      }
    // Equal dates are accepted, as an interval may have no length.
    if (mjd && mjdEnd && mjd.real(row, 0) > mjdEnd.real(row, 0))
      ctx.out.row(Rule::InspolMjdOrder, hdu, mjd.name(), "", r, [&] {
        return mjd.col->ttype + " " + number(mjd.real(row, 0)) + " is after " +
               mjdEnd.col->ttype + " " + number(mjdEnd.real(row, 0));
      });
    // Runs only for data tables whose INSNAME has polarisation rows. A NaN date is left out, as it
    // can be placed in no interval.
    if (mjd && polarised != ctx.inspolTimes.end()) {
      const double v = mjd.real(row, 0);
      if (!std::isnan(v) && !covered(polarised->second, v))
        ctx.out.row(Rule::InspolCoverage, hdu, mjd.name(), "", r, [&] {
          return mjd.col->ttype + " " + number(v) +
                 " lies in no interval of the OI_INSPOL rows of INSNAME " +
                 quoted(tableInsname);
        });
    }
    if (time) {
      const double v = time.real(row, 0);
      if (v != 0 && !std::isnan(v))
        ctx.out.row(Rule::TimeNonZero, hdu, "TIME", "", r,
                    [&] { return "TIME " + number(v) + " is not 0"; });
    }
    if (intTime) {
      const double v = intTime.real(row, 0);
      if (!(std::isfinite(v) && v >= 0))
        ctx.out.row(Rule::IntTime, hdu, "INT_TIME", "", r, [&] {
          return "INT_TIME " + number(v) + " is negative or not finite";
        });
    }
    for (const ErrorCells &e : errors) {
      // The shorter of the two columns sets the limit, so that channel c exists in both even when
      // their sizes differ.
      const long long n = std::min(e.error.repeat(), e.value.repeat());
      const unsigned char *flags = e.flag ? e.flag.bytes(row) : nullptr;
      // With no FLAG column this is 0 and every channel counts as unflagged. So do the channels
      // beyond the end of a FLAG column that is too short.
      const long long nflags = e.flag ? e.flag.repeat() : 0;
      // Each kind of finding is made at most once per row and column pair, at its first channel,
      // and the loop stops once all three have been made.
      bool negative = false, nan = false, valueNan = false;
      for (long long c = 0; c < n && !(negative && nan && valueNan); ++c) {
        if (c < nflags && flags[c] == 'T')
          continue;
        // A NaN left unflagged is read as data by every fitting program.
        if (!valueNan && std::isnan(e.value.real(row, c))) {
          valueNan = true;
          ctx.out.row(Rule::ValueNaN, hdu, e.value.name(), "", r, [&] {
            return e.value.col->ttype + " is NaN at channel " +
                   std::to_string(c + 1) + ", and not flagged";
          });
        }
        const double err = e.error.real(row, c);
        // A negative error counts whatever the value is. A NaN error counts only beside a value
        // that is a number, because a channel where both are NaN already falls under ValueNaN.
        if (err < 0 && !negative) {
          negative = true;
          ctx.out.row(Rule::ErrorNegative, hdu, e.error.name(), "", r, [&] {
            return e.error.col->ttype + " " + number(err) + " at channel " +
                   std::to_string(c + 1) + " is negative, and not flagged";
          });
        } else if (std::isnan(err) && !nan &&
                   !std::isnan(e.value.real(row, c))) {
          nan = true;
          ctx.out.row(Rule::ErrorNaN, hdu, e.error.name(), "", r, [&] {
            return e.error.col->ttype + " is NaN at channel " +
                   std::to_string(c + 1) + ", unflagged, while " +
                   e.value.col->ttype + " is " + number(e.value.real(row, c));
          });
        }
      }
    }
    for (const CorrindxCells &ci : corrindx) {
      const long long k = ci.index.integer(row, 0);
      if (ci.index.null(k))
        continue;
      // The row takes up one index per element: k = 5 with a width of 4 covers 5 to 8, which fails
      // if NDATA is 7. Only ranges that pass are kept for check_overlaps, and a width of 0 covers
      // no index and adds none.
      const long long last = k + ci.width - 1;
      if (k < 1 || (corr->hasNdata && last > corr->ndata))
        ctx.out.row(Rule::RefCorrindx, hdu, ci.index.name(), "", r, [&] {
          return ci.index.col->ttype + " " + std::to_string(k) +
                 " puts indexes " + std::to_string(k) + " to " +
                 std::to_string(last) +
                 " outside 1 to NDATA = " + std::to_string(corr->ndata) +
                 " of OI_CORR " + quoted(corrname);
        });
      else if (ci.width > 0)
        corr->ranges.push_back({k, last, &hdu, r, ci.index.col->ttype});
    }
    if (insnames) {
      const std::string name = insnames.text(row);
      // Stored in row order and not joined yet. That waits until every OI_INSPOL table has been
      // read, as several may list the same instrument.
      if (mjd && mjdEnd)
        ctx.inspolTimes[name].emplace_back(mjd.real(row, 0),
                                           mjdEnd.real(row, 0));
      // The test for row 0 is needed because lastInsname starts empty: a blank name in the first
      // row would otherwise look unchanged and never be looked up or listed.
      if (name != lastInsname || r == 0) {
        lastInsname = name;
        auto found = ctx.wavelengths.find(name);
        lastWave = found == ctx.wavelengths.end() ? nullptr : &found->second;
        listed.insert(name);
      }
      // Made for every row with an unknown name, not only where the name changes. As with the
      // header keyword, nothing is reported when there are no wavelength entries.
      if (lastWave == nullptr && !ctx.wavelengths.empty())
        ctx.out.row(Rule::RefInsname, hdu, "INSNAME", name, r, [&] {
          return "INSNAME " + quoted(name) + " names no OI_WAVELENGTH table";
        });
      else if (lastWave != nullptr && jones != nullptr &&
               jones->repeat != lastWave->nwave)
        ctx.out.row(Rule::ColumnChannels, hdu, "JXX", name, r, [&] {
          return "JXX holds " + std::to_string(jones->repeat) +
                 " values a row, but OI_WAVELENGTH " + quoted(name) + " (" +
                 hdu_text(*lastWave->hdu) + ") has " +
                 std::to_string(lastWave->nwave) + " channels";
        });
    }
  });
  long long npol = 0;
  // Compared only if all rows were read, since a pass cut short would have gathered too few names.
  // NPOL is held against the number of distinct names, so three rows for two instruments call for
  // 2.
  if (inspol && insnames && *pStatus == 0 && hdu.integer_value("NPOL", &npol) &&
      npol != static_cast<long long>(listed.size()))
    ctx.out.add(Rule::InspolNpol, &hdu,
                "NPOL = " + std::to_string(npol) + ", but the rows give " +
                    std::to_string(listed.size()) + " INSNAME" +
                    (listed.size() == 1 ? "" : "s"),
                nullptr, "NPOL");
  // Empty for tables other than OI_INSPOL, so the loop does nothing for them. Names repeated
  // within one table were merged by the set, and only a second table listing the same name is
  // reported.
  for (const std::string &name : listed) {
    auto [at, fresh] = ctx.inspolInsnames.emplace(name, &hdu);
    if (!fresh)
      ctx.out.add(Rule::UniqueInspolInsname, &hdu,
                  "INSNAME " + quoted(name) + " is also listed by " +
                      hdu_text(*at->second),
                  "INSNAME");
  }
}

// Must run after all data tables have added their ranges. Indexes are compared within one OI_CORR
// table at a time, as each numbers its own data.
void check_overlaps(Context &ctx) {
  struct Overlap {
    // These point into the ranges of ctx.corrs, so the vectors must not grow or be sorted again
    // until the findings are made.
    const CorrRange *range, *reach;
    const std::string *corrname;
  };
  std::vector<Overlap> found;
  for (auto &[corrname, corr] : ctx.corrs) {
    std::vector<CorrRange> &ranges = corr.ranges;
    // Ranges with equal starts keep the order in which they were read, so the later one is
    // reported as overlapping the earlier.
    std::stable_sort(ranges.begin(), ranges.end(),
                     [](const CorrRange &a, const CorrRange &b) {
                       return a.first < b.first;
                     });
    const CorrRange *reach = nullptr; // the range reaching furthest so far
    for (const CorrRange &range : ranges) {
      // Comparing with the previous range alone would miss overlaps. With 1 to 100, 10 to 20 and
      // 50 to 60, the third clears the second but lies inside the first, which is still the
      // furthest reaching.
      if (reach != nullptr && range.first <= reach->last)
        found.push_back({&range, reach, &corrname});
      // On a tie the earlier range stays, so the message names the one met first.
      if (reach == nullptr || range.last > reach->last)
        reach = &range;
    }
  }
  // Reported in file order, as every other finding's rows are.
  std::stable_sort(
      found.begin(), found.end(), [](const Overlap &a, const Overlap &b) {
        // Ordered by HDU and then by row. Several findings in one row keep the order in which the
        // loop above found them.
        return std::make_pair(a.range->hdu->number, a.range->row0) <
               std::make_pair(b.range->hdu->number, b.range->row0);
      });
  for (const Overlap &o : found) {
    const CorrRange &range = *o.range, &reach = *o.reach;
    ctx.out.row(Rule::CorrOverlap, *range.hdu, range.column.c_str(), "",
                range.row0, [&] {
                  return range.column + " indexes " +
                         std::to_string(range.first) + " to " +
                         std::to_string(range.last) + " of OI_CORR " +
                         quoted(*o.corrname) + ", overlapping " + reach.column +
                         " of " + hdu_text(*reach.hdu) + " row " +
                         std::to_string(reach.row0 + 1) + " (" +
                         std::to_string(reach.first) + " to " +
                         std::to_string(reach.last) + ")";
                });
  }
}

} // namespace

// After a failed read the remaining tables still go through their readers, where for_each_row
// returns at once, so checks that rest on headers alone are still made.
void check_rows(Context &ctx, STATUS *pStatus) {
  // Names and ids first, then the polarisation tables, whose times the
  // data of their instruments must lie in, then the other data tables.
  for (const Table &t : ctx.tables) {
    // These four kinds do not look each other up, so one loop in file order serves them all.
    const std::string name = t.kind->extname;
    if (name == "OI_TARGET")
      read_targets(ctx, t, pStatus);
    else if (name == "OI_ARRAY")
      read_array(ctx, t, pStatus);
    else if (name == "OI_WAVELENGTH")
      read_wavelength(ctx, t, pStatus);
    else if (name == "OI_CORR")
      read_corr(ctx, t, pStatus);
  }
  for (const Table &t : ctx.tables)
    if (std::strcmp(t.kind->extname, "OI_INSPOL") == 0)
      read_data(ctx, t, pStatus);
  // Must stand between the two loops: the intervals are complete only after the first, and
  // covered() in the second relies on their being sorted and disjoint.
  join_inspol_times(ctx);
  for (const Table &t : ctx.tables)
    if (t.kind->data && std::strcmp(t.kind->extname, "OI_INSPOL") != 0)
      read_data(ctx, t, pStatus);
  check_overlaps(ctx);
}

} // namespace tolvane::check
