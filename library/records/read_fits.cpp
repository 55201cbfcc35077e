// Single-table readers: finding OIFITS tables in an open file and decoding
// them into their records, walking the table layout.
//
// Columns are read whole, in chunks of the rows that fit CFITSIO's buffers,
// rather than cell by cell. The columns are looked up and checked against
// the record fields before anything is allocated, so that a file can never
// make the reader write past a field, read one row's cells into another, or
// allocate more than the file can hold.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fits/header_guard.h"
#include "records/reader.h"
#include "common/status.h"

namespace tolvane {

namespace {

const void *null_value(int datatype) {
  static const int intNull = 0;
  static const float floatNull = 0.0f;
  static const double doubleNull = 0.0;
  static const char logicalNull = 0;
  static const char *const stringNull = "NULL";
  switch (datatype) {
  case TINT:
    return &intNull;
  case TFLOAT:
    return &floatNull;
  case TDOUBLE:
    return &doubleNull;
  case TLOGICAL:
    return &logicalNull;
  default:
    return stringNull;
  }
}

// Looks a column up by name (case-insensitive) and checks that its cells
// can fill the record field: per-channel columns hold exactly nchan values,
// fixed-size fields need at least as many values as they hold (further
// values are ignored, as a cell-by-cell read would).
void plan_column(fitsfile *fptr, const TableLayout &layout,
                 const ColumnDef &col, long nchan, ColumnPlan &plan,
                 STATUS *pStatus) {
  fits_get_colnum(fptr, CASEINSEN, const_cast<char *>(col.ttype), &plan.colnum,
                  pStatus);
  int typecode = 0;
  LONGLONG repeat = 0, width = 0;
  fits_get_coltypell(fptr, plan.colnum, &typecode, &repeat, &width, pStatus);
  if (*pStatus != 0)
    return;
  if (typecode < 0) {
    fail(pStatus, BAD_TFORM,
         "%s column %s: variable-length arrays not supported", layout.extname,
         col.ttype);
    return;
  }
  if (col.datatype == TSTRING) {
    if (typecode == TSTRING) {
      plan.width = static_cast<long>(width);
      plan.perRow = width > 0 ? static_cast<long>(repeat / width) : 0;
    } else {
      // Numbers read as strings are formatted at the display width.
      int displayWidth = 0;
      fits_get_col_display_width(fptr, plan.colnum, &displayWidth, pStatus);
      plan.width = displayWidth;
      plan.perRow = static_cast<long>(repeat);
    }
    if (*pStatus == 0 && plan.perRow < 1)
      fail(pStatus, BAD_TFORM, "%s column %s holds no characters",
           layout.extname, col.ttype);
    return;
  }
  const long need = col.count == kPerChannel ? nchan : col.count;
  const bool fits = col.count == kPerChannel ? repeat == need : repeat >= need;
  if (!fits) {
    fail(pStatus, BAD_TFORM, "%s column %s has %lld values per row, not %ld",
         layout.extname, col.ttype, static_cast<long long>(repeat), need);
    return;
  }
  plan.perRow = static_cast<long>(repeat);
  plan.raw = raw::raw_column(fptr, plan.colnum, col.datatype, plan.perRow);
}

// Bytes of one string value in the chunk buffer, terminator included. A
// cell that holds no string reads as the null value, whatever the column's
// width, so there is room for that too.
std::size_t string_bytes(const ColumnPlan &plan) {
  const std::size_t nullBytes =
      std::strlen(static_cast<const char *>(null_value(TSTRING))) + 1;
  return std::max(static_cast<std::size_t>(plan.width) + 1, nullBytes);
}

// Bytes the chunk buffer needs for one column over n rows.
std::size_t chunk_bytes(const ColumnDef &col, const ColumnPlan &plan, long n) {
  const std::size_t values = static_cast<std::size_t>(n) * plan.perRow;
  if (col.datatype == TSTRING)
    return values * (string_bytes(plan) + sizeof(char *));
  return values * col.size;
}

// A header may claim any number of rows; only those the file holds can be
// read, and nothing is allocated for the others.
void check_in_file(fitsfile *fptr, const TableLayout &layout, LONGLONG nrows,
                   STATUS *pStatus) {
  LONGLONG headStart = 0, dataStart = 0, dataEnd = 0, rowBytes = 0;
  fits_get_hduaddrll(fptr, &headStart, &dataStart, &dataEnd, pStatus);
  read_integer_key(fptr, TLONGLONG, "NAXIS1", &rowBytes, pStatus);
  if (*pStatus != 0)
    return;
  if (nrows > 0 && rowBytes <= 0) {
    fail(pStatus, BAD_ROW_WIDTH, "%s has %lld rows of no bytes", layout.extname,
         static_cast<long long>(nrows));
    return;
  }
  // Every row the reader allocates then stands for at least one byte of
  // the file, which bounds the memory a header can ask for.
  const LONGLONG fileBytes = fptr->Fptr->logfilesize;
  if (nrows > 0 &&
      (dataStart > fileBytes || nrows > (fileBytes - dataStart) / rowBytes))
    fail(pStatus, READ_ERROR,
         "%s claims %lld rows of %lld bytes; the file is shorter",
         layout.extname, static_cast<long long>(nrows),
         static_cast<long long>(rowBytes));
}

// Reads the table's keywords in layout order. `name`, when given, replaces
// the naming keyword (the by-name readers have matched it already).
void read_keys(fitsfile *fptr, const TableLayout &layout, void *table,
               const char *name, bool warnRevision, STATUS *pStatus) {
  for (const KeywordDef &key : layout.keys) {
    char *field = static_cast<char *>(table) + key.field;
    switch (key.kind) {
    case KeyKind::Revision: {
      int *revision = reinterpret_cast<int *>(field);
      read_integer_key(fptr, TINT, key.name, revision, pStatus);
      if (*pStatus == 0 && *revision != 1 && warnRevision)
        print_out(layout.revn_warning, 1, *revision);
      break;
    }
    case KeyKind::String:
      if ((key.flags & kKeyNaming) && name != nullptr) {
        std::strncpy(field, name, FLEN_VALUE - 1);
        field[FLEN_VALUE - 1] = '\0';
      } else if (key.flags & kKeyOptional) {
        // Only this key's own absence may be forgiven, never an earlier
        // keyword's KEY_NO_EXIST that the status still holds.
        if (*pStatus != 0)
          break;
        put_error_mark();
        fits_read_key(fptr, TSTRING, key.name, field, nullptr, pStatus);
        if (*pStatus == KEY_NO_EXIST) {
          *pStatus = 0;
          field[0] = '\0';
        }
        // The mark goes too when the key was there: marks left behind fill
        // CFITSIO's message stack, which all threads share.
        if (*pStatus == 0)
          clear_error_mark();
      } else {
        fits_read_key(fptr, TSTRING, key.name, field, nullptr, pStatus);
      }
      break;
    case KeyKind::Real:
      fits_read_key(fptr, TDOUBLE, key.name, field, nullptr, pStatus);
      break;
    case KeyKind::Extver:
      break;
    }
  }
}

// Allocates the header's arrays for nrows rows (zeroed, so that a failure
// part way leaves only null per-channel pointers behind) and each row's
// per-channel arrays.
void allocate_rows(const TableLayout &layout, void *table, long nrows,
                   long nchan, STATUS *pStatus) {
  if (nrows <= 0)
    return;
  for (std::size_t i = 0; i < layout.cols.size(); ++i) {
    if (!first_of_array(layout, i))
      continue;
    const ColumnDef &array = layout.cols[i];
    void *rows = std::calloc(static_cast<std::size_t>(nrows), array.stride);
    if (rows == nullptr) {
      fail(pStatus, MEMORY_ALLOCATION, "out of memory for %ld %s rows", nrows,
           layout.extname);
      return;
    }
    *reinterpret_cast<void **>(static_cast<char *>(table) + array.array) = rows;
  }
  if (nchan <= 0)
    return;
  for (long r = 0; r < nrows; ++r) {
    for (const ColumnDef &col : layout.cols) {
      if (col.storage != Storage::PerChannel)
        continue;
      char *row = array_at(table, col.array) + r * col.stride;
      void *values = std::malloc(static_cast<std::size_t>(nchan) * col.size);
      if (values == nullptr) {
        fail(pStatus, MEMORY_ALLOCATION,
             "out of memory for %s rows of %ld channels", layout.extname,
             nchan);
        return;
      }
      *reinterpret_cast<void **>(row + col.field) = values;
    }
  }
}

// Reads n rows from row0 (0-based) of one column, then spreads the values
// over the record fields.
void read_chunk(fitsfile *fptr, const TableLayout &layout,
                const ColumnDef &col, const ColumnPlan &plan, void *table,
                long row0, long n, long nchan, std::vector<char> &buffer,
                STATUS *pStatus) {
  const LONGLONG nvalues = static_cast<LONGLONG>(n) * plan.perRow;
  if (nvalues == 0)
    return;
  char *rows = array_at(table, col.array);
  int anynul = 0;
  if (col.datatype == TSTRING) {
    char **strings = reinterpret_cast<char **>(buffer.data());
    char *text = buffer.data() + nvalues * sizeof(char *);
    for (LONGLONG i = 0; i < nvalues; ++i)
      strings[i] = text + i * string_bytes(plan);
    fits_read_col(fptr, TSTRING, plan.colnum, row0 + 1, 1, nvalues,
                  const_cast<void *>(null_value(TSTRING)), strings, &anynul,
                  pStatus);
    for (long i = 0; i < n && *pStatus == 0; ++i) {
      const char *value = strings[i * plan.perRow];
      std::size_t length = std::strlen(value);
      // An empty string is stored as blanks, which CFITSIO reads back as
      // one blank; trailing blanks carry no meaning, so it is empty again.
      if (std::strspn(value, " ") == length)
        length = 0;
      if (length >= col.size) {
        fail(pStatus, COL_TOO_WIDE,
             "%s column %s row %ld: %zu characters, the field holds %zu",
             layout.extname, col.ttype, row0 + i + 1, length, col.size - 1);
        return;
      }
      char *field = rows + (row0 + i) * col.stride + col.field;
      std::memcpy(field, value, length);
      field[length] = '\0';
    }
    return;
  }

  fits_read_col(fptr, col.datatype, plan.colnum, row0 + 1, 1, nvalues,
                const_cast<void *>(null_value(col.datatype)), buffer.data(),
                &anynul, pStatus);
  if (*pStatus != 0)
    return;
  const std::size_t cellBytes = plan.perRow * col.size;
  const char *in = buffer.data();
  if (col.storage == Storage::PerChannel) {
    const std::size_t bytes = static_cast<std::size_t>(nchan) * col.size;
    for (long i = 0; i < n; ++i, in += cellBytes)
      std::memcpy(*reinterpret_cast<void **>(rows + (row0 + i) * col.stride +
                                             col.field),
                  in, bytes);
  } else {
    const std::size_t bytes = static_cast<std::size_t>(col.count) * col.size;
    for (long i = 0; i < n; ++i, in += cellBytes)
      std::memcpy(rows + (row0 + i) * col.stride + col.field, in, bytes);
  }
}

// Decodes the values of a raw column from n rows of raw bytes into the
// record fields of rows row0 to row0 + n - 1. False when CFITSIO must
// convert them instead.
bool decode_chunk(const ColumnDef &col, const ColumnPlan &plan, void *table,
                  long row0, long n, long nchan, long rowBytes,
                  const unsigned char *chunk) {
  char *rows = array_at(table, col.array);
  const long count = col.count == kPerChannel ? nchan : col.count;
  for (long i = 0; i < n; ++i) {
    void *out = rows + (row0 + i) * col.stride + col.field;
    if (col.storage == Storage::PerChannel)
      out = *static_cast<void **>(out);
    if (!raw::decode(col.datatype, plan.raw.bytes,
                     chunk + i * rowBytes + plan.raw.offset, out, count))
      return false;
  }
  return true;
}

} // namespace

template <class Table>
void plan_table(fitsfile *fptr, Table &t, const char *name, bool warnRevision,
                TablePlan &plan, STATUS *pStatus) {
  using Traits = TableTraits<Table>;
  const TableLayout &layout = Traits::layout;
  read_keys(fptr, layout, &t, name, warnRevision, pStatus);
  LONGLONG nrows = 0;
  fits_get_num_rowsll(fptr, &nrows, pStatus);

  // A data table's channel count is the repeat count of its first
  // per-channel column, looked up before any row.
  long nchan = 0;
  if constexpr (Traits::kData) {
    const ColumnDef *first = layout.cols.begin();
    while (first->storage != Storage::PerChannel)
      ++first;
    int colnum = 0, typecode = 0;
    LONGLONG repeat = 0;
    fits_get_colnum(fptr, CASEINSEN, const_cast<char *>(first->ttype), &colnum,
                    pStatus);
    fits_get_coltypell(fptr, colnum, &typecode, &repeat, nullptr, pStatus);
    if (*pStatus == 0 && repeat > INT_MAX)
      fail(pStatus, ARRAY_TOO_BIG, "%s column %s: %lld channels",
           layout.extname, first->ttype, static_cast<long long>(repeat));
    if (*pStatus == 0) {
      nchan = static_cast<long>(repeat);
      t.nwave = static_cast<int>(repeat);
    }
  }
  if (*pStatus == 0 && nrows > Traits::kMaxRows)
    fail(pStatus, ARRAY_TOO_BIG, "%s has %lld rows, more than supported",
         layout.extname, static_cast<long long>(nrows));
  check_in_file(fptr, layout, nrows, pStatus);

  plan.nrows = static_cast<long>(nrows);
  plan.nchan = nchan;
  plan.cols.assign(layout.cols.size(), ColumnPlan{});
  if (nrows > 0 || layout.lookup_when_empty)
    for (std::size_t i = 0; i < layout.cols.size() && *pStatus == 0; ++i)
      plan_column(fptr, layout, layout.cols[i], nchan, plan.cols[i], pStatus);
}

template <class Table>
void read_rows(fitsfile *fptr, Table &t, const TablePlan &plan,
               STATUS *pStatus) {
  using Traits = TableTraits<Table>;
  const TableLayout &layout = Traits::layout;
  const std::vector<ColumnPlan> &plans = plan.cols;
  const long nrows = plan.nrows, nchan = plan.nchan;
  if (*pStatus != 0)
    return;

  // Columns stored as their in-memory type are decoded from whole raw
  // rows; the others go through CFITSIO's conversion, column by column.
  bool anyRaw = false;
  for (const ColumnPlan &col : plans)
    anyRaw |= col.raw.use;
  const long rowBytes = static_cast<long>(fptr->Fptr->rowlength);
  long chunk = 1;
  fits_get_rowsize(fptr, &chunk, pStatus);
  if (anyRaw && rowBytes > 0)
    chunk = std::max(chunk, raw::kChunkBytes / rowBytes);
  chunk = std::max(1L, std::min(chunk, nrows));
  std::size_t bufferBytes = 0;
  for (std::size_t i = 0; i < layout.cols.size(); ++i)
    bufferBytes =
        std::max(bufferBytes, chunk_bytes(layout.cols[i], plans[i], chunk));

  Traits::set_rows(t, nrows);
  allocate_rows(layout, &t, nrows, nchan, pStatus);
  if (*pStatus != 0)
    return;
  std::vector<char> buffer(bufferBytes);
  std::vector<unsigned char> rowBuffer(anyRaw ? chunk * rowBytes : 0);
  for (long row0 = 0; row0 < nrows && *pStatus == 0; row0 += chunk) {
    const long n = std::min(chunk, nrows - row0);
    if (anyRaw)
      fits_read_tblbytes(fptr, row0 + 1, 1, n * rowBytes, rowBuffer.data(),
                         pStatus);
    for (std::size_t i = 0; i < layout.cols.size() && *pStatus == 0; ++i)
      if (!plans[i].raw.use ||
          !decode_chunk(layout.cols[i], plans[i], &t, row0, n, nchan, rowBytes,
                        rowBuffer.data()))
        read_chunk(fptr, layout, layout.cols[i], plans[i], &t, row0, n, nchan,
                   buffer, pStatus);
  }
}

bool columns_as_written(const TableLayout &layout, const TablePlan &plan) {
  for (std::size_t i = 0; i < layout.cols.size(); ++i) {
    const ColumnDef &col = layout.cols[i];
    const ColumnPlan &cp = plan.cols[i];
    const long count = col.count == kPerChannel ? plan.nchan : col.count;
    if (cp.perRow != count ||
        (count > 0 && (!cp.raw.use || cp.raw.bytes != stored_size(col))))
      return false;
  }
  return true;
}

bool rows_as_written(fitsfile *fptr, const TableLayout &layout,
                     const TablePlan &plan) {
  if (fptr->Fptr->tfield != static_cast<int>(layout.cols.size()))
    return false;
  long rowBytes = 0;
  for (std::size_t i = 0; i < layout.cols.size(); ++i) {
    const ColumnDef &col = layout.cols[i];
    const ColumnPlan &cp = plan.cols[i];
    const int written = stored_size(col);
    const long count = col.count == kPerChannel ? plan.nchan : col.count;
    if (cp.colnum != static_cast<int>(i) + 1 || cp.perRow != count ||
        (count > 0 &&
         (!cp.raw.use || cp.raw.bytes != written || cp.raw.offset != rowBytes)))
      return false;
    rowBytes += count * written;
  }
  return rowBytes == fptr->Fptr->rowlength;
}

template <class Table>
STATUS read_current(fitsfile *fptr, Table *pTable, const char *name,
                    STATUS *pStatus) {
  Table t{};
  if (*pStatus == 0)
    guarded(pStatus, [&] {
      TablePlan plan;
      plan_table(fptr, t, name, true, plan, pStatus);
      read_rows(fptr, t, plan, pStatus);
    });
  if (*pStatus != 0) {
    // Inside a table, the end of the file is a truncated table, not the
    // end of an iteration.
    if (*pStatus == END_OF_FILE) {
      *pStatus = READ_ERROR;
      fits_write_errmsg("table data end early: the file is truncated");
    }
    release_table(t);
    t = Table{};
  }
  *pTable = t;
  return *pStatus;
}

namespace {

// Whether the data of the current HDU, as its header sizes them, run past
// the end of the file. CFITSIO reports the end of the file whenever the
// next HDU would start beyond it, so only this tells a file that ends after
// its last HDU from one cut short inside an HDU the scan passes over.
bool cut_short(fitsfile *fptr) {
  STATUS status = 0;
  put_error_mark();
  LONGLONG headStart = 0, dataStart = 0, next = 0;
  fits_get_hduaddrll(fptr, &headStart, &dataStart, &next, &status);
  int bitpix = 8, naxis = 0;
  read_integer_key(fptr, TINT, "BITPIX", &bitpix, &status);
  read_integer_key(fptr, TINT, "NAXIS", &naxis, &status);
  LONGLONG elements = naxis > 0 ? 1 : 0;
  bool overflow = false;
  for (int i = 1; i <= naxis && status == 0; ++i) {
    char name[FLEN_KEYWORD];
    std::snprintf(name, sizeof name, "NAXIS%d", i);
    LONGLONG n = 0;
    read_integer_key(fptr, TLONGLONG, name, &n, &status);
    overflow =
        overflow || n < 0 || __builtin_mul_overflow(elements, n, &elements);
  }
  LONGLONG pcount = 0, gcount = 1;
  STATUS optional = 0;
  read_integer_key(fptr, TLONGLONG, "PCOUNT", &pcount, &optional);
  optional = 0;
  read_integer_key(fptr, TLONGLONG, "GCOUNT", &gcount, &optional);
  clear_error_mark();
  if (status != 0 || naxis == 0)
    return false;
  const LONGLONG width = std::abs(bitpix) / 8;
  LONGLONG bytes = 0;
  overflow = overflow || pcount < 0 || gcount < 0 ||
             __builtin_add_overflow(elements, pcount, &bytes) ||
             __builtin_mul_overflow(bytes, gcount, &bytes) ||
             __builtin_mul_overflow(bytes, width, &bytes);
  return overflow || bytes > fptr->Fptr->logfilesize - dataStart;
}

} // namespace

// Moves to the next binary table after the current HDU and reads its
// EXTNAME: the step of the relative scan, with its checks. END_OF_FILE
// when no further HDU exists.
STATUS next_binary_table(fitsfile *fptr, char *extname, STATUS *pStatus) {
  while (*pStatus == 0) {
    int hdutype = 0;
    guard_next_header(fptr, pStatus);
    fits_movrel_hdu(fptr, 1, &hdutype, pStatus);
    if (*pStatus == END_OF_FILE && cut_short(fptr)) {
      *pStatus = READ_ERROR;
      fits_write_errmsg("an HDU's data end early: the file is truncated");
    }
    if (*pStatus != 0 || hdutype != BINARY_TBL)
      continue;
    fits_read_key(fptr, TSTRING, "EXTNAME", extname, nullptr, pStatus);
    break;
  }
  return *pStatus;
}

namespace {

// Relative scan: moves to the next binary table named reqName.
STATUS next_named_hdu(fitsfile *fptr, const char *reqName, STATUS *pStatus) {
  char extname[FLEN_VALUE];
  while (next_binary_table(fptr, extname, pStatus) == 0 &&
         std::strcmp(extname, reqName) != 0)
    ;
  return *pStatus;
}

// Absolute scan: moves to the binary table named reqName whose `keyword`
// is reqVal. Tables lacking either keyword are not candidates.
STATUS specific_named_hdu(fitsfile *fptr, const char *reqName,
                          const char *keyword, const char *reqVal,
                          STATUS *pStatus) {
  int nhdu = 0;
  guard_all_headers(fptr, pStatus);
  fits_get_num_hdus(fptr, &nhdu, pStatus);
  for (int ihdu = 2; ihdu <= nhdu && *pStatus == 0; ++ihdu) {
    int hdutype = 0;
    fits_movabs_hdu(fptr, ihdu, &hdutype, pStatus);
    if (*pStatus != 0 || hdutype != BINARY_TBL)
      continue;
    char extname[FLEN_VALUE], value[FLEN_VALUE];
    put_error_mark();
    fits_read_key(fptr, TSTRING, "EXTNAME", extname, nullptr, pStatus);
    fits_read_key(fptr, TSTRING, keyword, value, nullptr, pStatus);
    // The mark goes whether or not both keys were there: one left for
    // every table of a long file would fill the message stack.
    const bool both = *pStatus == 0;
    *pStatus = 0;
    clear_error_mark();
    if (!both)
      continue;
    if (std::strcmp(extname, reqName) == 0 && std::strcmp(value, reqVal) == 0)
      return 0;
  }
  fail(pStatus, BAD_HDU_NUM, "no %s table with %s = '%s'", reqName, keyword,
       reqVal);
  return *pStatus;
}

template <class Table>
STATUS read_named(fitsfile *fptr, char *name, Table *pTable, STATUS *pStatus) {
  if (*pStatus != 0)
    return *pStatus;
  using Traits = TableTraits<Table>;
  ReportOnExit report(Traits::read_name, pStatus);
  const KeywordDef *naming = Traits::layout.keys.begin();
  while (!(naming->flags & kKeyNaming))
    ++naming;
  specific_named_hdu(fptr, Traits::layout.extname, naming->name, name, pStatus);
  return read_current(fptr, pTable, name, pStatus);
}

template <class Table>
STATUS read_next_table(fitsfile *fptr, Table *pTable, STATUS *pStatus) {
  if (*pStatus != 0)
    return *pStatus;
  using Traits = TableTraits<Table>;
  ReportOnExit report(Traits::read_next_name, pStatus);
  next_named_hdu(fptr, Traits::layout.extname, pStatus);
  if (*pStatus == END_OF_FILE) {
    report.dismiss();
    return *pStatus;
  }
  return read_current(fptr, pTable, nullptr, pStatus);
}

} // namespace

template STATUS read_current(fitsfile *, oi_target *, const char *, STATUS *);
template STATUS read_current(fitsfile *, oi_array *, const char *, STATUS *);
template STATUS read_current(fitsfile *, oi_wavelength *, const char *,
                             STATUS *);
template STATUS read_current(fitsfile *, oi_vis *, const char *, STATUS *);
template STATUS read_current(fitsfile *, oi_vis2 *, const char *, STATUS *);
template STATUS read_current(fitsfile *, oi_t3 *, const char *, STATUS *);
#define TOLVANE_READER(T)                                                      \
  template void plan_table(fitsfile *, T &, const char *, bool, TablePlan &,   \
                           STATUS *);                                          \
  template void read_rows(fitsfile *, T &, const TablePlan &, STATUS *);
TOLVANE_READER(oi_vis)
TOLVANE_READER(oi_vis2)
TOLVANE_READER(oi_t3)
#undef TOLVANE_READER

} // namespace tolvane

using namespace tolvane;

extern "C" {

STATUS read_oi_target(fitsfile *fptr, oi_target *pTargets, STATUS *pStatus) {
  if (*pStatus != 0)
    return *pStatus;
  ReportOnExit report("read_oi_target", pStatus);
  guard_all_headers(fptr, pStatus);
  fits_movnam_hdu(fptr, BINARY_TBL, const_cast<char *>("OI_TARGET"), 0,
                  pStatus);
  if (*pStatus == BAD_HDU_NUM)
    fits_write_errmsg("the file has no OI_TARGET table");
  return read_current(fptr, pTargets, nullptr, pStatus);
}

STATUS read_oi_array(fitsfile *fptr, char *arrname, oi_array *pArray,
                     STATUS *pStatus) {
  return read_named(fptr, arrname, pArray, pStatus);
}

STATUS read_next_oi_array(fitsfile *fptr, oi_array *pArray, STATUS *pStatus) {
  return read_next_table(fptr, pArray, pStatus);
}

STATUS read_oi_wavelength(fitsfile *fptr, char *insname, oi_wavelength *pWave,
                          STATUS *pStatus) {
  return read_named(fptr, insname, pWave, pStatus);
}

STATUS read_next_oi_wavelength(fitsfile *fptr, oi_wavelength *pWave,
                               STATUS *pStatus) {
  return read_next_table(fptr, pWave, pStatus);
}

STATUS read_next_oi_vis(fitsfile *fptr, oi_vis *pVis, STATUS *pStatus) {
  return read_next_table(fptr, pVis, pStatus);
}

STATUS read_next_oi_vis2(fitsfile *fptr, oi_vis2 *pVis2, STATUS *pStatus) {
  return read_next_table(fptr, pVis2, pStatus);
}

STATUS read_next_oi_t3(fitsfile *fptr, oi_t3 *pT3, STATUS *pStatus) {
  return read_next_table(fptr, pT3, pStatus);
}

} // extern "C"
