/*
 * Turns an in-memory OIFITS dataset into a revision 2 FITS file through CFITSIO, and estimates the
 * size of such a file. For most tables a writer lists Column objects, each pairing header texts
 * with a closure that gathers one column's values; create() makes the table from the texts, the
 * keywords follow, and write_columns() runs the closures last. The closures keep plain pointers
 * into the dataset, so it must stay alive and unchanged until they have run. A single CFITSIO
 * status passes through every step, and the first failure stops the rest from writing.
 */
#include "oifits2.h"

#include <fitsio.h>

#include <complex>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "fits/fits_handle.h"

namespace oigen {

namespace {

// FITS files are laid out in blocks of 2880 bytes; the size estimate uses this for its fixed share
// per table.
constexpr std::uint64_t kBlock = 2880;

// One column: its header cards and how to write its values.
struct Column {
  // tform is a FITS format, a repeat count followed by a type letter, so "3D" means three doubles
  // per row. An empty tunit stands for a column without a unit. The texts are owned here because
  // create() hands out pointers into them.
  std::string ttype, tform, tunit;
  // Writes the column (number colnum) of every row.
  std::function<void(fitsfile *, int colnum, int *pStatus)> write;
};

// A column of `perRow` values per record, taken from each record by get.
template <class Record, class Value>
Column values(const char *ttype, const std::string &tform, const char *tunit,
              int datatype, const Record *records, long nrows, long perRow,
              std::function<const Value *(const Record &)> get) {
  // The closure captures by value, since it runs after this call has returned. That copies the
  // records pointer but not the records. datatype has to name the CFITSIO type that matches Value,
  // because the buffer is passed on untyped.
  return {ttype, tform, tunit,
          [=](fitsfile *fptr, int colnum, int *pStatus) {
            // CFITSIO wants the column as one contiguous run, while the values lie scattered over
            // the records, so they are gathered row by row first. Two rows with perRow 3 give six
            // values, and CFITSIO moves to the next row after each three because the repeat count
            // in tform is 3.
            std::vector<Value> all;
            all.reserve(static_cast<std::size_t>(nrows * perRow));
            for (long r = 0; r < nrows; ++r) {
              // get must return a pointer to at least perRow values that stays valid until they
              // are copied on the next line.
              const Value *v = get(records[r]);
              all.insert(all.end(), v, v + perRow);
            }
            // A table without rows has nothing to write, so CFITSIO is not called with an empty
            // buffer.
            if (!all.empty())
              fits_write_col(fptr, datatype, colnum, 1, 1,
                             static_cast<LONGLONG>(all.size()), all.data(),
                             pStatus);
          }};
}

// The text counterpart of values(): CFITSIO takes one char pointer per cell for TSTRING, so only
// pointers are gathered. The texts must be null-terminated and stay in place until the write is
// over, which holds for record members and literals but would not for a temporary.
template <class Record>
Column strings(const char *ttype, const char *tform, const Record *records,
               long nrows, std::function<const char *(const Record &)> get) {
  return {ttype, tform, "",
          [=](fitsfile *fptr, int colnum, int *pStatus) {
            std::vector<char *> all;
            for (long r = 0; r < nrows; ++r)
              all.push_back(const_cast<char *>(get(records[r])));
            if (!all.empty())
              fits_write_col(fptr, TSTRING, colnum, 1, 1,
                             static_cast<LONGLONG>(all.size()), all.data(),
                             pStatus);
          }};
}

// Builds the format of a column with one value per channel: 64 channels and 'D' give "64D".
std::string per_channel(long n, char code) {
  return std::to_string(n) + code;
}

// Creates the table with all its rows and leaves it as the current HDU, which the key() and
// write_columns() calls that follow depend on. The order of cols fixes the column numbers.
void create(fitsfile *fptr, const char *extname, long nrows,
            const std::vector<Column> &cols, int *pStatus) {
  // These arrays only borrow the character data held in cols, so cols must not change before
  // fits_create_tbl returns. The casts are there because CFITSIO takes char ** without const.
  std::vector<char *> ttype, tform, tunit;
  for (const Column &c : cols) {
    ttype.push_back(const_cast<char *>(c.ttype.c_str()));
    tform.push_back(const_cast<char *>(c.tform.c_str()));
    tunit.push_back(const_cast<char *>(c.tunit.c_str()));
  }
  fits_create_tbl(fptr, BINARY_TBL, nrows, static_cast<int>(cols.size()),
                  ttype.data(), tform.data(), tunit.data(), extname, pStatus);
}

// Must receive the same list as create(), since a column is found by position alone: cols[0]
// writes column 1, as CFITSIO counts from 1. The writers call it after their keywords, so that a
// growing header need not push written data further down the file.
void write_columns(fitsfile *fptr, const std::vector<Column> &cols,
                   int *pStatus) {
  for (std::size_t i = 0; i < cols.size() && *pStatus == 0; ++i)
    cols[i].write(fptr, static_cast<int>(i) + 1, pStatus);
}

// The three overloads let the argument's type choose the card's type: a literal 2 becomes an
// integer card, 0.4 a floating-point one. CFITSIO does nothing when the status is already an
// error, so callers can chain these calls without checking each.
void key(fitsfile *fptr, const char *name, const char *value,
         const char *comment, int *pStatus) {
  fits_write_key(fptr, TSTRING, name, const_cast<char *>(value), comment,
                 pStatus);
}

void key(fitsfile *fptr, const char *name, int value, const char *comment,
         int *pStatus) {
  fits_write_key(fptr, TINT, name, &value, comment, pStatus);
}

void key(fitsfile *fptr, const char *name, double value, const char *comment,
         int *pStatus) {
  // The negative count asks for up to 15 significant digits rather than a fixed number of
  // decimals.
  fits_write_key_dbl(fptr, name, value, -15, comment, pStatus);
}

// Has to run first, because the first HDU of a FITS file is the primary one and tables can only
// follow it. The image has zero axes, so this HDU is a header without data.
void write_primary(fitsfile *fptr, const oi_fits &oi, int *pStatus) {
  fits_create_img(fptr, BYTE_IMG, 0, nullptr, pStatus);
  // The instrument name comes from the first wavelength table, so the list must hold at least one
  // entry.
  const auto *wave = static_cast<const oi_wavelength *>(oi.wavelengthList->data);
  key(fptr, "ORIGIN", "tolvane bench", "institution", pStatus);
  // The dates are fixed texts, so these cards do not depend on when the file is made.
  key(fptr, "DATE", "2026-01-01T00:00:00", "HDU creation date", pStatus);
  key(fptr, "DATE-OBS", "2026-01-01", "start of observation", pStatus);
  key(fptr, "CONTENT", "OIFITS2", "OIFITS version 2", pStatus);
  key(fptr, "TELESCOP", "MULTI", "", pStatus);
  key(fptr, "INSTRUME", wave->insname, "", pStatus);
  key(fptr, "OBSERVER", "MULTI", "", pStatus);
  key(fptr, "OBJECT", "MULTI", "", pStatus);
  key(fptr, "INSMODE", "MULTI", "", pStatus);
  key(fptr, "NS_PIPE", "oigen", "a keyword of no standard", pStatus);
}

void write_target(fitsfile *fptr, const oi_target &t, int *pStatus) {
  const target *rows = t.targ;
  const long n = t.ntarget;
  using R = target;
  // Builds a column of one double per target from a pointer to member. The outer lambda may
  // capture by reference because it is used at once, but field is captured by copy since the inner
  // one runs later, in write_columns().
  auto d = [&](const char *name, const char *unit, double R::*field) {
    return values<R, double>(name, "1D", unit, TDOUBLE, rows, n, 1,
                             [field](const R &r) { return &(r.*field); });
  };
  // The single-precision twin of d: format, CFITSIO type and Value have to change together.
  auto e = [&](const char *name, const char *unit, float R::*field) {
    return values<R, float>(name, "1E", unit, TFLOAT, rows, n, 1,
                            [field](const R &r) { return &(r.*field); });
  };
  // The list order is the column order in the file. CATEGORY has no source in the record and is
  // derived from the parity of the id: target 1 becomes SCI, target 2 becomes CAL.
  const std::vector<Column> cols = {
      values<R, int>("TARGET_ID", "1I", "", TINT, rows, n, 1,
                     [](const R &r) { return &r.target_id; }),
      strings<R>("TARGET", "32A", rows, n, [](const R &r) { return r.target; }),
      d("RAEP0", "deg", &R::raep0),
      d("DECEP0", "deg", &R::decep0),
      e("EQUINOX", "yr", &R::equinox),
      d("RA_ERR", "deg", &R::ra_err),
      d("DEC_ERR", "deg", &R::dec_err),
      d("SYSVEL", "m/s", &R::sysvel),
      strings<R>("VELTYP", "8A", rows, n, [](const R &r) { return r.veltyp; }),
      strings<R>("VELDEF", "8A", rows, n, [](const R &r) { return r.veldef; }),
      d("PMRA", "deg/yr", &R::pmra),
      d("PMDEC", "deg/yr", &R::pmdec),
      d("PMRA_ERR", "deg/yr", &R::pmra_err),
      d("PMDEC_ERR", "deg/yr", &R::pmdec_err),
      e("PARALLAX", "deg", &R::parallax),
      e("PARA_ERR", "deg", &R::para_err),
      strings<R>("SPECTYP", "32A", rows, n,
                 [](const R &r) { return r.spectyp; }),
      strings<R>("CATEGORY", "3A", rows, n,
                 [](const R &r) { return r.target_id % 2 ? "SCI" : "CAL"; }),
  };
  create(fptr, "OI_TARGET", n, cols, pStatus);
  key(fptr, "OI_REVN", 2, "revision of the table definition", pStatus);
  write_columns(fptr, cols, pStatus);
}

// One row per station; extver tells apart the arrays of one file, which all share the extension
// name OI_ARRAY.
void write_array(fitsfile *fptr, const oi_array &a, int extver, int *pStatus) {
  using R = element;
  const R *rows = a.elem;
  const long n = a.nelement;
  // One constant serves every row. It is static so that the accessor below can return its address
  // without capturing it, and so that the address remains valid when the column is written.
  static const double fov = 0.4;
  const std::vector<Column> cols = {
      strings<R>("TEL_NAME", "16A", rows, n,
                 [](const R &r) { return r.tel_name; }),
      strings<R>("STA_NAME", "16A", rows, n,
                 [](const R &r) { return r.sta_name; }),
      values<R, int>("STA_INDEX", "1I", "", TINT, rows, n, 1,
                     [](const R &r) { return &r.sta_index; }),
      values<R, float>("DIAMETER", "1E", "m", TFLOAT, rows, n, 1,
                       [](const R &r) { return &r.diameter; }),
      values<R, double>("STAXYZ", "3D", "m", TDOUBLE, rows, n, 3,
                        [](const R &r) { return r.staxyz; }),
      values<R, double>("FOV", "1D", "arcsec", TDOUBLE, rows, n, 1,
                        [](const R &) { return &fov; }),
      strings<R>("FOVTYPE", "6A", rows, n, [](const R &) { return "FWHM"; }),
  };
  create(fptr, "OI_ARRAY", n, cols, pStatus);
  key(fptr, "OI_REVN", 2, "revision of the table definition", pStatus);
  key(fptr, "ARRNAME", a.arrname, "array name", pStatus);
  key(fptr, "FRAME", a.frame, "coordinate frame", pStatus);
  key(fptr, "ARRAYX", a.arrayx, "[m] array centre", pStatus);
  key(fptr, "ARRAYY", a.arrayy, "[m] array centre", pStatus);
  key(fptr, "ARRAYZ", a.arrayz, "[m] array centre", pStatus);
  key(fptr, "EXTVER", extver, "", pStatus);
  write_columns(fptr, cols, pStatus);
}

// Here a channel is a row, not an element of a cell, so the table has nwave rows and two scalar
// columns.
void write_wavelength(fitsfile *fptr, const oi_wavelength &w, int extver,
                      int *pStatus) {
  // The dataset already stores both columns as contiguous arrays, so no Column closures are needed
  // to gather them. The column numbers 1 and 2 in the writes below must match the order of these
  // names.
  const std::vector<char *> ttype = {const_cast<char *>("EFF_WAVE"),
                                     const_cast<char *>("EFF_BAND")};
  const std::vector<char *> tform = {const_cast<char *>("1E"),
                                     const_cast<char *>("1E")};
  const std::vector<char *> tunit = {const_cast<char *>("m"),
                                     const_cast<char *>("m")};
  fits_create_tbl(fptr, BINARY_TBL, w.nwave, 2,
                  const_cast<char **>(ttype.data()),
                  const_cast<char **>(tform.data()),
                  const_cast<char **>(tunit.data()), "OI_WAVELENGTH", pStatus);
  key(fptr, "OI_REVN", 2, "revision of the table definition", pStatus);
  key(fptr, "INSNAME", w.insname, "instrument name", pStatus);
  key(fptr, "EXTVER", extver, "", pStatus);
  fits_write_col(fptr, TFLOAT, 1, 1, 1, w.nwave, w.eff_wave, pStatus);
  fits_write_col(fptr, TFLOAT, 2, 1, 1, w.nwave, w.eff_band, pStatus);
}

template <class Table>
void data_keys(fitsfile *fptr, const Table &t, int extver, int *pStatus) {
  // Shared by the OI_VIS, OI_VIS2 and OI_T3 writers. write_flux() sets its own cards, as its table
  // has another revision number and no ARRNAME.
  key(fptr, "OI_REVN", 2, "revision of the table definition", pStatus);
  key(fptr, "DATE-OBS", t.date_obs, "UTC start date of observations",
      pStatus);
  // ARRNAME and INSNAME are how a reader finds the array and wavelength table the rows refer to,
  // so they must match names written by write_array() and write_wavelength().
  key(fptr, "ARRNAME", t.arrname, "array name", pStatus);
  key(fptr, "INSNAME", t.insname, "instrument name", pStatus);
  key(fptr, "EXTVER", extver, "", pStatus);
  // The value follows the table number, 1.5 for the first table of a kind and 2.5 for the second,
  // so tables of one kind differ in it.
  key(fptr, "NS_QC", 0.5 + extver, "a keyword of no standard", pStatus);
}

// The columns every data table starts with.
template <class R>
std::vector<Column> common(const R *rows, long n) {
  // The ids are passed as C ints and CFITSIO narrows them to the 16-bit cells of "1I". An id above
  // 32767 does not fit and ends the write with an overflow status.
  return {
      values<R, int>("TARGET_ID", "1I", "", TINT, rows, n, 1,
                     [](const R &r) { return &r.target_id; }),
      values<R, double>("TIME", "1D", "s", TDOUBLE, rows, n, 1,
                        [](const R &r) { return &r.time; }),
      values<R, double>("MJD", "1D", "day", TDOUBLE, rows, n, 1,
                        [](const R &r) { return &r.mjd; }),
      values<R, double>("INT_TIME", "1D", "s", TDOUBLE, rows, n, 1,
                        [](const R &r) { return &r.int_time; }),
  };
}

template <class R>
Column channels(const char *ttype, const char *tunit, const R *rows, long n,
                long nwave, DATA *R::*field) {
  // The member is itself a pointer to the record's channel array, so the accessor returns it
  // directly instead of taking its address. Each array must hold at least nwave values.
  return values<R, double>(ttype, per_channel(nwave, 'D'), tunit, TDOUBLE,
                           rows, n, nwave,
                           [field](const R &r) { return r.*field; });
}

template <class R>
Column flags(const R *rows, long n, long nwave) {
  // For TLOGICAL, CFITSIO reads one char per flag and stores the letter T for nonzero and F for
  // zero.
  return values<R, char>("FLAG", per_channel(nwave, 'L'), "", TLOGICAL, rows,
                         n, nwave, [](const R &r) { return r.flag; });
}

// NS_SNR, as single-precision values, and NS_VISDATA, complex ones, made
// from the first per-channel column.
template <class R>
void add_extras(std::vector<Column> &cols, const R *rows, long n, long nwave,
                DATA *R::*field, bool complexToo) {
  // Each value v becomes v * 40 + 1, so 0.5 gives 21. The numbers are computed inside the closure,
  // when the column is written, and thus need no place in the dataset.
  cols.push_back({"NS_SNR", per_channel(nwave, 'E'), "",
                  [=](fitsfile *fptr, int colnum, int *pStatus) {
                    std::vector<float> all;
                    for (long r = 0; r < n; ++r)
                      for (long c = 0; c < nwave; ++c)
                        all.push_back(static_cast<float>(
                            (rows[r].*field)[c] * 40.0 + 1.0));
                    if (!all.empty())
                      fits_write_col(fptr, TFLOAT, colnum, 1, 1,
                                     static_cast<LONGLONG>(all.size()),
                                     all.data(), pStatus);
                  }});
  // Past this point only OI_VIS goes on; OI_VIS2 and OI_T3 get NS_SNR alone.
  if (!complexToo)
    return;
  cols.push_back({"NS_VISDATA", per_channel(nwave, 'M'), "",
                  [=](fitsfile *fptr, int colnum, int *pStatus) {
                    // The factors 0.8 and 0.6 keep the modulus, as 0.64 + 0.36 = 1: a value of 0.5
                    // becomes the pair 0.4 and 0.3.
                    std::vector<double> all; // real, imaginary, ...
                    for (long r = 0; r < n; ++r)
                      for (long c = 0; c < nwave; ++c) {
                        const double v = (rows[r].*field)[c];
                        all.push_back(v * 0.8);
                        all.push_back(v * 0.6);
                      }
                    // CFITSIO counts complex elements, not doubles, hence the halved size: 64
                    // channels in one row are 128 doubles but 64 elements.
                    if (!all.empty())
                      fits_write_col(fptr, TDBLCOMPLEX, colnum, 1, 1,
                                     static_cast<LONGLONG>(all.size() / 2),
                                     all.data(), pStatus);
                  }});
}

void write_vis(fitsfile *fptr, const oi_vis &t, int extver, int *pStatus) {
  using R = oi_vis_record;
  const R *rows = t.record;
  const long n = t.numrec, w = t.nwave;
  // Every column has to be in the list before create() runs, because the table is made with
  // exactly these columns.
  std::vector<Column> cols = common(rows, n);
  cols.push_back(channels("VISAMP", "", rows, n, w, &R::visamp));
  cols.push_back(channels("VISAMPERR", "", rows, n, w, &R::visamperr));
  cols.push_back(channels("VISPHI", "deg", rows, n, w, &R::visphi));
  cols.push_back(channels("VISPHIERR", "deg", rows, n, w, &R::visphierr));
  // The complex columns reuse the amplitude and phase arrays as they are, without converting them
  // to real and imaginary parts. They give the file the columns and their bulk, not a consistent
  // visibility.
  cols.push_back(channels("RVIS", "", rows, n, w, &R::visamp));
  cols.push_back(channels("RVISERR", "", rows, n, w, &R::visamperr));
  cols.push_back(channels("IVIS", "", rows, n, w, &R::visphi));
  cols.push_back(channels("IVISERR", "", rows, n, w, &R::visphierr));
  cols.push_back(values<R, double>("UCOORD", "1D", "m", TDOUBLE, rows, n, 1,
                                   [](const R &r) { return &r.ucoord; }));
  cols.push_back(values<R, double>("VCOORD", "1D", "m", TDOUBLE, rows, n, 1,
                                   [](const R &r) { return &r.vcoord; }));
  // Two station indices per row, as a visibility belongs to a pair of stations.
  cols.push_back(values<R, int>("STA_INDEX", "2I", "", TINT, rows, n, 2,
                                [](const R &r) { return r.sta_index; }));
  cols.push_back(flags(rows, n, w));
  // Goes last, so the columns of no standard stand after the standard ones.
  add_extras(cols, rows, n, w, &R::visamp, true);
  create(fptr, "OI_VIS", n, cols, pStatus);
  data_keys(fptr, t, extver, pStatus);
  key(fptr, "AMPTYP", "absolute", "", pStatus);
  key(fptr, "PHITYP", "differential", "", pStatus);
  write_columns(fptr, cols, pStatus);
}

void write_vis2(fitsfile *fptr, const oi_vis2 &t, int extver, int *pStatus) {
  using R = oi_vis2_record;
  const R *rows = t.record;
  const long n = t.numrec, w = t.nwave;
  std::vector<Column> cols = common(rows, n);
  cols.push_back(channels("VIS2DATA", "", rows, n, w, &R::vis2data));
  cols.push_back(channels("VIS2ERR", "", rows, n, w, &R::vis2err));
  cols.push_back(values<R, double>("UCOORD", "1D", "m", TDOUBLE, rows, n, 1,
                                   [](const R &r) { return &r.ucoord; }));
  cols.push_back(values<R, double>("VCOORD", "1D", "m", TDOUBLE, rows, n, 1,
                                   [](const R &r) { return &r.vcoord; }));
  cols.push_back(values<R, int>("STA_INDEX", "2I", "", TINT, rows, n, 2,
                                [](const R &r) { return r.sta_index; }));
  cols.push_back(flags(rows, n, w));
  // The extras are derived from the squared visibilities here, and false leaves out the complex
  // column.
  add_extras(cols, rows, n, w, &R::vis2data, false);
  create(fptr, "OI_VIS2", n, cols, pStatus);
  data_keys(fptr, t, extver, pStatus);
  write_columns(fptr, cols, pStatus);
}

void write_t3(fitsfile *fptr, const oi_t3 &t, int extver, int *pStatus) {
  using R = oi_t3_record;
  const R *rows = t.record;
  const long n = t.numrec, w = t.nwave;
  std::vector<Column> cols = common(rows, n);
  cols.push_back(channels("T3AMP", "", rows, n, w, &R::t3amp));
  cols.push_back(channels("T3AMPERR", "", rows, n, w, &R::t3amperr));
  cols.push_back(channels("T3PHI", "deg", rows, n, w, &R::t3phi));
  cols.push_back(channels("T3PHIERR", "deg", rows, n, w, &R::t3phierr));
  // Same scheme as in write_target(): field is copied into the accessor because that outlives this
  // call.
  auto d = [&](const char *name, double R::*field) {
    return values<R, double>(name, "1D", "m", TDOUBLE, rows, n, 1,
                             [field](const R &r) { return &(r.*field); });
  };
  cols.push_back(d("U1COORD", &R::u1coord));
  cols.push_back(d("V1COORD", &R::v1coord));
  cols.push_back(d("U2COORD", &R::u2coord));
  cols.push_back(d("V2COORD", &R::v2coord));
  // A closure triangle has three stations, so each row takes three indices; two baselines are
  // enough for the coordinates above, since the third follows from them.
  cols.push_back(values<R, int>("STA_INDEX", "3I", "", TINT, rows, n, 3,
                                [](const R &r) { return r.sta_index; }));
  cols.push_back(flags(rows, n, w));
  add_extras(cols, rows, n, w, &R::t3amp, false);
  create(fptr, "OI_T3", n, cols, pStatus);
  data_keys(fptr, t, extver, pStatus);
  write_columns(fptr, cols, pStatus);
}

// A calibrated spectrum per OI_VIS2 record: its values as the flux.
void write_flux(fitsfile *fptr, const oi_vis2 &t, int extver, int *pStatus) {
  using R = oi_vis2_record;
  const R *rows = t.record;
  const long n = t.numrec, w = t.nwave;
  // The list is spelled out instead of starting from common(), because this table has no TIME
  // column. The flux and its error are the VIS2DATA and VIS2ERR numbers of the same records under
  // another name and unit.
  std::vector<Column> cols = {
      values<R, int>("TARGET_ID", "1I", "", TINT, rows, n, 1,
                     [](const R &r) { return &r.target_id; }),
      values<R, double>("MJD", "1D", "day", TDOUBLE, rows, n, 1,
                        [](const R &r) { return &r.mjd; }),
      values<R, double>("INT_TIME", "1D", "s", TDOUBLE, rows, n, 1,
                        [](const R &r) { return &r.int_time; }),
      channels("FLUXDATA", "Jy", rows, n, w, &R::vis2data),
      channels("FLUXERR", "Jy", rows, n, w, &R::vis2err),
      flags(rows, n, w),
  };
  create(fptr, "OI_FLUX", n, cols, pStatus);
  // OI_FLUX first appears in the second version of the standard, so its own table revision is 1
  // while the other tables carry 2.
  key(fptr, "OI_REVN", 1, "revision of the table definition", pStatus);
  key(fptr, "DATE-OBS", t.date_obs, "UTC start date of observations",
      pStatus);
  key(fptr, "INSNAME", t.insname, "instrument name", pStatus);
  key(fptr, "CALSTAT", "C", "calibrated", pStatus);
  key(fptr, "FOV", 0.4, "[arcsec] field of view", pStatus);
  key(fptr, "FOVTYPE", "FWHM", "", pStatus);
  key(fptr, "EXTVER", extver, "", pStatus);
  write_columns(fptr, cols, pStatus);
}

template <class Table>
void each(GList *list, void (*write)(fitsfile *, const Table &, int, int *),
          fitsfile *fptr, int *pStatus) {
  // Numbering restarts at 1 for each list, so the first OI_VIS2 and the first OI_FLUX table both
  // get EXTVER 1. A null list writes nothing, and the loop ends as soon as a write has failed.
  int extver = 1;
  for (GList *l = list; l != nullptr && *pStatus == 0; l = l->next)
    write(fptr, *static_cast<const Table *>(l->data), extver++, pStatus);
}

} // namespace

bool write_oifits2(const oi_fits &oi, const std::string &path,
                   std::string *pWhy) {
  int status = 0;
  fitsfile *raw = nullptr;
  // The leading "!" tells CFITSIO to overwrite an existing file instead of failing.
  fits_create_file(&raw, ("!" + path).c_str(), &status);
  tolvane::FitsHandle fptr(raw);
  if (status == 0) {
    // Each writer appends an HDU and works on it as the current one, so the calls must not be
    // interleaved. vis2List is walked twice, the second time to make the flux tables.
    write_primary(raw, oi, &status);
    write_target(raw, oi.targets, &status);
    each<oi_array>(oi.arrayList, write_array, raw, &status);
    each<oi_wavelength>(oi.wavelengthList, write_wavelength, raw, &status);
    each<oi_vis>(oi.visList, write_vis, raw, &status);
    each<oi_vis2>(oi.vis2List, write_vis2, raw, &status);
    each<oi_t3>(oi.t3List, write_t3, raw, &status);
    each<oi_vis2>(oi.vis2List, write_flux, raw, &status);
  }
  if (status == 0) {
    // The file is closed by hand so that an error in flushing the last buffers reaches status and
    // makes the function return false. The handle gives up the pointer first, so that it does not
    // close the file again.
    fptr.release();
    fits_close_file(raw, &status);
  }
  if (status != 0) {
    // FLEN_STATUS is CFITSIO's size for this text, terminator included.
    char text[FLEN_STATUS];
    fits_get_errstatus(status, text);
    *pWhy = std::string(text) + " (CFITSIO status " + std::to_string(status) +
            ")";
    return false;
  }
  return true;
}

std::uint64_t estimated_oifits2_bytes(const Params &params) {
  // Widened before any multiplication, so the products are formed in 64 bits and not in int.
  const std::uint64_t n = static_cast<std::uint64_t>(params.channels);
  const std::uint64_t rows = static_cast<std::uint64_t>(params.rows);
  // What the standard file holds, then per table the four complex-part
  // columns of OI_VIS (8n each), NS_VISDATA (16n), NS_SNR (4n) in every
  // data table, and the OI_FLUX beside each OI_VIS2.
  const std::uint64_t extra = 4 * 8 * n + 16 * n + 3 * 4 * n;
  // One OI_FLUX row: a 2-byte id, two doubles for MJD and INT_TIME, two doubles per channel for
  // flux and error, and one flag byte per channel.
  const std::uint64_t flux = 2 + 2 * 8 + 2 * 8 * n + n;
  // With 64 channels, extra is 3840 and flux 1106 bytes, so 100 rows take 494600 bytes; the four
  // blocks add 11520, giving 506120. This is counted once per group of data tables, not once per
  // single table.
  const std::uint64_t perTable = rows * (extra + flux) + 2 * 2 * kBlock;
  return estimated_file_bytes(params) +
         static_cast<std::uint64_t>(params.tables) * perTable;
}

} // namespace oigen
