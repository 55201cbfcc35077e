// Traits of the six table records, and the generic routines that walk a
// table's layout: release, copy, read and write. The exported functions are
// thin shims over these.
#ifndef TOLVANE_TABLES_H
#define TOLVANE_TABLES_H

#include <climits>
#include <cstdlib>
#include <memory>

#include "records/layout.h"
#include "oifile.h"
#include "common/status.h"

namespace tolvane {

template <class Table> struct TableTraits;

template <> struct TableTraits<oi_target> {
  static constexpr const TableLayout &layout = layout::kTarget;
  static long rows(const oi_target &t) { return t.ntarget; }
  static void set_rows(oi_target &t, long n) {
    t.ntarget = static_cast<int>(n);
  }
  static constexpr long kMaxRows = INT_MAX;
  static constexpr bool kData = false;
};

template <> struct TableTraits<oi_array> {
  static constexpr const TableLayout &layout = layout::kArray;
  static long rows(const oi_array &t) { return t.nelement; }
  static void set_rows(oi_array &t, long n) {
    t.nelement = static_cast<int>(n);
  }
  static constexpr long kMaxRows = INT_MAX;
  static constexpr bool kData = false;
  static constexpr const char *read_name = "read_oi_array";
  static constexpr const char *read_next_name = "read_next_oi_array";
  static constexpr GList *oi_fits::*list = &oi_fits::arrayList;
  static constexpr int oi_fits::*count = &oi_fits::numArray;
};

template <> struct TableTraits<oi_wavelength> {
  static constexpr const TableLayout &layout = layout::kWavelength;
  static long rows(const oi_wavelength &t) { return t.nwave; }
  static void set_rows(oi_wavelength &t, long n) {
    t.nwave = static_cast<int>(n);
  }
  static constexpr long kMaxRows = INT_MAX;
  static constexpr bool kData = false;
  static constexpr const char *read_name = "read_oi_wavelength";
  static constexpr const char *read_next_name = "read_next_oi_wavelength";
  static constexpr GList *oi_fits::*list = &oi_fits::wavelengthList;
  static constexpr int oi_fits::*count = &oi_fits::numWavelength;
};

// OI_VIS, OI_VIS2 and OI_T3 share their header fields, so the generic code
// reaches revision, date_obs, arrname, insname, numrec, nwave and record by
// name; only the layout and the container's list differ.
template <class Table, class Row> struct DataTableTraits {
  using Record = Row;
  static long rows(const Table &t) { return t.numrec; }
  static void set_rows(Table &t, long n) { t.numrec = n; }
  static constexpr long kMaxRows = LONG_MAX;
  static constexpr bool kData = true;
};

template <>
struct TableTraits<oi_vis> : DataTableTraits<oi_vis, oi_vis_record> {
  static constexpr const TableLayout &layout = layout::kVis;
  static constexpr const char *read_next_name = "read_next_oi_vis";
  static constexpr GList *oi_fits::*list = &oi_fits::visList;
  static constexpr int oi_fits::*count = &oi_fits::numVis;
};

template <>
struct TableTraits<oi_vis2> : DataTableTraits<oi_vis2, oi_vis2_record> {
  static constexpr const TableLayout &layout = layout::kVis2;
  static constexpr const char *read_next_name = "read_next_oi_vis2";
  static constexpr GList *oi_fits::*list = &oi_fits::vis2List;
  static constexpr int oi_fits::*count = &oi_fits::numVis2;
};

template <> struct TableTraits<oi_t3> : DataTableTraits<oi_t3, oi_t3_record> {
  static constexpr const TableLayout &layout = layout::kT3;
  static constexpr const char *read_next_name = "read_next_oi_t3";
  static constexpr GList *oi_fits::*list = &oi_fits::t3List;
  static constexpr int oi_fits::*count = &oi_fits::numT3;
};

// The number of values in each per-channel array of a table's rows.
template <class Table> long channels(const Table &t) {
  if constexpr (TableTraits<Table>::kData)
    return t.nwave;
  else
    return 0;
}

// Appends data behind *last, the list's last node (null for an empty list),
// in constant time: g_list_append walks the whole list.
inline void append_link(GList **head, GList **last, gpointer data) {
  GList *link = g_list_alloc();
  link->data = data;
  link->next = nullptr;
  link->prev = *last;
  if (*last == nullptr)
    *head = link;
  else
    (*last)->next = link;
  *last = link;
}

// --- layout walkers (free_fits.cpp, oifile.cpp) ---------------------------

// The array that the header member at offset `member` points to.
inline char *array_at(const void *table, std::size_t member) {
  return *reinterpret_cast<char *const *>(static_cast<const char *>(table) +
                                          member);
}

// True when no earlier column of the layout lives in the same array: the
// columns that are first of their array enumerate the header's arrays.
inline bool first_of_array(const TableLayout &layout, std::size_t i) {
  for (std::size_t j = 0; j < i; ++j)
    if (layout.cols[j].array == layout.cols[i].array)
      return false;
  return true;
}

// Releases every per-channel array of nrows rows, then each array the
// header points to, in column order. Null pointers are passed over.
void release_arrays(const TableLayout &layout, void *table, long nrows);

// Gives dst (a copy of the header src) arrays of its own with src's values.
// On failure releases what it took, leaves dst without arrays and returns
// false.
bool copy_arrays(const TableLayout &layout, const void *src, void *dst,
                 long nrows, long nchan);

template <class Table> void release_table(Table &t) {
  release_arrays(TableTraits<Table>::layout, &t, TableTraits<Table>::rows(t));
}

// Deep copy of a table into a new malloc'ed header, or null.
template <class Table> Table *dup_table(const Table &src) {
  auto *copy = static_cast<Table *>(std::malloc(sizeof(Table)));
  if (copy == nullptr)
    return nullptr;
  *copy = src;
  if (!copy_arrays(TableTraits<Table>::layout, &src, copy,
                   TableTraits<Table>::rows(src), channels(src))) {
    std::free(copy);
    return nullptr;
  }
  return copy;
}

// Owns a table header and its arrays until released to a holder.
template <class Table> struct TableDeleter {
  void operator()(Table *t) const {
    release_table(*t);
    std::free(t);
  }
};
template <class Table>
using TablePtr = std::unique_ptr<Table, TableDeleter<Table>>;

// --- file I/O (read_fits.cpp, write_fits.cpp) -----------------------------

// Decodes the current HDU into *pTable. name, when not null, is the value of
// the layout's naming keyword (the by-name readers already matched it).
// On failure *pTable is left without arrays and zeroed.
template <class Table>
STATUS read_current(fitsfile *fptr, Table *pTable, const char *name,
                    STATUS *pStatus);

// Writes *pTable as a new HDU at the end of the file.
template <class Table>
STATUS write_table(fitsfile *fptr, const Table &table, int extver,
                   STATUS *pStatus);

// Reads one table with read(pTable, pStatus) into a new header and appends
// it to oi's list of its kind, raising the count; last is the list's last
// node. A reader that fails leaves no arrays, so only the header goes.
template <class Table, class Read>
Table *append_read(oi_fits &oi, GList **pLast, Read &&read, STATUS *pStatus) {
  using Traits = TableTraits<Table>;
  auto *pTab = static_cast<Table *>(std::calloc(1, sizeof(Table)));
  if (pTab == nullptr) {
    fail(pStatus, MEMORY_ALLOCATION, "out of memory reading %s",
         Traits::layout.extname);
    return nullptr;
  }
  if (read(pTab, pStatus) != 0) {
    std::free(pTab);
    return nullptr;
  }
  append_link(&(oi.*Traits::list), pLast, pTab);
  ++(oi.*Traits::count);
  return pTab;
}

// Indexes the names a data table refers to, as read_oi_fits does (a name
// without a table maps to null and is warned about each time).
template <class Table> void index_names(oi_fits &oi, Table *pTab);

// Appends an empty table for *pTable (header and keywords, no rows), as
// write_table begins it, revision warning included.
template <class Table>
void write_header(fitsfile *fptr, const Table &table, int extver,
                  STATUS *pStatus);

} // namespace tolvane

#endif
