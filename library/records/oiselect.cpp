// Selection: narrowing a dataset in place to chosen targets, instruments and
// dates.
#include "oiselect.h"

#include <cmath>
#include <cstring>

#include "records/selection.h"
#include "records/tables.h"

using namespace tolvane;

namespace {

GHashTable *name_set(const GList *names) {
  if (names == nullptr)
    return nullptr;
  GHashTable *set = g_hash_table_new(g_str_hash, g_str_equal);
  for (const GList *link = names; link != nullptr; link = link->next)
    g_hash_table_add(set, link->data);
  return set;
}

bool kept(GHashTable *set, const char *name) {
  return set == nullptr || g_hash_table_contains(set, name);
}

// Tables taken out of the container. They are released only after the
// indexes have been re-keyed, because an index key may be a name inside one
// of them.
struct Dropped {
  GHashTable *tables = g_hash_table_new(g_direct_hash, g_direct_equal);
  GList *wavelengthList = nullptr;
  GList *visList = nullptr;
  GList *vis2List = nullptr;
  GList *t3List = nullptr;
};

template <class Table> GList *Dropped::*dropped_list();
template <> GList *Dropped::*dropped_list<oi_wavelength>() {
  return &Dropped::wavelengthList;
}
template <> GList *Dropped::*dropped_list<oi_vis>() {
  return &Dropped::visList;
}
template <> GList *Dropped::*dropped_list<oi_vis2>() {
  return &Dropped::vis2List;
}
template <> GList *Dropped::*dropped_list<oi_t3>() { return &Dropped::t3List; }

template <class Table> void release_all(GList *list) {
  for (GList *link = list; link != nullptr; link = link->next) {
    release_table(*static_cast<Table *>(link->data));
    std::free(link->data);
  }
  g_list_free(list);
}

// Which TARGET_IDs of a target table name a kept target: the first row
// with an ID names its target, as oi_fits_lookup_target finds it. Values
// are kKeptId or kDroppedId; an ID without a row has none.
constexpr gintptr kKeptId = 1, kDroppedId = 2;

GHashTable *kept_ids(const oi_target &targets, GHashTable *names) {
  GHashTable *ids = g_hash_table_new(g_direct_hash, g_direct_equal);
  for (int i = 0; i < targets.ntarget; ++i) {
    const target &row = targets.targ[i];
    gpointer key = GINT_TO_POINTER(row.target_id);
    if (!g_hash_table_contains(ids, key))
      g_hash_table_insert(ids, key,
                          GINT_TO_POINTER(g_hash_table_contains(names, row.target)
                                              ? kKeptId
                                              : kDroppedId));
  }
  return ids;
}

template <class Record>
bool record_kept(const Record &rec, GHashTable *ids, const Criteria &c) {
  if (c.byMjd && !(rec.mjd >= c.mjdMin && rec.mjd <= c.mjdMax))
    return false;
  return ids == nullptr ||
         GPOINTER_TO_INT(g_hash_table_lookup(
             ids, GINT_TO_POINTER(rec.target_id))) == kKeptId;
}

// Keeps the selected records of a data table, in order, releasing the
// per-channel arrays of the others.
template <class Table>
void select_records(Table &tab, const oi_fits &oi, const Criteria &c) {
  const TableLayout &layout = TableTraits<Table>::layout;
  // Each record's target is resolved through one map made per table, not
  // by a search of the target table per record.
  GHashTable *ids =
      c.targets != nullptr ? kept_ids(oi.targets, c.targets) : nullptr;
  long out = 0;
  for (long r = 0; r < tab.numrec; ++r) {
    auto &rec = tab.record[r];
    if (record_kept(rec, ids, c)) {
      if (out != r)
        tab.record[out] = rec;
      ++out;
      continue;
    }
    for (const ColumnDef &col : layout.cols)
      if (col.storage == Storage::PerChannel)
        std::free(*reinterpret_cast<void **>(reinterpret_cast<char *>(&rec) +
                                             col.field));
  }
  if (ids != nullptr)
    g_hash_table_destroy(ids);
  if (out == tab.numrec)
    return;
  tab.numrec = out;
  if (out == 0) {
    std::free(tab.record);
    tab.record = nullptr;
  } else if (auto *shrunk = static_cast<decltype(tab.record)>(
                 std::realloc(tab.record, out * sizeof *tab.record))) {
    tab.record = shrunk;
  }
}

// Unlinks the tables of one kind that the selection drops, keeping the
// count in step with the list.
template <class Table>
void select_tables(oi_fits &oi, const Criteria &c, Dropped &dropped) {
  using Traits = TableTraits<Table>;
  GList *&list = oi.*Traits::list;
  GList *&gone = dropped.*dropped_list<Table>();
  for (GList *link = list; link != nullptr;) {
    GList *next = link->next;
    auto *pTab = static_cast<Table *>(link->data);
    bool keep;
    if constexpr (Traits::kData)
      keep = select_data_table(*pTab, oi, c);
    else
      keep = c.keeps_insname(pTab->insname);
    if (!keep) {
      list = g_list_remove_link(list, link);
      --(oi.*Traits::count);
      gone = g_list_concat(link, gone);
      g_hash_table_add(dropped.tables, pTab);
    }
    link = next;
  }
}

template <class Table>
char *find_data_name(GList *list, const char *name, bool arrname) {
  for (GList *link = list; link != nullptr; link = link->next) {
    auto *pTab = static_cast<Table *>(link->data);
    char *field = arrname ? pTab->arrname : pTab->insname;
    if (std::strcmp(field, name) == 0)
      return field;
  }
  return nullptr;
}

// The ARRNAME (or INSNAME) field of the first data table still held that
// carries name, or null.
char *find_data_name(const oi_fits &oi, const char *name, bool arrname) {
  if (char *field = find_data_name<oi_vis>(oi.visList, name, arrname))
    return field;
  if (char *field = find_data_name<oi_vis2>(oi.vis2List, name, arrname))
    return field;
  return find_data_name<oi_t3>(oi.t3List, name, arrname);
}

// Removes the entries whose table is dropped and puts every other entry
// under a name inside a table that stays: the configuration table's own
// name, or for an entry that maps to null, a data table's.
void reindex(GHashTable *index, const oi_fits &oi, GHashTable *droppedTables,
             bool arrays) {
  if (index == nullptr)
    return;
  GPtrArray *entries = g_ptr_array_new();
  GHashTableIter iter;
  gpointer key, value;
  g_hash_table_iter_init(&iter, index);
  while (g_hash_table_iter_next(&iter, &key, &value)) {
    g_ptr_array_add(entries, key);
    g_ptr_array_add(entries, value);
  }
  for (guint i = 0; i < entries->len; i += 2) {
    const auto *name = static_cast<const char *>(entries->pdata[i]);
    void *pTable = entries->pdata[i + 1];
    char *newKey = nullptr;
    if (pTable != nullptr && !g_hash_table_contains(droppedTables, pTable)) {
      newKey = arrays ? static_cast<oi_array *>(pTable)->arrname
                      : static_cast<oi_wavelength *>(pTable)->insname;
      // A key that is not the table's own name is kept only while a data
      // table carries it.
      if (std::strcmp(newKey, name) != 0)
        newKey = find_data_name(oi, name, arrays);
    } else if (pTable == nullptr) {
      newKey = find_data_name(oi, name, arrays);
    }
    if (newKey == nullptr)
      g_hash_table_remove(index, name);
    else
      g_hash_table_replace(index, newKey, pTable);
  }
  g_ptr_array_free(entries, TRUE);
}

void select_targets(oi_target &targets, GHashTable *names) {
  if (names == nullptr)
    return;
  int out = 0;
  for (int i = 0; i < targets.ntarget; ++i)
    if (g_hash_table_contains(names, targets.targ[i].target))
      targets.targ[out++] = targets.targ[i];
  if (out == targets.ntarget)
    return;
  targets.ntarget = out;
  if (out == 0) {
    std::free(targets.targ);
    targets.targ = nullptr;
  } else if (auto *shrunk = static_cast<target *>(
                 std::realloc(targets.targ, out * sizeof(target)))) {
    targets.targ = shrunk;
  }
}

} // namespace

Criteria::Criteria(const oi_selection &selection)
    : targets(name_set(selection.targetList)),
      insnames(name_set(selection.insnameList)), mjdMin(selection.mjdMin),
      mjdMax(selection.mjdMax),
      byMjd(!(selection.mjdMin == -HUGE_VAL && selection.mjdMax == HUGE_VAL)) {}

Criteria::~Criteria() {
  if (targets != nullptr)
    g_hash_table_destroy(targets);
  if (insnames != nullptr)
    g_hash_table_destroy(insnames);
}

bool Criteria::keeps_insname(const char *insname) const {
  return kept(insnames, insname);
}

template <class Table>
bool tolvane::select_data_table(Table &table, const oi_fits &oi,
                                const Criteria &c) {
  if (!c.keeps_insname(table.insname))
    return false;
  if (!c.byRecord())
    return true;
  select_records(table, oi, c);
  return table.numrec > 0;
}

template bool tolvane::select_data_table(oi_vis &, const oi_fits &,
                                         const Criteria &);
template bool tolvane::select_data_table(oi_vis2 &, const oi_fits &,
                                         const Criteria &);
template bool tolvane::select_data_table(oi_t3 &, const oi_fits &,
                                         const Criteria &);

extern "C" {

void init_oi_selection(oi_selection *pSelection) {
  pSelection->targetList = nullptr;
  pSelection->insnameList = nullptr;
  pSelection->mjdMin = -HUGE_VAL;
  pSelection->mjdMax = HUGE_VAL;
}

void select_oi_fits(oi_fits *pOi, const oi_selection *pSelection) {
  const Criteria c(*pSelection);
  // Records are matched to target names through the target table as it
  // was, so its rows go last.
  Dropped dropped;
  select_tables<oi_vis>(*pOi, c, dropped);
  select_tables<oi_vis2>(*pOi, c, dropped);
  select_tables<oi_t3>(*pOi, c, dropped);
  select_tables<oi_wavelength>(*pOi, c, dropped);
  reindex(pOi->arrayHash, *pOi, dropped.tables, true);
  reindex(pOi->wavelengthHash, *pOi, dropped.tables, false);
  g_hash_table_destroy(dropped.tables);
  release_all<oi_wavelength>(dropped.wavelengthList);
  release_all<oi_vis>(dropped.visList);
  release_all<oi_vis2>(dropped.vis2List);
  release_all<oi_t3>(dropped.t3List);
  select_targets(pOi->targets, c.targets);
}

} // extern "C"
