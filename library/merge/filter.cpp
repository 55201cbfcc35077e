// The cuts of a merge: parsing them, deciding each table's cut from what
// the plan knows of the inputs, and the tests and rewrites of rows.
#include "merge/filter.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/status.h"
#include "fits/big_endian.h"
#include "merge/lossless_merge.h"

namespace tolvane::lossless {

namespace {

using file::Column;
using file::quoted;

// The casts matter: isspace is undefined for the negative values that bytes above 127 have where
// char is signed. A text of blanks alone ends with a == b and gives an empty string.
std::string trim(const std::string &text) {
  std::size_t a = 0, b = text.size();
  while (a < b && std::isspace(static_cast<unsigned char>(text[a])))
    ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(text[b - 1])))
    --b;
  return text.substr(a, b - a);
}

// Every name of a list option: each string may hold several, split at
// commas; an empty one is a mistake.
bool names_of(const char *const *list, const char *option,
              std::vector<std::string> *pNames, std::string *pWhy) {
  // The list ends at a null pointer, and a null list means the option was not given. On failure
  // pNames may already hold earlier names, so a caller must not use it then.
  for (; list != nullptr && *list != nullptr; ++list) {
    const std::string entry = *list;
    std::size_t at = 0;
    for (;;) {
      const std::size_t comma = entry.find(',', at);
      // "A0, B2" gives A0 from position 0 and, after the comma at 2, B2 from position 3. "A0,"
      // leaves an empty name after its comma and is refused, as is an empty string.
      const std::string name = trim(entry.substr(
          at, comma == std::string::npos ? std::string::npos : comma - at));
      if (name.empty()) {
        *pWhy = std::string(option) + ": an empty name in '" + entry + "'";
        return false;
      }
      pNames->push_back(name);
      if (comma == std::string::npos)
        break;
      at = comma + 1;
    }
  }
  return true;
}

// The names pass through a local list, so pSet is left alone when one of them is wrong. Duplicates
// merge in the set.
bool name_set(const char *const *list, const char *option,
              std::set<std::string> *pSet, std::string *pWhy) {
  std::vector<std::string> names;
  if (!names_of(list, option, &names, pWhy))
    return false;
  pSet->insert(names.begin(), names.end());
  return true;
}

// Puts the two names in one order so that A0-B2 and B2-A0 are the same key. The options and
// cut_row both build their pairs here; a pair made any other way could miss its match.
std::pair<std::string, std::string> pair_of(const std::string &a,
                                            const std::string &b) {
  return a < b ? std::make_pair(a, b) : std::make_pair(b, a);
}

bool baseline_set(const char *const *list, const char *option,
                  std::set<std::pair<std::string, std::string>> *pSet,
                  std::string *pWhy) {
  std::vector<std::string> names;
  if (!names_of(list, option, &names, pWhy))
    return false;
  for (const std::string &name : names) {
    // The text is split at its first dash and a second one is refused: "A0-B2-C1" gives A0 and
    // "B2-C1", which holds a dash. A station whose own name has a dash can therefore not be given
    // in a baseline.
    const std::size_t dash = name.find('-');
    const std::string a =
        dash == std::string::npos ? std::string() : trim(name.substr(0, dash));
    const std::string b =
        dash == std::string::npos ? std::string() : trim(name.substr(dash + 1));
    if (a.empty() || b.empty() || b.find('-') != std::string::npos) {
      *pWhy = std::string(option) + ": '" + name +
              "' is not two station names joined by '-' (A0-B2)";
      return false;
    }
    pSet->insert(pair_of(a, b));
  }
  return true;
}

// Nights are kept as whole day numbers, the form in which cut_row computes a record's night, so a
// lookup in the set needs no date arithmetic.
bool night_set(const char *const *list, const char *option,
               std::set<long long> *pSet, std::string *pWhy) {
  std::vector<std::string> names;
  if (!names_of(list, option, &names, pWhy))
    return false;
  for (const std::string &name : names) {
    long long mjd = 0;
    if (!parse_night(name, &mjd)) {
      *pWhy = std::string(option) + ": '" + name +
              "' is not a date YYYY-MM-DD";
      return false;
    }
    pSet->insert(mjd);
  }
  return true;
}

long long mjd_of_date(long long y, long long m, long long d) {
  // Division truncates toward zero, so a is -1 for January and February and 0 for later months.
  // Those two months thus count with the year before, which puts the leap day at the end of a
  // counted year. 1858-11-17 gives jdn 2400001 and so day 0.
  const long long a = (m - 14) / 12;
  const long long jdn = (1461 * (y + 4800 + a)) / 4 +
                        (367 * (m - 2 - 12 * a)) / 12 -
                        (3 * ((y + 4900 + a) / 100)) / 4 + d - 32075;
  return jdn - 2400001;
}

void date_of_mjd(long long mjd, long long *pY, long long *pM, long long *pD) {
  // Richards' algorithm for the Gregorian calendar, from the Julian day.
  const long long j = mjd + 2400001;
  const long long f = j + 1401 + (((4 * j + 274277) / 146097) * 3) / 4 - 38;
  const long long e = 4 * f + 3;
  // g is the day within a year that begins in March, and h turns it into months of 153 fifths of a
  // day. For day 0, e is 9605659, g is 261 and h is 1307: the day is 83 / 5 + 1 = 17, the month (8
  // + 2) % 12 + 1 = 11 and the year 6574 - 4716 = 1858.
  const long long g = (e % 1461) / 4;
  const long long h = 5 * g + 2;
  *pD = (h % 153) / 5 + 1;
  *pM = ((h / 153 + 2) % 12) + 1;
  *pY = e / 1461 - 4716 + (12 + 2 - *pM) / 12;
}

// Ten significant digits hide the binary rounding of a decimal the user typed: 2.2e-6 comes out as
// 2.2e-06, not with a tail of stray digits.
std::string number_text(double x) {
  char text[32];
  std::snprintf(text, sizeof text, "%.10g", x);
  return text;
}

// The k-th value of a cell of a plain numeric column, whose values are
// width bytes each; inline, as it is asked for every channel of every row.
inline double value_of(const unsigned char *cell, char code, LONGLONG width,
                       LONGLONG k) {
  // k must be below the column's repeat; nothing here checks it. The cell is big-endian, so each
  // case goes through a load that gives the machine's order, and the floating types are then
  // copied bit for bit rather than converted.
  const unsigned char *p = cell + k * width;
  switch (code) {
  case 'B':
    return p[0];
  case 'I':
    return static_cast<std::int16_t>(raw::load16(p));
  case 'J':
    return static_cast<std::int32_t>(raw::load32(p));
  case 'K':
    // Integers beyond 2 to the power 53 are rounded to the nearest double, so a condition on such
    // a column is tested on the rounded value.
    return static_cast<double>(static_cast<std::int64_t>(raw::load64(p)));
  case 'E': {
    const std::uint32_t v = raw::load32(p);
    float f;
    std::memcpy(&f, &v, 4);
    return f;
  }
  case 'D': {
    const std::uint64_t v = raw::load64(p);
    double d;
    std::memcpy(&d, &v, 8);
    return d;
  }
  default:
    return NAN;
  }
}

double value_at(const unsigned char *row, const Column &col, LONGLONG k) {
  // A column of no values has no width, and the guard avoids dividing by its repeat of 0. The
  // callers in cut_row ask for value 0 of columns that planning found to hold exactly one.
  const LONGLONG width = col.repeat > 0 ? col.bytes / col.repeat : 0;
  return value_of(row + col.offset, col.code, width, k);
}

// Scaled columns are refused because value_of returns the stored number without applying any scale
// or zero; comparing that with the user's number would be meaningless.
bool plain_number(const Column &col) {
  return !col.scaled && (col.code == 'B' || col.code == 'I' ||
                         col.code == 'J' || col.code == 'K' ||
                         col.code == 'E' || col.code == 'D');
}

// The match is exact, case included, and the first column of that name wins. The pointer leads
// into the table's own column list, so it is good only as long as that list is neither changed nor
// freed.
const Column *column_named(const TableCut &cut, const char *name) {
  for (const Column &c : *cut.columns)
    if (c.ttype == name)
      return &c;
  return nullptr;
}

// The axes of a column, first (fastest) first: its TDIM when that holds
// its repeat, else one axis of its repeat (two of NWAVE for a column the
// standard gives NWAVE squared values).
std::vector<LONGLONG> axes_of(const Column &col, const file::ColumnDef *def,
                              LONGLONG nwave, bool *pHadTdim) {
  *pHadTdim = false;
  if (!col.tdim.empty()) {
    const std::vector<long long> axes = file::tdim_axes(col.tdim);
    LONGLONG product = 1;
    bool holds = !axes.empty();
    // The product is checked for overflow at each step and may not pass the repeat. A TDIM of
    // (2,5) on a column of 10 values gives the axes 2 and 5; on a column of 12 it is ignored and
    // the column counts as one axis of 12.
    for (long long n : axes)
      holds = holds && !__builtin_mul_overflow(product, n, &product) &&
              product <= col.repeat;
    if (holds && product == col.repeat) {
      *pHadTdim = true;
      return std::vector<LONGLONG>(axes.begin(), axes.end());
    }
  }
  if (def != nullptr && def->repeat == file::Repeat::ChannelsSquared &&
      col.repeat == nwave * nwave)
    return {nwave, nwave};
  return {col.repeat};
}

// The runs of a kept row and the columns whose shape changes, for a table
// of nwave channels of which mask keeps some.
void plan_shape(TableCut &cut, const file::KindDef *kind, LONGLONG inRowBytes,
                const ChannelMask &mask) {
  std::vector<LONGLONG> keptChannels;
  for (std::size_t k = 0; k < mask.keep.size(); ++k)
    if (mask.keep[k])
      keptChannels.push_back(static_cast<LONGLONG>(k));
  const LONGLONG nwave = static_cast<LONGLONG>(mask.keep.size());
  std::vector<ByteRun> runs;
  // Appends a piece of the row to copy, or lengthens the last run when the piece follows it both
  // in the input and in the output. Three neighbouring channels kept thus become one copy instead
  // of three, and so do neighbouring columns that stay whole.
  auto add = [&runs](LONGLONG from, LONGLONG to, LONGLONG bytes) {
    if (bytes <= 0)
      return;
    if (!runs.empty() && runs.back().from + runs.back().bytes == from &&
        runs.back().to + runs.back().bytes == to)
      runs.back().bytes += bytes;
    else
      runs.push_back(ByteRun{from, to, bytes});
  };
  // Taken in order of offset, not of listing, because out grows from column to column: the output
  // must keep the input's byte order for the runs to join up.
  std::vector<const Column *> ordered;
  for (const Column &c : *cut.columns)
    ordered.push_back(&c);
  std::sort(ordered.begin(), ordered.end(),
            [](const Column *a, const Column *b) { return a->offset < b->offset; });
  LONGLONG out = 0, covered = 0;
  for (const Column *col : ordered) {
    const file::ColumnDef *def =
        kind != nullptr ? file::find_column(*kind, col->ttype.c_str()) : nullptr;
    bool hadTdim = false;
    // Text and bit columns have no numeric value per element, and P and Q cells hold a descriptor
    // of an array elsewhere, so none of them is cut here. The remainder test makes sure that width
    // below is exact.
    const bool shaped = col->repeat > 0 && col->code != 'A' &&
                        col->code != 'X' && col->code != 'P' &&
                        col->code != 'Q' && col->bytes % col->repeat == 0;
    std::vector<LONGLONG> axes;
    // A standard column of a fixed count (STA_INDEX of two) is never per
    // channel, whatever the number of channels.
    const bool fixed = def != nullptr &&
                       def->repeat != file::Repeat::Channels &&
                       def->repeat != file::Repeat::ChannelsSquared;
    if (shaped && !fixed)
      axes = axes_of(*col, def, nwave, &hadTdim);
    std::vector<bool> channel(axes.size(), false);
    bool any = false;
    // An axis is one of channels when its length equals the number of channels. For a column the
    // standard does not know, that length is the only evidence, so an extra column with nwave
    // values is cut along with the rest.
    for (std::size_t a = 0; a < axes.size(); ++a)
      if (axes[a] == nwave) {
        channel[a] = true;
        any = true;
      }
    if (!any) {
      add(col->offset, out, col->bytes);
      out += col->bytes;
      covered = std::max(covered, col->offset + col->bytes);
      continue;
    }
    const LONGLONG width = col->bytes / col->repeat;
    // outAxes are the lengths after the cut, while stride counts elements of the uncut cell, since
    // it is used to find where a value comes from.
    std::vector<LONGLONG> outAxes(axes), stride(axes.size(), 1);
    LONGLONG elements = 1;
    for (std::size_t a = 0; a < axes.size(); ++a) {
      if (channel[a])
        outAxes[a] = static_cast<LONGLONG>(keptChannels.size());
      if (a > 0)
        stride[a] = stride[a - 1] * axes[a - 1];
      elements *= outAxes[a];
    }
    // index counts through the output cell like an odometer, first axis fastest. For a 4 by 4 cell
    // that keeps channels 1 and 2 the strides are 1 and 4, and the sources are elements 5, 6, 9
    // and 10, which add() joins into two runs of two values.
    std::vector<LONGLONG> index(axes.size(), 0);
    for (LONGLONG e = 0; e < elements; ++e) {
      LONGLONG source = 0;
      for (std::size_t a = 0; a < axes.size(); ++a)
        source += (channel[a] ? keptChannels[static_cast<std::size_t>(index[a])]
                              : index[a]) *
                  stride[a];
      add(col->offset + source * width, out + e * width, width);
      for (std::size_t a = 0; a < axes.size(); ++a) {
        if (++index[a] < outAxes[a])
          break;
        index[a] = 0;
      }
    }
    Reshaped r;
    r.number = col->number;
    // The new count followed by the unchanged type letter: the 4 doubles left of a 4 by 4 cell
    // give "4D".
    r.tform = std::to_string(elements) + col->code;
    r.hadTdim = hadTdim;
    // A shape of one value claims nothing a reader must know; a TDIM that
    // said more than the values would be wrong.
    bool allOne = true;
    for (LONGLONG n : outAxes)
      allOne = allOne && n == 1;
    if (hadTdim && !allOne) {
      r.tdim = "(";
      for (std::size_t a = 0; a < outAxes.size(); ++a)
        r.tdim += (a ? "," : "") + std::to_string(outAxes[a]);
      r.tdim += ")";
    }
    cut.reshaped.push_back(std::move(r));
    out += elements * width;
    covered = std::max(covered, col->offset + col->bytes);
  }
  // Bytes of a row no column describes stay at its end.
  if (covered < inRowBytes) {
    add(covered, out, inRowBytes - covered);
    out += inRowBytes - covered;
  }
  cut.runs = std::move(runs);
  cut.outRowBytes = out;
}

TableCut::Kind kind_of(const std::string &extname) {
  if (extname == "OI_VIS")
    return TableCut::Vis;
  if (extname == "OI_VIS2")
    return TableCut::Vis2;
  if (extname == "OI_T3")
    return TableCut::T3;
  if (extname == "OI_FLUX")
    return TableCut::Flux;
  if (extname == "OI_INSPOL")
    return TableCut::Inspol;
  return TableCut::Other;
}

// The channels the range keeps of instrument insname of input i, by the
// input's own table.
ChannelMask make_mask(const FilterPlan &fp, int input,
                      const std::vector<double> &waves,
                      const std::string &insname) {
  ChannelMask mask;
  const bool single = fp.inputs[static_cast<std::size_t>(input)]
                          .singleWaves.count(insname) != 0;
  // A channel stored in single precision is compared with the bound rounded the same way.
  // Otherwise a bound typed as exactly that wavelength could fall on the wrong side of it by the
  // rounding alone, and the edge channel would be lost.
  const double lo = single ? static_cast<float>(fp.filter.waveMin)
                           : fp.filter.waveMin;
  const double hi = single ? static_cast<float>(fp.filter.waveMax)
                           : fp.filter.waveMax;
  for (double x : waves) {
    // Both bounds belong to the range. An undefined wavelength fails both comparisons, so its
    // channel is cut.
    const bool keep = x >= lo && x <= hi;
    mask.keep.push_back(keep ? 1 : 0);
    mask.kept += keep ? 1 : 0;
  }
  return mask;
}

// Builds a mask once for each input and instrument, then hands out the stored one; null when the
// input has no wavelengths noted under that name. TableCut keeps the pointer, so entries of
// ownMasks must not be moved or removed while the plan is in use.
const ChannelMask *own_mask(FilterPlan &fp, int input,
                            const std::string &insname) {
  const auto key = std::make_pair(input, insname);
  auto found = fp.ownMasks.find(key);
  if (found != fp.ownMasks.end())
    return &found->second;
  const auto &waves = fp.inputs[static_cast<std::size_t>(input)].waves;
  auto w = waves.find(insname);
  if (w == waves.end())
    return nullptr;
  return &fp.ownMasks.emplace(key, make_mask(fp, input, w->second, insname))
              .first->second;
}

// The mask of an output OI_WAVELENGTH: its own table's.
const ChannelMask *mask_of(Plan &plan, std::size_t output) {
  // The output table is written from one input's table, so that input's mask applies. Inputs
  // merged into it are compared with this mask in plan_filter. Null when that input's channels are
  // unknown.
  FilterPlan &fp = plan.filter;
  auto found = fp.masks.find(output);
  if (found != fp.masks.end())
    return &found->second;
  const NamedTable &t = plan.wavelengths[output];
  const ChannelMask *own = own_mask(fp, t.input, t.original);
  if (own == nullptr)
    return nullptr;
  return &fp.masks.emplace(output, *own).first->second;
}

std::string list_text(const std::vector<std::string> &names) {
  std::string text;
  for (const std::string &n : names)
    text += (text.empty() ? "" : ", ") + n;
  return text;
}

// Both the reading of station names in gather_filter_facts and the station tests of cut_row hang
// on this answer. A new station option left out here would find its names never read.
bool uses_stations(const Filter &f) {
  return !f.stations.empty() || !f.excludeStations.empty() ||
         !f.baselines.empty() || !f.excludeBaselines.empty();
}

} // namespace

// Gives the new 1-based number of a matrix element, or 0 when it is dropped. kept must be sorted
// and free of duplicates, which finish_filter sees to, so results before that mean nothing. With
// kept holding 3, 4 and 8, element 8 becomes 3 and element 5 gives 0.
long long CorrCut::renumbered(long long index) const {
  auto at = std::lower_bound(kept.begin(), kept.end(), index);
  if (at == kept.end() || *at != index)
    return 0;
  return static_cast<long long>(at - kept.begin()) + 1;
}

bool parse_length(const std::string &text, double *pMetres) {
  const std::string t = trim(text);
  if (t.empty())
    return false;
  char *end = nullptr;
  errno = 0;
  const double value = std::strtod(t.c_str(), &end);
  // The letters that betray hexadecimal, inf and nan count only inside the part strtod read, so
  // the n of a unit does no harm: in "5nm" it stands at 1, where the number ends, but in "0x5" the
  // x stands before the end. errno also refuses values out of a double's range.
  if (end == t.c_str() || errno != 0 ||
      t.find_first_of("xXnN") < static_cast<std::size_t>(end - t.c_str()))
    return false;
  std::string unit = trim(std::string(end));
  // A bare number is in metres. "2.2um" and "2.2 um" both give 2.2e-6, as the unit is trimmed
  // before the comparison; a unit that is not listed is an error rather than metres.
  double scale = 1;
  if (unit.empty() || unit == "m")
    scale = 1;
  else if (unit == "mm")
    scale = 1e-3;
  else if (unit == "um" || unit == "micron" || unit == "\xc2\xb5m")
    scale = 1e-6;
  else if (unit == "nm")
    scale = 1e-9;
  else
    return false;
  const double metres = value * scale;
  // Tested after scaling, because a tiny value times 1e-9 can still come out as 0. Zero and
  // negative lengths are refused here too.
  if (!std::isfinite(metres) || metres <= 0)
    return false;
  *pMetres = metres;
  return true;
}

bool parse_night(const std::string &text, long long *pMjd) {
  const std::string t = trim(text);
  if (t.size() != 10 || t[4] != '-' || t[7] != '-')
    return false;
  // Checking each digit place first means atoll sees nothing but two or four digits, so signs and
  // blanks cannot slip in and no number can overflow.
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (!std::isdigit(static_cast<unsigned char>(t[i])))
      return false;
  const long long y = std::atoll(t.substr(0, 4).c_str());
  const long long m = std::atoll(t.substr(5, 2).c_str());
  const long long d = std::atoll(t.substr(8, 2).c_str());
  if (y < 1800 || m < 1 || m > 12 || d < 1 || d > 31)
    return false;
  // The day was checked against 31 whatever the month. Going to a day number and back finds the
  // rest: 2021-02-30 returns as 2021-03-02, which differs and is refused, and leap years need no
  // rule of their own.
  const long long mjd = mjd_of_date(y, m, d);
  long long y2 = 0, m2 = 0, d2 = 0;
  date_of_mjd(mjd, &y2, &m2, &d2);
  if (y2 != y || m2 != m || d2 != d) // 2021-02-30
    return false;
  *pMjd = mjd;
  return true;
}

std::string night_text(long long mjd) {
  long long y = 0, m = 0, d = 0;
  date_of_mjd(mjd, &y, &m, &d);
  char text[32];
  std::snprintf(text, sizeof text, "%04lld-%02lld-%02lld", y, m, d);
  return text;
}

bool parse_filter(const oi_file_merge_options &options, Filter *pFilter,
                  std::string *pWhy) {
  // Everything is gathered in a local filter and moved out at the end, so a wrong option leaves
  // the caller's filter as it was, even though some of the sets were half filled.
  Filter f;
  const double lo = options.waveMin, hi = options.waveMax;
  // A bound of 0 stands for one not given, which is why 0 passes this test. The order of the two
  // is checked only when both are given.
  if (!std::isfinite(lo) || lo < 0 || !std::isfinite(hi) || hi < 0) {
    *pWhy = "--wave-min and --wave-max are lengths of more than 0 metres";
    return false;
  }
  if (lo > 0 && hi > 0 && lo > hi) {
    *pWhy = "--wave-min (" + number_text(lo) + " m) is above --wave-max (" +
            number_text(hi) + " m)";
    return false;
  }
  f.byWave = lo > 0 || hi > 0;
  if (lo > 0)
    f.waveMin = lo;
  if (hi > 0)
    f.waveMax = hi;
  // The chain stops at the first option that fails, so pWhy describes that one and is not
  // overwritten by a later mistake.
  if (!name_set(options.stations, "--station", &f.stations, pWhy) ||
      !name_set(options.excludeStations, "--exclude-station",
                &f.excludeStations, pWhy) ||
      !baseline_set(options.baselines, "--baseline", &f.baselines, pWhy) ||
      !baseline_set(options.excludeBaselines, "--exclude-baseline",
                    &f.excludeBaselines, pWhy) ||
      !night_set(options.nights, "--night", &f.nights, pWhy) ||
      !night_set(options.excludeNights, "--exclude-night", &f.excludeNights,
                 pWhy) ||
      !name_set(options.excludeTargets, "--exclude-target", &f.excludeTargets,
                pWhy) ||
      !name_set(options.excludeInsnames, "--exclude-insname",
                &f.excludeInsnames, pWhy))
    return false;
  for (const char *const *w = options.where; w != nullptr && *w != nullptr;
       ++w) {
    Condition c;
    if (!parse_condition(*w, &c, pWhy))
      return false;
    f.where.push_back(std::move(c));
  }
  f.dropFlagged = options.dropFlagged != 0;
  // The four planning steps return at once when active is false. A new kind of cut must be added
  // to this list, or it would be parsed and then have no effect when given alone.
  f.active = f.byWave || !f.stations.empty() || !f.excludeStations.empty() ||
             !f.baselines.empty() || !f.excludeBaselines.empty() ||
             !f.nights.empty() || !f.excludeNights.empty() ||
             !f.excludeTargets.empty() || !f.excludeInsnames.empty() ||
             !f.where.empty() || f.dropFlagged;
  *pFilter = std::move(f);
  return true;
}

std::vector<std::string> describe_filter(const Filter &f) {
  std::vector<std::string> lines;
  if (!f.active)
    return lines;
  // The names come out in the order of the set, sorted and without repeats, so the same selection
  // gives the same line however the user ordered it.
  auto names = [&lines](const char *option, const std::set<std::string> &set) {
    if (set.empty())
      return;
    std::string line = std::string("cut: ") + option;
    bool first = true;
    for (const std::string &n : set) {
      line += (first ? " " : ",") + n;
      first = false;
    }
    lines.push_back(line);
  };
  auto pairs = [&lines](const char *option,
                        const std::set<std::pair<std::string, std::string>> &set) {
    if (set.empty())
      return;
    std::string line = std::string("cut: ") + option;
    bool first = true;
    for (const auto &[a, b] : set) {
      line += (first ? " " : ",") + a + "-" + b;
      first = false;
    }
    lines.push_back(line);
  };
  auto nights = [&lines](const char *option, const std::set<long long> &set) {
    if (set.empty())
      return;
    std::string line = std::string("cut: ") + option;
    bool first = true;
    for (long long n : set) {
      line += (first ? " " : ",") + night_text(n);
      first = false;
    }
    lines.push_back(line);
  };
  // A bound that is still infinite was not given, and no line is written for it.
  if (f.waveMin != -HUGE_VAL)
    lines.push_back("cut: --wave-min " + number_text(f.waveMin) + " m");
  if (f.waveMax != HUGE_VAL)
    lines.push_back("cut: --wave-max " + number_text(f.waveMax) + " m");
  names("--station", f.stations);
  names("--exclude-station", f.excludeStations);
  pairs("--baseline", f.baselines);
  pairs("--exclude-baseline", f.excludeBaselines);
  nights("--night", f.nights);
  nights("--exclude-night", f.excludeNights);
  names("--exclude-target", f.excludeTargets);
  names("--exclude-insname", f.excludeInsnames);
  for (const Condition &c : f.where)
    lines.push_back("cut: --where '" + c.text + "'");
  if (f.dropFlagged)
    lines.push_back("cut: --drop-flagged");
  return lines;
}

// Notes what the cuts need to know of input i and gives each of its data tables a TableCut to
// fill. It must run before plan_input_cuts for the same input, which passes over a table without a
// cut and looks up the arrays and wavelengths noted here. fp.inputs must already have an entry for
// i.
void gather_filter_facts(Plan &plan, int i, STATUS *pStatus) {
  FilterPlan &fp = plan.filter;
  if (!fp.filter.active || *pStatus != 0)
    return;
  InputPlan &in = plan.inputs[static_cast<std::size_t>(i)];
  FilterPlan::InputFacts &facts = fp.inputs[static_cast<std::size_t>(i)];
  std::vector<unsigned char> rows;
  // Reads a whole table into the one buffer all tables share, so its rows last only until the next
  // call.
  auto read = [&](const Hdu &hdu) {
    rows.resize(static_cast<std::size_t>(hdu.rows * hdu.rowBytes));
    in.file->read_rows(hdu, 0, hdu.rows, rows.data(), pStatus);
    return *pStatus == 0;
  };
  for (const Hdu &hdu : in.file->hdus()) {
    if (hdu.kind == nullptr || *pStatus != 0)
      continue;
    if (hdu.extname == "OI_ARRAY") {
      std::string name;
      // The first table of a name wins; a later one of the same ARRNAME is ignored.
      if (!hdu.string_value("ARRNAME", &name) || facts.arrays.count(name))
        continue;
      ArrayFacts a;
      const Column *index = hdu.column("STA_INDEX");
      const Column *sta = hdu.column("STA_NAME");
      // Its stations' names matter to station and baseline cuts alone; the
      // longitude, to every cut, for the nights of the rows kept.
      if (uses_stations(fp.filter) && index != nullptr &&
          index->plain_integer() && sta != nullptr && sta->code == 'A' &&
          read(hdu))
        for (LONGLONG r = 0; r < hdu.rows; ++r) {
          const unsigned char *row = rows.data() + r * hdu.rowBytes;
          // Trailing padding is removed so that the name equals the one given with an option,
          // which was trimmed too. emplace keeps the first name when an index occurs twice.
          a.names.emplace(
              file::get_integer(row + index->offset, index->code),
              file::trim_right(std::string(
                  reinterpret_cast<const char *>(row + sta->offset),
                  static_cast<std::size_t>(sta->bytes))));
        }
      double x = 0, y = 0, z = 0;
      std::string frame;
      // A centre on the Earth's surface gives a longitude; a SKY frame or
      // a centre of zeros gives none, and nights are then UT.
      if (hdu.real_value("ARRAYX", &x) && hdu.real_value("ARRAYY", &y) &&
          hdu.real_value("ARRAYZ", &z) && hdu.string_value("FRAME", &frame) &&
          frame == "GEOCENTRIC" && std::sqrt(x * x + y * y + z * z) > 6.0e6 &&
          std::sqrt(x * x + y * y + z * z) < 6.5e6) {
        a.hasLongitude = true;
        // Degrees, positive to the east, the sign cut_row expects when it turns UT into local
        // time. A centre on the y axis gives 90 degrees, a quarter of a day.
        a.longitude = std::atan2(y, x) * 180.0 / M_PI;
      }
      facts.arrays.emplace(name, std::move(a));
    } else if (hdu.extname == "OI_WAVELENGTH") {
      std::string name;
      const Column *wave = hdu.column("EFF_WAVE");
      if (!hdu.string_value("INSNAME", &name) || facts.waves.count(name) ||
          wave == nullptr || !wave->plain_real() || wave->repeat != 1 ||
          !read(hdu))
        continue;
      // The entry is made only after the read succeeded, so an instrument found in waves has its
      // real channels, and a table that could not be used stays unknown instead of seeming to have
      // none.
      std::vector<double> &values = facts.waves[name];
      if (wave->code == 'E')
        facts.singleWaves.insert(name);
      for (LONGLONG r = 0; r < hdu.rows; ++r)
        values.push_back(file::get_real(
            rows.data() + r * hdu.rowBytes + wave->offset, wave->code));
    }
  }
  for (DataTable &t : in.data) {
    auto cut = std::make_shared<TableCut>();
    // This points into the input's own description of the table, as do the column pointers that
    // planning takes from it; the descriptions must stay in place for as long as rows are cut.
    cut->columns = &t.hdu->columns;
    cut->kind = kind_of(t.hdu->extname);
    cut->input = i;
    // The names a --where may give, to say which no input has.
    if (!fp.filter.where.empty())
      for (const Column &c : *cut->columns)
        fp.dataColumns.insert(c.ttype);
    t.cut = std::move(cut);
  }
}

// Settles for every data table of one input what cut_row then asks of each row: the channel mask,
// the byte runs, the columns to look at and the tests that apply. Names are looked up here once,
// so the work for a row is following pointers. The correlation tables come last, since they depend
// on which tables lose channels.
void plan_input_cuts(Plan &plan, int input, STATUS *pStatus) {
  FilterPlan &fp = plan.filter;
  const Filter &f = fp.filter;
  if (!f.active || *pStatus != 0)
    return;
  InputPlan &in = plan.inputs[static_cast<std::size_t>(input)];
  FilterPlan::InputFacts &facts = fp.inputs[static_cast<std::size_t>(input)];
    for (DataTable &t : in.data) {
      if (!t.cut)
        continue;
      TableCut &cut = *t.cut;
      const Hdu &hdu = *t.hdu;
      const std::string label = hdu.label();
      // A dropped table skips the rest of its planning, so its other fields are not to be relied
      // on; cut_row tests dropped before anything else.
      if (t.hasInsname && f.excludeInsnames.count(t.insname)) {
        cut.dropped = true;
        continue;
      }
      // The channels: of the instrument the table names, or for OI_INSPOL
      // of the one its first row names.
      std::string insname = t.insname;
      bool hasInsname = t.hasInsname;
      if (cut.kind == TableCut::Inspol) {
        cut.insnameCells = column_named(cut, "INSNAME");
        if (cut.insnameCells != nullptr && cut.insnameCells->code == 'A' &&
            hdu.rows > 0) {
          std::vector<unsigned char> row(static_cast<std::size_t>(hdu.rowBytes));
          in.file->read_rows(hdu, 0, 1, row.data(), pStatus);
          if (*pStatus != 0)
            return;
          insname = file::trim_right(std::string(
              reinterpret_cast<const char *>(row.data() +
                                             cut.insnameCells->offset),
              static_cast<std::size_t>(cut.insnameCells->bytes)));
          hasInsname = true;
        }
      }
      // nwave comes from the input's own OI_WAVELENGTH. When the instrument is unknown there is no
      // mask either, and the lengths of columns must speak for themselves further down.
      auto own = hasInsname ? facts.waves.find(insname) : facts.waves.end();
      if (own != facts.waves.end())
        cut.nwave = static_cast<LONGLONG>(own->second.size());
      if (f.byWave && hasInsname)
        cut.mask = own_mask(fp, input, insname);
      if (cut.mask != nullptr &&
          static_cast<LONGLONG>(cut.mask->keep.size()) != cut.nwave)
        cut.mask = nullptr;
      if (f.byWave && cut.mask == nullptr)
        plan.warn("note", input,
                  label + ": its instrument's channels are not known; the "
                          "wavelength range leaves it alone");
      // With no channel in range every row would be empty, so the table goes as a whole.
      if (cut.mask != nullptr && cut.mask->kept == 0) {
        cut.dropped = true;
        continue;
      }
      if (cut.kind == TableCut::Inspol && cut.insnameCells != nullptr)
        for (const auto &[name, values] : facts.waves) {
          // An OI_INSPOL names an instrument in each row, yet its rows share one shape, planned
          // from the first row's instrument. Rows of another instrument can stay only when it has
          // as many channels and the range keeps the same ones: of two with 5 channels, one
          // keeping 0 to 2 and the other 1 to 3, the second's rows go.
          const ChannelMask *m = f.byWave ? own_mask(fp, input, name) : nullptr;
          const bool same =
              static_cast<LONGLONG>(values.size()) == cut.nwave &&
              (cut.mask == nullptr || (m != nullptr && m->keep == cut.mask->keep));
          cut.insnameKept[name] =
              f.excludeInsnames.count(name) == 0 && (!f.byWave || same);
        }
      // When every channel stays no shape is planned and runs stays empty, which the correlation
      // passes below take to mean that the table loses nothing.
      if (cut.mask != nullptr && !cut.mask->all()) {
        // A heap's arrays are not cut: a standard per-channel column held
        // there would keep channels the table no longer has.
        for (const Column &c : *cut.columns) {
          const file::ColumnDef *def =
              hdu.kind != nullptr ? file::find_column(*hdu.kind, c.ttype.c_str())
                                  : nullptr;
          if ((c.code == 'P' || c.code == 'Q') && def != nullptr &&
              def->repeat != file::Repeat::Fixed) {
            fail_in(in.path, pStatus, BAD_TFORM,
                    "%s, column %s: stored as '%s', an array of the heap, "
                    "whose channels a wavelength range cannot cut",
                    label.c_str(), c.ttype.c_str(), c.tform.c_str());
            return;
          }
          if (c.code == 'P' || c.code == 'Q')
            plan.warn("note", input,
                      label + ", column " + c.ttype +
                          ": an array of the heap, left as it is by the "
                          "wavelength range");
        }
        // The kind too: which columns are per channel is the standard's
        // for its revision.
        std::string key =
            std::to_string(reinterpret_cast<std::uintptr_t>(hdu.kind)) + ' ' +
            std::to_string(hdu.rowBytes);
        // The key must hold everything plan_shape reads: the kind, the row length, each column's
        // name, number, type, sizes, offset and TDIM, and the mask. If plan_shape comes to depend
        // on something more, add it here, or one table would be given the shape of another that
        // differs in it.
        for (const Column &c : *cut.columns)
          key += '\n' + c.ttype + ' ' + std::to_string(c.number) + ' ' +
                 c.code + ' ' + std::to_string(c.repeat) + ' ' +
                 std::to_string(c.bytes) + ' ' + std::to_string(c.offset) +
                 ' ' + c.tdim;
        key += '\n';
        key.append(cut.mask->keep.begin(), cut.mask->keep.end());
        auto known = fp.shapes.find(key);
        if (known == fp.shapes.end()) {
          plan_shape(cut, hdu.kind, hdu.rowBytes, *cut.mask);
          // The shape is stored as copies, so tables of the same layout share the work of planning
          // it but not the data.
          fp.shapes.emplace(std::move(key),
                            FilterPlan::Shape{cut.runs, cut.reshaped,
                                              cut.outRowBytes});
        } else {
          cut.runs = known->second.runs;
          cut.reshaped = known->second.reshaped;
          cut.outRowBytes = known->second.outRowBytes;
        }
      }
      cut.target = column_named(cut, "TARGET_ID");
      if (cut.target != nullptr &&
          (!cut.target->plain_integer() || cut.target->repeat != 1))
        cut.target = nullptr;
      // Stations, by the table's own array.
      cut.station = column_named(cut, "STA_INDEX");
      if (cut.station != nullptr && !cut.station->plain_integer())
        cut.station = nullptr;
      // Station numbers mean something only within the array the table names, hence the lookup by
      // ARRNAME in this input alone. Without a longitude the value is 0, which makes a night run
      // from noon to noon UT.
      if (t.hasArrname) {
        auto a = facts.arrays.find(t.arrname);
        if (a != facts.arrays.end()) {
          cut.array = &a->second;
          cut.longitude = a->second.hasLongitude ? a->second.longitude : 0;
        }
      }
      const bool baselineKind = cut.kind == TableCut::Vis ||
                                cut.kind == TableCut::Vis2 ||
                                cut.kind == TableCut::T3;
      // OI_INSPOL describes the instrument over an interval for the data
      // of every baseline: no station cut applies to it.
      if (cut.kind == TableCut::Inspol)
        cut.station = nullptr;
      const bool stationCut =
          (cut.kind != TableCut::Inspol &&
           (!f.stations.empty() || !f.excludeStations.empty())) ||
          (baselineKind &&
           (!f.baselines.empty() || !f.excludeBaselines.empty()));
      // With no names to go by, cut_row refuses every row under --station or --baseline, while the
      // two exclude options remove none.
      if (stationCut && (cut.array == nullptr || cut.station == nullptr))
        plan.warn("selection", input,
                  label + ": names no OI_ARRAY of this file; its records "
                          "match no station name");
      if (hdu.kind != nullptr && hdu.kind->mjd != nullptr) {
        cut.mjd = column_named(cut, hdu.kind->mjd);
        if (cut.mjd != nullptr && !cut.mjd->plain_real())
          cut.mjd = nullptr;
      }
      // cut.mjd was looked up through hdu.kind just above, so kind is not null when it is set. An
      // end of the interval is of use only beside a start.
      if (cut.mjd != nullptr && hdu.kind->mjdEnd != nullptr) {
        cut.mjdEnd = column_named(cut, hdu.kind->mjdEnd);
        if (cut.mjdEnd != nullptr && !cut.mjdEnd->plain_real())
          cut.mjdEnd = nullptr;
      }
      if (cut.kind == TableCut::T3) {
        cut.u1 = column_named(cut, "U1COORD");
        cut.v1 = column_named(cut, "V1COORD");
        cut.u2 = column_named(cut, "U2COORD");
        cut.v2 = column_named(cut, "V2COORD");
      } else if (cut.kind == TableCut::Vis || cut.kind == TableCut::Vis2) {
        cut.u1 = column_named(cut, "UCOORD");
        cut.v1 = column_named(cut, "VCOORD");
      }
      // One unusable coordinate clears all four, since a baseline computed from the others would
      // be wrong. A BASELINE condition then reports that the table has no coordinates.
      for (const Column *c : {cut.u1, cut.v1, cut.u2, cut.v2})
        if (c != nullptr && (!c->plain_real() || c->repeat != 1)) {
          cut.u1 = cut.v1 = cut.u2 = cut.v2 = nullptr;
          break;
        }
      const Column *flag = column_named(cut, "FLAG");
      // FLAG must have one value for each channel, as its cells are indexed by channel in cut_row.
      // When the instrument is unknown its own length is accepted as the number of channels.
      if (flag != nullptr && flag->code == 'L' && flag->repeat > 0 &&
          (cut.nwave == 0 || flag->repeat == cut.nwave))
        cut.flag = flag;
      const LONGLONG perChannel =
          cut.nwave > 0 ? cut.nwave : flag != nullptr ? flag->repeat : 0;
      // The tests keep the address of each condition, so the filter's list must not grow or move
      // once an input has been planned.
      for (const Condition &c : f.where) {
        auto note = [&](const std::string &why) {
          plan.warn("note", input,
                    label + ": " + why + "; --where '" + c.text +
                        "' leaves it alone");
        };
        if (c.name == "BASELINE") {
          const bool has = cut.u1 != nullptr && cut.v1 != nullptr &&
                           (cut.kind != TableCut::T3 ||
                            (cut.u2 != nullptr && cut.v2 != nullptr));
          // A row test without a column is the mark for BASELINE: cut_row then computes the length
          // from the coordinates instead of reading a cell.
          if (has)
            cut.rowTests.push_back(RowTest{&c, nullptr});
          else
            note("no (u, v) coordinates");
          continue;
        }
        const Column *column = nullptr, *error = nullptr;
        // SNR names a pair of columns that depends on the table's type. A test that has an error
        // column is the sign to compare the ratio and not the value itself.
        if (c.name == "SNR") {
          static const char *const kPairs[][3] = {
              {"OI_VIS", "VISAMP", "VISAMPERR"},
              {"OI_VIS2", "VIS2DATA", "VIS2ERR"},
              {"OI_T3", "T3AMP", "T3AMPERR"},
              {"OI_FLUX", "FLUXDATA", "FLUXERR"}};
          for (const auto &p : kPairs)
            if (hdu.extname == p[0]) {
              column = column_named(cut, p[1]);
              error = column_named(cut, p[2]);
            }
          if (column == nullptr || error == nullptr) {
            note("no value and error to take a signal-to-noise ratio of");
            continue;
          }
        } else {
          column = column_named(cut, c.name.c_str());
          if (column == nullptr) {
            note("no column " + c.name);
            continue;
          }
        }
        const Column *both[] = {column, error};
        bool plain = true;
        for (const Column *b : both)
          plain = plain && (b == nullptr || plain_number(*b));
        if (!plain) {
          note("column " + column->ttype + " is not stored as plain numbers");
          continue;
        }
        const file::ColumnDef *def =
            hdu.kind != nullptr ? file::find_column(*hdu.kind,
                                                    column->ttype.c_str())
                                : nullptr;
        // A length of 1 proves nothing, since with one channel every scalar column has it; such a
        // column counts as per channel only when the standard says so. With 5 channels, an extra
        // column of 5 values is taken as per channel by its length.
        const bool channelColumn =
            (def != nullptr && def->repeat == file::Repeat::Channels) ||
            (perChannel > 1 && column->repeat == perChannel);
        if (channelColumn && column->repeat == perChannel &&
            (error == nullptr || error->repeat == perChannel)) {
          // A channel that fails a condition is flagged, not removed, so a table without a usable
          // FLAG has nowhere to record the verdict and is left alone.
          if (cut.flag == nullptr)
            note("no FLAG column to flag its channels by");
          else
            cut.channelTests.push_back(ChannelTest{&c, column, error});
        } else if (!channelColumn && column->repeat == 1 && error == nullptr) {
          // One value speaks for the whole record, so a failure here removes the row.
          cut.rowTests.push_back(RowTest{&c, column});
        } else {
          note("column " + column->ttype + " holds " +
               std::to_string(column->repeat) +
               " values a row, neither one nor one a channel");
        }
      }
      for (const Column &c : *cut.columns) {
        // Only a wavelength range changes which channels exist, and so the numbers in a
        // correlation matrix; without one these columns stay as they are.
        if (!f.byWave || !t.hasCorrname)
          break;
        const file::ColumnDef *def =
            hdu.kind != nullptr ? file::find_column(*hdu.kind, c.ttype.c_str())
                                : nullptr;
        if (def != nullptr && def->ref == file::Ref::Corrindx &&
            c.plain_integer() && c.repeat == 1)
          cut.corrindx.push_back(&c);
      }
    }
  // A correlation matrix is rewritten when a table that indexes it loses
  // channels; then every table that indexes it follows the new numbers.
  for (int pass = 0; pass < 2; ++pass)
    for (DataTable &t : in.data) {
      if (!t.cut || t.cut->dropped || t.cut->corrindx.empty() ||
          !t.hasCorrname)
        continue;
      const auto key = std::make_pair(input, t.corrname);
      TableCut &cut = *t.cut;
      // The first pass marks the matrices that some table's cut affects, the second ties every
      // table that uses one to it. They cannot be one loop: a table that keeps all its channels
      // may come before the one that loses some, and its references change as well.
      if (pass == 0 && !cut.runs.empty()) {
        const Hdu *corrHdu = nullptr;
        for (const Hdu &hdu : in.file->hdus()) {
          std::string name;
          if (hdu.kind != nullptr && hdu.extname == "OI_CORR" &&
              hdu.string_value("CORRNAME", &name) && name == t.corrname) {
            corrHdu = &hdu;
            break;
          }
        }
        if (corrHdu == nullptr)
          continue; // named but absent: the writer warns of it
        // Tables that name the same matrix share this one entry. Its address goes into their cuts
        // and later into fp.corrs, so the entry must stay where it is.
        CorrCut &corr = fp.corrCuts[key];
        corr.rewrite = true;
        corr.hdu = corrHdu;
        corr.iindx = corrHdu->column("IINDX");
        corr.jindx = corrHdu->column("JINDX");
        if (corr.iindx == nullptr || corr.jindx == nullptr ||
            !corr.iindx->plain_integer() || !corr.jindx->plain_integer() ||
            corr.iindx->repeat != 1 || corr.jindx->repeat != 1) {
          fail_in(in.path, pStatus, BAD_TFORM,
                  "%s: needs IINDX and JINDX columns of integers for its "
                  "correlations to follow the channels kept",
                  corrHdu->label().c_str());
          return;
        }
      } else if (pass == 1) {
        // Nothing is found when no table that uses the matrix lost channels; corr then stays
        // unset, and the matrix and the references to it are not renumbered.
        auto found = fp.corrCuts.find(key);
        if (found != fp.corrCuts.end())
          cut.corr = &found->second;
      }
    }
}

// Makes the checks that need all inputs together, so it must come after every input has been
// gathered and planned and the output tables are known. The first error ends it.
void plan_filter(Plan &plan, STATUS *pStatus) {
  FilterPlan &fp = plan.filter;
  const Filter &f = fp.filter;
  if (!f.active || *pStatus != 0)
    return;
  // Names that no input has: a --where column fails, a station warns.
  for (const Condition &c : f.where) {
    // BASELINE and SNR are computed and need no column. A column that some inputs have passes
    // here, and the tables without it got their note earlier; one that no input has is most likely
    // misspelt and would silently cut nothing.
    if (c.name == "BASELINE" || c.name == "SNR" || fp.dataColumns.count(c.name))
      continue;
    std::vector<std::string> known(fp.dataColumns.begin(), fp.dataColumns.end());
    known.push_back("BASELINE");
    known.push_back("SNR");
    const std::vector<std::string> close = close_names(c.name, known);
    std::string message = "--where '" + c.text + "': no data table of the "
                          "inputs has a column " + c.name;
    if (!close.empty())
      message += "; close: " + list_text(close);
    fail(pStatus, OI_MERGE_BAD_OPTION, "%s", message.c_str());
    return;
  }
  // The stations of all inputs are pooled, since a selection may name one that only some files
  // have. The input number -1 says that the warning belongs to no single file.
  if (uses_stations(f)) {
    std::set<std::string> known;
    for (const FilterPlan::InputFacts &facts : fp.inputs)
      for (const auto &[name, a] : facts.arrays)
        for (const auto &[index, sta] : a.names)
          known.insert(sta);
    std::set<std::string> given(f.stations);
    given.insert(f.excludeStations.begin(), f.excludeStations.end());
    for (const auto *set : {&f.baselines, &f.excludeBaselines})
      for (const auto &[a, b] : *set) {
        given.insert(a);
        given.insert(b);
      }
    for (const std::string &name : given)
      if (known.count(name) == 0)
        plan.warn("selection", -1,
                  "no input's OI_ARRAY has a station " + quoted(name));
  }
  // Two inputs' instruments of one name and the same channels (within the
  // tolerance) are one table: the range must cut both alike, as the data of
  // each were read by its own.
  for (std::size_t i = 0; i < plan.inputs.size() && f.byWave; ++i)
    for (const auto &[name, output] : plan.inputs[i].wavelengths) {
      const ChannelMask *own = own_mask(fp, static_cast<int>(i), name);
      const ChannelMask *written = mask_of(plan, output);
      // Take a channel at 2.20000e-6 in one input and 2.20001e-6 in another, merged as equal. A
      // --wave-max of 2.200005e-6 keeps the first and cuts the second, and rows of different
      // lengths cannot share a table.
      if (own != nullptr && written != nullptr && own->keep != written->keep) {
        const NamedTable &t = plan.wavelengths[output];
        fail(pStatus, OI_MERGE_BAD_OPTION,
             "the wavelength range cuts OI_WAVELENGTH %s of %s and of %s, "
             "merged as one table, at different channels: a bound lies "
             "within the tolerance of a channel; move it away",
             quoted(name).c_str(), plan.inputs[i].path.c_str(),
             plan.inputs[static_cast<std::size_t>(t.input)].path.c_str());
        return;
      }
    }
  // The rewritten correlation tables, by the output table each is. Under
  // --dedup the equal OI_CORR of several inputs are one table, which the
  // data of each would then renumber by the elements its own rows keep.
  for (auto &[key, corr] : fp.corrCuts) {
    const InputPlan &in = plan.inputs[static_cast<std::size_t>(key.first)];
    auto output = in.corrs.find(key.second);
    if (output == in.corrs.end())
      continue;
    // emplace does not replace, so added is false when another input's rewritten matrix already
    // stands for the same output table.
    auto [at, added] = fp.corrs.emplace(output->second, &corr);
    if (!added) {
      fail(pStatus, OI_MERGE_BAD_OPTION,
           "the wavelength range cuts the channels of OI_CORR %s of %s, "
           "which --dedup makes one with another input's: cut without "
           "--dedup, or merge the cut file again with it",
           quoted(key.second).c_str(), in.path.c_str());
      return;
    }
  }
}

namespace {

#if defined(__SSE2__)
// Two big-endian doubles: the bytes of each 16-bit word swapped, then the
// words of each half reversed.
inline __m128d load2_big_endian(const unsigned char *p) {
  // Rows put no demand on alignment, hence the unaligned load. Bytes 0 to 7 become 1 0 3 2 5 4 7 6
  // after the first step, and reversing the four words gives 7 6 5 4 3 2 1 0.
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  v = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
  v = _mm_shufflelo_epi16(v, 0x1B);
  v = _mm_shufflehi_epi16(v, 0x1B);
  return _mm_castsi128_pd(v);
}
#endif

inline double load_double(const unsigned char *p) {
  const std::uint64_t v = raw::load64(p);
  double d;
  std::memcpy(&d, &v, 8);
  return d;
}

// Sets the bits of word in bits from bit `at` on; bits holds them all.
inline void or_bits(std::vector<std::uint64_t> &bits, std::uint64_t at,
                    std::uint64_t word) {
  const std::size_t w = static_cast<std::size_t>(at >> 6);
  const unsigned shift = static_cast<unsigned>(at & 63);
  // From bit 60 on, the low four bits of word land here and the rest in the next element. The test
  // on shift is needed because shifting by 64 is undefined, and the next element is touched only
  // if bits fall there, as it may lie past the end.
  bits[w] |= word << shift;
  if (shift != 0 && (word >> (64 - shift)) != 0)
    bits[w + 1] |= word >> (64 - shift);
}

// Channels tested in one pass: a pass's verdicts stay in the first level of
// the cache, and its loops are long enough to be vectorised.
constexpr LONGLONG kChannelBlock = 512;

// fail[j] = 1 where value j of load does not satisfy c, else 0: loops with
// no branch in them, one for each operator.
template <class Load>
void fails_of(const Condition &c, const Load &load, LONGLONG m,
              unsigned char *fail) {
  // Each loop negates the comparison instead of using the opposite one, so that NaN fails: !(x <
  // v) is true for it, x >= v would be false. The switch stands outside the loops to be decided
  // once a block.
  const double v = c.value;
  switch (c.op) {
  case Compare::Less:
    for (LONGLONG j = 0; j < m; ++j)
      fail[j] = static_cast<unsigned char>(!(load(j) < v));
    break;
  case Compare::LessEqual:
    for (LONGLONG j = 0; j < m; ++j)
      fail[j] = static_cast<unsigned char>(!(load(j) <= v));
    break;
  case Compare::Greater:
    for (LONGLONG j = 0; j < m; ++j)
      fail[j] = static_cast<unsigned char>(!(load(j) > v));
    break;
  case Compare::GreaterEqual:
    for (LONGLONG j = 0; j < m; ++j)
      fail[j] = static_cast<unsigned char>(!(load(j) >= v));
    break;
  case Compare::Equal:
    for (LONGLONG j = 0; j < m; ++j)
      fail[j] = static_cast<unsigned char>(!(load(j) == v));
    break;
  case Compare::NotEqual:
    for (LONGLONG j = 0; j < m; ++j) {
      const double x = load(j);
      fail[j] = static_cast<unsigned char>(!(x == x && x != v));
    }
    break;
  }
}

// The verdicts on m doubles of a column, each divided by its error's
// magnitude when errors is given: two at a time where the processor has
// SSE2 (no compiler vectorises the loads, which are big-endian), with the
// same comparisons and the same rounding as one at a time.
void double_fails(const Condition &c, const unsigned char *values,
                  const unsigned char *errors, LONGLONG m,
                  unsigned char *fail) {
  LONGLONG j = 0;
#if defined(__SSE2__)
  const __m128d v = _mm_set1_pd(c.value);
  const __m128d sign = _mm_set1_pd(-0.0);
  for (; j + 2 <= m; j += 2) {
    __m128d x = load2_big_endian(values + 8 * j);
    // Clearing the sign bit takes the magnitude of the value; the error keeps its sign. A value of
    // -6 with an error of 2 gives 3. An error of 0 gives infinity, or NaN when the value is 0 too,
    // which then fails every comparison.
    if (errors != nullptr)
      x = _mm_div_pd(_mm_andnot_pd(sign, x),
                     load2_big_endian(errors + 8 * j));
    __m128d holds;
    switch (c.op) {
    case Compare::Less:
      holds = _mm_cmplt_pd(x, v);
      break;
    case Compare::LessEqual:
      holds = _mm_cmple_pd(x, v);
      break;
    case Compare::Greater:
      holds = _mm_cmpgt_pd(x, v);
      break;
    case Compare::GreaterEqual:
      holds = _mm_cmpge_pd(x, v);
      break;
    case Compare::Equal:
      holds = _mm_cmpeq_pd(x, v);
      break;
    default: // NotEqual, of a number
      // cmpneq is true for NaN, unlike the other comparisons here, so the ordered test is needed
      // to make a missing value fail.
      holds = _mm_and_pd(_mm_cmpneq_pd(x, v), _mm_cmpord_pd(x, x));
      break;
    }
    // Bit 0 belongs to the first of the two values and bit 1 to the second; the exclusive or turns
    // holding into failing.
    const int bits = _mm_movemask_pd(holds);
    fail[j] = static_cast<unsigned char>((bits & 1) ^ 1);
    fail[j + 1] = static_cast<unsigned char>(((bits >> 1) & 1) ^ 1);
  }
#endif
  // What the pairs left over: the last value of an odd count, or all m where SSE2 is absent. With
  // m = 5 the loop above ends at j = 4 and one value is done here.
  const unsigned char *restValues = values + 8 * j;
  if (errors == nullptr) {
    fails_of(c,
             [restValues](LONGLONG i) {
               return load_double(restValues + 8 * i);
             },
             m - j, fail + j);
    return;
  }
  const unsigned char *restErrors = errors + 8 * j;
  fails_of(c,
           [restValues, restErrors](LONGLONG i) {
             return std::fabs(load_double(restValues + 8 * i)) /
                    load_double(restErrors + 8 * i);
           },
           m - j, fail + j);
}

// The verdicts of test t on channels k0 .. k0 + m - 1 of a row.
void channel_fails(const ChannelTest &t, const unsigned char *row,
                   LONGLONG k0, LONGLONG m, unsigned char *fail) {
  const Column &col = *t.column;
  // repeat is not 0: planning adds a channel test only for a column with as many values as the
  // table has flags.
  const LONGLONG width = col.bytes / col.repeat;
  const unsigned char *values = row + col.offset + k0 * width;
  const Column *err = t.error;
  // Doubles, the columns' usual type, are loaded without the switch of
  // types.
  if (col.code == 'D' && err == nullptr) {
    double_fails(*t.condition, values, nullptr, m, fail);
    return;
  }
  if (err == nullptr) {
    const char code = col.code;
    fails_of(*t.condition,
             [values, code, width](LONGLONG j) {
               return value_of(values, code, width, j);
             },
             m, fail);
    return;
  }
  const LONGLONG errWidth = err->bytes / err->repeat;
  const unsigned char *errors = row + err->offset + k0 * errWidth;
  if (col.code == 'D' && err->code == 'D') {
    double_fails(*t.condition, values, errors, m, fail);
    return;
  }
  // Any other mix of types takes the slower way, with each value decoded by its own type letter
  // and width.
  const char code = col.code, errCode = err->code;
  fails_of(*t.condition,
           [=](LONGLONG j) {
             return std::fabs(value_of(values, code, width, j)) /
                    value_of(errors, errCode, errWidth, j);
           },
           m, fail);
}

} // namespace

// Decides whether one row stays. The row is in the input's layout and is not changed: channels to
// flag are only marked in bits, from position at on, and counted in pFlagged. Those bits must be
// clear on entry, since marks are added and not overwritten. False means the row goes; the
// whole-row tests come first, so most rows refused never have their channels read.
bool cut_row(const Plan &plan, const TableCut &cut, const unsigned char *row,
             LONGLONG *pFlagged, std::vector<std::uint64_t> *bits,
             std::uint64_t at) {
  *pFlagged = 0;
  const Filter &f = plan.filter.filter;
  if (cut.dropped)
    return false;
  if (!f.excludeTargets.empty() && cut.target != nullptr) {
    const InputPlan &in = plan.inputs[static_cast<std::size_t>(cut.input)];
    auto found = in.targetById.find(
        file::get_integer(row + cut.target->offset, cut.target->code));
    // A TARGET_ID that the input's target list does not hold has no name to exclude, so the row
    // stays.
    if (found != in.targetById.end() &&
        f.excludeTargets.count(in.targets[found->second].name))
      return false;
  }
  if (cut.insnameCells != nullptr) {
    const char *cell =
        reinterpret_cast<const char *>(row + cut.insnameCells->offset);
    std::size_t n = static_cast<std::size_t>(cut.insnameCells->bytes);
    while (n > 0 && (cell[n - 1] == ' ' || cell[n - 1] == '\0'))
      --n;
    const std::string_view name(cell, n);
    auto known = cut.insnameKept.find(name);
    // An instrument that was not listed in planning has unknown channels, so under a wavelength
    // range its rows go; without a range they go only when the name itself is excluded.
    if (known != cut.insnameKept.end()
            ? !known->second
            : f.byWave || f.excludeInsnames.count(std::string(name)) != 0)
      return false;
  }
  if (uses_stations(f) && cut.kind != TableCut::Inspol) {
    const bool baselineKind = cut.kind == TableCut::Vis ||
                              cut.kind == TableCut::Vis2 ||
                              cut.kind == TableCut::T3;
    // The row's stations, decoded once: their names where the array has
    // them.
    const std::string *names[3] = {nullptr, nullptr, nullptr};
    int n = 0;
    bool known = cut.station != nullptr && cut.array != nullptr;
    if (known) {
      const LONGLONG width = cut.station->bytes / cut.station->repeat;
      // A row has two stations or three, and names has room for no more.
      n = static_cast<int>(std::min<LONGLONG>(cut.station->repeat, 3));
      for (int k = 0; k < n; ++k) {
        const long long index = file::get_integer(
            row + cut.station->offset + k * width, cut.station->code);
        // One index the array does not list makes the row's stations unknown as a set, which fails
        // --station and --baseline. The names that were found still count for --exclude-station.
        auto name = cut.array->names.find(index);
        if (name == cut.array->names.end())
          known = false;
        else
          names[k] = &name->second;
      }
    }
    if (!f.stations.empty()) {
      if (!known)
        return false;
      // Every station of the row must be listed: --station A0,B2,C1 keeps the triangle of those
      // three but not A0, B2, D0. For the exclusion below a single listed station is enough.
      for (int k = 0; k < n; ++k)
        if (f.stations.count(*names[k]) == 0)
          return false;
    }
    if (!f.excludeStations.empty())
      for (int k = 0; k < n; ++k)
        if (names[k] != nullptr && f.excludeStations.count(*names[k]))
          return false;
    if (baselineKind && (!f.baselines.empty() || !f.excludeBaselines.empty())) {
      std::pair<std::string, std::string> pairs[3];
      int npairs = 0;
      // A closure triangle stands for its three sides, so --baseline needs all three listed and
      // --exclude-baseline removes the triangle for any one. With unknown stations there are no
      // pairs: the first refuses the row, the second lets it stay.
      if (known && n == 2) {
        pairs[npairs++] = pair_of(*names[0], *names[1]);
      } else if (known && n == 3) {
        pairs[npairs++] = pair_of(*names[0], *names[1]);
        pairs[npairs++] = pair_of(*names[1], *names[2]);
        pairs[npairs++] = pair_of(*names[0], *names[2]);
      }
      if (!f.baselines.empty()) {
        if (npairs == 0)
          return false;
        for (int k = 0; k < npairs; ++k)
          if (f.baselines.count(pairs[k]) == 0)
            return false;
      }
      for (int k = 0; k < npairs; ++k)
        if (f.excludeBaselines.count(pairs[k]))
          return false;
    }
  }
  if (!f.nights.empty() || !f.excludeNights.empty()) {
    const double mjd =
        cut.mjd != nullptr ? file::get_real(row + cut.mjd->offset, cut.mjd->code)
                           : NAN;
    // The night a record belongs to began at local noon of its date:
    // local mean solar time is UT shifted by the longitude.
    const double local = mjd + cut.longitude / 360.0 - 0.5;
    // At longitude -70.4 an MJD of 59000.1 gives 59000.1 - 0.196 - 0.5 = 58999.404, the night
    // 58999, so a record taken after midnight UT counts with the evening before. An undated row
    // fails --night but passes --exclude-night, as no night can be said to match.
    const bool dated = std::isfinite(local);
    long long night = dated ? static_cast<long long>(std::floor(local)) : 0;
    // An interval (OI_INSPOL's) belongs to every night it meets: it stays
    // for the data of any kept night, and goes only when all its nights go.
    long long last = night;
    if (dated && cut.mjdEnd != nullptr) {
      const double end =
          file::get_real(row + cut.mjdEnd->offset, cut.mjdEnd->code) +
          cut.longitude / 360.0 - 0.5;
      // An end before the start, or 3660 days or more after it, is ignored and the row counts for
      // its first night alone. This also bounds the two loops below, which step through the nights
      // one by one.
      if (std::isfinite(end) && end >= local && end - local < 3660)
        last = static_cast<long long>(std::floor(end));
    }
    if (!f.nights.empty()) {
      bool meets = false;
      for (long long n = night; dated && n <= last && !meets; ++n)
        meets = f.nights.count(n) != 0;
      if (!meets)
        return false;
    }
    if (dated && !f.excludeNights.empty()) {
      bool all = true;
      for (long long n = night; n <= last && all; ++n)
        all = f.excludeNights.count(n) != 0;
      if (all)
        return false;
    }
  }
  for (const RowTest &t : cut.rowTests) {
    double x = NAN;
    if (t.column != nullptr) {
      x = value_at(row, *t.column, 0);
    } else {
      // Baselines are metres to kilometres: no sum of squares overflows.
      const double u1 = value_at(row, *cut.u1, 0), v1 = value_at(row, *cut.v1, 0);
      x = std::sqrt(u1 * u1 + v1 * v1);
      if (cut.kind == TableCut::T3) {
        const double u2 = value_at(row, *cut.u2, 0),
                     v2 = value_at(row, *cut.v2, 0);
        // The third side of the triangle is the sum of the first two, and the condition is tested
        // on the longest. Two equal sides of (30, 40) are 50 long each and the third, (60, 80), is
        // 100, so BASELINE is 100.
        const double u3 = u1 + u2, v3 = v1 + v2;
        x = std::max({x, std::sqrt(u2 * u2 + v2 * v2),
                      std::sqrt(u3 * u3 + v3 * v3)});
        // std::max can pass over a NaN, depending on its place in the list, so an undefined
        // coordinate is carried into the result by hand.
        if (std::isnan(u1 + v1 + u2 + v2))
          x = NAN;
      }
    }
    if (!t.condition->holds(x))
      return false;
  }
  LONGLONG flagged = 0;
  if (cut.flag != nullptr && (!cut.channelTests.empty() || f.dropFlagged)) {
    const LONGLONG n = cut.flag->repeat;
    const unsigned char *rowFlags = row + cut.flag->offset;
    const char *keep = cut.mask != nullptr ? cut.mask->keep.data() : nullptr;
    if (bits != nullptr) {
      // Rounded up to whole words: 30 flags from bit 100 end at 130 and need three. New words
      // start at zero, and the bits of earlier rows are kept.
      const std::size_t words = static_cast<std::size_t>(
          (at + static_cast<std::uint64_t>(n) + 63) >> 6);
      if (bits->size() < words)
        bits->resize(words, 0);
    }
    // A block of channels at a time: which the tests ask about (kept by the
    // channel cut, not flagged already), then each test's verdicts over the
    // block, folded in. The row itself is only read.
    unsigned char asked[kChannelBlock], open[kChannelBlock],
        fail[kChannelBlock];
    unsigned char anyOpen = 0;
    for (LONGLONG k0 = 0; k0 < n; k0 += kChannelBlock) {
      const LONGLONG m = std::min(kChannelBlock, n - k0);
      const unsigned char *flagsHere = rowFlags + k0;
      if (keep != nullptr) {
        const char *keepHere = keep + k0;
        // & rather than && keeps the loop free of branches. A channel that is cut or already
        // flagged is not asked about, so it is neither counted nor marked.
        for (LONGLONG j = 0; j < m; ++j)
          asked[j] = static_cast<unsigned char>((keepHere[j] != 0) &
                                                (flagsHere[j] != 'T'));
      } else {
        for (LONGLONG j = 0; j < m; ++j)
          asked[j] = static_cast<unsigned char>(flagsHere[j] != 'T');
      }
      // open starts as the channels asked about, and each test can only close some: a channel
      // stays open when it meets every condition.
      std::memcpy(open, asked, static_cast<std::size_t>(m));
      for (const ChannelTest &t : cut.channelTests) {
        channel_fails(t, row, k0, m, fail);
        for (LONGLONG j = 0; j < m; ++j)
          open[j] &= static_cast<unsigned char>(fail[j] ^ 1);
      }
      LONGLONG here = 0;
      for (LONGLONG j = 0; j < m; ++j) {
        // Adds 1 for a channel asked about that a test has closed, 0 for any other.
        here += asked[j] - open[j];
        anyOpen |= open[j];
      }
      flagged += here;
      if (bits != nullptr && here > 0)
        for (LONGLONG j = 0; j < m; j += 64) {
          std::uint64_t word = 0;
          const LONGLONG e = std::min<LONGLONG>(64, m - j);
          // The exclusive or is 1 just for the newly failed channels. Up to 64 are gathered in one
          // word, whatever bit position they then land on.
          for (LONGLONG i = 0; i < e; ++i)
            word |= std::uint64_t(asked[j + i] ^ open[j + i]) << i;
          if (word != 0)
            or_bits(*bits, at + static_cast<std::uint64_t>(k0 + j), word);
        }
    }
    // True also for a row whose kept channels were all flagged in the file itself, without any
    // test failing. A table whose FLAG could not be used never gets here and keeps its rows.
    if (f.dropFlagged && anyOpen == 0) {
      // The row goes: its bits are the next row's.
      if (bits != nullptr && flagged > 0)
        for (LONGLONG k = 0; k < n; ++k) {
          // Cleared one by one because the first and last words may hold bits of neighbouring
          // rows.
          const std::uint64_t b = at + static_cast<std::uint64_t>(k);
          (*bits)[static_cast<std::size_t>(b >> 6)] &=
              ~(std::uint64_t(1) << (b & 63));
        }
      return false;
    }
  }
  *pFlagged = flagged;
  return true;
}

// Writes into FLAG what cut_row marked for this row and returns how many flags it set. It needs
// the same position at, a cut that has a flag column, and the row still in its input layout, so it
// belongs before reshape_row.
LONGLONG apply_flag_bits(const TableCut &cut, unsigned char *row,
                         const std::vector<std::uint64_t> &bits,
                         std::uint64_t at) {
  const LONGLONG n = cut.flag->repeat;
  unsigned char *flags = row + cut.flag->offset;
  LONGLONG count = 0;
  const std::uint64_t end = at + static_cast<std::uint64_t>(n);
  // A word at a time: most words of most rows hold no flag.
  for (std::uint64_t b = at; b < end;) {
    const std::size_t w = static_cast<std::size_t>(b >> 6);
    // bits may be shorter than this row's range; beyond its end nothing was marked.
    if (w >= bits.size())
      break;
    std::uint64_t word = bits[w] >> (b & 63);
    const std::uint64_t span = std::min<std::uint64_t>(64 - (b & 63), end - b);
    // The mask drops bits that belong to the next row. It is skipped for a full word, as a shift
    // by 64 is undefined. From bit 100 on, 28 bits are left in the word, so a row of 30 takes 28
    // here and 2 in the next turn.
    if (span < 64)
      word &= (std::uint64_t(1) << span) - 1;
    while (word != 0) {
      const int bit = __builtin_ctzll(word);
      flags[b - at + static_cast<std::uint64_t>(bit)] = 'T';
      ++count;
      // Removes the lowest set bit, so each turn finds the next flag and the loop ends when none
      // is left; ctz would be undefined for 0.
      word &= word - 1;
    }
    b += span;
  }
  return count;
}

// Joins the notes of a later stretch of rows to those of an earlier one. The order matters for
// lastNight, which must be that of the last dated row. An empty side takes over the other's
// storage instead of copying it, so later is not to be used afterwards.
void KeptNotes::add(KeptNotes &&later) {
  if (nights.empty())
    nights.swap(later.nights);
  else
    nights.insert(later.nights.begin(), later.nights.end());
  if (later.anyNight) {
    anyNight = true;
    lastNight = later.lastNight;
  }
  if (corrKept.empty())
    corrKept.swap(later.corrKept);
  else
    corrKept.insert(corrKept.end(), later.corrKept.begin(),
                    later.corrKept.end());
}

// Meant for a row that cut_row has kept, still in its input form: it reads the original matrix
// indices, so it must come before renumber_corrindx.
void note_kept_row(const TableCut &cut, const unsigned char *row,
                   KeptNotes &notes) {
  if (cut.mjd != nullptr) {
    const double local =
        file::get_real(row + cut.mjd->offset, cut.mjd->code) +
        cut.longitude / 360.0 - 0.5;
    // Records come night after night: the set is asked only on a change.
    if (std::isfinite(local)) {
      const long long night = static_cast<long long>(std::floor(local));
      if (!notes.anyNight || night != notes.lastNight)
        notes.nights.insert(night);
      notes.anyNight = true;
      notes.lastNight = night;
    }
  }
  if (cut.corr == nullptr)
    return;
  for (const Column *c : cut.corrindx) {
    const long long first = file::get_integer(row + c->offset, c->code);
    if (first <= 0 || (c->hasNull && first == c->tnull))
      continue;
    // Channel k of the row is element first + k of the matrix. With a first of 11, four channels
    // and a mask that keeps 1 and 2, elements 12 and 13 are noted.
    for (LONGLONG k = 0; k < cut.nwave; ++k)
      if (cut.mask == nullptr || cut.mask->keep[static_cast<std::size_t>(k)])
        notes.corrKept.push_back(first + k);
  }
}

// Works only once finish_filter has sorted the kept elements, and before reshape_row, as it uses
// the input's column offsets.
void renumber_corrindx(const TableCut &cut, unsigned char *row) {
  if (cut.corr == nullptr)
    return;
  LONGLONG firstKept = 0;
  // The cell must name the first channel that is left. If channels 1 and 2 of a row starting at 11
  // stay and are the only elements kept, the new value is the number of element 12, which is 1.
  if (cut.mask != nullptr)
    while (firstKept < cut.nwave &&
           !cut.mask->keep[static_cast<std::size_t>(firstKept)])
      ++firstKept;
  for (const Column *c : cut.corrindx) {
    unsigned char *cell = row + c->offset;
    const long long first = file::get_integer(cell, c->code);
    // The same test as in note_kept_row: a null or non-positive index refers to no element, none
    // was noted for it, and the cell stays as it is.
    if (first <= 0 || (c->hasNull && first == c->tnull))
      continue;
    const long long to = cut.corr->renumbered(first + firstKept);
    if (to > 0)
      file::put_integer(cell, c->code, to);
  }
}

// out must have room for outRowBytes and must not overlap in, as memcpy requires. A cut without
// runs copies nothing, so a table that keeps its shape needs its rows copied some other way.
void reshape_row(const TableCut &cut, const unsigned char *in,
                 unsigned char *out) {
  for (const ByteRun &r : cut.runs)
    std::memcpy(out + r.to, in + r.from, static_cast<std::size_t>(r.bytes));
}

// Draws the selection together once every row of every input has been decided: it needs the notes
// of all tables and their counts of kept rows. Renumbering can start only after it, as it
// completes the lists of kept matrix elements.
void finish_filter(Plan &plan, STATUS *pStatus) {
  FilterPlan &fp = plan.filter;
  if (!fp.filter.active || *pStatus != 0)
    return;
  // What every table's kept rows noted: the nights, and the correlations
  // each rewritten OI_CORR keeps.
  for (InputPlan &in : plan.inputs)
    for (DataTable &t : in.data) {
      if (!t.cut)
        continue;
      KeptNotes &notes = t.cut->notes;
      fp.nightsKept.insert(notes.nights.begin(), notes.nights.end());
      if (t.cut->corr != nullptr) {
        std::vector<long long> &kept = t.cut->corr->kept;
        kept.insert(kept.end(), notes.corrKept.begin(), notes.corrKept.end());
      }
      // Swapping with an empty vector gives the memory back, which clear() would not; the numbers
      // now stand in the matrix's own list.
      std::vector<long long>().swap(notes.corrKept);
    }
  for (auto &[key, corr] : fp.corrCuts) {
    // Several tables and rows may have noted the same element, in any order. renumbered() takes
    // the position in this list as the new number, so it must be sorted and each element must
    // occur once.
    std::sort(corr.kept.begin(), corr.kept.end());
    corr.kept.erase(std::unique(corr.kept.begin(), corr.kept.end()),
                    corr.kept.end());
    InputPlan &in = plan.inputs[static_cast<std::size_t>(key.first)];
    const Hdu &hdu = *corr.hdu;
    // Read at most 65536 rows at a time, so the memory does not grow with the size of the matrix.
    std::vector<unsigned char> rows(static_cast<std::size_t>(
        std::min<LONGLONG>(hdu.rows, 1 << 16) * hdu.rowBytes));
    corr.rowsKept = 0;
    for (LONGLONG first = 0; first < hdu.rows && *pStatus == 0;
         first += 1 << 16) {
      const LONGLONG n = std::min<LONGLONG>(1 << 16, hdu.rows - first);
      in.file->read_rows(hdu, first, n, rows.data(), pStatus);
      for (LONGLONG r = 0; r < n && *pStatus == 0; ++r) {
        const unsigned char *row = rows.data() + r * hdu.rowBytes;
        // A correlation stays only when both of its elements do; one that points to a dropped
        // channel on either side is not counted.
        if (corr.renumbered(file::get_integer(row + corr.iindx->offset,
                                              corr.iindx->code)) > 0 &&
            corr.renumbered(file::get_integer(row + corr.jindx->offset,
                                              corr.jindx->code)) > 0)
          ++corr.rowsKept;
      }
    }
    release(plan, in);
    if (*pStatus != 0)
      return;
  }
  // OI_INSPOL describes the instrument, and stays through station cuts:
  // kept alone it is no data kept, unless the inputs have nothing else.
  bool any = false, anyMeasured = false, measured = false;
  for (const InputPlan &in : plan.inputs)
    for (const DataTable &t : in.data) {
      const bool inspol = t.cut && t.cut->kind == TableCut::Inspol;
      measured = measured || !inspol;
      any = any || t.kept;
      anyMeasured = anyMeasured || (t.kept && !inspol);
    }
  // When the inputs hold any measured data, some of that must be left: if all OI_VIS2 rows go and
  // only OI_INSPOL rows stay, the selection counts as empty.
  if (measured)
    any = anyMeasured;
  if (!any)
    fail(pStatus, OI_MERGE_NOTHING_KEPT,
         "the selection keeps no data of any input; nothing written");
  for (long long night : fp.filter.nights)
    if (any && fp.nightsKept.count(night) == 0)
      plan.warn("selection", -1,
                "no record kept belongs to the night of " + night_text(night));
}

} // namespace tolvane::lossless
