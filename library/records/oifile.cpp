// The dataset container, deep copies, the summary, and whole-file read and
// write.
#include "oifile.h"

#include <cstdio>
#include <cstring>

#include "fits/header_guard.h"
#include "common/status.h"
#include "records/tables.h"
#include "records/write_into.h"
#include "fits/written_file.h"

using namespace tolvane;

// Text buffer shared by every summary call: format_oi_fits_summary() creates it on first use and
// refills it on each later call.
GString *pGStr = nullptr;

// ---------------------------------------------------------------------------
// Container
// ---------------------------------------------------------------------------

namespace {

typedef void (*free_func)(gpointer);

// Releases each table of a list (its arrays, then its header) and the nodes.
void free_list(GList *list, free_func internalFree) {
  // The nodes stay valid while the tables they point to are freed, so link->next can still be read
  // here; g_list_free() then takes all the nodes at once.
  for (GList *link = list; link != nullptr; link = link->next) {
    // The header holds the pointers to the arrays, so the arrays have to be released before the
    // header itself is freed below.
    if (internalFree != nullptr)
      internalFree(link->data);
    std::free(link->data);
  }
  g_list_free(list);
}

// Linear search of a list for the table whose name, picked by the member pointer, equals value;
// the first match wins. A miss logs the warning, value filling its %s, and gives null.
template <class Table>
Table *find_named(GList *list, char (Table::*name)[71], const char *value,
                  const char *warning) {
  for (GList *link = list; link != nullptr; link = link->next) {
    auto *table = static_cast<Table *>(link->data);
    if (std::strcmp(table->*name, value) == 0)
      return table;
  }
  log_warning(warning, value);
  return nullptr;
}

oi_array *find_oi_array(const oi_fits *pOi, const char *arrname) {
  return find_named<oi_array>(pOi->arrayList, &oi_array::arrname, arrname,
                              "Missing OI_ARRAY with ARRNAME=%s");
}

oi_wavelength *find_oi_wavelength(const oi_fits *pOi, const char *insname) {
  return find_named<oi_wavelength>(pOi->wavelengthList, &oi_wavelength::insname,
                                   insname,
                                   "Missing OI_WAVELENGTH with INSNAME=%s");
}

// Fits release_table() to the free_func signature. It releases only what the header points to;
// free_list() frees the header.
template <class Table> void free_table(gpointer table) {
  release_table(*static_cast<Table *>(table));
}

} // namespace

extern "C" {

// Sets up an empty dataset. Earlier contents are overwritten, not released, so a dataset in use
// has to go through free_oi_fits() first.
void init_oi_fits(oi_fits *pOi) {
  pOi->numArray = 0;
  pOi->numWavelength = 0;
  pOi->numVis = 0;
  pOi->numVis2 = 0;
  pOi->numT3 = 0;
  pOi->arrayList = nullptr;
  pOi->wavelengthList = nullptr;
  pOi->visList = nullptr;
  pOi->vis2List = nullptr;
  pOi->t3List = nullptr;
  // Names are compared by their text, not their address. No destroy functions are given: keys and
  // values are borrowed from the tables in the lists, and destroying an index frees neither.
  pOi->arrayHash = g_hash_table_new(g_str_hash, g_str_equal);
  pOi->wavelengthHash = g_hash_table_new(g_str_hash, g_str_equal);
  pOi->targets.revision = 1;
  pOi->targets.ntarget = 0;
  pOi->targets.targ = nullptr;
}

// Accepts a zero-filled dataset, which is what read_oi_fits() leaves on failure: null indexes are
// skipped and empty lists walk no nodes. The lists' and indexes' pointers are not reset, so the
// dataset needs init_oi_fits() or a new read before it is used again.
void free_oi_fits(oi_fits *pOi) {
  // The indexes' keys live inside the tables, so they go first.
  if (pOi->arrayHash != nullptr)
    g_hash_table_destroy(pOi->arrayHash);
  if (pOi->wavelengthHash != nullptr)
    g_hash_table_destroy(pOi->wavelengthHash);
  // The target header is embedded in oi_fits, so only its arrays are released, where the listed
  // tables have their headers freed as well.
  free_oi_target(&pOi->targets);
  free_list(pOi->arrayList, free_table<oi_array>);
  free_list(pOi->wavelengthList, free_table<oi_wavelength>);
  free_list(pOi->visList, free_table<oi_vis>);
  free_list(pOi->vis2List, free_table<oi_vis2>);
  free_list(pOi->t3List, free_table<oi_t3>);
}

// Searches the index, not arrayList: a table whose name was never indexed gives null, and so does
// a name indexed with no table behind it.
oi_array *oi_fits_lookup_array(const oi_fits *pOi, const char *arrname) {
  if (pOi->arrayHash == nullptr)
    return nullptr;
  return static_cast<oi_array *>(g_hash_table_lookup(pOi->arrayHash, arrname));
}

element *oi_fits_lookup_element(const oi_fits *pOi, const char *arrname,
                                int staIndex) {
  oi_array *pArray = oi_fits_lookup_array(pOi, arrname);
  if (pArray == nullptr)
    return nullptr;
  // staIndex is matched against the stored STA_INDEX values, not the position in elem; the first
  // match wins.
  for (int i = 0; i < pArray->nelement; ++i)
    if (pArray->elem[i].sta_index == staIndex)
      return &pArray->elem[i];
  return nullptr;
}

oi_wavelength *oi_fits_lookup_wavelength(const oi_fits *pOi,
                                         const char *insname) {
  if (pOi->wavelengthHash == nullptr)
    return nullptr;
  return static_cast<oi_wavelength *>(
      g_hash_table_lookup(pOi->wavelengthHash, insname));
}

// Scans the rows in order, so with a repeated TARGET_ID the first row wins. The result points into
// targets.targ and lasts only as long as that array.
target *oi_fits_lookup_target(const oi_fits *pOi, int targetId) {
  for (int i = 0; i < pOi->targets.ntarget; ++i)
    if (pOi->targets.targ[i].target_id == targetId)
      return &pOi->targets.targ[i];
  return nullptr;
}

} // extern "C"

// ---------------------------------------------------------------------------
// Deep copies
// ---------------------------------------------------------------------------

namespace tolvane {

// Gives dst arrays of its own, holding the values of src. Only the array pointers in the dst
// header are written; its other fields are left as they are. On failure it returns false with
// those pointers null, so dst owns nothing.
bool copy_arrays(const TableLayout &layout, const void *src, void *dst,
                 long nrows, long nchan) {
  // Gives a reference to the pointer at this offset in the dst header, so that assigning to it
  // changes the header itself.
  auto member = [dst](std::size_t offset) -> char *& {
    return *reinterpret_cast<char **>(static_cast<char *>(dst) + offset);
  };
  // Nothing of the source may stay reachable from the copy, so that a
  // failure half way can release the copy alone.
  for (std::size_t i = 0; i < layout.cols.size(); ++i)
    if (first_of_array(layout, i))
      member(layout.cols[i].array) = nullptr;

  for (std::size_t i = 0; i < layout.cols.size(); ++i) {
    // Columns that share an array are copied together, once. All twelve OI_VIS columns live in
    // record, giving one pass; the two OI_WAVELENGTH columns are separate arrays, giving two.
    if (!first_of_array(layout, i))
      continue;
    const ColumnDef &array = layout.cols[i];
    const char *rows = array_at(src, array.array);
    // An absent or empty array stays null in the copy.
    if (rows == nullptr || nrows <= 0)
      continue;
    // For OI_WAVELENGTH a row is one channel and the stride one float, so 8 channels take 8 * 4 =
    // 32 bytes. For a data table the stride is the whole record struct.
    const std::size_t rowBytes = static_cast<std::size_t>(nrows) * array.stride;
    char *copy = static_cast<char *>(std::malloc(rowBytes));
    if (copy == nullptr)
      goto failed;
    std::memcpy(copy, rows, rowBytes);
    // The byte copy brought over the source's per-channel pointers. They are cleared in every row,
    // because release_arrays() would free whatever it finds there.
    for (long r = 0; r < nrows; ++r)
      for (const ColumnDef &col : layout.cols)
        if (col.array == array.array && col.storage == Storage::PerChannel)
          *reinterpret_cast<void **>(copy + r * array.stride + col.field) =
              nullptr;
    // From here on a failure releases this block through dst. Columns not yet copied hold null,
    // which std::free() accepts, so a half-filled table can be released.
    member(array.array) = copy;

    // With no channels the per-channel pointers simply stay null.
    for (long r = 0; r < nrows && nchan > 0; ++r) {
      const char *inRow = rows + r * array.stride;
      char *outRow = copy + r * array.stride;
      for (const ColumnDef &col : layout.cols) {
        if (col.array != array.array || col.storage != Storage::PerChannel)
          continue;
        const void *values =
            *reinterpret_cast<void *const *>(inRow + col.field);
        // A column the source does not have stays null in the copy.
        if (values == nullptr)
          continue;
        // For VISAMP with 5 channels of 8-byte doubles this is 40 bytes, allocated separately for
        // each row.
        const std::size_t bytes = static_cast<std::size_t>(nchan) * col.size;
        void *out = std::malloc(bytes);
        if (out == nullptr)
          goto failed;
        std::memcpy(out, values, bytes);
        *reinterpret_cast<void **>(outRow + col.field) = out;
      }
    }
  }
  return true;

// Clearing the pointers after the release keeps a later release of dst from freeing the same
// blocks twice.
failed:
  release_arrays(layout, dst, nrows);
  for (std::size_t i = 0; i < layout.cols.size(); ++i)
    if (first_of_array(layout, i))
      member(layout.cols[i].array) = nullptr;
  return false;
}

} // namespace tolvane

extern "C" {

oi_target *dup_oi_target(const oi_target *pInTab) { return dup_table(*pInTab); }
oi_array *dup_oi_array(const oi_array *pInTab) { return dup_table(*pInTab); }
oi_wavelength *dup_oi_wavelength(const oi_wavelength *pInTab) {
  return dup_table(*pInTab);
}
oi_vis *dup_oi_vis(const oi_vis *pInTab) { return dup_table(*pInTab); }
oi_vis2 *dup_oi_vis2(const oi_vis2 *pInTab) { return dup_table(*pInTab); }
oi_t3 *dup_oi_t3(const oi_t3 *pInTab) { return dup_table(*pInTab); }

} // extern "C"

// ---------------------------------------------------------------------------
// Summary
// ---------------------------------------------------------------------------

namespace {

// The extremes start from 1e11 m and 0 m, in single precision, so that an
// empty table shows those two values; NaN never replaces either.
float get_min_wavelength(const oi_wavelength *pWave) {
  float minWave = 1e11f;
  for (int i = 0; i < pWave->nwave; ++i)
    if (pWave->eff_wave[i] < minWave)
      minWave = pWave->eff_wave[i];
  return minWave;
}

float get_max_wavelength(const oi_wavelength *pWave) {
  float maxWave = 0.0f;
  for (int i = 0; i < pWave->nwave; ++i)
    if (pWave->eff_wave[i] > maxWave)
      maxWave = pWave->eff_wave[i];
  return maxWave;
}

void format_array_list_summary(GString *pGStr, GList *arrayList) {
  for (GList *link = arrayList; link != nullptr; link = link->next) {
    auto *pArray = static_cast<const oi_array *>(link->data);
    g_string_append_printf(pGStr, "    ARRNAME='%s'  %d elements\n",
                           pArray->arrname, pArray->nelement);
  }
}

void format_wavelength_list_summary(GString *pGStr, GList *waveList) {
  for (GList *link = waveList; link != nullptr; link = link->next) {
    auto *pWave = static_cast<const oi_wavelength *>(link->data);
    // The factor 1e9 turns metres into nanometres: 1.65e-6 m is shown as 1650.0.
    g_string_append_printf(
        pGStr, "    INSNAME='%s'  %d channels  %7.1f-%7.1fnm\n", pWave->insname,
        pWave->nwave, 1e9 * static_cast<double>(get_min_wavelength(pWave)),
        1e9 * static_cast<double>(get_max_wavelength(pWave)));
  }
}

// The traits give the member pointers to the count and the list, so one body serves the three data
// tables. The number printed is the stored count, not the length of the list, so the two have to
// be kept in step.
template <class Table>
void format_data_list_summary(GString *pGStr, const oi_fits *pOi) {
  g_string_append_printf(pGStr, "  %d %s tables:\n",
                         pOi->*TableTraits<Table>::count,
                         TableTraits<Table>::layout.extname);
  for (GList *link = pOi->*TableTraits<Table>::list; link != nullptr;
       link = link->next) {
    auto *pTab = static_cast<const Table *>(link->data);
    g_string_append_printf(pGStr,
                           "    INSNAME='%s'  ARRNAME='%s'  DATE_OBS=%s\n"
                           "     %5ld records x %3d wavebands\n",
                           pTab->insname, pTab->arrname, pTab->date_obs,
                           pTab->numrec, pTab->nwave);
  }
}

} // namespace

extern "C" {

// The returned text belongs to pGStr: the caller must not free it, and the next call overwrites it
// or may move it. Copy it to keep it, and do not call this from two threads at once.
const char *format_oi_fits_summary(const oi_fits *pOi) {
  if (pGStr == nullptr)
    pGStr = g_string_sized_new(512);
  g_string_assign(pGStr, "OIFITS data:\n");
  g_string_append_printf(pGStr, "  %d OI_ARRAY tables:\n", pOi->numArray);
  format_array_list_summary(pGStr, pOi->arrayList);
  g_string_append_printf(pGStr, "  %d OI_WAVELENGTH tables:\n",
                         pOi->numWavelength);
  format_wavelength_list_summary(pGStr, pOi->wavelengthList);
  format_data_list_summary<oi_vis>(pGStr, pOi);
  format_data_list_summary<oi_vis2>(pGStr, pOi);
  format_data_list_summary<oi_t3>(pGStr, pOi);
  return pGStr->str;
}

void print_oi_fits_summary(const oi_fits *pOi) {
  // The text goes through "%s" because a name read from a file may contain a percent sign, which
  // must not be taken as a format.
  std::printf("%s", format_oi_fits_summary(pOi));
}

} // extern "C"

// ---------------------------------------------------------------------------
// Whole-file read and write
// ---------------------------------------------------------------------------

namespace {

// Declared without a body: each specialisation below forwards to the reader of its own table type,
// which lets read_all() be written once for the five types.
template <class Table>
STATUS read_next(fitsfile *fptr, Table *pTable, STATUS *pStatus);
template <> STATUS read_next(fitsfile *f, oi_array *p, STATUS *s) {
  return read_next_oi_array(f, p, s);
}
template <> STATUS read_next(fitsfile *f, oi_wavelength *p, STATUS *s) {
  return read_next_oi_wavelength(f, p, s);
}
template <> STATUS read_next(fitsfile *f, oi_vis *p, STATUS *s) {
  return read_next_oi_vis(f, p, s);
}
template <> STATUS read_next(fitsfile *f, oi_vis2 *p, STATUS *s) {
  return read_next_oi_vis2(f, p, s);
}
template <> STATUS read_next(fitsfile *f, oi_t3 *p, STATUS *s) {
  return read_next_oi_t3(f, p, s);
}

// Writes the tables of one list in order, numbering them from EXTVER 1.
template <class Table, STATUS (*Write)(fitsfile *, Table, int, STATUS *)>
void write_list(fitsfile *fptr, GList *list, STATUS *pStatus) {
  // Each call starts again from 1, so EXTVER counts within one kind of table: three OI_VIS tables
  // get 1, 2 and 3. The loop does not stop on a failure; the failing status is handed on to the
  // remaining writes.
  int extver = 1;
  for (GList *link = list; link != nullptr; link = link->next)
    Write(fptr, *static_cast<Table *>(link->data), extver++, pStatus);
}

} // namespace

// Indexes the names a data table refers to. A name already mapped to null is
// looked up again (and warned about again); insertion keeps the first key.
template <class Table> void tolvane::index_names(oi_fits &oi, Table *pTab) {
  // ARRNAME is optional and reads as an empty string when absent, so an empty one is neither
  // indexed nor warned about. The key is the name inside the data table itself, which therefore
  // has to outlive the index.
  if (pTab->arrname[0] != '\0' &&
      g_hash_table_lookup(oi.arrayHash, pTab->arrname) == nullptr)
    g_hash_table_insert(oi.arrayHash, pTab->arrname,
                        find_oi_array(&oi, pTab->arrname));
  if (g_hash_table_lookup(oi.wavelengthHash, pTab->insname) == nullptr)
    g_hash_table_insert(oi.wavelengthHash, pTab->insname,
                        find_oi_wavelength(&oi, pTab->insname));
}

// The template's body is in this source file, so code elsewhere can link only to the
// instantiations made here.
template void tolvane::index_names(oi_fits &, oi_vis *);
template void tolvane::index_names(oi_fits &, oi_vis2 *);
template void tolvane::index_names(oi_fits &, oi_t3 *);

namespace {

// One pass over the file from HDU 1, appending every table of one kind.
template <class Table>
void read_all(fitsfile *fptr, oi_fits &oi, STATUS *pStatus) {
  oi.*TableTraits<Table>::count = 0;
  GList *last = nullptr;
  // Tables of different kinds may be mixed in any order in the file, so each pass starts again
  // from the first HDU.
  fits_movabs_hdu(fptr, 1, nullptr, pStatus);
  // The scan's END_OF_FILE leaves a message on CFITSIO's stack; the mark
  // lets it go without touching messages of the caller's.
  put_error_mark();
  auto next = [fptr](Table *pTab, STATUS *pStatus) {
    return read_next(fptr, pTab, pStatus);
  };
  while (Table *pTab = append_read<Table>(oi, &last, next, pStatus)) {
    if constexpr (TableTraits<Table>::kData)
      index_names(oi, pTab);
  }
  // Running out of HDUs is the normal end of a pass and becomes success. Any other status is kept,
  // and the mark stays on the stack beneath its messages.
  if (*pStatus == END_OF_FILE) {
    *pStatus = 0;
    clear_error_mark();
  }
}

} // namespace

namespace tolvane {

// Writes into a file that is already open and leaves closing it to the caller. The status is not
// tested between steps; it runs through all of them and is returned at the end.
STATUS write_oi_fits_into(fitsfile *fptr, const oi_fits &oi, STATUS *pStatus) {
  write_oi_target(fptr, oi.targets, pStatus);
  write_list<oi_array, write_oi_array>(fptr, oi.arrayList, pStatus);
  write_list<oi_wavelength, write_oi_wavelength>(fptr, oi.wavelengthList,
                                                 pStatus);
  write_list<oi_vis, write_oi_vis>(fptr, oi.visList, pStatus);
  write_list<oi_vis2, write_oi_vis2>(fptr, oi.vis2List, pStatus);
  write_list<oi_t3, write_oi_t3>(fptr, oi.t3List, pStatus);
  return *pStatus;
}

} // namespace tolvane

extern "C" {

// Builds the dataset in a local and hands it over only at the end, so the caller never sees a
// half-read one. A failing status on entry leaves *pOi untouched; otherwise its old contents are
// overwritten without being released.
STATUS read_oi_fits(const char *filename, oi_fits *pOi, STATUS *pStatus) {
  if (*pStatus != 0)
    return *pStatus;
  // Set up after the entry check, so that a failure passed in by the caller is not reported again
  // under this name.
  ReportOnExit report("read_oi_fits", pStatus);
  oi_fits oi{};
  fitsfile *fptr = nullptr;
  // A failure here makes fits_open_file() return at once, as CFITSIO calls do on a failing status;
  // fptr stays null and the reading below is skipped.
  guard_first_header(filename, pStatus);
  fits_open_file(&fptr, filename, READONLY, pStatus);
  if (*pStatus == 0) {
    oi.arrayHash = g_hash_table_new(g_str_hash, g_str_equal);
    oi.wavelengthHash = g_hash_table_new(g_str_hash, g_str_equal);
    read_oi_target(fptr, &oi.targets, pStatus);
    {
      // Reading the target table checked every header; the walks below
      // meet the same ones.
      const CheckedHeaders checked(fptr);
      // Arrays and wavelengths must be read before the data tables: index_names() searches their
      // lists as each data table arrives, and would warn and map the name to null if they were not
      // there yet.
      read_all<oi_array>(fptr, oi, pStatus);
      read_all<oi_wavelength>(fptr, oi, pStatus);
      read_all<oi_vis>(fptr, oi, pStatus);
      read_all<oi_vis2>(fptr, oi, pStatus);
      read_all<oi_t3>(fptr, oi, pStatus);
    }
    if (*pStatus == 0) {
      fits_close_file(fptr, pStatus);
    } else {
      // A status of its own keeps an error from closing out of *pStatus, which already holds the
      // failure to return.
      STATUS closeStatus = 0;
      fits_close_file(fptr, &closeStatus);
    }
  }
  // On success the plain struct copy passes ownership to the caller. The indexes stay valid, since
  // their keys and values point into the listed tables and not into the local struct.
  if (*pStatus != 0) {
    free_oi_fits(&oi);
    std::memset(pOi, 0, sizeof *pOi);
  } else {
    *pOi = oi;
  }
  return *pStatus;
}

// oi is passed by value, but only the header is copied: the lists and arrays remain the caller's
// and are not released here.
STATUS write_oi_fits(const char *filename, oi_fits oi, STATUS *pStatus) {
  if (*pStatus != 0)
    return *pStatus;
  ReportOnExit report("write_oi_fits", pStatus);
  fitsfile *fptr = nullptr;
  // CFITSIO refuses to create a file that already exists unless the name starts with '!'. On
  // failure there is no open file, so the return below has nothing to close.
  fits_create_file(&fptr, filename, pStatus);
  if (*pStatus != 0)
    return *pStatus;
  tolvane::write_oi_fits_into(fptr, oi, pStatus);
  // CFITSIO closes the file even when handed a failing status.
  close_written(fptr, pStatus);
  return *pStatus;
}

} // extern "C"
