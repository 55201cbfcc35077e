// Column formats and single-table writers, walking the table layout.
//
// Rows are written a column at a time over chunks of the rows that fit
// CFITSIO's buffers; the file bytes are those a cell-by-cell write gives.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include <glib.h>

#include "records/raw_rows.h"
#include "common/status.h"
#include "records/tables.h"

using namespace tolvane;

bool tolvane::raw_rows_enabled = true;

extern "C" {

char **make_tform(const char **tformTpl, int n, int value) {
  if (n < 0)
    return nullptr;
  auto **tform =
      static_cast<char **>(std::malloc(std::max(n, 1) * sizeof(char *)));
  if (tform == nullptr)
    return nullptr;
  for (int i = 0; i < n; ++i) {
    const char *tpl = tformTpl[i];
    const std::size_t length = std::strlen(tpl);
    if (tpl[0] == '?') {
      // Room for four digits in place of the '?', or for as many as value
      // needs.
      const std::size_t needed =
          std::snprintf(nullptr, 0, "%d%s", value, tpl + 1) + 1;
      const std::size_t size = std::max(length + 4, needed);
      tform[i] = static_cast<char *>(std::malloc(size));
      if (tform[i] != nullptr)
        g_snprintf(tform[i], size, "%d%s", value, tpl + 1);
    } else {
      tform[i] = static_cast<char *>(std::malloc(length + 1));
      if (tform[i] != nullptr)
        std::memcpy(tform[i], tpl, length + 1);
    }
    if (tform[i] == nullptr) {
      free_tform(tform, i);
      return nullptr;
    }
  }
  return tform;
}

void free_tform(char **tform, int n) {
  for (int i = 0; i < n; ++i)
    std::free(tform[i]);
  std::free(tform);
}

} // extern "C"

namespace tolvane {

namespace {

void create_table(fitsfile *fptr, const TableLayout &layout, long nchan,
                  STATUS *pStatus) {
  // CFITSIO accepts a new table in a file open read-only (the refusal only
  // comes when the buffers are flushed) and then crashes writing its rows,
  // so the mode is checked first.
  int mode = READWRITE;
  fits_file_mode(fptr, &mode, pStatus);
  if (*pStatus == 0 && mode != READWRITE) {
    fail(pStatus, READONLY_FILE, "cannot add %s: the file is open read-only",
         layout.extname);
    return;
  }
  const int ncols = static_cast<int>(layout.cols.size());
  std::vector<const char *> templates, ttype, tunit;
  for (const ColumnDef &col : layout.cols) {
    templates.push_back(col.tform);
    ttype.push_back(col.ttype);
    tunit.push_back(col.tunit);
  }
  char **tform = make_tform(templates.data(), ncols, static_cast<int>(nchan));
  if (tform == nullptr) {
    fail(pStatus, MEMORY_ALLOCATION, "out of memory for %s column formats",
         layout.extname);
    return;
  }
  fits_create_tbl(fptr, BINARY_TBL, 0, ncols, const_cast<char **>(ttype.data()),
                  tform, const_cast<char **>(tunit.data()), layout.extname,
                  pStatus);
  free_tform(tform, ncols);
}

void write_keys(fitsfile *fptr, const TableLayout &layout, const void *table,
                int extver, STATUS *pStatus) {
  int revision = 1; // OI_REVN is always 1, whatever the record says
  for (const KeywordDef &key : layout.keys) {
    auto *field =
        const_cast<char *>(static_cast<const char *>(table) + key.field);
    switch (key.kind) {
    case KeyKind::Revision:
      fits_write_key(fptr, TINT, key.name, &revision, key.comment, pStatus);
      break;
    case KeyKind::String:
      if ((key.flags & kKeyOmitEmpty) && field[0] == '\0')
        break;
      fits_write_key(fptr, TSTRING, key.name, field, key.comment, pStatus);
      break;
    case KeyKind::Real: {
      // A double keyword written as fits_write_key writes it keeps fifteen
      // significant digits and loses the rest; the fewest digits that read
      // back as the same double keep every value, and the same text for
      // one that fifteen digits hold.
      const double value = *reinterpret_cast<const double *>(field);
      int digits = 15;
      for (char text[32]; digits < 17; ++digits) {
        std::snprintf(text, sizeof text, "%.*G", digits, value);
        if (std::strtod(text, nullptr) == value)
          break;
      }
      fits_write_key_dbl(fptr, key.name, value, -digits, key.comment,
                         pStatus);
      if (key.unit != nullptr)
        fits_write_key_unit(fptr, key.name, key.unit, pStatus);
      break;
    }
    case KeyKind::Extver:
      fits_write_key(fptr, TINT, key.name, &extver, key.comment, pStatus);
      break;
    }
  }
}

// The values of one cell of column col in row r: inside the row for a
// fixed-size field, behind the row's pointer for a per-channel one.
const void *cell_values(const TableLayout &layout, const ColumnDef &col,
                        const char *rows, long r, STATUS *pStatus) {
  const void *values = rows + r * col.stride + col.field;
  if (col.storage == Storage::PerChannel) {
    values = *static_cast<void *const *>(values);
    if (values == nullptr)
      fail(pStatus, NULL_INPUT_PTR, "%s row %ld has no %s values",
           layout.extname, r + 1, col.ttype);
  }
  return values;
}

// Writes n rows from row0 (0-based) of column i through CFITSIO's own
// conversion, gathered from the records.
void write_chunk(fitsfile *fptr, const TableLayout &layout, std::size_t i,
                 const char *rows, long row0, long n, long perRow,
                 std::vector<char> &buffer, STATUS *pStatus) {
  const ColumnDef &col = layout.cols[i];
  const int colnum = static_cast<int>(i) + 1;
  if (col.datatype == TSTRING) {
    auto **strings = reinterpret_cast<char **>(buffer.data());
    for (long r = 0; r < n; ++r)
      strings[r] = const_cast<char *>(rows + (row0 + r) * col.stride + col.field);
    fits_write_col(fptr, TSTRING, colnum, row0 + 1, 1, n, strings, pStatus);
    return;
  }
  const std::size_t cellBytes = static_cast<std::size_t>(perRow) * col.size;
  char *out = buffer.data();
  for (long r = row0; r < row0 + n; ++r, out += cellBytes) {
    const void *values = cell_values(layout, col, rows, r, pStatus);
    if (*pStatus != 0)
      return;
    std::memcpy(out, values, cellBytes);
  }
  fits_write_col(fptr, col.datatype, colnum, row0 + 1, 1, n * perRow,
                 buffer.data(), pStatus);
}

// Encodes n rows from row0 of a raw column into the chunk's row bytes.
// False when a value was clipped to fit its 16-bit column.
bool encode_chunk(const TableLayout &layout, const ColumnDef &col,
                  const raw::RawColumn &rc, const char *rows, long row0,
                  long n, long perRow, long rowBytes, unsigned char *chunk,
                  STATUS *pStatus) {
  bool inRange = true;
  for (long r = 0; r < n && *pStatus == 0; ++r) {
    const void *values = cell_values(layout, col, rows, row0 + r, pStatus);
    if (*pStatus == 0)
      inRange &= raw::encode(col.datatype, rc.bytes, values,
                             chunk + r * rowBytes + rc.offset, perRow);
  }
  return inRange;
}

void write_rows(fitsfile *fptr, const TableLayout &layout, const void *table,
                long nrows, long nchan, STATUS *pStatus) {
  if (nrows <= 0 || *pStatus != 0)
    return;
  // Asking for the row size also makes CFITSIO set up the new table's
  // column structure, which the raw path reads.
  long chunk = 1;
  fits_get_rowsize(fptr, &chunk, pStatus);
  const std::size_t ncols = layout.cols.size();
  std::vector<long> perRow(ncols);
  std::vector<raw::RawColumn> rawCols(ncols);
  bool anyRaw = false, anyConverted = false;
  std::size_t cellBytes = 0;
  for (std::size_t i = 0; i < ncols; ++i) {
    const ColumnDef &col = layout.cols[i];
    if (array_at(table, col.array) == nullptr) {
      fail(pStatus, NULL_INPUT_PTR, "%s has %ld rows but no %s values",
           layout.extname, nrows, col.ttype);
      return;
    }
    perRow[i] = col.datatype == TSTRING ? 1
                : col.count == kPerChannel ? nchan
                                           : col.count;
    // A column of no values per row (no channels) has nothing to write.
    if (col.datatype != TSTRING && perRow[i] > 0)
      rawCols[i] = raw::raw_column(fptr, static_cast<int>(i) + 1,
                                   col.datatype, perRow[i]);
    anyRaw |= rawCols[i].use;
    if (!rawCols[i].use && perRow[i] > 0) {
      anyConverted = true;
      cellBytes = std::max(cellBytes, col.datatype == TSTRING
                                          ? sizeof(char *)
                                          : perRow[i] * col.size);
    }
  }
  const long rowBytes = static_cast<long>(fptr->Fptr->rowlength);
  if (anyRaw && rowBytes > 0)
    chunk = std::max(chunk, raw::kChunkBytes / rowBytes);
  chunk = std::max(1L, std::min(chunk, nrows));
  std::vector<char> buffer(anyConverted ? cellBytes * chunk : 0);
  std::vector<unsigned char> rowBuffer(anyRaw ? rowBytes * chunk : 0);

  for (long row0 = 0; row0 < nrows && *pStatus == 0; row0 += chunk) {
    const long n = std::min(chunk, nrows - row0);
    if (anyRaw) {
      const ColumnDef *clipped = nullptr;
      for (std::size_t i = 0; i < ncols && *pStatus == 0; ++i)
        if (rawCols[i].use &&
            !encode_chunk(layout, layout.cols[i], rawCols[i],
                          array_at(table, layout.cols[i].array), row0, n,
                          perRow[i], rowBytes, rowBuffer.data(), pStatus) &&
            clipped == nullptr)
          clipped = &layout.cols[i];
      fits_write_tblbytes(fptr, row0 + 1, 1, n * rowBytes, rowBuffer.data(),
                          pStatus);
      if (clipped != nullptr)
        fail(pStatus, NUM_OVERFLOW,
             "%s column %s: a value does not fit its 16-bit column",
             layout.extname, clipped->ttype);
    }
    for (std::size_t i = 0; i < ncols && *pStatus == 0; ++i)
      if (!rawCols[i].use && perRow[i] > 0)
        write_chunk(fptr, layout, i, array_at(table, layout.cols[i].array),
                    row0, n, perRow[i], buffer, pStatus);
  }
}

} // namespace

template <class Table>
STATUS write_table(fitsfile *fptr, const Table &table, int extver,
                   STATUS *pStatus) {
  if (*pStatus != 0)
    return *pStatus;
  const TableLayout &layout = TableTraits<Table>::layout;
  ReportOnExit report(layout.write_name, pStatus);
  guarded(pStatus, [&] {
    write_header(fptr, table, extver, pStatus);
    write_rows(fptr, layout, &table, TableTraits<Table>::rows(table),
               channels(table), pStatus);
  });
  return *pStatus;
}

template <class Table>
void write_header(fitsfile *fptr, const Table &table, int extver,
                  STATUS *pStatus) {
  const TableLayout &layout = TableTraits<Table>::layout;
  create_table(fptr, layout, channels(table), pStatus);
  if (table.revision != 1)
    print_out(layout.write_warning, 1, 1);
  write_keys(fptr, layout, &table, extver, pStatus);
}

template STATUS write_table(fitsfile *, const oi_vis &, int, STATUS *);
template STATUS write_table(fitsfile *, const oi_vis2 &, int, STATUS *);
template STATUS write_table(fitsfile *, const oi_t3 &, int, STATUS *);
template void write_header(fitsfile *, const oi_vis &, int, STATUS *);
template void write_header(fitsfile *, const oi_vis2 &, int, STATUS *);
template void write_header(fitsfile *, const oi_t3 &, int, STATUS *);

} // namespace tolvane

extern "C" {

STATUS write_oi_target(fitsfile *fptr, oi_target targets, STATUS *pStatus) {
  return write_table(fptr, targets, 0, pStatus);
}
STATUS write_oi_array(fitsfile *fptr, oi_array array, int extver,
                      STATUS *pStatus) {
  return write_table(fptr, array, extver, pStatus);
}
STATUS write_oi_wavelength(fitsfile *fptr, oi_wavelength wave, int extver,
                           STATUS *pStatus) {
  return write_table(fptr, wave, extver, pStatus);
}
STATUS write_oi_vis(fitsfile *fptr, oi_vis vis, int extver, STATUS *pStatus) {
  return write_table(fptr, vis, extver, pStatus);
}
STATUS write_oi_vis2(fitsfile *fptr, oi_vis2 vis2, int extver,
                     STATUS *pStatus) {
  return write_table(fptr, vis2, extver, pStatus);
}
STATUS write_oi_t3(fitsfile *fptr, oi_t3 t3, int extver, STATUS *pStatus) {
  return write_table(fptr, t3, extver, pStatus);
}

} // extern "C"
