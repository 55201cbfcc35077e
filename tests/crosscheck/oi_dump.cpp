// Writes an OIFITS file with the library, and beside it a JSON account of
// the dataset as it was in memory, for other readers to compare with.
//
//   crosscheck_dump sample OUT.fits OUT.json
//       a dataset of every table kind, with values at the edges of what
//       the columns hold
//   crosscheck_dump rewrite IN.fits OUT.fits OUT.json
//       the dataset read_oi_fits makes of IN, written again
//
// The JSON holds, per table kind, the tables in list order, each with its
// keywords and its columns (one entry per row; per-channel and multi-value
// cells as lists). Numbers are written as the record holds them: floats
// widened to double, NaN and infinities as the strings "nan", "inf" and
// "-inf".
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "builders.h"

namespace {

// JSON has no literal for NaN or infinity, hence the quoted words. Seventeen significant digits
// bring any double back exactly: 0.1 becomes 0.10000000000000001, a whole number such as -32768
// stays plain, and negative zero keeps its sign as -0.
std::string number(double v) {
  if (std::isnan(v))
    return "\"nan\"";
  if (std::isinf(v))
    return v > 0 ? "\"inf\"" : "\"-inf\"";
  // The longest result, such as -2.2250738585072014e-308, takes 24 characters.
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

std::string text(const char *s) {
  std::string out = "\"";
  for (const char *p = s; *p != '\0'; ++p) {
    // Where char is signed, a high byte would be negative, pass the c < 0x20 test and print with
    // eight hex digits instead of four.
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += *p;
    } else if (c < 0x20 || c >= 0x7f) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += *p;
    }
  }
  return out + "\"";
}

// One table as JSON: keywords, then columns built cell by cell.
class TableJson {
public:
  // Only the name is quoted here; value must already be JSON, as number() and text() return it.
  void key(const char *name, const std::string &value) {
    keys_.push_back(text(name) + ": " + value);
  }
  // A column of n rows whose row r is cell(r).
  void column(const char *name, long n,
              const std::function<std::string(long)> &cell) {
    // A table without rows gives an empty list and never calls cell. The calls all happen before
    // column returns, so the callers' lambdas may capture their locals by reference.
    std::string out = text(name) + ": [";
    for (long r = 0; r < n; ++r)
      out += (r ? ", " : "") + cell(r);
    cols_.push_back(out + "]");
  }
  // Joins the pieces in the order they were added, as in {"keys": {"OI_REVN": 1}, "columns":
  // {"EFF_WAVE": [...]}}. Nothing is sorted or checked for a repeated name.
  std::string str() const {
    std::string out = "{\"keys\": {";
    for (std::size_t i = 0; i < keys_.size(); ++i)
      out += (i ? ", " : "") + keys_[i];
    out += "}, \"columns\": {";
    for (std::size_t i = 0; i < cols_.size(); ++i)
      out += (i ? ", " : "") + cols_[i];
    return out + "}}";
  }

private:
  // Finished "name": value pieces, without the commas between them.
  std::vector<std::string> keys_, cols_;
};

// Serves float, double and integer arrays alike, since each value is widened to double first. With
// n at 0 the pointer is not read and the result is [].
template <class T> std::string list(const T *values, long n) {
  std::string out = "[";
  for (long i = 0; i < n; ++i)
    out += (i ? ", " : "") + number(static_cast<double>(values[i]));
  return out + "]";
}

std::string flags(const BOOL *values, long n) {
  std::string out = "[";
  // The std::string around the separator is needed: two C strings cannot be added with +.
  for (long i = 0; i < n; ++i)
    out += std::string(i ? ", " : "") + (values[i] ? "true" : "false");
  return out + "]";
}

// Rows keep their order in memory, and columns carry their FITS names so that another reader can
// look them up.
std::string target_json(const oi_target &t) {
  TableJson j;
  j.key("OI_REVN", number(t.revision));
  const target *g = t.targ;
  const long n = t.ntarget;
  j.column("TARGET_ID", n, [&](long r) { return number(g[r].target_id); });
  j.column("TARGET", n, [&](long r) { return text(g[r].target); });
  j.column("RAEP0", n, [&](long r) { return number(g[r].raep0); });
  j.column("DECEP0", n, [&](long r) { return number(g[r].decep0); });
  j.column("EQUINOX", n, [&](long r) { return number(g[r].equinox); });
  j.column("RA_ERR", n, [&](long r) { return number(g[r].ra_err); });
  j.column("DEC_ERR", n, [&](long r) { return number(g[r].dec_err); });
  j.column("SYSVEL", n, [&](long r) { return number(g[r].sysvel); });
  j.column("VELTYP", n, [&](long r) { return text(g[r].veltyp); });
  j.column("VELDEF", n, [&](long r) { return text(g[r].veldef); });
  j.column("PMRA", n, [&](long r) { return number(g[r].pmra); });
  j.column("PMDEC", n, [&](long r) { return number(g[r].pmdec); });
  j.column("PMRA_ERR", n, [&](long r) { return number(g[r].pmra_err); });
  j.column("PMDEC_ERR", n, [&](long r) { return number(g[r].pmdec_err); });
  j.column("PARALLAX", n, [&](long r) { return number(g[r].parallax); });
  j.column("PARA_ERR", n, [&](long r) { return number(g[r].para_err); });
  j.column("SPECTYP", n, [&](long r) { return text(g[r].spectyp); });
  return j.str();
}

std::string array_json(const oi_array &a) {
  TableJson j;
  j.key("OI_REVN", number(a.revision));
  j.key("ARRNAME", text(a.arrname));
  j.key("FRAME", text(a.frame));
  j.key("ARRAYX", number(a.arrayx));
  j.key("ARRAYY", number(a.arrayy));
  j.key("ARRAYZ", number(a.arrayz));
  const element *e = a.elem;
  const long n = a.nelement;
  j.column("TEL_NAME", n, [&](long r) { return text(e[r].tel_name); });
  j.column("STA_NAME", n, [&](long r) { return text(e[r].sta_name); });
  j.column("STA_INDEX", n, [&](long r) { return number(e[r].sta_index); });
  j.column("DIAMETER", n, [&](long r) { return number(e[r].diameter); });
  // A cell of three coordinates, so each row of this column is itself a list.
  j.column("STAXYZ", n, [&](long r) { return list(e[r].staxyz, 3); });
  return j.str();
}

// Here each channel is a row, so nwave is the row count. In the data tables it is the length of a
// cell.
std::string wavelength_json(const oi_wavelength &w) {
  TableJson j;
  j.key("OI_REVN", number(w.revision));
  j.key("INSNAME", text(w.insname));
  j.column("EFF_WAVE", w.nwave, [&](long r) { return number(w.eff_wave[r]); });
  j.column("EFF_BAND", w.nwave, [&](long r) { return number(w.eff_band[r]); });
  return j.str();
}

// Writes what the three data table kinds have in common. It is a template because their types are
// separate and share only the member names.
template <class Table> void data_header(TableJson &j, const Table &t) {
  j.key("OI_REVN", number(t.revision));
  j.key("DATE-OBS", text(t.date_obs));
  j.key("ARRNAME", text(t.arrname));
  j.key("INSNAME", text(t.insname));
  // The record type differs with Table, hence auto. The pointer is followed only inside the
  // lambdas, so a table with numrec 0 never reads it.
  const auto *rec = t.record;
  const long n = t.numrec;
  j.column("TARGET_ID", n, [&](long r) { return number(rec[r].target_id); });
  j.column("TIME", n, [&](long r) { return number(rec[r].time); });
  j.column("MJD", n, [&](long r) { return number(rec[r].mjd); });
  j.column("INT_TIME", n, [&](long r) { return number(rec[r].int_time); });
}

// m is a pointer to a record member that is itself an array pointer. t.record[r].*m picks that
// array in row r, and nwave values are read from it, so an AMBER table of 5 rows and 12 channels
// gives 5 lists of 12.
template <class Table, class Member>
void channels(TableJson &j, const Table &t, const char *name, Member m) {
  j.column(name, t.numrec,
           [&](long r) { return list(t.record[r].*m, t.nwave); });
}

// Like channels, but the member is a single number and so is each cell.
template <class Table, class Member>
void scalar(TableJson &j, const Table &t, const char *name, Member m) {
  j.column(name, t.numrec, [&](long r) { return number(t.record[r].*m); });
}

// nsta is the number of stations in a record: 2 for a baseline, 3 for a triangle. It must not
// exceed the length of sta_index in that record type.
template <class Table> void data_tail(TableJson &j, const Table &t, int nsta) {
  j.column("STA_INDEX", t.numrec,
           [&](long r) { return list(t.record[r].sta_index, nsta); });
  j.column("FLAG", t.numrec,
           [&](long r) { return flags(t.record[r].flag, t.nwave); });
}

std::string vis_json(const oi_vis &t) {
  TableJson j;
  data_header(j, t);
  channels(j, t, "VISAMP", &oi_vis_record::visamp);
  channels(j, t, "VISAMPERR", &oi_vis_record::visamperr);
  channels(j, t, "VISPHI", &oi_vis_record::visphi);
  channels(j, t, "VISPHIERR", &oi_vis_record::visphierr);
  scalar(j, t, "UCOORD", &oi_vis_record::ucoord);
  scalar(j, t, "VCOORD", &oi_vis_record::vcoord);
  data_tail(j, t, 2);
  return j.str();
}

std::string vis2_json(const oi_vis2 &t) {
  TableJson j;
  data_header(j, t);
  channels(j, t, "VIS2DATA", &oi_vis2_record::vis2data);
  channels(j, t, "VIS2ERR", &oi_vis2_record::vis2err);
  scalar(j, t, "UCOORD", &oi_vis2_record::ucoord);
  scalar(j, t, "VCOORD", &oi_vis2_record::vcoord);
  data_tail(j, t, 2);
  return j.str();
}

// A triangle has three stations but only two baselines on record, hence two pairs of coordinates
// beside an nsta of 3.
std::string t3_json(const oi_t3 &t) {
  TableJson j;
  data_header(j, t);
  channels(j, t, "T3AMP", &oi_t3_record::t3amp);
  channels(j, t, "T3AMPERR", &oi_t3_record::t3amperr);
  channels(j, t, "T3PHI", &oi_t3_record::t3phi);
  channels(j, t, "T3PHIERR", &oi_t3_record::t3phierr);
  scalar(j, t, "U1COORD", &oi_t3_record::u1coord);
  scalar(j, t, "V1COORD", &oi_t3_record::v1coord);
  scalar(j, t, "U2COORD", &oi_t3_record::u2coord);
  scalar(j, t, "V2COORD", &oi_t3_record::v2coord);
  data_tail(j, t, 3);
  return j.str();
}

// The list holds untyped pointers, so Table must be the type really stored in it; the cast cannot
// tell. An empty list still gives its kind with [], so a reader finds the same names for every
// dataset.
template <class Table>
std::string kind_json(const char *kind, GList *list,
                      std::string (*one)(const Table &)) {
  std::string out = text(kind) + ": [";
  for (GList *l = list; l != nullptr; l = l->next)
    out += (l != list ? ", " : "") + one(*static_cast<Table *>(l->data));
  return out + "]";
}

// The single target table is wrapped in a list of one, so that a reader can treat it like the
// other kinds.
std::string dataset_json(const oi_fits &oi) {
  return "{" + text("OI_TARGET") + ": [" + target_json(oi.targets) + "], " +
         kind_json<oi_array>("OI_ARRAY", oi.arrayList, array_json) + ", " +
         kind_json<oi_wavelength>("OI_WAVELENGTH", oi.wavelengthList,
                                  wavelength_json) +
         ", " + kind_json<oi_vis>("OI_VIS", oi.visList, vis_json) + ", " +
         kind_json<oi_vis2>("OI_VIS2", oi.vis2List, vis2_json) + ", " +
         kind_json<oi_t3>("OI_T3", oi.t3List, t3_json) + "}\n";
}

// Every kind, names of full width, the 16-bit extremes, and the special
// floating-point values in the data.
void sample(builders::Dataset &ds) {
  // The shapes matter as much as the values: a table with no rows, one whose records have no
  // channels, one with a single channel, an empty target name and one of exactly 16 characters.
  // The edits below pick tables by position, so the order of the add calls must hold.
  ds.targets({"ALPHA CEN", "SIXTEEN_CHARS_XY", ""}, {-32768, 1, 32767})
      .add(builders::make_array("VLTI", 4))
      .add(builders::make_array("CHARA", 2))
      .add(builders::make_wavelength("AMBER", 12))
      .add(builders::make_wavelength("PIONIER", 1))
      .add(builders::make_vis("AMBER", "VLTI", 5, 12, {-32768, 1, 32767}))
      .add(builders::make_vis("PIONIER", "", 3, 1))
      .add(builders::make_vis2("AMBER", "VLTI", 6, 12))
      .add(builders::make_vis2("AMBER", "CHARA", 0, 12))
      .add(builders::make_vis2("NONE", "", 2, 0))
      .add(builders::make_t3("AMBER", "VLTI", 4, 12));
  // Positions count from 0, so this is CHARA, the second array added; its elem[1] is the last of
  // two stations.
  oi_array *chara = builders::nth<oi_array>(ds->arrayList, 1);
  // Has more digits than a float can hold, so a loss of precision on the way shows.
  chara->arrayx = -2483801.1644320581;
  chara->elem[1].sta_index = -32768;
  oi_vis *vis = builders::nth<oi_vis>(ds->visList, 0);
  // This table has 5 rows of 12 channels, so record 4 and channel 11 are the last valid indices.
  vis->record[0].visamp[0] = std::numeric_limits<double>::quiet_NaN();
  vis->record[1].visphi[3] = std::numeric_limits<double>::infinity();
  vis->record[2].visamperr[11] = -std::numeric_limits<double>::infinity();
  vis->record[3].sta_index[1] = 32767;
  // Compares equal to 0.0; only the sign that number() writes tells them apart.
  vis->record[4].ucoord = -0.0;
  // A float column, so NaN is tried in single precision as well as in the double data.
  ds->targets.targ[1].parallax = std::numeric_limits<float>::quiet_NaN();
}

} // namespace

int main(int argc, char **argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  // argc counts the program name too: two paths make 4, three make 5. Wrong usage returns 2, a
  // failed run 1.
  if (!((mode == "sample" && argc == 4) || (mode == "rewrite" && argc == 5))) {
    std::fprintf(stderr,
                 "usage: %s sample OUT.fits OUT.json\n"
                 "       %s rewrite IN.fits OUT.fits OUT.json\n",
                 argv[0], argv[0]);
    return 2;
  }
  // Both modes end with the same two paths, so counting from the end serves either.
  const char *out = argv[argc - 2];
  const char *json = argv[argc - 1];
  STATUS status = 0;
  // Left unset until read_oi_fits fills it, which happens in rewrite mode only.
  oi_fits read;
  builders::Dataset made;
  const oi_fits *oi = nullptr;
  if (mode == "sample") {
    sample(made);
    oi = made.get();
  } else {
    if (read_oi_fits(argv[2], &read, &status) != 0)
      return 1;
    oi = &read;
  }
  // The leading ! lets CFITSIO replace an existing file.
  const std::string replace = std::string("!") + out;
  write_oi_fits(replace.c_str(), *oi, &status);
  // The JSON is made from the dataset in memory, not from the file just written, so an error in
  // writing shows as a difference between the two. If the FITS file failed, no JSON is written.
  if (status == 0) {
    std::FILE *f = std::fopen(json, "w");
    if (f == nullptr) {
      std::perror(json);
      // Sets the status instead of returning, so that the dataset read is still released below.
      status = 1;
    } else {
      std::fputs(dataset_json(*oi).c_str(), f);
      std::fclose(f);
    }
  }
  // In sample mode read was never filled, and freeing it would follow uninitialised pointers.
  if (mode == "rewrite")
    free_oi_fits(&read);
  return status == 0 ? 0 : 1;
}
