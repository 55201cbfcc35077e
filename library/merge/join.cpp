// Planning the joins: what each data table must share with another to be
// joined, and which output table each kept data table becomes.
#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>

#include "merge/join.h"
#include "merge/lossless_merge.h"
#include "merge/refs.h"

namespace tolvane::lossless {

namespace {

using file::quoted;

// The keywords that a table names another by: compared as the merge
// renames them, not as written.
bool is_reference_keyword(const Hdu &hdu, const std::string &name) {
  for (file::Ref ref : {file::Ref::Insname, file::Ref::Arrname,
                        file::Ref::Corrname}) {
    const char *key = ref_keyword(hdu, ref);
    if (key != nullptr && name == key)
      return true;
  }
  return false;
}

// A column keyword: T, letters, the column's number.
bool is_column_keyword(const std::string &name) {
  if (name.size() < 2 || name[0] != 'T' ||
      !std::isdigit(static_cast<unsigned char>(name.back())))
    return false;
  return name.compare(0, 5, "TBCOL") != 0;
}

TableSignature signature_of(const Hdu &hdu) {
  TableSignature s;
  for (const auto &entry : hdu.keywords()) {
    const std::string &name = entry.first;
    if (name == "DATE-OBS" || name == "COMMENT" || name == "HISTORY" ||
        name == "CONTINUE" || is_reference_keyword(hdu, name) ||
        (is_structural(name) && !is_column_keyword(name)))
      continue;
    std::string value;
    if (hdu.raw_value(name.c_str(), &value))
      s.entries.emplace_back(name, value);
  }
  // The commentary, card by card, and the rest of long strings.
  std::string comment, history, continued;
  for (const char *card : hdu.all_cards()) {
    std::string *into = std::strncmp(card, "COMMENT ", 8) == 0   ? &comment
                        : std::strncmp(card, "HISTORY ", 8) == 0 ? &history
                        : std::strncmp(card, "CONTINUE", 8) == 0 ? &continued
                                                                 : nullptr;
    if (into != nullptr)
      into->append(card + 8, 72).push_back('\n');
  }
  for (auto &[name, text] : {std::make_pair("COMMENT", &comment),
                             std::make_pair("HISTORY", &history),
                             std::make_pair("CONTINUE", &continued)})
    if (!text->empty())
      s.entries.emplace_back(name, *text);
  std::sort(s.entries.begin(), s.entries.end());
  return s;
}

std::string serialise(const TableSignature &s) {
  std::string text;
  for (const auto &[name, value] : s.entries) {
    text += name;
    text += '\0';
    text += value;
    text += '\0';
  }
  return text;
}

// The column a column keyword belongs to, by its name in the table.
std::string column_named(const TableSignature &s, const std::string &key) {
  std::size_t digits = key.size();
  while (digits > 0 && std::isdigit(static_cast<unsigned char>(key[digits - 1])))
    --digits;
  const std::string ttype = "TTYPE" + key.substr(digits);
  for (const auto &[name, value] : s.entries)
    if (name == ttype)
      return file::trim_right(value.size() >= 2 && value.front() == '\''
                                  ? value.substr(1, value.size() - 2)
                                  : value);
  return "number " + key.substr(digits);
}

// What two signatures first differ in: a keyword or a column, and how.
void first_difference(const TableSignature &here, const TableSignature &there,
                      std::string *pBy, std::string *pHow) {
  auto a = here.entries.begin(), b = there.entries.begin();
  while (a != here.entries.end() || b != there.entries.end()) {
    if (a != here.entries.end() && b != there.entries.end() &&
        a->first == b->first) {
      if (a->second != b->second)
        break;
      ++a;
      ++b;
      continue;
    }
    break;
  }
  std::string name, mine = "(absent)", theirs = "(absent)";
  const bool mineFirst =
      a != here.entries.end() &&
      (b == there.entries.end() || a->first <= b->first);
  name = mineFirst ? a->first : b->first;
  if (mineFirst)
    mine = a->second;
  if (b != there.entries.end() && b->first == name)
    theirs = b->second;
  if (!mineFirst && a != here.entries.end() && a->first == name)
    mine = a->second;
  if (is_column_keyword(name)) {
    const TableSignature &named = mine != "(absent)" ? here : there;
    *pBy = "column " + column_named(named, name);
  } else {
    *pBy = "keyword " + name;
  }
  auto shown = [](const std::string &v) {
    std::string t = file::trim_right(v);
    std::replace(t.begin(), t.end(), '\n', ' ');
    return t.size() > 60 ? t.substr(0, 57) + "..." : t;
  };
  *pHow = name + " " + shown(mine) + " here, " + shown(theirs) + " there";
}

// A table's names as the output has them: what joins compare.
struct OutputNames {
  std::string insname, arrname, corrname;
};

std::string output_name(bool has, const std::string &name,
                        const std::map<std::string, std::size_t> &map,
                        const std::vector<NamedTable> &outputs) {
  if (!has)
    return std::string(1, '\0'); // no keyword: unlike any name
  auto found = map.find(name);
  return found != map.end() ? outputs[found->second].name : name;
}

// A heap that does not begin right after the rows.
bool heap_apart(const Hdu &hdu) {
  return hdu.pcount > 0 && hdu.hasTheap &&
         hdu.theap != hdu.rows * hdu.rowBytes;
}

// Whether a renamed instrument of input in is longer than the INSNAME
// column of t (OI_INSPOL's): the plain writer widens the column, which a
// joined table, written with its first member's columns, cannot.
bool insname_outgrown(const Plan &plan, const InputPlan &in,
                      const DataTable &t) {
  const file::Column *col = t.refs.insname;
  if (col == nullptr || col->code != 'A')
    return false;
  for (const auto &entry : in.wavelengths) {
    const std::string &renamed = plan.wavelengths[entry.second].name;
    if (renamed != entry.first &&
        static_cast<LONGLONG>(renamed.size()) > col->bytes)
      return true;
  }
  return false;
}

bool has_short_descriptors(const DataTable &t) {
  return std::any_of(t.heapColumns.begin(), t.heapColumns.end(),
                     [](const Column &c) { return c.code == 'P'; });
}

} // namespace

bool read_join_options(const oi_file_merge_options &options, Joins *pJoins,
                       std::string *pWhy) {
  pJoins->concat = options.concat != 0;
  pJoins->dedup = options.dedup != 0;
  if (options.sort != nullptr && std::strcmp(options.sort, "mjd") != 0 &&
      options.sort[0] != '\0') {
    *pWhy = std::string("no such order of rows: '") + options.sort +
            "' (the order known is 'mjd')";
    return false;
  }
  pJoins->sortMjd = options.sort != nullptr && options.sort[0] != '\0';
  return true;
}

void describe_for_join(Joins &joins, const Hdu &hdu, DataTable &t) {
  TableSignature s = signature_of(hdu);
  std::string key = serialise(s);
  auto found = joins.bySignature.find(key);
  if (found == joins.bySignature.end()) {
    found = joins.bySignature.emplace(std::move(key), joins.signatures.size())
                .first;
    joins.signatures.push_back(std::move(s));
  }
  t.signature = found->second;
  for (const Column &c : hdu.columns) {
    if (c.code == 'P' || c.code == 'Q')
      t.heapColumns.push_back(c);
    if (c.ttype.compare(0, 9, "CORRINDX_") == 0 && c.plain_integer() &&
        c.repeat == 1)
      t.corrIndexColumns.push_back(c);
  }
  t.hasDateObs = hdu.string_value("DATE-OBS", &t.dateObs);
}

namespace {

// The correlation tables that several inputs' are one with.
void find_shared_corrs(Plan &plan) {
  plan.joins.sharedCorrs.clear();
  std::map<std::size_t, std::set<int>> inputsOf;
  for (std::size_t i = 0; i < plan.inputs.size(); ++i)
    for (const auto &entry : plan.inputs[i].corrs)
      inputsOf[entry.second].insert(static_cast<int>(i));
  for (const auto &[corr, inputs] : inputsOf)
    if (inputs.size() > 1)
      plan.joins.sharedCorrs[corr];
}

// Where the correlation tables set apart went: for each output table that
// equal tables were one with, the tables split from it (each equal to it),
// and the moves made, so that none is made twice.
struct Split {
  std::map<std::size_t, std::size_t> rootOf;
  std::map<std::size_t, std::vector<std::size_t>> splits;
  std::set<std::pair<int, std::size_t>> tried;
};

// Input i's correlation table that is one with output table corr moves to
// a table split from the same root before, that i has not been in, or to a
// new one under a free name. Returns whether it moved.
bool set_apart(Plan &plan, Split &split, int i, std::size_t corr, int other) {
  auto r = split.rootOf.find(corr);
  const std::size_t root = r != split.rootOf.end() ? r->second : corr;
  split.tried.emplace(i, corr);
  std::set<std::string> inputNames;
  for (const InputPlan &in : plan.inputs)
    for (const auto &entry : in.corrs)
      inputNames.insert(entry.first);
  InputPlan &in = plan.inputs[static_cast<std::size_t>(i)];
  for (auto &[name, index] : in.corrs) {
    if (index != corr)
      continue;
    for (TableFate &f : in.fates) {
      if (f.named != static_cast<int>(corr) || f.name != name ||
          f.hdu->extname != "OI_CORR")
        continue;
      std::size_t to = plan.corrs.size();
      for (std::size_t s : split.splits[root])
        if (split.tried.count({i, s}) == 0) {
          to = s;
          break;
        }
      if (to == plan.corrs.size()) {
        NamedTable t;
        t.input = i;
        t.hdu = f.hdu;
        t.original = name;
        t.name = free_name(name, inputNames, plan.corrs);
        t.revn = f.hdu->hasRevn ? f.hdu->revn : 1;
        t.referenced = plan.corrs[corr].referenced;
        plan.corrs.push_back(std::move(t));
        split.splits[root].push_back(to);
        split.rootOf[to] = root;
      }
      index = to;
      split.tried.emplace(i, to);
      f.named = static_cast<int>(to);
      f.action = plan.corrs[to].input == i ? "copied" : "merged";
      f.note = "equal to the table of " +
               plan.inputs[static_cast<std::size_t>(other)].path +
               ", but records of both that repeat none index its entries";
      plan.warn("renamed", i,
                f.hdu->label() + ": OI_CORR " + quoted(name) + " is " +
                    f.note + "; written apart as " +
                    quoted(plan.corrs[to].name));
      return true;
    }
  }
  return false;
}

void group_tables(Plan &plan);

} // namespace

void plan_joins(Plan &plan, STATUS *pStatus) {
  group_tables(plan);
  Split split;
  // Equal correlation tables are one under dedup only where no two kept
  // records of different inputs index one entry: where they would, the
  // later input's table is set apart, and the tables grouped again.
  while (plan.joins.dedup && *pStatus == 0) {
    find_shared_corrs(plan);
    if (plan.joins.sharedCorrs.empty())
      break;
    const auto conflicts = corr_conflicts(plan, pStatus);
    if (conflicts.empty() || *pStatus != 0)
      break;
    bool changed = false;
    for (const auto &[input, where] : conflicts) {
      const auto &[corr, other] = where;
      // The table that the output copies stays; the other input's goes.
      const bool first = plan.corrs[corr].input == input;
      const int moved = first ? other : input;
      if (plan.inputs[static_cast<std::size_t>(moved)].corrs.count(
              plan.corrs[corr].original) != 0 &&
          plan.inputs[static_cast<std::size_t>(moved)]
                  .corrs[plan.corrs[corr].original] == corr)
        changed = set_apart(plan, split, moved, corr, first ? input : other) ||
                  changed;
    }
    if (!changed)
      break; // the writer refuses what is left
    group_tables(plan);
  }
  if (plan.joins.dedup)
    find_shared_corrs(plan);
}

namespace {

void group_tables(Plan &plan) {
  Joins &joins = plan.joins;
  joins.tables.clear();
  for (InputPlan &in : plan.inputs)
    in.fates.erase(std::remove_if(in.fates.begin(), in.fates.end(),
                                  [](const TableFate &f) {
                                    return f.joined >= 0;
                                  }),
                   in.fates.end());
  // The open output table of each kind, names and signature.
  std::map<std::string, std::size_t> open;
  for (std::size_t i = 0; i < plan.inputs.size(); ++i) {
    InputPlan &in = plan.inputs[i];
    for (std::size_t k = 0; k < in.data.size(); ++k) {
      DataTable &t = in.data[k];
      if (!t.kept)
        continue;
      const Hdu &hdu = *t.hdu;
      const OutputNames names{
          output_name(t.hasInsname, t.insname, in.wavelengths,
                      plan.wavelengths),
          output_name(t.hasArrname, t.arrname, in.arrays, plan.arrays),
          output_name(t.hasCorrname, t.corrname, in.corrs, plan.corrs)};
      std::string key = hdu.extname;
      for (const std::string *part :
           {&names.insname, &names.arrname, &names.corrname}) {
        key += '\x01';
        key += *part;
      }
      key += '\x01' + std::to_string(t.signature);
      TableFate fate;
      fate.hdu = &hdu;
      std::string apart, how;
      auto match = joins.concat ? open.find(key) : open.end();
      const bool widened = joins.concat && insname_outgrown(plan, in, t);
      if (widened) {
        apart = "column INSNAME";
        how = "a renamed instrument is longer than its INSNAME column, "
              "which is widened: written alone";
        match = open.end();
      }
      if (match != open.end() && heap_apart(hdu)) {
        apart = "keyword THEAP";
        how = "its heap does not follow its rows";
        match = open.end();
      }
      if (match != open.end()) {
        const JoinedTable &j = joins.tables[match->second];
        if (hdu.pcount > 0 && has_short_descriptors(t) &&
            j.heap + hdu.pcount > INT_MAX) {
          apart = "heap";
          how = "the joined heap would pass what its 32-bit ('P') "
                "descriptors reach";
          match = open.end();
        } else if (heap_apart(*plan.inputs[static_cast<std::size_t>(
                                             j.members.front().input)]
                                  .data[j.members.front().table]
                                  .hdu)) {
          match = open.end(); // the first member stays alone
          apart = "keyword THEAP";
          how = "the earlier table's heap does not follow its rows";
        }
      }
      if (match == open.end() && joins.concat && apart.empty()) {
        // Say what kept it from the earlier table of its kind most like
        // it: one of the same names, else the first of its kind.
        const JoinedTable *closest = nullptr;
        bool sameNames = false;
        for (const auto &[otherKey, index] : open) {
          const JoinedTable &j = joins.tables[index];
          if (j.extname != hdu.extname)
            continue;
          const std::size_t cut = otherKey.rfind('\x01');
          if (otherKey.compare(0, cut, key, 0, key.rfind('\x01')) == 0) {
            closest = &j;
            sameNames = true;
            break;
          }
          if (closest == nullptr || index < static_cast<std::size_t>(
                                                closest - joins.tables.data()))
            closest = &j;
        }
        if (closest != nullptr) {
          const JoinMember &first = closest->members.front();
          const InputPlan &other =
              plan.inputs[static_cast<std::size_t>(first.input)];
          const DataTable &o = other.data[first.table];
          if (sameNames) {
            first_difference(joins.signatures[t.signature],
                             joins.signatures[o.signature], &apart, &how);
          } else {
            const OutputNames theirs{
                output_name(o.hasInsname, o.insname, other.wavelengths,
                            plan.wavelengths),
                output_name(o.hasArrname, o.arrname, other.arrays,
                            plan.arrays),
                output_name(o.hasCorrname, o.corrname, other.corrs,
                            plan.corrs)};
            const char *keys[] = {"INSNAME", "ARRNAME", "CORRNAME"};
            const std::string *mine[] = {&names.insname, &names.arrname,
                                         &names.corrname};
            const std::string *other3[] = {&theirs.insname, &theirs.arrname,
                                           &theirs.corrname};
            for (int n = 0; n < 3; ++n)
              if (*mine[n] != *other3[n]) {
                auto shown = [](const std::string &v) {
                  return v == std::string(1, '\0') ? std::string("(absent)")
                                                   : quoted(v);
                };
                apart = std::string("keyword ") + keys[n];
                how = std::string(keys[n]) + " " + shown(*mine[n]) +
                      " here, " + shown(*other3[n]) + " there";
                break;
              }
          }
          if (!apart.empty())
            how = "not joined with " + other.path + " " +
                  o.hdu->label() + ": " + how;
        }
      } else if (!apart.empty()) {
        how = "not joined with the table of its kind before it: " + how;
      }
      std::size_t index = match != open.end() ? match->second
                                                : joins.tables.size();
      if (match == open.end()) {
        JoinedTable j;
        j.extname = hdu.extname;
        j.widened = widened;
        // A table written alone takes no other into it.
        if (!widened)
          open.insert_or_assign(key, index);
        joins.tables.push_back(std::move(j));
      }
      JoinedTable &j = joins.tables[index];
      JoinMember m;
      m.input = static_cast<int>(i);
      m.table = k;
      m.heapBase = j.heap;
      j.members.push_back(m);
      j.rows += t.keptRows;
      j.heap += hdu.pcount;
      if (t.hasDateObs && (!j.hasDateObs || t.dateObs < j.dateObs)) {
        j.hasDateObs = true;
        j.dateObs = t.dateObs;
      }
      t.joined = static_cast<int>(index);
      fate.joined = t.joined;
      if (!apart.empty()) {
        fate.apart = apart;
        fate.note = how;
      }
      in.fates.push_back(std::move(fate));
    }
  }
}

} // namespace

} // namespace tolvane::lossless
