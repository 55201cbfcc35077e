// Whole rows as raw bytes: converting the cells of one column between the
// big-endian form FITS stores and the records' in-memory types, for the
// columns whose stored type needs no more than a change of byte order.
//
// Going through fits_read_tblbytes / fits_write_tblbytes with this saves
// CFITSIO's per-column conversion and its small buffered writes; every
// other column (strings, scaled columns, other stored types) still goes
// through CFITSIO's own conversion, and the results are the same bytes and
// values either way.
#ifndef TOLVANE_RAW_ROWS_H
#define TOLVANE_RAW_ROWS_H

#include <climits>
#include <cstdint>
#include <cstring>

#include <fitsio.h>

#include "fits/big_endian.h"

namespace tolvane {

// Off in tests that compare the two paths; on otherwise.
extern bool raw_rows_enabled;

namespace raw {

// Rows of at least this many bytes go to or come from CFITSIO per call on
// the raw path: a few large transfers instead of many small ones.
constexpr long kChunkBytes = 1 << 22;

// Bytes one stored element of a column occupies when the column can take
// the raw path for the in-memory type `datatype`, else 0. typecode is
// CFITSIO's code of the stored type.
inline int stored_bytes(int datatype, int typecode) {
  switch (datatype) {
  case TINT:
    return typecode == TSHORT ? 2 : typecode == TLONG ? 4 : 0;
  case TFLOAT:
    return typecode == TFLOAT ? 4 : 0;
  case TDOUBLE:
    return typecode == TDOUBLE ? 8 : 0;
  case TLOGICAL:
    return typecode == TLOGICAL ? 1 : 0;
  default:
    return 0;
  }
}

// Decodes n stored elements into n values of the column's in-memory type.
// False when a logical byte is neither 'T', 'F' nor NUL: CFITSIO gives
// such bytes its own meaning, so the caller asks CFITSIO for them.
inline bool decode(int datatype, int bytes, const unsigned char *in,
                   void *out, long n) {
  switch (datatype) {
  case TDOUBLE: {
    auto *d = static_cast<double *>(out);
    for (long i = 0; i < n; ++i) {
      const std::uint64_t v = load64(in + 8 * i);
      std::memcpy(d + i, &v, 8);
    }
    return true;
  }
  case TFLOAT: {
    auto *f = static_cast<float *>(out);
    for (long i = 0; i < n; ++i) {
      const std::uint32_t v = load32(in + 4 * i);
      std::memcpy(f + i, &v, 4);
    }
    return true;
  }
  case TINT: {
    auto *v = static_cast<int *>(out);
    if (bytes == 2)
      for (long i = 0; i < n; ++i)
        v[i] = static_cast<std::int16_t>(load16(in + 2 * i));
    else
      for (long i = 0; i < n; ++i)
        v[i] = static_cast<std::int32_t>(load32(in + 4 * i));
    return true;
  }
  case TLOGICAL: {
    auto *b = static_cast<char *>(out);
    for (long i = 0; i < n; ++i) {
      if (in[i] == 'T')
        b[i] = 1;
      else if (in[i] == 'F' || in[i] == 0)
        b[i] = 0;
      else
        return false;
    }
    return true;
  }
  default:
    return false;
  }
}

// Encodes n in-memory values into stored elements, as CFITSIO writes them:
// a 16-bit integer out of range is clipped and reported by a false result;
// a logical is 'T' when non-zero, else 'F'.
inline bool encode(int datatype, int bytes, const void *in, unsigned char *out,
                   long n) {
  bool inRange = true;
  switch (datatype) {
  case TDOUBLE: {
    const auto *d = static_cast<const double *>(in);
    for (long i = 0; i < n; ++i) {
      std::uint64_t v;
      std::memcpy(&v, d + i, 8);
      v = __builtin_bswap64(v);
      std::memcpy(out + 8 * i, &v, 8);
    }
    break;
  }
  case TFLOAT: {
    const auto *f = static_cast<const float *>(in);
    for (long i = 0; i < n; ++i) {
      std::uint32_t v;
      std::memcpy(&v, f + i, 4);
      v = __builtin_bswap32(v);
      std::memcpy(out + 4 * i, &v, 4);
    }
    break;
  }
  case TINT: {
    const auto *v = static_cast<const int *>(in);
    for (long i = 0; i < n; ++i) {
      std::int32_t x = v[i];
      if (bytes == 2) {
        if (x > SHRT_MAX || x < SHRT_MIN) {
          x = x > SHRT_MAX ? SHRT_MAX : SHRT_MIN;
          inRange = false;
        }
        out[2 * i] = static_cast<unsigned char>((x >> 8) & 0xff);
        out[2 * i + 1] = static_cast<unsigned char>(x & 0xff);
      } else {
        const std::uint32_t u = __builtin_bswap32(static_cast<std::uint32_t>(x));
        std::memcpy(out + 4 * i, &u, 4);
      }
    }
    break;
  }
  case TLOGICAL: {
    const auto *b = static_cast<const char *>(in);
    for (long i = 0; i < n; ++i)
      out[i] = b[i] != 0 ? 'T' : 'F';
    break;
  }
  default:
    break;
  }
  return inRange;
}

// Where a column's cells sit in a row, when it can take the raw path.
struct RawColumn {
  bool use = false;
  long offset = 0; // byte of the cell in the row
  int bytes = 0;   // of one stored element
};

// The raw place of column colnum (1-based) of the current HDU, whose
// structure CFITSIO must have set up (any column or row-size query does):
// only for an unscaled column whose stored type is the in-memory one (up to byte order
// and integer width), and whose cells of `elements` values lie in the row.
inline RawColumn raw_column(fitsfile *fptr, int colnum, int datatype,
                            long elements) {
  RawColumn rc;
  if (!raw_rows_enabled)
    return rc;
  // CFITSIO describes the columns only once it has parsed the header (a
  // new table's at its first data access), and leaves the previous HDU's
  // count of columns until then: datastart tells.
  const FITSfile *file = fptr->Fptr;
  if (fptr->HDUposition != file->curhdu || file->datastart < 0 ||
      file->tableptr == nullptr || colnum < 1 || colnum > file->tfield)
    return rc;
  const tcolumn &col = file->tableptr[colnum - 1];
  const int bytes = stored_bytes(datatype, col.tdatatype);
  if (bytes == 0 || col.tscale != 1.0 || col.tzero != 0.0 || col.tbcol < 0 ||
      col.trepeat < elements ||
      col.tbcol + col.trepeat * bytes > file->rowlength)
    return rc;
  rc.use = true;
  rc.offset = static_cast<long>(col.tbcol);
  rc.bytes = bytes;
  return rc;
}

} // namespace raw
} // namespace tolvane

#endif
