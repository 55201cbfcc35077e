/*
 * Writes OIFITS records straight through CFITSIO, giving a plain second way to make a file from
 * them. Each table writer creates its extension, which becomes the current HDU, then adds the
 * keywords and fills the rows cell by cell. One status runs through all the calls: a writer
 * returns at once if it is already non-zero, and CFITSIO skips its work after an error, so the
 * loops need no checks of their own. write_oi_fits strings the writers together into a whole file.
 */
#include "reference_writer.h"

#include <string>
#include <vector>

namespace reference {

namespace {

const char *const kRevnComment = "Revision number of the table definition";

// One cell: `count` values of `datatype` from `values`, at row `row`. A
// cell of a zero-channel column holds nothing, and CFITSIO refuses a write
// of no elements into it (BAD_ELEM_NUM), so such a cell is not written.
void cell(fitsfile *f, int datatype, int colnum, long row, long count,
          const void *values, STATUS *pStatus) {
  if (count == 0)
    return;
  // datatype describes the values in memory, not the column: CFITSIO converts to the column's
  // format, so a TINT value goes into a 16-bit "I" column and one outside that range sets an
  // overflow status. The const_cast is there because the C interface takes a plain void pointer,
  // though it does not change the values.
  fits_write_col(f, datatype, colnum, row, 1, count, const_cast<void *>(values),
                 pStatus);
}

void text_cell(fitsfile *f, int colnum, long row, const char *value,
               STATUS *pStatus) {
  // For TSTRING CFITSIO expects an array of string pointers, even for a single cell, so the
  // pointer is wrapped in a list of one.
  char *list[] = {const_cast<char *>(value)};
  fits_write_col(f, TSTRING, colnum, row, 1, 1, list, pStatus);
}

// The three lists run in parallel and must have the same length, since tform and tunit are indexed
// by the size of ttype.
void create(fitsfile *f, const char *extname,
            const std::vector<const char *> &ttype,
            const std::vector<std::string> &tform,
            const std::vector<const char *> &tunit, STATUS *pStatus) {
  std::vector<char *> types, forms, units;
  for (std::size_t i = 0; i < ttype.size(); ++i) {
    types.push_back(const_cast<char *>(ttype[i]));
    // These pointers lead into the caller's strings, which stay alive until create returns, even
    // when the list is a temporary.
    forms.push_back(const_cast<char *>(tform[i].c_str()));
    units.push_back(const_cast<char *>(tunit[i]));
  }
  // The table starts with 0 rows and CFITSIO extends it as cells are written, so a record with no
  // rows leaves a valid empty table.
  fits_create_tbl(f, BINARY_TBL, 0, static_cast<int>(types.size()),
                  types.data(), forms.data(), units.data(), extname, pStatus);
}

void key_int(fitsfile *f, const char *name, int value, const char *comment,
             STATUS *pStatus) {
  fits_write_key(f, TINT, name, &value, comment, pStatus);
}

void key_text(fitsfile *f, const char *name, const char *value,
              const char *comment, STATUS *pStatus) {
  fits_write_key(f, TSTRING, name, const_cast<char *>(value), comment, pStatus);
}

void key_metres(fitsfile *f, const char *name, double value,
                const char *comment, STATUS *pStatus) {
  fits_write_key(f, TDOUBLE, name, &value, comment, pStatus);
  // The unit is put in brackets at the front of the keyword's comment, so the keyword has to exist
  // already: ARRAYX ends up with the comment "[m] Array centre x coordinate".
  fits_write_key_unit(f, name, "m", pStatus);
}

// The keywords every data table carries; ARRNAME only when it names an
// array.
template <class Table>
void data_keys(fitsfile *f, const Table &t, int extver, const char *extname,
               STATUS *pStatus) {
  key_int(f, "OI_REVN", 1, kRevnComment, pStatus);
  key_text(f, "DATE-OBS", t.date_obs, "UTC start date of observations",
           pStatus);
  // Leaving the keyword out, instead of writing an empty one, keeps "no array named" distinct in
  // the header.
  if (t.arrname[0] != '\0')
    key_text(f, "ARRNAME", t.arrname, "Array name", pStatus);
  key_text(f, "INSNAME", t.insname, "Detector name", pStatus);
  // Held in a named string so that the pointer passed on stays valid during the call.
  const std::string comment = std::string("ID number of this ") + extname;
  key_int(f, "EXTVER", extver, comment.c_str(), pStatus);
}

// Builds a TFORM with the channel count as its repeat: channels(4, "D") is "4D", and with no
// channels it is "0D", a column of zero width that cell then leaves alone.
std::string channels(int nwave, const char *code) {
  return std::to_string(nwave) + code;
}

} // namespace

// Takes no extver, unlike the other writers, and writes no EXTVER keyword.
STATUS write_oi_target(fitsfile *f, const oi_target &t, STATUS *pStatus) {
  if (*pStatus != 0)
    return *pStatus;
  // The column numbers used in the loop below are positions in this list, counted from 1.
  // Inserting or moving a column means changing the names, formats and units together with those
  // numbers.
  create(f, "OI_TARGET",
         {"TARGET_ID", "TARGET", "RAEP0", "DECEP0", "EQUINOX", "RA_ERR",
          "DEC_ERR", "SYSVEL", "VELTYP", "VELDEF", "PMRA", "PMDEC", "PMRA_ERR",
          "PMDEC_ERR", "PARALLAX", "PARA_ERR", "SPECTYP"},
         {"I", "16A", "D", "D", "E", "D", "D", "D", "8A", "8A", "D", "D", "D",
          "D", "E", "E", "16A"},
         {"", "", "deg", "deg", "yr", "deg", "deg", "m/s", "", "", "deg/yr",
          "deg/yr", "deg/yr", "deg/yr", "deg", "deg", ""},
         pStatus);
  key_int(f, "OI_REVN", 1, kRevnComment, pStatus);
  for (int r = 1; r <= t.ntarget; ++r) {
    // Rows count from 1 in CFITSIO and from 0 in the record, so row 1 takes targ[0].
    const target &row = t.targ[r - 1];
    cell(f, TINT, 1, r, 1, &row.target_id, pStatus);
    text_cell(f, 2, r, row.target, pStatus);
    cell(f, TDOUBLE, 3, r, 1, &row.raep0, pStatus);
    cell(f, TDOUBLE, 4, r, 1, &row.decep0, pStatus);
    // The type code must match the C type of the field: TFLOAT for the fields stored as float and
    // TDOUBLE for doubles, since CFITSIO reads the memory by that code alone.
    cell(f, TFLOAT, 5, r, 1, &row.equinox, pStatus);
    cell(f, TDOUBLE, 6, r, 1, &row.ra_err, pStatus);
    cell(f, TDOUBLE, 7, r, 1, &row.dec_err, pStatus);
    cell(f, TDOUBLE, 8, r, 1, &row.sysvel, pStatus);
    text_cell(f, 9, r, row.veltyp, pStatus);
    text_cell(f, 10, r, row.veldef, pStatus);
    cell(f, TDOUBLE, 11, r, 1, &row.pmra, pStatus);
    cell(f, TDOUBLE, 12, r, 1, &row.pmdec, pStatus);
    cell(f, TDOUBLE, 13, r, 1, &row.pmra_err, pStatus);
    cell(f, TDOUBLE, 14, r, 1, &row.pmdec_err, pStatus);
    cell(f, TFLOAT, 15, r, 1, &row.parallax, pStatus);
    cell(f, TFLOAT, 16, r, 1, &row.para_err, pStatus);
    text_cell(f, 17, r, row.spectyp, pStatus);
  }
  return *pStatus;
}

STATUS write_oi_array(fitsfile *f, const oi_array &a, int extver,
                      STATUS *pStatus) {
  if (*pStatus != 0)
    return *pStatus;
  create(f, "OI_ARRAY",
         {"TEL_NAME", "STA_NAME", "STA_INDEX", "DIAMETER", "STAXYZ"},
         {"16A", "16A", "I", "E", "3D"}, {"", "", "", "m", "m"}, pStatus);
  key_int(f, "OI_REVN", 1, kRevnComment, pStatus);
  key_text(f, "ARRNAME", a.arrname, "Array name", pStatus);
  key_text(f, "FRAME", a.frame, "Coordinate frame", pStatus);
  // The array centre is kept as three real keywords in metres, while station positions go into the
  // STAXYZ column.
  key_metres(f, "ARRAYX", a.arrayx, "Array centre x coordinate", pStatus);
  key_metres(f, "ARRAYY", a.arrayy, "Array centre y coordinate", pStatus);
  key_metres(f, "ARRAYZ", a.arrayz, "Array centre z coordinate", pStatus);
  key_int(f, "EXTVER", extver, "ID number of this OI_ARRAY", pStatus);
  for (int r = 1; r <= a.nelement; ++r) {
    const element &e = a.elem[r - 1];
    text_cell(f, 1, r, e.tel_name, pStatus);
    text_cell(f, 2, r, e.sta_name, pStatus);
    cell(f, TINT, 3, r, 1, &e.sta_index, pStatus);
    cell(f, TFLOAT, 4, r, 1, &e.diameter, pStatus);
    // Three values go into one cell, matching the repeat count of "3D"; a larger count would run
    // on into the next row.
    cell(f, TDOUBLE, 5, r, 3, e.staxyz, pStatus);
  }
  return *pStatus;
}

STATUS write_oi_wavelength(fitsfile *f, const oi_wavelength &w, int extver,
                           STATUS *pStatus) {
  if (*pStatus != 0)
    return *pStatus;
  create(f, "OI_WAVELENGTH", {"EFF_WAVE", "EFF_BAND"}, {"E", "E"}, {"m", "m"},
         pStatus);
  key_int(f, "OI_REVN", 1, kRevnComment, pStatus);
  key_text(f, "INSNAME", w.insname, "Detector name", pStatus);
  key_int(f, "EXTVER", extver, "ID number of this OI_WAVELENGTH", pStatus);
  if (w.nwave > 0) {
    // One call fills the whole column: its cells hold one element, so CFITSIO carries on into the
    // following rows. With nwave = 4, the values land in rows 1 to 4.
    cell(f, TFLOAT, 1, 1, w.nwave, w.eff_wave, pStatus);
    cell(f, TFLOAT, 2, 1, w.nwave, w.eff_band, pStatus);
  }
  return *pStatus;
}

STATUS write_oi_vis(fitsfile *f, const oi_vis &t, int extver, STATUS *pStatus) {
  if (*pStatus != 0)
    return *pStatus;
  // The channel count sets the repeat of the per-channel columns and the length of each write to
  // them. The two must agree for a record to fill exactly one row's cell.
  const int n = t.nwave;
  create(
      f, "OI_VIS",
      {"TARGET_ID", "TIME", "MJD", "INT_TIME", "VISAMP", "VISAMPERR", "VISPHI",
       "VISPHIERR", "UCOORD", "VCOORD", "STA_INDEX", "FLAG"},
      {"I", "D", "D", "D", channels(n, "D"), channels(n, "D"), channels(n, "D"),
       channels(n, "D"), "1D", "1D", "2I", channels(n, "L")},
      {"", "s", "day", "s", "", "", "deg", "deg", "m", "m", "", ""}, pStatus);
  data_keys(f, t, extver, "OI_VIS", pStatus);
  for (long r = 1; r <= t.numrec; ++r) {
    const oi_vis_record &rec = t.record[r - 1];
    cell(f, TINT, 1, r, 1, &rec.target_id, pStatus);
    cell(f, TDOUBLE, 2, r, 1, &rec.time, pStatus);
    cell(f, TDOUBLE, 3, r, 1, &rec.mjd, pStatus);
    cell(f, TDOUBLE, 4, r, 1, &rec.int_time, pStatus);
    cell(f, TDOUBLE, 5, r, n, rec.visamp, pStatus);
    cell(f, TDOUBLE, 6, r, n, rec.visamperr, pStatus);
    cell(f, TDOUBLE, 7, r, n, rec.visphi, pStatus);
    cell(f, TDOUBLE, 8, r, n, rec.visphierr, pStatus);
    cell(f, TDOUBLE, 9, r, 1, &rec.ucoord, pStatus);
    cell(f, TDOUBLE, 10, r, 1, &rec.vcoord, pStatus);
    // A baseline joins two stations, so both indexes go into the one "2I" cell.
    cell(f, TINT, 11, r, 2, rec.sta_index, pStatus);
    // TLOGICAL reads one char per channel and stores non-zero as T and zero as F.
    cell(f, TLOGICAL, 12, r, n, rec.flag, pStatus);
  }
  return *pStatus;
}

STATUS write_oi_vis2(fitsfile *f, const oi_vis2 &t, int extver,
                     STATUS *pStatus) {
  if (*pStatus != 0)
    return *pStatus;
  // With n = 0 the VIS2DATA, VIS2ERR and FLAG columns still exist, but their cells are skipped;
  // the single-valued cells are written and create the rows.
  const int n = t.nwave;
  create(f, "OI_VIS2",
         {"TARGET_ID", "TIME", "MJD", "INT_TIME", "VIS2DATA", "VIS2ERR",
          "UCOORD", "VCOORD", "STA_INDEX", "FLAG"},
         {"I", "D", "D", "D", channels(n, "D"), channels(n, "D"), "1D", "1D",
          "2I", channels(n, "L")},
         {"", "s", "day", "s", "", "", "m", "m", "", ""}, pStatus);
  data_keys(f, t, extver, "OI_VIS2", pStatus);
  for (long r = 1; r <= t.numrec; ++r) {
    const oi_vis2_record &rec = t.record[r - 1];
    cell(f, TINT, 1, r, 1, &rec.target_id, pStatus);
    cell(f, TDOUBLE, 2, r, 1, &rec.time, pStatus);
    cell(f, TDOUBLE, 3, r, 1, &rec.mjd, pStatus);
    cell(f, TDOUBLE, 4, r, 1, &rec.int_time, pStatus);
    cell(f, TDOUBLE, 5, r, n, rec.vis2data, pStatus);
    cell(f, TDOUBLE, 6, r, n, rec.vis2err, pStatus);
    cell(f, TDOUBLE, 7, r, 1, &rec.ucoord, pStatus);
    cell(f, TDOUBLE, 8, r, 1, &rec.vcoord, pStatus);
    // Station indexes are ints in memory and 16-bit integers in the file, so the conversion takes
    // place inside CFITSIO.
    cell(f, TINT, 9, r, 2, rec.sta_index, pStatus);
    cell(f, TLOGICAL, 10, r, n, rec.flag, pStatus);
  }
  return *pStatus;
}

STATUS write_oi_t3(fitsfile *f, const oi_t3 &t, int extver, STATUS *pStatus) {
  if (*pStatus != 0)
    return *pStatus;
  // The four T3 columns and FLAG share this repeat count; the coordinates of the two baselines are
  // single values per record.
  const int n = t.nwave;
  create(
      f, "OI_T3",
      {"TARGET_ID", "TIME", "MJD", "INT_TIME", "T3AMP", "T3AMPERR", "T3PHI",
       "T3PHIERR", "U1COORD", "V1COORD", "U2COORD", "V2COORD", "STA_INDEX",
       "FLAG"},
      {"I", "D", "D", "D", channels(n, "D"), channels(n, "D"), channels(n, "D"),
       channels(n, "D"), "1D", "1D", "1D", "1D", "3I", channels(n, "L")},
      {"", "s", "day", "s", "", "", "deg", "deg", "m", "m", "m", "m", "", ""},
      pStatus);
  data_keys(f, t, extver, "OI_T3", pStatus);
  for (long r = 1; r <= t.numrec; ++r) {
    const oi_t3_record &rec = t.record[r - 1];
    cell(f, TINT, 1, r, 1, &rec.target_id, pStatus);
    cell(f, TDOUBLE, 2, r, 1, &rec.time, pStatus);
    cell(f, TDOUBLE, 3, r, 1, &rec.mjd, pStatus);
    cell(f, TDOUBLE, 4, r, 1, &rec.int_time, pStatus);
    cell(f, TDOUBLE, 5, r, n, rec.t3amp, pStatus);
    cell(f, TDOUBLE, 6, r, n, rec.t3amperr, pStatus);
    cell(f, TDOUBLE, 7, r, n, rec.t3phi, pStatus);
    cell(f, TDOUBLE, 8, r, n, rec.t3phierr, pStatus);
    cell(f, TDOUBLE, 9, r, 1, &rec.u1coord, pStatus);
    cell(f, TDOUBLE, 10, r, 1, &rec.v1coord, pStatus);
    cell(f, TDOUBLE, 11, r, 1, &rec.u2coord, pStatus);
    cell(f, TDOUBLE, 12, r, 1, &rec.v2coord, pStatus);
    // Three station indexes, one for each corner of the triangle, fill the "3I" cell.
    cell(f, TINT, 13, r, 3, rec.sta_index, pStatus);
    cell(f, TLOGICAL, 14, r, n, rec.flag, pStatus);
  }
  return *pStatus;
}

// Writes the target table first and then the arrays, wavelength tables, VIS, VIS2 and T3 tables,
// each kind in list order. An empty list adds nothing.
STATUS write_oi_fits(const std::string &path, const oi_fits &oi,
                     STATUS *pStatus) {
  if (*pStatus != 0)
    return *pStatus;
  fitsfile *f = nullptr;
  // A leading "!" tells CFITSIO to replace an existing file; without it, creating over one is an
  // error.
  fits_create_file(&f, ("!" + path).c_str(), pStatus);
  if (*pStatus != 0)
    return *pStatus;
  // CFITSIO adds an empty primary HDU when a table is created in a new file, so this table is HDU
  // 2. The qualified name also turns off argument-dependent lookup, so a function of the same name
  // in the record type's namespace is not considered.
  reference::write_oi_target(f, oi.targets, pStatus);
  // EXTVER numbers the tables of one kind from 1, so the counter is reset before each list: two
  // arrays and one VIS table get 1, 2 and 1.
  int extver = 1;
  for (GList *l = oi.arrayList; l != nullptr; l = l->next)
    reference::write_oi_array(f, *static_cast<oi_array *>(l->data), extver++,
                              pStatus);
  extver = 1;
  for (GList *l = oi.wavelengthList; l != nullptr; l = l->next)
    reference::write_oi_wavelength(f, *static_cast<oi_wavelength *>(l->data),
                                   extver++, pStatus);
  extver = 1;
  for (GList *l = oi.visList; l != nullptr; l = l->next)
    reference::write_oi_vis(f, *static_cast<oi_vis *>(l->data), extver++,
                            pStatus);
  extver = 1;
  for (GList *l = oi.vis2List; l != nullptr; l = l->next)
    reference::write_oi_vis2(f, *static_cast<oi_vis2 *>(l->data), extver++,
                             pStatus);
  extver = 1;
  for (GList *l = oi.t3List; l != nullptr; l = l->next)
    reference::write_oi_t3(f, *static_cast<oi_t3 *>(l->data), extver++,
                           pStatus);
  // Reached after a failed write as well: CFITSIO still closes the file and leaves the earlier
  // error in the status.
  fits_close_file(f, pStatus);
  return *pStatus;
}

} // namespace reference
