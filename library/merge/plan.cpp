// Planning the lossless merge: every input opened and described, its small
// tables read, and every decision taken before a byte of data is copied:
// which wavelength and array tables are one, what each input's names and
// TARGET_IDs become, which rows and tables a selection keeps.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <sys/resource.h>

#include "merge/lossless_merge.h"
#include "common/task_pool.h"
#include "fits/read_ahead.h"
#include "merge/refs.h"
#include "merge/table_index.h"
#include "common/status.h"

namespace tolvane::lossless {

namespace {

using file::Ref;

// Array positions (metres) and other real array values agree this closely.
constexpr double kPositionTolerance = 1e-3;
// Rows read at a time when a selection is planned.
constexpr LONGLONG kChunkBytes = 4 << 20;

using file::quoted;

// The strings of one column of a small table.
std::vector<std::string> read_strings(InputFile &in, const Hdu &hdu,
                                      const Column &col, STATUS *pStatus) {
  std::vector<std::string> values;
  if (*pStatus != 0 || hdu.rows == 0)
    return values;
  in.move_to(hdu, pStatus);
  const LONGLONG width = std::max<LONGLONG>(col.repeat, 1);
  std::vector<char> cell(static_cast<std::size_t>(width) + 1 + FLEN_VALUE);
  values.reserve(static_cast<std::size_t>(hdu.rows));
  for (LONGLONG r = 1; r <= hdu.rows && *pStatus == 0; ++r) {
    char *p = cell.data();
    int anynul = 0;
    fits_read_col(in.fits(), TSTRING, col.number, r, 1, 1, nullptr, &p, &anynul,
                  pStatus);
    values.push_back(file::trim_right(cell.data()));
  }
  return values;
}

std::vector<unsigned char> read_all_rows(InputFile &in, const Hdu &hdu,
                                         STATUS *pStatus) {
  std::vector<unsigned char> rows(
      static_cast<std::size_t>(hdu.rows * hdu.rowBytes));
  in.read_rows(hdu, 0, hdu.rows, rows.data(), pStatus);
  return rows;
}

bool near(double a, double b, double tolerance) {
  return (std::isnan(a) && std::isnan(b)) || std::fabs(a - b) <= tolerance;
}

// The cells of column ca of table a and column cb of table b agree in every
// row: strings trailing blanks aside, plain numbers by value (reals within
// tolerance), anything else byte for byte under the same TFORM.
bool same_column(const Hdu &a, const std::vector<unsigned char> &rowsA,
                 const Column &ca, const Hdu &b,
                 const std::vector<unsigned char> &rowsB, const Column &cb,
                 double tolerance) {
  if (a.rows != b.rows)
    return false;
  for (LONGLONG r = 0; r < a.rows; ++r) {
    const unsigned char *pa = rowsA.data() + r * a.rowBytes + ca.offset;
    const unsigned char *pb = rowsB.data() + r * b.rowBytes + cb.offset;
    if (ca.code == 'A' && cb.code == 'A') {
      if (file::trim_right(
              std::string(reinterpret_cast<const char *>(pa), ca.bytes)) !=
          file::trim_right(
              std::string(reinterpret_cast<const char *>(pb), cb.bytes)))
        return false;
    } else if (ca.plain_real() && cb.plain_real() && ca.repeat == cb.repeat) {
      const int wa = ca.code == 'E' ? 4 : 8, wb = cb.code == 'E' ? 4 : 8;
      for (LONGLONG i = 0; i < ca.repeat; ++i)
        if (!near(file::get_real(pa + i * wa, ca.code),
                  file::get_real(pb + i * wb, cb.code), tolerance))
          return false;
    } else if (ca.plain_integer() && cb.plain_integer() &&
               ca.repeat == cb.repeat) {
      const int wa =
          static_cast<int>(ca.bytes / std::max<LONGLONG>(ca.repeat, 1));
      const int wb =
          static_cast<int>(cb.bytes / std::max<LONGLONG>(cb.repeat, 1));
      for (LONGLONG i = 0; i < ca.repeat; ++i)
        if (file::get_integer(pa + i * wa, ca.code) !=
            file::get_integer(pb + i * wb, cb.code))
          return false;
    } else if (ca.tform != cb.tform ||
               std::memcmp(pa, pb, static_cast<std::size_t>(ca.bytes)) != 0) {
      return false;
    }
  }
  return true;
}

// The keywords of a header that say what it holds, by name, with their
// values as written (a name's first card): what two tables must share to be
// one. The names come from the header's index, which CFITSIO read once.
std::map<std::string, std::string> content_keywords(const Hdu &hdu) {
  std::map<std::string, std::string> keys;
  for (const auto &entry : hdu.keywords()) {
    const std::string &name = entry.first;
    if (is_structural(name) || name == "OI_REVN" ||
        name == "COMMENT" || name == "HISTORY" || name == "DATE" ||
        name == "CONTINUE")
      continue;
    std::string value;
    if (hdu.raw_value(name.c_str(), &value))
      keys.emplace(name, value);
  }
  return keys;
}

// A small table held whole, for comparison with the tables of other inputs.
struct HeldTable {
  int input;
  const Hdu *hdu;
  std::vector<unsigned char> rows;
};

// Whether two tables of one kind hold the same: the same keywords (reals
// among those the kind describes within tolerance) and the same cells in
// every column that both have. A column only one of them has must be one
// that the other's revision lacks; the caller keeps the table that has it.
bool same_table(const HeldTable &a, const HeldTable &b, double tolerance) {
  const Hdu &ha = *a.hdu, &hb = *b.hdu;
  if (ha.rows != hb.rows)
    return false;
  std::map<std::string, std::string> ka = content_keywords(ha),
                                     kb = content_keywords(hb);
  for (auto &[name, value] : ka) {
    auto other = kb.find(name);
    if (other == kb.end())
      return false;
    const file::KeywordDef *def = file::find_keyword(*ha.kind, name.c_str());
    double x = 0, y = 0;
    if (def != nullptr && def->type == 'E' &&
        ha.real_value(name.c_str(), &x) && hb.real_value(name.c_str(), &y)) {
      if (!near(x, y, tolerance))
        return false;
    } else if (def != nullptr && def->type == 'A') {
      std::string sx, sy;
      ha.string_value(name.c_str(), &sx);
      hb.string_value(name.c_str(), &sy);
      if (sx != sy)
        return false;
    } else if (value != other->second) {
      return false;
    }
    kb.erase(other);
  }
  if (!kb.empty())
    return false;
  auto lone_column_allowed = [](const Hdu &h, const Column &c) {
    const file::ColumnDef *def = file::find_column(*h.kind, c.ttype.c_str());
    return def != nullptr && def->need1 == file::Need::Absent;
  };
  for (const Column &ca : ha.columns) {
    const Column *cb = hb.column(ca.ttype.c_str());
    if (cb == nullptr) {
      if (!lone_column_allowed(ha, ca))
        return false;
      continue;
    }
    if (!same_column(ha, a.rows, ca, hb, b.rows, *cb, tolerance))
      return false;
  }
  for (const Column &cb : hb.columns)
    if (ha.column(cb.ttype.c_str()) == nullptr && !lone_column_allowed(hb, cb))
      return false;
  return true;
}

// The channels of two wavelength tables agree, and so do their other
// columns, cell for cell.
bool same_channels(const HeldTable &a, const HeldTable &b, double tolerance) {
  const Hdu &ha = *a.hdu, &hb = *b.hdu;
  if (ha.rows != hb.rows || ha.columns.size() != hb.columns.size())
    return false;
  for (const Column &ca : ha.columns) {
    const Column *cb = hb.column(ca.ttype.c_str());
    if (cb == nullptr)
      return false;
    const bool channel = ca.ttype == "EFF_WAVE" || ca.ttype == "EFF_BAND";
    if (!same_column(ha, a.rows, ca, hb, b.rows, *cb,
                     channel ? tolerance : 0.0))
      return false;
  }
  return true;
}

// Where an OI_ARRAY's centre lies: tables are one, or united, only with
// their centres within kArrayTolerance_m of each other, each coordinate
// and so their sum within three times that. A centre not given is 0, as
// the union takes it; one not finite is only ever one with another such.
Coarse coarse_array(const Plan &, const HeldTable &t) {
  double x = 0, y = 0, z = 0;
  t.hdu->real_value("ARRAYX", &x);
  t.hdu->real_value("ARRAYY", &y);
  t.hdu->real_value("ARRAYZ", &z);
  return {x + y + z,
          3 * std::max(identity::kArrayTolerance_m, kPositionTolerance) +
              1e-9 * (std::fabs(x) + std::fabs(y) + std::fabs(z))};
}

// Where an OI_WAVELENGTH's channels lie: the sum of its EFF_WAVE, each
// within the tolerance of the other table's. Tables of other counts of
// channels are never one, and lie apart by their count.
Coarse coarse_wavelength(const Plan &plan, const HeldTable &t) {
  const Hdu &h = *t.hdu;
  const Column *wave = h.column("EFF_WAVE");
  // Scaled or not: a scaled column is one with another only byte for byte.
  if (wave == nullptr || (wave->code != 'E' && wave->code != 'D') ||
      wave->repeat != 1)
    return {NAN, 0};
  double sum = 0, magnitude = 0;
  for (LONGLONG r = 0; r < h.rows; ++r) {
    const double v =
        file::get_real(t.rows.data() + r * h.rowBytes + wave->offset,
                       wave->code);
    if (!std::isfinite(v))
      return {NAN, 0};
    sum += v;
    magnitude += std::fabs(v);
  }
  const double rows = static_cast<double>(h.rows);
  return {sum, rows * plan.waveTolerance + 1e-12 * magnitude};
}

// What every table of a kind is matched by, and how a clash is renamed.
struct NamedKind {
  const char *extname;
  Ref ref;
  std::vector<NamedTable> Plan::*outputs;
  std::map<std::string, std::size_t> InputPlan::*maps;
  // Where a table's content lies, for the kinds whose tables are compared.
  Coarse (*coarse)(const Plan &, const HeldTable &);
  // Whether tables of other row counts may be one (arrays, by union).
  bool rowsMayDiffer;
};

const NamedKind kWavelengthKind = {"OI_WAVELENGTH", Ref::Insname,
                                   &Plan::wavelengths, &InputPlan::wavelengths,
                                   coarse_wavelength, false};
const NamedKind kArrayKind = {"OI_ARRAY", Ref::Arrname, &Plan::arrays,
                              &InputPlan::arrays, coarse_array, true};
const NamedKind kCorrKind = {"OI_CORR", Ref::Corrname, &Plan::corrs,
                             &InputPlan::corrs, nullptr, false};

std::string name_of(const Hdu &hdu, Ref ref) {
  std::string name;
  const char *keyword = ref_keyword(hdu, ref);
  if (keyword != nullptr)
    hdu.string_value(keyword, &name);
  return name;
}

// The same, its cards let go again unless they were held: a look at one
// table of every input must not hold all their headers at once.
std::string name_once(const Hdu &hdu, Ref ref) {
  const bool held = hdu.cards_held();
  std::string name = name_of(hdu, ref);
  if (!held)
    hdu.forget_cards();
  return name;
}

long revn_of(const Hdu &hdu) { return hdu.hasRevn ? hdu.revn : 1; }

// Matches each table of kind (every input, in order) against the output
// tables already chosen, through same (null: never one), renaming a table
// whose name is taken by a different one.
using SameTable = std::function<bool(const HeldTable &, const HeldTable &)>;

// An OI_ARRAY as the union rules see it.
identity::ArrayDescription describe_array(const HeldTable &t) {
  const Hdu &h = *t.hdu;
  identity::ArrayDescription d;
  h.string_value("FRAME", &d.frame);
  h.real_value("ARRAYX", &d.arrayx);
  h.real_value("ARRAYY", &d.arrayy);
  h.real_value("ARRAYZ", &d.arrayz);
  const Column *tel = h.column("TEL_NAME"), *sta = h.column("STA_NAME"),
               *index = h.column("STA_INDEX"), *diameter = h.column("DIAMETER"),
               *xyz = h.column("STAXYZ");
  auto text = [](const unsigned char *p, const Column *c) {
    return c != nullptr && c->code == 'A'
               ? file::trim_right(std::string(
                     reinterpret_cast<const char *>(p + c->offset),
                     static_cast<std::size_t>(c->bytes)))
               : std::string();
  };
  for (LONGLONG r = 0; r < h.rows; ++r) {
    const unsigned char *row = t.rows.data() + r * h.rowBytes;
    identity::Station s;
    s.tel_name = text(row, tel);
    s.sta_name = text(row, sta);
    if (index != nullptr && index->plain_integer())
      s.sta_index =
          static_cast<int>(file::get_integer(row + index->offset, index->code));
    if (diameter != nullptr && diameter->plain_real())
      s.diameter = file::get_real(row + diameter->offset, diameter->code);
    if (xyz != nullptr && xyz->plain_real() && xyz->repeat >= 3) {
      const int w = xyz->code == 'E' ? 4 : 8;
      for (int k = 0; k < 3; ++k)
        s.staxyz[static_cast<std::size_t>(k)] =
            file::get_real(row + xyz->offset + k * w, xyz->code);
    }
    d.stations.push_back(std::move(s));
  }
  return d;
}

// Two tables whose rows can follow one another in one table.
bool same_layout(const Hdu &a, const Hdu &b) {
  if (a.columns.size() != b.columns.size() || a.rowBytes != b.rowBytes ||
      a.pcount != 0 || b.pcount != 0)
    return false;
  for (std::size_t c = 0; c < a.columns.size(); ++c)
    if (a.columns[c].ttype != b.columns[c].ttype ||
        a.columns[c].tform != b.columns[c].tform ||
        a.columns[c].scaled || b.columns[c].scaled)
      return false;
  const Column *index = a.column("STA_INDEX");
  return index != nullptr && index->plain_integer() && index->repeat == 1;
}

// Adds the columns of hdu (of input) to the columns of a table written
// cell by cell: a new name is appended; a column already there must hold
// the same kind of value (strings, reals, integers, logicals) in the same
// count, and then is as wide as the widest string or as precise as the
// most precise number. Returns the columns of hdu it could not take: of
// another kind or count, or of a type the cells cannot carry (scaled,
// bits, bytes, variable length).
std::vector<const Column *> add_columns(std::vector<TargetColumn> &columns,
                                        const Hdu &hdu, int input) {
  auto kind = [](char code) {
    return code == 'E' || code == 'D'                 ? 'R'
           : code == 'I' || code == 'J' || code == 'K' ? 'I'
                                                       : code;
  };
  auto rank = [](char code) {
    return code == 'I' || code == 'E' ? 0 : code == 'J' ? 1 : 2;
  };
  std::vector<const Column *> refused;
  for (const Column &col : hdu.columns) {
    if (col.scaled || col.code == 'P' || col.code == 'Q' || col.code == 'X' ||
        col.code == 'B') {
      refused.push_back(&col);
      continue;
    }
    auto out = std::find_if(
        columns.begin(), columns.end(),
        [&col](const TargetColumn &c) { return c.ttype == col.ttype; });
    if (out == columns.end()) {
      TargetColumn c;
      c.ttype = col.ttype;
      c.tform = col.tform;
      c.tunit = col.tunit;
      c.code = col.code;
      c.repeat = col.repeat;
      c.sourceInput = input;
      c.sourceHdu = &hdu;
      c.source = &col;
      columns.push_back(c);
    } else if (kind(out->code) != kind(col.code) ||
               (col.code != 'A' && out->repeat != col.repeat)) {
      refused.push_back(&col);
    } else if (col.code == 'A' && col.repeat > out->repeat) {
      out->repeat = col.repeat;
      out->tform = std::to_string(col.repeat) + "A";
    } else if (col.code != 'A' && rank(col.code) > rank(out->code)) {
      out->code = col.code;
      out->tform = std::to_string(col.repeat) + col.code;
    }
  }
  return refused;
}

// The columns of a table that holds the rows of a and of b, cell by cell,
// when their layouts differ; false when they cannot meet.
bool union_columns(const Hdu &a, int inputA, const Hdu &b, int inputB,
                   std::vector<TargetColumn> *pColumns) {
  if (a.pcount != 0 || b.pcount != 0)
    return false;
  std::vector<TargetColumn> columns;
  if (!add_columns(columns, a, inputA).empty() ||
      !add_columns(columns, b, inputB).empty())
    return false;
  *pColumns = std::move(columns);
  return true;
}

// Tries to make table (of input i) one with the output array out, as the
// union of their stations; on success records what the union adds and the
// input's STA_INDEX changes. *pWhy says why not, otherwise.
bool unite(Plan &plan, NamedTable &out, HeldTable &outHeld, int i,
           const HeldTable &table, std::string *pWhy) {
  std::vector<TargetColumn> columns;
  const bool sameLayout = same_layout(*out.hdu, *table.hdu);
  if (!sameLayout &&
      !union_columns(*out.hdu, out.input, *table.hdu, i, &columns)) {
    *pWhy = "its columns cannot hold the rows of the table already merged";
    return false;
  }
  if (out.united.stations.empty() && out.added.empty())
    out.united = describe_array(outHeld);
  const identity::ArrayUnion u =
      identity::unite_arrays(out.united, describe_array(table));
  if (!u.agree) {
    *pWhy = u.disagreement.message;
    return false;
  }
  InputPlan &in = plan.inputs[static_cast<std::size_t>(i)];
  const std::string name = name_of(*table.hdu, Ref::Arrname);
  const identity::ArrayDescription second = describe_array(table);
  for (const identity::UnitedStation &s : u.stations) {
    if (s.table != 1)
      continue;
    out.added.push_back(AddedStation{i, table.hdu,
                                     static_cast<LONGLONG>(s.row),
                                     s.sta_index});
    identity::Station station = second.stations[s.row];
    station.sta_index = s.sta_index;
    out.united.stations.push_back(std::move(station));
  }
  std::map<long long, long long> &changes = in.stationMaps[name];
  for (const auto &[from, to] : u.second_index)
    if (from != to)
      changes[from] = to;
  if (!sameLayout) {
    // Tables of other layouts: written cell by cell, with the columns of
    // both (a column a table lacks gives its rows empty values).
    if (out.unionColumns.empty()) {
      out.unionColumns = std::move(columns);
      // The first table is no longer copied as it was: it is rewritten
      // with the columns of both.
      for (TableFate &f : plan.inputs[static_cast<std::size_t>(out.input)].fates)
        if (f.hdu == out.hdu) {
          f.action = "united";
          f.note = "rewritten with the columns of the tables united with it";
        }
    } else {
      for (TargetColumn &c : columns)
        if (std::none_of(out.unionColumns.begin(), out.unionColumns.end(),
                         [&c](const TargetColumn &o) {
                           return o.ttype == c.ttype;
                         }))
          out.unionColumns.push_back(c);
    }
    out.revn = std::max(out.revn, revn_of(*table.hdu));
  }
  *pWhy = std::to_string(u.added.size()) + " station" +
          (u.added.size() == 1 ? "" : "s") + " added";
  return true;
}

void plan_named(Plan &plan, const NamedKind &kind, const SameTable &same,
                STATUS *pStatus) {
  // Every table's name, read once before any is matched.
  std::set<std::string> inputNames;
  std::map<const Hdu *, std::string> names;
  for (InputPlan &in : plan.inputs) {
    for (const Hdu &hdu : in.file->hdus())
      if (hdu.kind != nullptr && hdu.extname == kind.extname)
        inputNames.insert(names[&hdu] = name_once(hdu, kind.ref));
    release(plan, in);
  }
  std::vector<NamedTable> &outputs = plan.*kind.outputs;
  std::vector<HeldTable> held;
  FreeNames freeNames(inputNames);
  ContentIndex index;
  // The key a table is indexed under: its name, and its row count where
  // tables of other counts are never one.
  auto key_of = [&kind](const std::string &name, const Hdu &hdu) {
    return kind.rowsMayDiffer ? name
                              : name + '\0' + std::to_string(hdu.rows);
  };
  // By name: the first output table, and the first from another input
  // than that one's; the first of them from an input other than a table's
  // is what its warning gives as the reason it is not that table.
  std::unordered_map<std::string, std::pair<std::size_t, std::size_t>> firsts;
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  for (int i = 0; i < static_cast<int>(plan.inputs.size()) && *pStatus == 0;
       ++i) {
    InputPlan &in = plan.inputs[static_cast<std::size_t>(i)];
    for (const Hdu &hdu : in.file->hdus()) {
      if (hdu.kind == nullptr || hdu.extname != kind.extname)
        continue;
      const std::string &name = names[&hdu];
      HeldTable table{i, &hdu,
                      same != nullptr ? read_all_rows(*in.file, hdu, pStatus)
                                      : std::vector<unsigned char>()};
      if (*pStatus != 0)
        return;
      auto &map = in.*kind.maps;
      if (map.count(name) != 0) {
        plan.warn("duplicate", i,
                  hdu.label() + ": a second " + kind.extname + " named " +
                      quoted(name) +
                      " in this file; its tables refer to the first");
      }
      std::size_t match = outputs.size();
      const Coarse where =
          kind.coarse != nullptr ? kind.coarse(plan, table) : Coarse{};
      const std::string key = key_of(name, hdu);
      const std::vector<std::size_t> candidates =
          same != nullptr ? index.candidates(key, where)
                          : std::vector<std::size_t>();
      for (std::size_t o : candidates)
        if (same(held[o], table)) {
          match = o;
          break;
        }
      TableFate fate;
      fate.hdu = &hdu;
      // Arrays of one name that agree wherever both list a station become
      // their union.
      std::string why;
      const bool arrays = kind.ref == Ref::Arrname;
      bool firstTried = false;
      auto first = firsts.find(name);
      const std::size_t firstOther =
          first == firsts.end() ? kNone
          : outputs[first->second.first].input != i ? first->second.first
                                                     : first->second.second;
      for (std::size_t o : candidates) {
        if (!arrays || match != outputs.size())
          break;
        if (outputs[o].input == i)
          continue;
        firstTried = firstTried || o == firstOther;
        std::string reason;
        if (unite(plan, outputs[o], held[o], i, table, &reason)) {
          match = o;
          fate.action = "united";
          fate.note = reason;
        } else if (why.empty()) {
          why = reason;
        }
      }
      // Not among the candidates, the first table of its name cannot be
      // this one, but its disagreement is the one to tell.
      if (arrays && match == outputs.size() && firstOther != kNone &&
          !firstTried) {
        why.clear();
        unite(plan, outputs[firstOther], held[firstOther], i, table, &why);
      }
      if (match < outputs.size() && fate.action == "united") {
        // Its stations are in the output table now.
      } else if (match < outputs.size()) {
        NamedTable &out = outputs[match];
        // Two tables become one: the higher revision, and the table that
        // has the columns the other lacks.
        if (revn_of(hdu) != out.revn)
          plan.warn("converted", i,
                    hdu.label() + ": " + kind.extname + " " + quoted(name) +
                        " is one table with an earlier input's of OI_REVN " +
                        std::to_string(out.revn) + "; written with OI_REVN " +
                        std::to_string(std::max(out.revn, revn_of(hdu))));
        if (revn_of(hdu) > out.revn) {
          out.revn = revn_of(hdu);
          if (hdu.columns.size() > out.hdu->columns.size()) {
            out.input = i;
            out.hdu = &hdu;
            held[match] = std::move(table);
            // Later tables are compared with this one now.
            index.add(key, where, match);
          }
        }
        fate.action = "merged";
      } else {
        NamedTable out;
        out.input = i;
        out.hdu = &hdu;
        out.original = name;
        out.revn = revn_of(hdu);
        const bool taken = freeNames.taken(name);
        out.name = taken ? freeNames.next(name) : name;
        freeNames.take(out.name);
        if (taken)
          plan.warn("renamed", i,
                    hdu.label() + ": " + kind.extname + " " + quoted(name) +
                        (same != nullptr
                             ? " differs from the table of that name already "
                               "merged"
                             : ": an earlier input has a table of that name") +
                        (why.empty() ? std::string() : " (" + why + ")") +
                        "; written as " + quoted(out.name),
                    std::string(kind.extname) + " " + quoted(name));
        match = outputs.size();
        if (same != nullptr)
          index.add(key, where, match);
        auto [named, added] = firsts.emplace(name, std::make_pair(match, kNone));
        if (!added && named->second.second == kNone &&
            outputs[named->second.first].input != i)
          named->second.second = match;
        outputs.push_back(std::move(out));
        held.push_back(std::move(table));
        fate.action = "copied";
      }
      map.emplace(name, match);
      fate.named = static_cast<int>(match);
      fate.name = name;
      in.fates.push_back(fate);
      // Compared with every later table of its name, an output keeps its
      // cards until the plan is made; any other lets them go again.
      if (outputs[match].hdu != &hdu)
        hdu.forget_cards();
    }
    release(plan, in);
  }
}

bool same_array(const HeldTable &a, const HeldTable &b) {
  return same_table(a, b, kPositionTolerance);
}

std::vector<double> read_reals(InputFile &in, const Hdu &hdu, const char *name,
                               STATUS *pStatus) {
  std::vector<double> values(static_cast<std::size_t>(hdu.rows), NAN);
  const Column *col = hdu.column(name);
  if (col == nullptr || col->repeat != 1 || values.empty() || *pStatus != 0 ||
      (col->code != 'E' && col->code != 'D'))
    return values;
  in.move_to(hdu, pStatus);
  int anynul = 0;
  double null = NAN;
  fits_read_col(in.fits(), TDOUBLE, col->number, 1, 1, hdu.rows, &null,
                values.data(), &anynul, pStatus);
  return values;
}

void read_targets(Plan &plan, int index, STATUS *pStatus) {
  InputPlan &in = plan.inputs[static_cast<std::size_t>(index)];
  const Hdu *found = nullptr;
  for (const Hdu &hdu : in.file->hdus()) {
    if (hdu.kind == nullptr || hdu.extname != "OI_TARGET")
      continue;
    if (found != nullptr) {
      fail_in(in.path, pStatus, BAD_HDU_NUM,
              "holds two OI_TARGET tables (HDU %d and HDU %d); an OIFITS "
              "file has one",
              found->number, hdu.number);
      return;
    }
    found = &hdu;
  }
  if (found == nullptr) {
    fail_in(in.path, pStatus, BAD_HDU_NUM,
            "not an OIFITS file: it holds no OI_TARGET table");
    return;
  }
  in.targetHdu = found;
  const Column *id = found->column("TARGET_ID");
  const Column *name = found->column("TARGET");
  if (id == nullptr || name == nullptr || !id->plain_integer() ||
      id->repeat != 1) {
    fail_in(in.path, pStatus, BAD_TFORM,
            "%s: needs a TARGET column and a TARGET_ID column of integers",
            found->label().c_str());
    return;
  }
  const std::vector<unsigned char> rows =
      read_all_rows(*in.file, *found, pStatus);
  const std::vector<std::string> names =
      read_strings(*in.file, *found, *name, pStatus);
  if (*pStatus != 0)
    return;
  const std::vector<double> ra = read_reals(*in.file, *found, "RAEP0", pStatus),
                            dec = read_reals(*in.file, *found, "DECEP0", pStatus),
                            equinox =
                                read_reals(*in.file, *found, "EQUINOX", pStatus),
                            pmra = read_reals(*in.file, *found, "PMRA", pStatus),
                            pmdec =
                                read_reals(*in.file, *found, "PMDEC", pStatus),
                            parallax = read_reals(*in.file, *found, "PARALLAX",
                                                  pStatus);
  if (*pStatus != 0)
    return;
  for (LONGLONG r = 0; r < found->rows; ++r) {
    TargetRow row;
    row.id = file::get_integer(rows.data() + r * found->rowBytes + id->offset,
                               id->code);
    row.name = names[static_cast<std::size_t>(r)];
    const std::size_t k = static_cast<std::size_t>(r);
    row.raep0 = ra[k];
    row.decep0 = dec[k];
    row.equinox = equinox[k];
    row.pmra = pmra[k];
    row.pmdec = pmdec[k];
    row.parallax = parallax[k];
    row.selected = plan.selection.targets.empty() ||
                   plan.selection.targets.count(row.name) != 0;
    in.targetById.emplace(row.id, in.targets.size());
    in.targets.push_back(std::move(row));
  }
  plan.targetRevn = std::max(plan.targetRevn, revn_of(*found));
  TableFate fate;
  fate.hdu = found;
  fate.action = "merged";
  in.fates.push_back(fate);
}

// The union of the inputs' OI_TARGET columns, in order of first appearance.
void plan_target_columns(Plan &plan) {
  for (int i = 0; i < static_cast<int>(plan.inputs.size()); ++i) {
    const Hdu &hdu = *plan.inputs[static_cast<std::size_t>(i)].targetHdu;
    for (const Column *col : add_columns(plan.targetColumns, hdu, i))
      plan.warn("column", i,
                hdu.label() + ": column " + col->ttype + " is stored as '" +
                    col->tform +
                    "', which the merged table cannot hold (another "
                    "input's column of that name differs, or its type is "
                    "not one cells carry): its values are left out",
                "OI_TARGET column " + col->ttype);
  }
}

// Reads the keywords a data table refers through.
void plan_data_table(InputPlan &in, const Hdu &hdu) {
  DataTable t;
  t.hdu = &hdu;
  t.keptRows = hdu.rows;
  const char *key = ref_keyword(hdu, Ref::Insname);
  t.hasInsname = key != nullptr && hdu.string_value(key, &t.insname);
  key = ref_keyword(hdu, Ref::Arrname);
  t.hasArrname = key != nullptr && hdu.string_value(key, &t.arrname);
  key = ref_keyword(hdu, Ref::Corrname);
  t.hasCorrname = key != nullptr && hdu.string_value(key, &t.corrname);
  t.refs = ref_columns(hdu);
  const Column **refs[] = {&t.refs.target, &t.refs.insname, &t.refs.station,
                           &t.refs.mjd, &t.refs.mjdEnd};
  t.refColumns.reserve(std::size(refs));
  for (const Column **ref : refs)
    if (*ref != nullptr) {
      t.refColumns.push_back(**ref);
      *ref = &t.refColumns.back();
    }
  in.data.push_back(std::move(t));
}

// Where the decisions on rows go: a table's own, or those of a part of its
// rows decided on a thread of its own.
struct RowSinks {
  std::vector<bool> *keep = nullptr;
  std::vector<std::uint64_t> *flagged = nullptr;
  KeptNotes *notes = nullptr;
  std::set<long long> *usedIds = nullptr;
  std::set<std::string> *insnames = nullptr;
};

// Decides rows first .. first + count - 1 of table t of input in, held in
// memory (held) or read a chunk at a time into buffer; returns how many
// are kept. Only reads the plan: rows of different tables, or parts of one
// table, may be decided at once on different threads.
LONGLONG decide_rows(const Plan &plan, const InputPlan &in, const DataTable &t,
                     const unsigned char *held, LONGLONG first, LONGLONG count,
                     std::vector<unsigned char> &buffer, const RowSinks &to,
                     STATUS *pStatus) {
  const Hdu &hdu = *t.hdu;
  const RefColumns &refs = t.refs;
  const TableCut *cut = t.cut.get();
  const file::Column *flag =
      cut != nullptr && !cut->channelTests.empty() ? cut->flag : nullptr;
  const LONGLONG chunk =
      held != nullptr
          ? std::max<LONGLONG>(count, 1)
          : std::max<LONGLONG>(1, kChunkBytes /
                                      std::max<LONGLONG>(hdu.rowBytes, 1));
  if (held == nullptr) {
    const std::size_t needed =
        static_cast<std::size_t>(std::min(chunk, count) * hdu.rowBytes);
    if (buffer.size() < needed)
      buffer.resize(needed);
  }
  LONGLONG kept = 0;
  for (LONGLONG at = 0; at < count && *pStatus == 0; at += chunk) {
    const LONGLONG n = std::min(chunk, count - at);
    const unsigned char *base =
        held != nullptr ? held + (first + at) * hdu.rowBytes : buffer.data();
    if (held == nullptr)
      in.file->read_rows(hdu, first + at, n, buffer.data(), pStatus);
    for (LONGLONG r = 0; r < n && *pStatus == 0; ++r) {
      const unsigned char *row = base + r * hdu.rowBytes;
      bool keep = keeps_row(plan, in, t, row);
      if (cut != nullptr) {
        // The flags the conditions set are kept as bits, a kept row's
        // FLAG repeat of them, for the writer.
        LONGLONG flagged = 0;
        keep = keep &&
               cut_row(plan, *cut, row, &flagged,
                       flag != nullptr ? to.flagged : nullptr,
                       flag != nullptr ? static_cast<std::uint64_t>(kept) *
                                             static_cast<std::uint64_t>(
                                                 flag->repeat)
                                       : 0);
        to.keep->push_back(keep);
        if (keep)
          note_kept_row(*cut, row, *to.notes);
      }
      if (!keep)
        continue;
      ++kept;
      if (refs.target != nullptr && refs.target->plain_integer())
        to.usedIds->insert(
            file::get_integer(row + refs.target->offset, refs.target->code));
      if (refs.insname != nullptr && refs.insname->code == 'A')
        to.insnames->insert(file::trim_right(std::string(
            reinterpret_cast<const char *>(row + refs.insname->offset),
            static_cast<std::size_t>(refs.insname->bytes))));
    }
  }
  return kept;
}

// Appends the first `bits` bits of from to to, which holds `at` bits.
void append_bits(std::vector<std::uint64_t> &to, std::uint64_t at,
                 const std::vector<std::uint64_t> &from, std::uint64_t bits) {
  to.resize(static_cast<std::size_t>((at + bits + 63) >> 6), 0);
  const unsigned shift = static_cast<unsigned>(at & 63);
  std::size_t w = static_cast<std::size_t>(at >> 6);
  for (std::size_t k = 0; k < from.size() && 64 * k < bits; ++k) {
    std::uint64_t word = from[k];
    if (64 * (k + 1) > bits)
      word &= (std::uint64_t(1) << (bits - 64 * k)) - 1;
    to[w + k] |= word << shift;
    if (shift != 0 && w + k + 1 < to.size())
      to[w + k + 1] |= word >> (64 - shift);
  }
}

// A table whose rows are read from the file is decided in parts on
// threads of their own when it is this large: the reading of its rows
// from the page cache is most of what a cut adds to a merge of a few large
// files, and it spreads.
constexpr LONGLONG kPartedBytes = 16LL << 20;

// Decides the rows of table t, read from the file, in parts on threads;
// false, with nothing decided and nothing said, when a part could not be
// read: the caller then decides the table in one piece, and says why.
bool decide_in_parts(Plan &plan, const InputPlan &in, DataTable &t,
                     std::set<long long> *pUsedIds, LONGLONG *pKept) {
  const Hdu &hdu = *t.hdu;
  TableCut &cut = *t.cut;
  const int parts = static_cast<int>(std::min<LONGLONG>(
      plan.rowThreads,
      hdu.rows * hdu.rowBytes / std::max<LONGLONG>(kPartedBytes / 4, 1)));
  if (parts < 2)
    return false;
  // The descriptor is opened here; the parts then only read at their own
  // offsets.
  STATUS status = 0;
  ErrorMark mark;
  if (in.file->ready_for_reads(&status) != 0)
    return false;
  struct Part {
    LONGLONG first = 0, count = 0, kept = 0;
    std::vector<bool> keep;
    std::vector<std::uint64_t> flagged;
    KeptNotes notes;
    std::set<long long> usedIds;
    std::set<std::string> insnames;
    STATUS status = 0;
  };
  std::vector<Part> part(static_cast<std::size_t>(parts));
  plan.partBuffers.resize(part.size());
  for (std::size_t p = 0; p < part.size(); ++p) {
    part[p].first = hdu.rows * static_cast<LONGLONG>(p) / parts;
    part[p].count =
        hdu.rows * static_cast<LONGLONG>(p + 1) / parts - part[p].first;
    part[p].keep.reserve(static_cast<std::size_t>(part[p].count));
  }
  auto decide = [&plan, &in, &t, &part](std::size_t p) {
    Part &my = part[p];
    try {
      RowSinks to{&my.keep, &my.flagged, &my.notes, &my.usedIds,
                  &my.insnames};
      my.kept = decide_rows(plan, in, t, nullptr, my.first, my.count,
                            plan.partBuffers[p], to, &my.status);
    } catch (const std::bad_alloc &) {
      my.status = MEMORY_ALLOCATION;
    }
  };
  std::vector<std::thread> threads;
  try {
    threads.reserve(part.size() - 1);
    for (std::size_t p = 1; p < part.size(); ++p)
      threads.emplace_back(decide, p);
  } catch (const std::exception &) {
    // The parts without a thread are decided here.
  }
  decide(0);
  for (std::size_t p = threads.size() + 1; p < part.size(); ++p)
    decide(p);
  for (std::thread &thread : threads)
    thread.join();
  for (const Part &p : part)
    if (p.status != 0)
      return false; // the mark takes what the parts said
  mark.clear();
  LONGLONG kept = 0;
  const LONGLONG repeat = cut.flag != nullptr ? cut.flag->repeat : 0;
  for (Part &p : part) {
    cut.keep.insert(cut.keep.end(), p.keep.begin(), p.keep.end());
    if (!cut.channelTests.empty() && cut.flag != nullptr)
      append_bits(cut.flagged,
                  static_cast<std::uint64_t>(kept) *
                      static_cast<std::uint64_t>(repeat),
                  p.flagged,
                  static_cast<std::uint64_t>(p.kept) *
                      static_cast<std::uint64_t>(repeat));
    cut.notes.add(std::move(p.notes));
    pUsedIds->insert(p.usedIds.begin(), p.usedIds.end());
    t.rowInsnames.insert(p.insnames.begin(), p.insnames.end());
    kept += p.kept;
  }
  *pKept = kept;
  return true;
}

// Reads each data table of input i once, while the planning of the input
// has it open, to count the rows the selection and the cuts keep and to
// mark the targets and instruments they name; under a cut, what it decides
// of each row is kept for the writer.
void select_rows(Plan &plan, std::size_t i, std::set<long long> *pUsedIds,
                 STATUS *pStatus) {
  InputPlan &in = plan.inputs[i];
  for (DataTable &t : in.data) {
    if (*pStatus != 0)
      return;
    const Hdu &hdu = *t.hdu;
    if ((t.hasInsname && !plan.selection.insnames.empty() &&
         plan.selection.insnames.count(t.insname) == 0) ||
        (t.cut && t.cut->dropped)) {
      t.kept = false;
      t.keptRows = 0;
      continue;
    }
    // Rows are read for what they name (targets, instruments) and for
    // the dates a selection may narrow them by.
    const RefColumns &refs = t.refs;
    if (refs.target == nullptr && refs.insname == nullptr &&
        !(refs.mjd != nullptr && plan.selection.by_mjd()) && !t.cut)
      continue;
    TableCut *cut = t.cut.get();
    if (cut != nullptr) {
      cut->keep.clear();
      cut->keep.reserve(static_cast<std::size_t>(hdu.rows));
      cut->flagged.clear();
      cut->notes = KeptNotes();
    }
    // Rows held in memory are read where they lie.
    const unsigned char *held = in.file->rows_in_memory(hdu);
    LONGLONG kept = 0;
    const bool parted = cut != nullptr && held == nullptr &&
                        plan.rowThreads > 1 &&
                        hdu.rows * hdu.rowBytes >= kPartedBytes &&
                        decide_in_parts(plan, in, t, pUsedIds, &kept);
    if (!parted) {
      // The plan's one buffer, as the writer's: memory touched for the
      // first time costs more than reading into it.
      RowSinks to{cut != nullptr ? &cut->keep : nullptr,
                  cut != nullptr ? &cut->flagged : nullptr,
                  cut != nullptr ? &cut->notes : nullptr, pUsedIds,
                  &t.rowInsnames};
      kept = decide_rows(plan, in, t, held, 0, hdu.rows,
                         plan.rowBuffer.rows, to, pStatus);
    }
    t.keptRows = kept;
    t.kept = kept > 0;
  }
}

// Output TARGET_IDs: a target per group of rows that the identity rule
// makes one, in order of first appearance; under a selection only the
// targets that kept data rows name.
void plan_targets(Plan &plan, const std::vector<std::set<long long>> &usedIds) {
  identity::TargetMatcher matcher(plan.match);
  for (std::size_t i = 0; i < plan.inputs.size(); ++i) {
    InputPlan &in = plan.inputs[i];
    // The row that data find a target through is the first with its id.
    std::set<std::string> usedNames;
    for (long long id : usedIds[i]) {
      auto first = in.targetById.find(id);
      if (first != in.targetById.end())
        usedNames.insert(in.targets[first->second].name);
    }
    for (std::size_t r = 0; r < in.targets.size(); ++r) {
      TargetRow &row = in.targets[r];
      if (plan.selection.active && usedNames.count(row.name) == 0)
        continue;
      identity::TargetRow key;
      key.name = row.name;
      key.raep0 = row.raep0;
      key.decep0 = row.decep0;
      key.equinox = row.equinox;
      key.pmra = row.pmra;
      key.pmdec = row.pmdec;
      key.parallax = row.parallax;
      key.input = static_cast<int>(i);
      key.target_id = static_cast<int>(row.id);
      const identity::Placement placed = matcher.add(key);
      if (placed.created) {
        plan.targetRows.emplace_back(static_cast<int>(i), r);
        plan.targetNames.push_back(row.name);
      }
      row.output = static_cast<int>(placed.target) + 1;
      row.rule = identity::rule_word(placed.by);
      row.separation = placed.created ? NAN : placed.separation_arcsec;
    }
  }
  for (const identity::Conflict &c : matcher.conflicts()) {
    Warning w;
    w.kind = c.kind;
    w.message = c.message;
    w.inputs = c.inputs;
    w.about = c.about;
    plan.warnings.push_back(std::move(w));
  }
  // A rule by position may keep two targets of one name apart: the later
  // ones get names of their own, as tables do.
  // Names are only added to seen, so a suffix found taken stays taken:
  // each name's search goes on from where its last one stopped, and a
  // thousand targets of one name cost a thousand looks, not half a million.
  std::unordered_set<std::string> seen;
  std::unordered_map<std::string, int> nextSuffix;
  std::size_t longest = 0;
  for (std::size_t t = 0; t < plan.targetNames.size(); ++t) {
    std::string &name = plan.targetNames[t];
    if (seen.insert(name).second) {
      longest = std::max(longest, name.size());
      continue;
    }
    std::string renamed;
    int &n = nextSuffix.emplace(name, 2).first->second;
    for (; renamed.empty() || seen.count(renamed); ++n)
      renamed = name + "_" + std::to_string(n);
    plan.warn("renamed", plan.targetRows[t].first,
              "target " + quoted(name) +
                  " is a second target of that name by its position; "
                  "written as " +
                  quoted(renamed),
              "target " + quoted(name));
    name = renamed;
    seen.insert(name);
    longest = std::max(longest, name.size());
  }
  // A generated name longer than every input's TARGET column widens it.
  for (TargetColumn &c : plan.targetColumns)
    if (c.ttype == "TARGET" && c.code == 'A' &&
        static_cast<LONGLONG>(longest) > c.repeat) {
      c.repeat = static_cast<LONGLONG>(longest);
      c.tform = std::to_string(longest) + "A";
    }
}

} // namespace

void release(const Plan &plan, InputPlan &in) {
  // A small input read whole is read again more cheaply than its bytes are
  // held for the rest of the merge.
  if (!plan.keepOpen || (in.file->in_memory() && !in.file->compressed()))
    in.file->close();
}

void Plan::warn(const std::string &kind, int input,
                const std::string &message, const std::string &about) {
  Warning w;
  w.kind = kind;
  w.message = message;
  w.about = about;
  if (input >= 0)
    w.inputs.push_back(input);
  warnings.push_back(std::move(w));
}

std::string free_name(const std::string &name,
                      const std::set<std::string> &inputNames,
                      const std::vector<NamedTable> &outputs) {
  for (int n = 2;; ++n) {
    const std::string candidate = name + "_" + std::to_string(n);
    bool taken = inputNames.count(candidate) != 0;
    for (const NamedTable &o : outputs)
      taken = taken || o.name == candidate;
    if (!taken)
      return candidate;
  }
}

bool keeps_row(const Plan &plan, const InputPlan &in, const DataTable &t,
               const unsigned char *row) {
  const Selection &sel = plan.selection;
  if (!sel.active)
    return true;
  const RefColumns &refs = t.refs;
  if (!sel.targets.empty() && refs.target != nullptr) {
    if (!refs.target->plain_integer())
      return false;
    const long long id =
        file::get_integer(row + refs.target->offset, refs.target->code);
    auto found = in.targetById.find(id);
    if (found == in.targetById.end() || !in.targets[found->second].selected)
      return false;
  }
  if (sel.by_mjd() && refs.mjd != nullptr) {
    if (!refs.mjd->plain_real())
      return false;
    const double start = file::get_real(row + refs.mjd->offset, refs.mjd->code);
    const double end =
        refs.mjdEnd != nullptr && refs.mjdEnd->plain_real()
            ? file::get_real(row + refs.mjdEnd->offset, refs.mjdEnd->code)
            : start;
    // A row of an interval is kept when the interval meets the range.
    if (!(end >= sel.mjdMin && start <= sel.mjdMax))
      return false;
  }
  if (!sel.insnames.empty() && refs.insname != nullptr) {
    const std::string name = file::trim_right(
        std::string(reinterpret_cast<const char *>(row + refs.insname->offset),
                    static_cast<std::size_t>(refs.insname->bytes)));
    if (sel.insnames.count(name) == 0)
      return false;
  }
  return true;
}


void plan_merge(Plan &plan, const char *const *inputs, int ninputs,
                const oi_file_merge_options &options, STATUS *pStatus) {
  {
    std::string why;
    if (!parse_filter(options, &plan.filter.filter, &why)) {
      fail(pStatus, OI_MERGE_BAD_OPTION, "%s", why.c_str());
      return;
    }
  }
  if (options.selection != nullptr) {
    const oi_selection &s = *options.selection;
    for (const GList *l = s.targetList; l != nullptr; l = l->next)
      plan.selection.targets.insert(
          file::trim_right(static_cast<const char *>(l->data)));
    for (const GList *l = s.insnameList; l != nullptr; l = l->next)
      plan.selection.insnames.insert(
          file::trim_right(static_cast<const char *>(l->data)));
    plan.selection.mjdMin = s.mjdMin;
    plan.selection.mjdMax = s.mjdMax;
    plan.selection.active = !plan.selection.targets.empty() ||
                            !plan.selection.insnames.empty() ||
                            plan.selection.by_mjd();
  }
  // The cuts narrow as a selection does: what nothing kept refers to goes.
  if (plan.filter.filter.active)
    plan.selection.active = true;
  std::string why;
  if (!identity::parse_match_rule(
          options.matchTargets != nullptr ? options.matchTargets : "name",
          &plan.match, &why)) {
    fail(pStatus, OI_MERGE_BAD_OPTION, "%s", why.c_str());
    return;
  }
  if (options.aliasFile != nullptr &&
      !identity::read_alias_file(options.aliasFile, &plan.match.aliases,
                                 &why)) {
    fail(pStatus, OI_MERGE_BAD_OPTION, "%s", why.c_str());
    return;
  }
  if (!read_join_options(options, &plan.joins, &why)) {
    fail(pStatus, OI_MERGE_BAD_OPTION, "%s", why.c_str());
    return;
  }
  for (int i = 0; i < ninputs; ++i)
    plan.match.input_labels.push_back(inputs[i]);
  plan.strict = options.strict != 0;
  if (options.waveTolerance < 0 || !std::isfinite(options.waveTolerance)) {
    fail(pStatus, OI_MERGE_BAD_OPTION,
         "the wavelength tolerance must be a number of metres >= 0");
    return;
  }
  if (options.waveTolerance > 0)
    plan.waveTolerance = options.waveTolerance;
  // An open input holds a descriptor and CFITSIO's buffers (115 KB): a few
  // stay open between uses, so that memory does not grow with the number
  // of inputs, within half the descriptors a process may hold.
  constexpr int kKeptOpen = 64;
  struct rlimit limit {};
  // The parts a large table's rows are decided in: as many as the caller
  // asks for threads, else as the machine has processors, up to four.
  const int processors =
      static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  plan.rowThreads =
      options.threads > 0 ? options.threads : std::min(processors, 4);
  plan.keepOpen = ninputs <= kKeptOpen &&
                  getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
                  (limit.rlim_cur == RLIM_INFINITY ||
                   static_cast<rlim_t>(ninputs) < limit.rlim_cur / 2);
  file::OpenOptions open;
  if (options.maxExpanded != 0)
    open.maxExpanded = options.maxExpanded;
  plan.inputs.resize(static_cast<std::size_t>(ninputs));
  if (plan.filter.filter.active)
    plan.filter.inputs.resize(plan.inputs.size());
  std::vector<std::set<long long>> usedIds(plan.inputs.size());
  // Workers open and describe the inputs ahead of this loop; see
  // read_ahead.h for what stays here and why.
  ReadAhead<InputFile> ahead(
      static_cast<std::size_t>(ninputs),
      [inputs, &open](std::size_t i, STATUS *pRead) {
        auto file = std::make_unique<InputFile>();
        file->open(inputs[i], open, pRead);
        return file;
      },
      read_ahead_threads(static_cast<std::size_t>(ninputs), options.threads));
  // Under a selection every row of a data table is read and decided. An
  // input whose rows are all in memory has them decided on other threads
  // while the next inputs are planned: the decisions touch only that
  // input's own plan, so they are those of a run on one thread, and a
  // failure among them is the merge's in input order.
  struct Decided {
    STATUS status = 0;
    std::exception_ptr error;
  };
  std::vector<Decided> decided(
      plan.selection.active ? plan.inputs.size() : 0);
  // Once the rows are decided: what the plan needs of the headers is taken,
  // the primary's with the fold, and they are read again from the file when
  // a later step asks (the copies, the comparisons of small tables), so that
  // what a merge holds of each input stays small. A primary image is copied
  // by CFITSIO from the file, not from its cards. Nor are the columns of
  // tables copied whole kept: a data table's reference columns are copied
  // into its plan, other HDUs are copied as they are. Under a cut a data
  // table's columns stay: its cut reads rows by them. Descriptors stay few
  // however many inputs there are; each file is opened again when its
  // tables are read.
  auto letGo = [&plan](InputPlan &in) {
    for (const Hdu &hdu : in.file->hdus())
      hdu.forget_cards();
    for (const Hdu &hdu : in.file->hdus())
      if (!hdu.is_primary() &&
          (hdu.kind == nullptr ||
           (hdu.kind->data && !plan.filter.filter.active)))
        std::vector<Column>().swap(const_cast<Hdu &>(hdu).columns);
    release(plan, in);
  };
  const int deciders =
      plan.selection.active && ahead.running()
          ? (read_ahead_threads(static_cast<std::size_t>(ninputs),
                                options.threads) +
             1) / 2
          : 0;
  TaskPool deciding(deciders, 2 * static_cast<std::size_t>(deciders));
  // Waits for the rows handed over; the first input whose rows failed, if
  // any, is the merge's failure: it came before the one planned now.
  auto settle = [&]() {
    deciding.wait();
    for (std::size_t j = 0; j < decided.size(); ++j) {
      if (decided[j].error)
        std::rethrow_exception(decided[j].error);
      if (decided[j].status != 0) {
        *pStatus = decided[j].status;
        plan.failedInput = static_cast<int>(j);
        return;
      }
    }
  };
  for (int i = 0; i < ninputs && *pStatus == 0; ++i) {
    InputPlan &in = plan.inputs[static_cast<std::size_t>(i)];
    in.path = inputs[i];
    in.rowBuffer = &plan.rowBuffer;
    in.file = ahead.take(static_cast<std::size_t>(i));
    if (in.file == nullptr) {
      in.file = std::make_unique<InputFile>();
      in.file->open(in.path, open, pStatus);
    }
    const int marks = error_marks_left();
    read_targets(plan, i, pStatus);
    if (*pStatus != 0 && ahead.running()) {
      // Alone again, for messages of this input only.
      ahead.stop(error_marks_left() - marks);
      *pStatus = 0;
      in.file = std::make_unique<InputFile>();
      in.file->open(in.path, open, pStatus);
      read_targets(plan, i, pStatus);
    }
    if (*pStatus != 0) {
      plan.failedInput = i;
      settle();
      return;
    }
    for (const Hdu &hdu : in.file->hdus()) {
      if (hdu.is_primary()) {
        if (hdu.holds_image()) {
          in.primaryImage = true;
          in.others.push_back(&hdu);
        }
      } else if (hdu.kind != nullptr && hdu.kind->data) {
        plan_data_table(in, hdu);
        if (plan.joins.active())
          describe_for_join(plan.joins, hdu, in.data.back());
      } else if (hdu.kind == nullptr) {
        in.others.push_back(&hdu);
      }
    }
    fold_primary(plan.primary, in);
    gather_filter_facts(plan, i, pStatus);
    plan_input_cuts(plan, i, pStatus);
    // The rows are read while the input is open (and a small one held in
    // memory), not opened again for them later.
    bool held = deciding.running() && *pStatus == 0;
    for (const DataTable &t : in.data)
      held = held && in.file->rows_in_memory(*t.hdu) != nullptr;
    if (held) {
      const std::size_t k = static_cast<std::size_t>(i);
      deciding.run([&plan, &usedIds, &decided, &letGo, k] {
        try {
          select_rows(plan, k, &usedIds[k], &decided[k].status);
          letGo(plan.inputs[k]);
        } catch (...) {
          decided[k].error = std::current_exception();
        }
      });
      continue;
    }
    const int rowMarks = error_marks_left();
    if (plan.selection.active)
      select_rows(plan, static_cast<std::size_t>(i),
                  &usedIds[static_cast<std::size_t>(i)], pStatus);
    if (*pStatus != 0 && plan.selection.active && ahead.running()) {
      // Alone again, as for the targets: what is said is this input's.
      ahead.stop(error_marks_left() - rowMarks);
      *pStatus = 0;
      select_rows(plan, static_cast<std::size_t>(i),
                  &usedIds[static_cast<std::size_t>(i)], pStatus);
    }
    if (*pStatus != 0) {
      plan.failedInput = i;
      settle();
      return;
    }
    letGo(in);
  }
  settle();
  ahead.stop();
  if (*pStatus != 0)
    return;
  const double waveTolerance = plan.waveTolerance;
  plan_named(
      plan, kWavelengthKind,
      [waveTolerance](const HeldTable &a, const HeldTable &b) {
        return same_channels(a, b, waveTolerance);
      },
      pStatus);
  plan_named(plan, kArrayKind, same_array, pStatus);
  // Under dedup, correlation tables equal in every cell are one: the
  // records that index the second are the repeats of those that index the
  // first.
  plan_named(plan, kCorrKind,
             plan.joins.dedup ? SameTable([](const HeldTable &a,
                                             const HeldTable &b) {
               return same_table(a, b, 0.0);
             })
                              : SameTable(),
             pStatus);
  for (InputPlan &in : plan.inputs) {
    for (const Hdu &hdu : in.file->hdus()) {
      if (hdu.kind == nullptr || hdu.extname != "OI_ARRAY")
        continue;
      const Column *col = hdu.column("STA_INDEX");
      const std::string name = name_once(hdu, Ref::Arrname);
      if (col == nullptr || !col->plain_integer() || in.stations.count(name))
        continue;
      const std::vector<unsigned char> rows =
          read_all_rows(*in.file, hdu, pStatus);
      std::set<long long> &set = in.stations[name];
      for (LONGLONG r = 0; r < hdu.rows && *pStatus == 0; ++r)
        set.insert(file::get_integer(
            rows.data() + r * hdu.rowBytes + col->offset, col->code));
    }
    release(plan, in);
  }
  if (*pStatus != 0)
    return;
  plan_target_columns(plan);
  // The instruments OI_INSPOL rows kept name.
  for (InputPlan &in : plan.inputs)
    for (const DataTable &t : in.data)
      for (const std::string &name : t.rowInsnames) {
        auto w = in.wavelengths.find(name);
        if (t.kept && w != in.wavelengths.end())
          plan.wavelengths[w->second].referenced = true;
      }
  plan_filter(plan, pStatus);
  finish_filter(plan, pStatus);
  for (InputPlan &in : plan.inputs)
    release(plan, in);
  if (*pStatus != 0)
    return;
  plan_targets(plan, usedIds);
  // What the merged target table gives rows of a table that lacks columns.
  std::vector<bool> gives(plan.inputs.size(), false);
  for (const auto &[input, row] : plan.targetRows)
    gives[static_cast<std::size_t>(input)] = true;
  for (std::size_t i = 0; i < plan.inputs.size(); ++i) {
    if (!gives[i])
      continue;
    std::string lacking;
    for (const TargetColumn &c : plan.targetColumns)
      if (plan.inputs[i].targetHdu->column(c.ttype.c_str()) == nullptr)
        lacking += (lacking.empty() ? "" : ", ") + c.ttype;
    if (!lacking.empty())
      plan.warn("converted", static_cast<int>(i),
                plan.inputs[i].targetHdu->label() +
                    ": its rows get the empty value of " + lacking +
                    ", which its table lacks");
  }
  if (plan.strict) {
    std::size_t conflicts = 0;
    const Warning *first = nullptr;
    for (const Warning &w : plan.warnings)
      if (w.kind == "target-apart" || w.kind == "targets-close" ||
          w.kind == "proper-motion" || w.kind == "parallax") {
        first = first != nullptr ? first : &w;
        ++conflicts;
      }
    if (first != nullptr) {
      fail(pStatus, OI_MERGE_CONFLICT,
           "%zu conflict%s of target identity, refused as asked (strict); "
           "the first: %s",
           conflicts, conflicts == 1 ? "" : "s", first->message.c_str());
      return;
    }
  }
  // What the kept tables refer to; without a selection everything stays.
  for (std::size_t i = 0; i < plan.inputs.size(); ++i) {
    InputPlan &in = plan.inputs[i];
    bool hadData = false, keptData = false;
    for (const DataTable &t : in.data) {
      hadData = true;
      if (!t.kept)
        continue;
      keptData = true;
      auto mark = [&](bool has, const std::string &name,
                      const std::map<std::string, std::size_t> &map,
                      std::vector<NamedTable> &outputs) {
        auto found = has ? map.find(name) : map.end();
        if (found != map.end())
          outputs[found->second].referenced = true;
      };
      mark(t.hasInsname, t.insname, in.wavelengths, plan.wavelengths);
      mark(t.hasArrname, t.arrname, in.arrays, plan.arrays);
      mark(t.hasCorrname, t.corrname, in.corrs, plan.corrs);
      // An OI_INSPOL without a selection names its instruments row by row;
      // they stay as every table does then.
    }
    if (plan.selection.active && hadData && !keptData)
      plan.warn("selection", static_cast<int>(i),
                "the selection keeps no data of this file");
  }
  if (!plan.selection.active) {
    for (NamedTable &t : plan.wavelengths)
      t.referenced = true;
    for (NamedTable &t : plan.arrays)
      t.referenced = true;
    for (NamedTable &t : plan.corrs)
      t.referenced = true;
  }
  if (plan.joins.active())
    plan_joins(plan, pStatus);
  if (*pStatus != 0)
    return;
  // The outputs' cards too, kept for the comparisons: the writer reads the
  // few headers it copies keyword by keyword again from their files.
  for (const std::vector<NamedTable> *list :
       {&plan.wavelengths, &plan.arrays, &plan.corrs})
    for (const NamedTable &t : *list)
      t.hdu->forget_cards();
}

} // namespace tolvane::lossless
