/*
 * Compares two OIFITS tables, or two whole datasets, field by field and adds a GoogleTest failure
 * for each difference, so a mismatch fails the running test even if the caller drops the returned
 * false. Each table function makes its own Checker, compares the header fields first and goes on
 * to the rows only when those agree, because the counts bound the reads in both tables. For a
 * dataset, the lists are walked in step and each pair of tables goes to the function for its kind.
 * The last functions, zeroed and no_arrays, add no failures and only return their answer.
 */
#include "same_records.h"

#include <cmath>
#include <cstring>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace same {

namespace {

// Reports differences under a table's name; past a few, one table's
// failures stop, so that a wrong column does not flood the log.
class Checker {
public:
  explicit Checker(std::string where) : where_(std::move(where)) {}

  // Rows count from 0, and header fields are reported as row 0 too.
  template <class T>
  void value(const char *field, long row, T expected, T actual) {
    if (same_value(expected, actual))
      return;
    std::ostringstream what;
    // Seventeen significant digits tell any two different finite doubles apart, so a difference in
    // the last bit does not print as two equal numbers.
    what.precision(17);
    // The unary plus promotes a character-sized value to int, so that it prints as a number and
    // not as a character.
    what << field << " row " << row << ": expected " << +expected << ", got "
         << +actual;
    fail(what.str());
  }

  // Both strings must be non-null and terminated. Trailing blanks count: "AT" and "AT  " differ.
  void text(const char *field, long row, const char *expected,
            const char *actual) {
    if (std::strcmp(expected, actual) == 0)
      return;
    fail(std::string(field) + " row " + std::to_string(row) + ": expected '" +
         expected + "', got '" + actual + "'");
  }

  template <class T>
  void values(const char *field, long row, const T *expected, const T *actual,
              long n) {
    // With n of zero the pointers are not looked at, so null arrays pass. With n above zero even
    // two nulls fail, since there should have been data to compare.
    if (n > 0 && (expected == nullptr || actual == nullptr)) {
      fail(std::string(field) + " row " + std::to_string(row) +
           ": a null array");
      return;
    }
    for (long i = 0; i < n && !full(); ++i)
      value(field, row, expected[i], actual[i]);
  }

  // Compares by truth, so 1 against 84 is equal while 1 against 0 is not. Channels in the message
  // count from 0.
  void flags(long row, const BOOL *expected, const BOOL *actual, long n) {
    if (n > 0 && (expected == nullptr || actual == nullptr)) {
      fail("FLAG row " + std::to_string(row) + ": a null array");
      return;
    }
    for (long i = 0; i < n && !full(); ++i)
      if ((expected[i] != 0) != (actual[i] != 0))
        fail("FLAG row " + std::to_string(row) + " channel " +
             std::to_string(i) + " differs");
  }

  bool ok() const { return failures_ == 0; }
  // True from the tenth failure on. The row and element loops test it to stop early; a row already
  // begun is still compared to its last field.
  bool full() const { return failures_ >= 10; }

private:
  // Floating-point values compare by their bytes once the NaN case is out of the way, so 0.0 and
  // -0.0 differ, although == would call them equal.
  template <class T> static bool same_value(T a, T b) {
    if constexpr (std::is_floating_point_v<T>) {
      if (std::isnan(a) && std::isnan(b))
        return true;
      return std::memcmp(&a, &b, sizeof a) == 0;
    } else {
      return a == b;
    }
  }

  void fail(const std::string &what) {
    // The count goes on past ten while the messages stop there, so ok() stays right for
    // differences that were not printed.
    if (failures_++ < 10)
      ADD_FAILURE() << where_ << ": " << what;
  }

  std::string where_;
  int failures_ = 0;
};

// Callers must check ok() after this: numrec and nwave of the expected table later bound the reads
// in the actual one.
template <class Table>
void data_header(Checker &c, const Table &e, const Table &a) {
  c.text("DATE-OBS", 0, e.date_obs, a.date_obs);
  c.text("ARRNAME", 0, e.arrname, a.arrname);
  c.text("INSNAME", 0, e.insname, a.insname);
  c.value("numrec", 0, e.numrec, a.numrec);
  c.value("nwave", 0, e.nwave, a.nwave);
}

template <class Record>
void data_lead(Checker &c, long r, const Record &e, const Record &a) {
  c.value("TARGET_ID", r, e.target_id, a.target_id);
  c.value("TIME", r, e.time, a.time);
  c.value("MJD", r, e.mjd, a.mjd);
  c.value("INT_TIME", r, e.int_time, a.int_time);
}

// Pairs the tables by position, not by name, so the same tables in another order are reported as
// different. Table has to be given by the caller, because a GList holds untyped pointers, and it
// must be the type the list really holds.
template <class Table, class Compare>
bool list(const char *kind, GList *expected, GList *actual, Compare compare) {
  bool ok = true;
  int i = 0;
  for (; expected != nullptr && actual != nullptr;
       expected = expected->next, actual = actual->next, ++i) {
    SCOPED_TRACE(std::string(kind) + " #" + std::to_string(i));
    // The comparison stands left of the && so that it runs even after an earlier table differed;
    // the other way round, the first bad table would hide those after it.
    ok = compare(*static_cast<const Table *>(expected->data),
                 *static_cast<const Table *>(actual->data)) &&
         ok;
  }
  // The loop ends when either list does, so a pointer left over means unequal lengths. With 3
  // tables expected and 2 read, two pairs are compared and then this fails. Two empty lists are
  // equal.
  if (expected != nullptr || actual != nullptr) {
    ADD_FAILURE() << kind << ": lists of different lengths";
    return false;
  }
  return ok;
}

} // namespace

bool targets(const oi_target &e, const oi_target &a) {
  Checker c("OI_TARGET");
  c.value("ntarget", 0, e.ntarget, a.ntarget);
  // The loop below indexes both arrays up to the expected count, so unequal counts must end here
  // or it could read past the end of the shorter one.
  if (!c.ok())
    return false;
  for (int r = 0; r < e.ntarget && !c.full(); ++r) {
    const target &x = e.targ[r], &y = a.targ[r];
    c.value("TARGET_ID", r, x.target_id, y.target_id);
    c.text("TARGET", r, x.target, y.target);
    c.value("RAEP0", r, x.raep0, y.raep0);
    c.value("DECEP0", r, x.decep0, y.decep0);
    c.value("EQUINOX", r, x.equinox, y.equinox);
    c.value("RA_ERR", r, x.ra_err, y.ra_err);
    c.value("DEC_ERR", r, x.dec_err, y.dec_err);
    c.value("SYSVEL", r, x.sysvel, y.sysvel);
    c.text("VELTYP", r, x.veltyp, y.veltyp);
    c.text("VELDEF", r, x.veldef, y.veldef);
    c.value("PMRA", r, x.pmra, y.pmra);
    c.value("PMDEC", r, x.pmdec, y.pmdec);
    c.value("PMRA_ERR", r, x.pmra_err, y.pmra_err);
    c.value("PMDEC_ERR", r, x.pmdec_err, y.pmdec_err);
    c.value("PARALLAX", r, x.parallax, y.parallax);
    c.value("PARA_ERR", r, x.para_err, y.para_err);
    c.text("SPECTYP", r, x.spectyp, y.spectyp);
  }
  return c.ok();
}

bool array(const oi_array &e, const oi_array &a) {
  // The title takes the expected name, so a table read back under a wrong name is still reported
  // under the one the test wrote.
  Checker c(std::string("OI_ARRAY '") + e.arrname + "'");
  c.text("ARRNAME", 0, e.arrname, a.arrname);
  c.text("FRAME", 0, e.frame, a.frame);
  c.value("ARRAYX", 0, e.arrayx, a.arrayx);
  c.value("ARRAYY", 0, e.arrayy, a.arrayy);
  c.value("ARRAYZ", 0, e.arrayz, a.arrayz);
  c.value("nelement", 0, e.nelement, a.nelement);
  if (!c.ok())
    return false;
  for (int r = 0; r < e.nelement && !c.full(); ++r) {
    const element &x = e.elem[r], &y = a.elem[r];
    c.text("TEL_NAME", r, x.tel_name, y.tel_name);
    c.text("STA_NAME", r, x.sta_name, y.sta_name);
    c.value("STA_INDEX", r, x.sta_index, y.sta_index);
    c.value("DIAMETER", r, x.diameter, y.diameter);
    c.values("STAXYZ", r, x.staxyz, y.staxyz, 3);
  }
  return c.ok();
}

bool wavelength(const oi_wavelength &e, const oi_wavelength &a) {
  Checker c(std::string("OI_WAVELENGTH '") + e.insname + "'");
  c.text("INSNAME", 0, e.insname, a.insname);
  c.value("nwave", 0, e.nwave, a.nwave);
  // Past this point nwave is the same in both tables and can serve as the length of all four
  // arrays.
  if (!c.ok())
    return false;
  c.values("EFF_WAVE", 0, e.eff_wave, a.eff_wave, e.nwave);
  c.values("EFF_BAND", 0, e.eff_band, a.eff_band, e.nwave);
  return c.ok();
}

bool vis(const oi_vis &e, const oi_vis &a) {
  Checker c(std::string("OI_VIS '") + e.insname + "'");
  data_header(c, e, a);
  if (!c.ok())
    return false;
  for (long r = 0; r < e.numrec && !c.full(); ++r) {
    const oi_vis_record &x = e.record[r], &y = a.record[r];
    data_lead(c, r, x, y);
    // The per-channel arrays have nwave elements, a length stored in the table and not in the
    // record; data_header has found it equal on both sides.
    c.values("VISAMP", r, x.visamp, y.visamp, e.nwave);
    c.values("VISAMPERR", r, x.visamperr, y.visamperr, e.nwave);
    c.values("VISPHI", r, x.visphi, y.visphi, e.nwave);
    c.values("VISPHIERR", r, x.visphierr, y.visphierr, e.nwave);
    c.value("UCOORD", r, x.ucoord, y.ucoord);
    c.value("VCOORD", r, x.vcoord, y.vcoord);
    // Two stations make a baseline, so this array has a fixed length that does not depend on
    // nwave.
    c.values("STA_INDEX", r, x.sta_index, y.sta_index, 2);
    c.flags(r, x.flag, y.flag, e.nwave);
  }
  return c.ok();
}

bool vis2(const oi_vis2 &e, const oi_vis2 &a) {
  Checker c(std::string("OI_VIS2 '") + e.insname + "'");
  data_header(c, e, a);
  if (!c.ok())
    return false;
  for (long r = 0; r < e.numrec && !c.full(); ++r) {
    const oi_vis2_record &x = e.record[r], &y = a.record[r];
    data_lead(c, r, x, y);
    c.values("VIS2DATA", r, x.vis2data, y.vis2data, e.nwave);
    c.values("VIS2ERR", r, x.vis2err, y.vis2err, e.nwave);
    c.value("UCOORD", r, x.ucoord, y.ucoord);
    c.value("VCOORD", r, x.vcoord, y.vcoord);
    c.values("STA_INDEX", r, x.sta_index, y.sta_index, 2);
    c.flags(r, x.flag, y.flag, e.nwave);
  }
  return c.ok();
}

bool t3(const oi_t3 &e, const oi_t3 &a) {
  Checker c(std::string("OI_T3 '") + e.insname + "'");
  data_header(c, e, a);
  if (!c.ok())
    return false;
  for (long r = 0; r < e.numrec && !c.full(); ++r) {
    const oi_t3_record &x = e.record[r], &y = a.record[r];
    data_lead(c, r, x, y);
    c.values("T3AMP", r, x.t3amp, y.t3amp, e.nwave);
    c.values("T3AMPERR", r, x.t3amperr, y.t3amperr, e.nwave);
    c.values("T3PHI", r, x.t3phi, y.t3phi, e.nwave);
    c.values("T3PHIERR", r, x.t3phierr, y.t3phierr, e.nwave);
    c.value("U1COORD", r, x.u1coord, y.u1coord);
    c.value("V1COORD", r, x.v1coord, y.v1coord);
    c.value("U2COORD", r, x.u2coord, y.u2coord);
    c.value("V2COORD", r, x.v2coord, y.v2coord);
    // A triple product joins three stations, where the other two data tables have two.
    c.values("STA_INDEX", r, x.sta_index, y.sta_index, 3);
    c.flags(r, x.flag, y.flag, e.nwave);
  }
  return c.ok();
}

// As in list, each call comes before && ok, so all five lists are compared and reported even when
// the targets already differ.
bool dataset(const oi_fits &e, const oi_fits &a) {
  bool ok = targets(e.targets, a.targets);
  ok = list<oi_array>("OI_ARRAY", e.arrayList, a.arrayList, array) && ok;
  ok = list<oi_wavelength>("OI_WAVELENGTH", e.wavelengthList, a.wavelengthList,
                           wavelength) &&
       ok;
  ok = list<oi_vis>("OI_VIS", e.visList, a.visList, vis) && ok;
  ok = list<oi_vis2>("OI_VIS2", e.vis2List, a.vis2List, vis2) && ok;
  ok = list<oi_t3>("OI_T3", e.t3List, a.t3List, t3) && ok;
  // The counts of what was read must agree with its lists.
  const struct {
    const char *kind;
    GList *list;
    int count;
  } counts[] = {{"OI_ARRAY", a.arrayList, a.numArray},
                {"OI_WAVELENGTH", a.wavelengthList, a.numWavelength},
                {"OI_VIS", a.visList, a.numVis},
                {"OI_VIS2", a.vis2List, a.numVis2},
                {"OI_T3", a.t3List, a.numT3}};
  // Only the counts of the actual dataset are tested, against its own lists; those of the expected
  // one are not read. The cast turns a negative count into a huge unsigned one, which then fails
  // to match.
  for (const auto &c : counts) {
    if (g_list_length(c.list) != static_cast<guint>(c.count)) {
      ADD_FAILURE() << c.kind << ": count " << c.count << " but "
                    << g_list_length(c.list) << " tables";
      ok = false;
    }
  }
  return ok;
}

// The hash pointers count as well: a container with empty lists but a hash table still allocated
// is not zeroed.
bool zeroed(const oi_fits &oi) {
  return oi.numArray == 0 && oi.numWavelength == 0 && oi.numVis == 0 &&
         oi.numVis2 == 0 && oi.numT3 == 0 && oi.targets.ntarget == 0 &&
         oi.targets.targ == nullptr && oi.arrayList == nullptr &&
         oi.wavelengthList == nullptr && oi.visList == nullptr &&
         oi.vis2List == nullptr && oi.t3List == nullptr &&
         oi.arrayHash == nullptr && oi.wavelengthHash == nullptr;
}

// The overloads let a test use one name for whatever table it holds. They look at counts and array
// pointers only; names and other header fields may hold anything.
bool no_arrays(const oi_target &t) {
  return t.ntarget == 0 && t.targ == nullptr;
}
bool no_arrays(const oi_array &t) {
  return t.nelement == 0 && t.elem == nullptr;
}
bool no_arrays(const oi_wavelength &t) {
  return t.nwave == 0 && t.eff_wave == nullptr && t.eff_band == nullptr;
}
bool no_arrays(const oi_vis &t) {
  return t.numrec == 0 && t.nwave == 0 && t.record == nullptr;
}
bool no_arrays(const oi_vis2 &t) {
  return t.numrec == 0 && t.nwave == 0 && t.record == nullptr;
}
bool no_arrays(const oi_t3 &t) {
  return t.numrec == 0 && t.nwave == 0 && t.record == nullptr;
}

} // namespace same
