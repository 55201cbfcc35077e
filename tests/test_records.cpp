// Release and deep copy of the six table records, and what the copies,
// make_tform and the merge do when the heap runs out. The program is linked
// with the failing heap of tests/alloc (see tests/alloc.cmake): live() counts
// the blocks still held, so a release that forgets one, or a failed copy
// that keeps one, shows in every build, not only under the sanitizers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "fits/buffered_output.h"
#include "builders.h"
#include "fixture.h"
#include "failing_heap.h"

namespace {

using failing_heap::Mode;

// ---------------------------------------------------------------------------
// One helper per record kind: build, copy, release, compare, list blocks.
// ---------------------------------------------------------------------------

template <class T> T *new_header() {
  // The header comes from calloc, so a field that make() does not set reads as zero or null rather
  // than garbage. It must be given back with std::free, as dispose() and the release tests do.
  return static_cast<T *>(std::calloc(1, sizeof(T)));
}

// Frees a copy made by the library: its arrays, then its header.
template <class T, void (*Release)(T *)> void dispose(T *table) {
  // Null is accepted because the exhaustion test passes whatever the copy returned, which is null
  // when an allocation failed. Without this the release would be handed a null table.
  if (table == nullptr)
    return;
  // The arrays must go first: their addresses are kept in the header, and once that is freed the
  // release could no longer find them.
  Release(table);
  std::free(table);
}

// Every field is compared exactly, with no tolerance, since a copy has to carry the same values
// and not merely close ones. The checks are all EXPECT, so one run reports each field that
// differs. A NaN on both sides would count as a difference.
void expect_target_eq(const target &a, const target &b) {
  EXPECT_EQ(a.target_id, b.target_id);
  EXPECT_STREQ(a.target, b.target);
  EXPECT_EQ(a.raep0, b.raep0);
  EXPECT_EQ(a.decep0, b.decep0);
  EXPECT_EQ(a.equinox, b.equinox);
  EXPECT_EQ(a.ra_err, b.ra_err);
  EXPECT_EQ(a.dec_err, b.dec_err);
  EXPECT_EQ(a.sysvel, b.sysvel);
  EXPECT_STREQ(a.veltyp, b.veltyp);
  EXPECT_STREQ(a.veldef, b.veldef);
  EXPECT_EQ(a.pmra, b.pmra);
  EXPECT_EQ(a.pmdec, b.pmdec);
  EXPECT_EQ(a.pmra_err, b.pmra_err);
  EXPECT_EQ(a.pmdec_err, b.pmdec_err);
  EXPECT_EQ(a.parallax, b.parallax);
  EXPECT_EQ(a.para_err, b.para_err);
  EXPECT_STREQ(a.spectyp, b.spectyp);
}

void expect_element_eq(const element &a, const element &b) {
  EXPECT_STREQ(a.tel_name, b.tel_name);
  EXPECT_STREQ(a.sta_name, b.sta_name);
  EXPECT_EQ(a.sta_index, b.sta_index);
  EXPECT_EQ(a.diameter, b.diameter);
  for (int k = 0; k < 3; ++k)
    EXPECT_EQ(a.staxyz[k], b.staxyz[k]);
}

// Compares n values one by one. Zero channels end the check before the pointers are looked at, so
// a null array and a zero-length block count as equal. A failed ASSERT leaves this helper alone,
// and the caller goes on with its next field.
template <class T> void expect_values_eq(const T *a, const T *b, int n) {
  if (n == 0)
    return;
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  for (int i = 0; i < n; ++i)
    EXPECT_EQ(a[i], b[i]) << "channel " << i;
}

// The primary template has no definition, so a record type put into RecordKinds without its own
// specialization fails to compile. The typed tests reach a table through these static functions
// alone, which lets one test body serve all six kinds.
template <class T> struct Kind;

template <> struct Kind<oi_target> {
  static oi_target *make(long rows, int) {
    auto *t = new_header<oi_target>();
    t->revision = 2;
    t->ntarget = static_cast<int>(rows);
    // No rows leaves the pointer null; give_empty_blocks() covers the other form of an empty
    // table. The malloc'd rows start out indeterminate, but the loop below assigns each one whole
    // before anything reads it.
    t->targ = rows > 0 ? static_cast<target *>(std::malloc(rows * sizeof(target)))
                       : nullptr;
    // Row i is named after its position and numbered from 10, so no two rows are alike and a copy
    // that mixes up rows is noticed. Three rows give star0, star1 and star2 with the ids 10, 11
    // and 12.
    for (long i = 0; i < rows; ++i)
      t->targ[i] = builders::make_target(("star" + std::to_string(i)).c_str(),
                                         static_cast<int>(10 + i),
                                         static_cast<int>(i));
    return t;
  }
  static oi_target *dup(const oi_target *t) { return dup_oi_target(t); }
  static void release(oi_target *t) { free_oi_target(t); }
  static void destroy(oi_target *t) { dispose<oi_target, free_oi_target>(t); }
  static long rows(const oi_target &t) { return t.ntarget; }
  static void expect_eq(const oi_target &a, const oi_target &b) {
    EXPECT_EQ(a.revision, b.revision);
    // This is an ASSERT because the loop indexes both tables by a's count. With unequal counts it
    // would run past the end of the shorter array, so the helper returns here instead.
    ASSERT_EQ(a.ntarget, b.ntarget);
    for (int i = 0; i < a.ntarget; ++i)
      expect_target_eq(a.targ[i], b.targ[i]);
  }
  static void blocks(const oi_target &t, std::vector<const void *> &out) {
    out.push_back(t.targ);
  }
  // Changes the header as well as text, integer and floating fields of every row. The result
  // depends on nothing but the table given, because a test makes the same edit on a second table
  // and expects the two to agree.
  static void edit(oi_target &t) {
    t.revision = 7;
    for (int i = 0; i < t.ntarget; ++i) {
      std::strcpy(t.targ[i].target, "edited");
      t.targ[i].target_id = -1;
      t.targ[i].raep0 = -99.0;
    }
  }
  // Adds zero-length blocks where the table has nothing to hold.
  static void give_empty_blocks(oi_target &t) {
    // Done only for a table without rows, since overwriting the pointer of a filled one would lose
    // its block. malloc(0) may return null or a distinct pointer, and free() accepts both, so the
    // tests hold on either kind of C library.
    if (t.ntarget == 0)
      t.targ = static_cast<target *>(std::malloc(0));
  }
};

template <> struct Kind<oi_array> {
  static oi_array *make(long rows, int) {
    // The second parameter of make() goes unused for this kind, so the shapes {0, 0} and {0, 3}
    // build the same empty table here.
    return builders::make_array("VLTI", static_cast<int>(rows), 3);
  }
  static oi_array *dup(const oi_array *t) { return dup_oi_array(t); }
  static void release(oi_array *t) { free_oi_array(t); }
  static void destroy(oi_array *t) { dispose<oi_array, free_oi_array>(t); }
  static long rows(const oi_array &t) { return t.nelement; }
  static void expect_eq(const oi_array &a, const oi_array &b) {
    EXPECT_EQ(a.revision, b.revision);
    EXPECT_STREQ(a.arrname, b.arrname);
    EXPECT_STREQ(a.frame, b.frame);
    EXPECT_EQ(a.arrayx, b.arrayx);
    EXPECT_EQ(a.arrayy, b.arrayy);
    EXPECT_EQ(a.arrayz, b.arrayz);
    ASSERT_EQ(a.nelement, b.nelement);
    for (int i = 0; i < a.nelement; ++i)
      expect_element_eq(a.elem[i], b.elem[i]);
  }
  static void blocks(const oi_array &t, std::vector<const void *> &out) {
    out.push_back(t.elem);
  }
  // Station index and the last coordinate are changed in every element, so a copy that still
  // pointed at the source's element array would show up in the source.
  static void edit(oi_array &t) {
    std::strcpy(t.arrname, "edited");
    std::strcpy(t.frame, "SKY");
    for (int i = 0; i < t.nelement; ++i) {
      t.elem[i].sta_index = -1;
      t.elem[i].staxyz[2] = 1e9;
    }
  }
  static void give_empty_blocks(oi_array &t) {
    if (t.nelement == 0)
      t.elem = static_cast<element *>(std::malloc(0));
  }
};

// Here a row is a channel: the row count becomes nwave, and two parallel arrays of that length
// hang off the header. Both have to be copied, released and listed, so leaving out either one is
// caught separately.
template <> struct Kind<oi_wavelength> {
  static oi_wavelength *make(long rows, int) {
    return builders::make_wavelength("AMBER", static_cast<int>(rows));
  }
  static oi_wavelength *dup(const oi_wavelength *t) {
    return dup_oi_wavelength(t);
  }
  static void release(oi_wavelength *t) { free_oi_wavelength(t); }
  static void destroy(oi_wavelength *t) {
    dispose<oi_wavelength, free_oi_wavelength>(t);
  }
  static long rows(const oi_wavelength &t) { return t.nwave; }
  static void expect_eq(const oi_wavelength &a, const oi_wavelength &b) {
    EXPECT_EQ(a.revision, b.revision);
    EXPECT_STREQ(a.insname, b.insname);
    ASSERT_EQ(a.nwave, b.nwave);
    expect_values_eq(a.eff_wave, b.eff_wave, a.nwave);
    expect_values_eq(a.eff_band, b.eff_band, a.nwave);
  }
  // Both arrays are listed even when they are null; owned_blocks() drops the nulls afterwards.
  static void blocks(const oi_wavelength &t, std::vector<const void *> &out) {
    out.push_back(t.eff_wave);
    out.push_back(t.eff_band);
  }
  static void edit(oi_wavelength &t) {
    std::strcpy(t.insname, "edited");
    for (int i = 0; i < t.nwave; ++i) {
      t.eff_wave[i] = -1.0f;
      t.eff_band[i] = -2.0f;
    }
  }
  static void give_empty_blocks(oi_wavelength &t) {
    if (t.nwave == 0) {
      t.eff_wave = static_cast<float *>(std::malloc(0));
      t.eff_band = static_cast<float *>(std::malloc(0));
    }
  }
};

// The three data tables differ in their per-channel arrays and coordinates;
// the rest is shared.
template <class T, class Record> struct DataKind {
  // The record type is a template parameter because the three data tables name their fields alike
  // without sharing a base type. Each Kind inherits these helpers and adds its own arrays and
  // coordinates.
  static long rows(const T &t) { return t.numrec; }
  // The counts are checked here with EXPECT, which does not stop the caller. That is why each
  // expect_eq() asserts numrec again itself before it walks the records.
  static void expect_header_eq(const T &a, const T &b) {
    EXPECT_EQ(a.revision, b.revision);
    EXPECT_STREQ(a.date_obs, b.date_obs);
    EXPECT_STREQ(a.arrname, b.arrname);
    EXPECT_STREQ(a.insname, b.insname);
    EXPECT_EQ(a.numrec, b.numrec);
    EXPECT_EQ(a.nwave, b.nwave);
  }
  static void expect_common_eq(const Record &a, const Record &b, int nwave) {
    EXPECT_EQ(a.target_id, b.target_id);
    EXPECT_EQ(a.time, b.time);
    EXPECT_EQ(a.mjd, b.mjd);
    EXPECT_EQ(a.int_time, b.int_time);
    expect_values_eq(a.flag, b.flag, nwave);
  }
  // Touches the strings in the header, then one plain field and one array per record, so both
  // levels of the copy are tried. With nwave 0 the inner loop does not run, and flag pointers that
  // may be null are never followed.
  static void edit_header(T &t) {
    std::strcpy(t.arrname, "");
    std::strcpy(t.insname, "edited");
    std::strcpy(t.date_obs, "1999-12-31");
    for (long r = 0; r < t.numrec; ++r) {
      t.record[r].target_id = 42;
      for (int i = 0; i < t.nwave; ++i)
        t.record[r].flag[i] = 77;
    }
  }
};

// A table of this kind is a header, one array of records, and five per-channel arrays hanging off
// each record. A copy that duplicated only the record array would leave the inner pointers shared,
// which is what blocks() and edit() are there to show.
template <> struct Kind<oi_vis> : DataKind<oi_vis, oi_vis_record> {
  static oi_vis *make(long rows, int nwave) {
    return builders::make_vis("AMBER", "VLTI", rows, nwave, {1, 2, 3}, 1);
  }
  static oi_vis *dup(const oi_vis *t) { return dup_oi_vis(t); }
  static void release(oi_vis *t) { free_oi_vis(t); }
  static void destroy(oi_vis *t) { dispose<oi_vis, free_oi_vis>(t); }
  static void expect_eq(const oi_vis &a, const oi_vis &b) {
    expect_header_eq(a, b);
    ASSERT_EQ(a.numrec, b.numrec);
    for (long r = 0; r < a.numrec; ++r) {
      const oi_vis_record &x = a.record[r], &y = b.record[r];
      expect_common_eq(x, y, a.nwave);
      expect_values_eq(x.visamp, y.visamp, a.nwave);
      expect_values_eq(x.visamperr, y.visamperr, a.nwave);
      expect_values_eq(x.visphi, y.visphi, a.nwave);
      expect_values_eq(x.visphierr, y.visphierr, a.nwave);
      EXPECT_EQ(x.ucoord, y.ucoord);
      EXPECT_EQ(x.vcoord, y.vcoord);
      EXPECT_EQ(x.sta_index[0], y.sta_index[0]);
      EXPECT_EQ(x.sta_index[1], y.sta_index[1]);
    }
  }
  static void blocks(const oi_vis &t, std::vector<const void *> &out) {
    out.push_back(t.record);
    // The casts give all the pointers one type, since DATA and BOOL pointers could not share a
    // braced list. Four records list 1 + 4 * 5 = 21 pointers, counting the record array.
    for (long r = 0; r < t.numrec; ++r)
      for (const void *p : {(const void *)t.record[r].visamp,
                            (const void *)t.record[r].visamperr,
                            (const void *)t.record[r].visphi,
                            (const void *)t.record[r].visphierr,
                            (const void *)t.record[r].flag})
        out.push_back(p);
  }
  static void edit(oi_vis &t) {
    edit_header(t);
    for (long r = 0; r < t.numrec; ++r) {
      t.record[r].ucoord = -1.0;
      t.record[r].sta_index[1] = 99;
      for (int i = 0; i < t.nwave; ++i) {
        t.record[r].visamp[i] = -1.0;
        t.record[r].visamperr[i] = -2.0;
        t.record[r].visphi[i] = -3.0;
        t.record[r].visphierr[i] = -4.0;
      }
    }
  }
  // There are two ways to be empty. Without rows, only the record array can be a zero-length
  // block; with rows but no channels, each record gets five of them. The shape {4, 0} thus asks
  // for 20 empty blocks, and {0, 3} for one. A table with both rows and channels is left as it is.
  static void give_empty_blocks(oi_vis &t) {
    if (t.numrec == 0)
      t.record = static_cast<oi_vis_record *>(std::malloc(0));
    else if (t.nwave == 0)
      for (long r = 0; r < t.numrec; ++r) {
        oi_vis_record &rec = t.record[r];
        rec.visamp = static_cast<DATA *>(std::malloc(0));
        rec.visamperr = static_cast<DATA *>(std::malloc(0));
        rec.visphi = static_cast<DATA *>(std::malloc(0));
        rec.visphierr = static_cast<DATA *>(std::malloc(0));
        rec.flag = static_cast<BOOL *>(std::malloc(0));
      }
  }
};

// Built like the other data tables but with three arrays per record, so four records list 1 + 4 *
// 3 = 13 pointers.
template <> struct Kind<oi_vis2> : DataKind<oi_vis2, oi_vis2_record> {
  static oi_vis2 *make(long rows, int nwave) {
    return builders::make_vis2("AMBER", "VLTI", rows, nwave, {2, 1}, 2);
  }
  static oi_vis2 *dup(const oi_vis2 *t) { return dup_oi_vis2(t); }
  static void release(oi_vis2 *t) { free_oi_vis2(t); }
  static void destroy(oi_vis2 *t) { dispose<oi_vis2, free_oi_vis2>(t); }
  static void expect_eq(const oi_vis2 &a, const oi_vis2 &b) {
    expect_header_eq(a, b);
    ASSERT_EQ(a.numrec, b.numrec);
    for (long r = 0; r < a.numrec; ++r) {
      const oi_vis2_record &x = a.record[r], &y = b.record[r];
      expect_common_eq(x, y, a.nwave);
      expect_values_eq(x.vis2data, y.vis2data, a.nwave);
      expect_values_eq(x.vis2err, y.vis2err, a.nwave);
      EXPECT_EQ(x.ucoord, y.ucoord);
      EXPECT_EQ(x.vcoord, y.vcoord);
      EXPECT_EQ(x.sta_index[0], y.sta_index[0]);
      EXPECT_EQ(x.sta_index[1], y.sta_index[1]);
    }
  }
  static void blocks(const oi_vis2 &t, std::vector<const void *> &out) {
    out.push_back(t.record);
    for (long r = 0; r < t.numrec; ++r)
      for (const void *p : {(const void *)t.record[r].vis2data,
                            (const void *)t.record[r].vis2err,
                            (const void *)t.record[r].flag})
        out.push_back(p);
  }
  // A coordinate and every per-channel value change, besides what edit_header() does. The values
  // written differ between the arrays, so a copy that pointed two fields at one block would not
  // compare equal to a separately edited table.
  static void edit(oi_vis2 &t) {
    edit_header(t);
    for (long r = 0; r < t.numrec; ++r) {
      t.record[r].vcoord = -1.0;
      for (int i = 0; i < t.nwave; ++i) {
        t.record[r].vis2data[i] = -1.0;
        t.record[r].vis2err[i] = -2.0;
      }
    }
  }
  static void give_empty_blocks(oi_vis2 &t) {
    if (t.numrec == 0)
      t.record = static_cast<oi_vis2_record *>(std::malloc(0));
    else if (t.nwave == 0)
      for (long r = 0; r < t.numrec; ++r) {
        oi_vis2_record &rec = t.record[r];
        rec.vis2data = static_cast<DATA *>(std::malloc(0));
        rec.vis2err = static_cast<DATA *>(std::malloc(0));
        rec.flag = static_cast<BOOL *>(std::malloc(0));
      }
  }
};

// Each record has two coordinate pairs and three station indices, against one pair and two indices
// in the other data tables, so the comparison has to run over all three stations.
template <> struct Kind<oi_t3> : DataKind<oi_t3, oi_t3_record> {
  static oi_t3 *make(long rows, int nwave) {
    return builders::make_t3("AMBER", "VLTI", rows, nwave, {3, 1}, 3);
  }
  static oi_t3 *dup(const oi_t3 *t) { return dup_oi_t3(t); }
  static void release(oi_t3 *t) { free_oi_t3(t); }
  static void destroy(oi_t3 *t) { dispose<oi_t3, free_oi_t3>(t); }
  static void expect_eq(const oi_t3 &a, const oi_t3 &b) {
    expect_header_eq(a, b);
    ASSERT_EQ(a.numrec, b.numrec);
    for (long r = 0; r < a.numrec; ++r) {
      const oi_t3_record &x = a.record[r], &y = b.record[r];
      expect_common_eq(x, y, a.nwave);
      expect_values_eq(x.t3amp, y.t3amp, a.nwave);
      expect_values_eq(x.t3amperr, y.t3amperr, a.nwave);
      expect_values_eq(x.t3phi, y.t3phi, a.nwave);
      expect_values_eq(x.t3phierr, y.t3phierr, a.nwave);
      EXPECT_EQ(x.u1coord, y.u1coord);
      EXPECT_EQ(x.v1coord, y.v1coord);
      EXPECT_EQ(x.u2coord, y.u2coord);
      EXPECT_EQ(x.v2coord, y.v2coord);
      for (int k = 0; k < 3; ++k)
        EXPECT_EQ(x.sta_index[k], y.sta_index[k]);
    }
  }
  static void blocks(const oi_t3 &t, std::vector<const void *> &out) {
    out.push_back(t.record);
    for (long r = 0; r < t.numrec; ++r)
      for (const void *p : {(const void *)t.record[r].t3amp,
                            (const void *)t.record[r].t3amperr,
                            (const void *)t.record[r].t3phi,
                            (const void *)t.record[r].t3phierr,
                            (const void *)t.record[r].flag})
        out.push_back(p);
  }
  // Edits the second coordinate pair and the third station, the fields this record has beyond the
  // other two kinds, along with all the per-channel arrays.
  static void edit(oi_t3 &t) {
    edit_header(t);
    for (long r = 0; r < t.numrec; ++r) {
      t.record[r].u2coord = -1.0;
      t.record[r].sta_index[2] = 99;
      for (int i = 0; i < t.nwave; ++i) {
        t.record[r].t3amp[i] = -1.0;
        t.record[r].t3amperr[i] = -2.0;
        t.record[r].t3phi[i] = -3.0;
        t.record[r].t3phierr[i] = -4.0;
      }
    }
  }
  static void give_empty_blocks(oi_t3 &t) {
    if (t.numrec == 0)
      t.record = static_cast<oi_t3_record *>(std::malloc(0));
    else if (t.nwave == 0)
      for (long r = 0; r < t.numrec; ++r) {
        oi_t3_record &rec = t.record[r];
        rec.t3amp = static_cast<DATA *>(std::malloc(0));
        rec.t3amperr = static_cast<DATA *>(std::malloc(0));
        rec.t3phi = static_cast<DATA *>(std::malloc(0));
        rec.t3phierr = static_cast<DATA *>(std::malloc(0));
        rec.flag = static_cast<BOOL *>(std::malloc(0));
      }
  }
};

// Shapes every kind is copied in: rows, then channels (the data tables'
// nwave; ignored by the others, whose rows are their only count).
struct Shape {
  long rows;
  int nwave;
};
// {0, 3} has channels but no rows and {4, 0} rows but no channels, so each count is zero once
// while the other is not. {1, 1} is the smallest table that holds anything, and {4, 3} has several
// of both with unequal counts, which shows up a mix-up of the two.
const Shape kShapes[] = {{0, 0}, {0, 3}, {1, 1}, {4, 0}, {4, 3}};

std::string describe(const Shape &s) {
  return "rows " + std::to_string(s.rows) + ", nwave " + std::to_string(s.nwave);
}

// Nulls are taken out because they are not blocks. Left in, two empty arrays would look like one
// block used twice, and an empty array in both tables would look like a shared one.
template <class T> std::vector<const void *> owned_blocks(const T &t) {
  std::vector<const void *> out;
  Kind<T>::blocks(t, out);
  out.erase(std::remove(out.begin(), out.end(), nullptr), out.end());
  return out;
}

template <class T> class Records : public ::testing::Test {};
using RecordKinds =
    ::testing::Types<oi_target, oi_array, oi_wavelength, oi_vis, oi_vis2, oi_t3>;
// Each TYPED_TEST below is instantiated once per type in the list, so a new record kind needs a
// Kind specialization and an entry there, and no new test.
TYPED_TEST_SUITE(Records, RecordKinds);

// ---------------------------------------------------------------------------
// Release family
// ---------------------------------------------------------------------------

TYPED_TEST(Records, ReleaseFreesEveryOwnedBlock) {
  using K = Kind<TypeParam>;
  for (const Shape &shape : kShapes) {
    SCOPED_TRACE(describe(shape));
    {
      // Build and release both happen while this object lives, and the braces end it before live()
      // is read. The header is freed by the test itself, since the release function gives back
      // only what the header points to.
      failing_heap::Tracking tracking;
      TypeParam *t = K::make(shape.rows, shape.nwave);
      K::release(t);
      std::free(t);
    }
    EXPECT_EQ(failing_heap::live(), 0u);
    failing_heap::forget();
  }
}

// An empty array may be a zero-length block instead of a null pointer; the
// release frees it like any other.
TYPED_TEST(Records, ReleaseFreesZeroLengthBlocks) {
  using K = Kind<TypeParam>;
  for (const Shape &shape : kShapes) {
    SCOPED_TRACE(describe(shape));
    {
      failing_heap::Tracking tracking;
      TypeParam *t = K::make(shape.rows, shape.nwave);
      K::give_empty_blocks(*t);
      TypeParam *copy = K::dup(t);
      ASSERT_NE(copy, nullptr);
      // Compared while both tables are still alive. The comparison goes by counts, so the copy may
      // hold null where the source has a zero-length block. The source is then released first, and
      // the copy has to be releasable without it.
      K::expect_eq(*copy, *t);
      K::release(t);
      std::free(t);
      K::destroy(copy);
    }
    EXPECT_EQ(failing_heap::live(), 0u);
    failing_heap::forget();
  }
}

// ---------------------------------------------------------------------------
// Deep-copy family
// ---------------------------------------------------------------------------

TYPED_TEST(Records, CopyIsEqualAndSharesNoBlock) {
  using K = Kind<TypeParam>;
  for (const Shape &shape : kShapes) {
    SCOPED_TRACE(describe(shape));
    TypeParam *src = K::make(shape.rows, shape.nwave);
    TypeParam *copy = K::dup(src);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, src);
    EXPECT_EQ(K::rows(*copy), shape.rows);
    K::expect_eq(*copy, *src);

    // The addresses are gathered while source and copy both exist. Had one been freed before, the
    // heap could hand the same address out again and equal addresses would prove nothing.
    const std::vector<const void *> srcBlocks = owned_blocks(*src);
    const std::vector<const void *> copyBlocks = owned_blocks(*copy);
    const std::set<const void *> srcSet(srcBlocks.begin(), srcBlocks.end());
    const std::set<const void *> copySet(copyBlocks.begin(), copyBlocks.end());
    // The set drops duplicates, so a smaller set than list means that two fields of the copy point
    // to one block, which a release would then free twice.
    EXPECT_EQ(copySet.size(), copyBlocks.size()) << "a copy block used twice";
    for (const void *p : copyBlocks)
      EXPECT_EQ(srcSet.count(p), 0u) << "copy shares a block with its source";
    // The copy's header is not among the listed blocks, so it is checked against the source's
    // arrays separately.
    EXPECT_EQ(srcSet.count(copy), 0u);
    K::destroy(copy);
    K::destroy(src);
  }
}

// The reference is a second table built from the same arguments, and stands for the source as it
// was. This works only as long as make() returns equal tables for equal arguments.
TYPED_TEST(Records, ReleasingTheCopyLeavesTheSourceIntact) {
  using K = Kind<TypeParam>;
  for (const Shape &shape : kShapes) {
    SCOPED_TRACE(describe(shape));
    TypeParam *src = K::make(shape.rows, shape.nwave);
    TypeParam *reference = K::make(shape.rows, shape.nwave);
    {
      failing_heap::Tracking tracking;
      // Source and reference are built before the tracking starts, so the count below speaks for
      // the copy alone.
      K::destroy(K::dup(src));
    }
    EXPECT_EQ(failing_heap::live(), 0u) << "the copy's release left blocks";
    failing_heap::forget();
    K::expect_eq(*src, *reference);
    // The source can still be copied and released in its turn.
    TypeParam *again = K::dup(src);
    // The source goes before the second copy is compared, so the comparison reads only what that
    // copy owns.
    ASSERT_NE(again, nullptr);
    K::destroy(src);
    K::expect_eq(*again, *reference);
    K::destroy(again);
    K::destroy(reference);
  }
}

// The merge edits its copies (names, target numbers); nothing of that may
// reach the source, and the copy must outlive it.
TYPED_TEST(Records, EditingTheCopyLeavesTheSourceUnchanged) {
  using K = Kind<TypeParam>;
  for (const Shape &shape : kShapes) {
    SCOPED_TRACE(describe(shape));
    TypeParam *src = K::make(shape.rows, shape.nwave);
    TypeParam *reference = K::make(shape.rows, shape.nwave);
    TypeParam *copy = K::dup(src);
    ASSERT_NE(copy, nullptr);
    K::edit(*copy);
    K::expect_eq(*src, *reference);

    // A fresh table given the same edit shows what the copy should hold. Comparing against it
    // after the source is gone proves two things: that the edits stayed in the copy, and that none
    // of its arrays belonged to the source.
    TypeParam *edited = K::make(shape.rows, shape.nwave);
    K::edit(*edited);
    K::destroy(src);
    K::expect_eq(*copy, *edited);
    K::destroy(copy);
    K::destroy(edited);
    K::destroy(reference);
  }
}

// ---------------------------------------------------------------------------
// Heap exhaustion
// ---------------------------------------------------------------------------

TYPED_TEST(Records, CopyOnAnExhaustedHeapReleasesWhatItTookAndReturnsNull) {
  using K = Kind<TypeParam>;
  // One failure tests that the copy notices each allocation on its own; failing from n on tests
  // that the clean-up does not need memory either. The second shape has rows without channels, so
  // its per-channel arrays are empty.
  for (Mode mode : {Mode::Once, Mode::From}) {
    for (const Shape &shape : {Shape{3, 4}, Shape{2, 0}}) {
      SCOPED_TRACE(describe(shape) +
                   (mode == Mode::Once ? ", one failure" : ", failing from n"));
      TypeParam *src = K::make(shape.rows, shape.nwave);
      TypeParam *reference = K::make(shape.rows, shape.nwave);
      long runs = 0;
      bool completed = false;
      // The failure moves one allocation further each time until a run gets through without
      // meeting it. A copy that takes k blocks fails for n from 0 to k - 1 and completes at n = k,
      // so every allocation has had its turn. The upper limit only keeps a faulty copy from
      // looping for ever.
      for (long n = 0; !completed && n < 10000; ++n) {
        failing_heap::forget();
        failing_heap::arm(n, mode);
        TypeParam *copy = K::dup(src);
        // The heap is disarmed before any check, because the test macros and messages allocate too
        // and must not meet the failure. The result tells whether the failure was reached at all.
        const bool failed = failing_heap::disarm();
        if (failed) {
          ++runs;
          EXPECT_EQ(copy, nullptr) << "allocation " << n << " failed";
          EXPECT_EQ(failing_heap::live(), 0u)
              << "blocks kept after allocation " << n << " failed";
          // Normally this is a call with null. It matters when the check above has failed and a
          // copy did come back, which is then released so that later runs start level.
          K::destroy(copy);
        } else {
          ASSERT_NE(copy, nullptr);
          K::expect_eq(*copy, *src);
          K::destroy(copy);
          EXPECT_EQ(failing_heap::live(), 0u);
          completed = true;
        }
        K::expect_eq(*src, *reference);
      }
      EXPECT_TRUE(completed);
      // The header and its row array at least.
      EXPECT_GE(runs, 2);
      K::destroy(src);
      K::destroy(reference);
    }
  }
}

// The question mark in a template stands for the count passed in, here 12, so "?D" becomes "12D"
// while "1D" and "I" stay as they are. The loop moves the failure along as in the copy test, and a
// failed call must return null rather than a partly filled list.
TEST(MakeTform, ExhaustedHeapReturnsNullHavingReleasedEverything) {
  const char *templates[] = {"?D", "1D", "?L", "I", "16A"};
  const int n = 5;
  for (Mode mode : {Mode::Once, Mode::From}) {
    long runs = 0;
    bool completed = false;
    for (long k = 0; !completed && k < 1000; ++k) {
      failing_heap::forget();
      failing_heap::arm(k, mode);
      char **tform = make_tform(templates, n, 12);
      const bool failed = failing_heap::disarm();
      if (failed) {
        ++runs;
        EXPECT_EQ(tform, nullptr) << "allocation " << k << " failed";
        EXPECT_EQ(failing_heap::live(), 0u) << "allocation " << k;
        if (tform != nullptr)
          free_tform(tform, n);
        continue;
      }
      ASSERT_NE(tform, nullptr);
      const char *expected[] = {"12D", "1D", "12L", "I", "16A"};
      for (int i = 0; i < n; ++i)
        EXPECT_STREQ(tform[i], expected[i]);
      free_tform(tform, n);
      EXPECT_EQ(failing_heap::live(), 0u);
      completed = true;
    }
    EXPECT_TRUE(completed);
    // The list and its five strings.
    EXPECT_GE(runs, 6);
  }
}

// Warnings are counted into fixed storage: the handler runs while the heap
// is armed and must not draw from it.
struct Warnings {
  static int count;
  static char last[512];
  static void handler(const gchar *, GLogLevelFlags level, const gchar *message,
                      gpointer) {
    // The level is a set of bits in which GLib may add flags such as the fatal one, so the warning
    // bit is tested by itself instead of comparing the whole value.
    if ((level & G_LOG_LEVEL_WARNING) == 0)
      return;
    ++count;
    // g_strlcpy cuts a long message to 511 characters and always ends it with a zero, writing into
    // the static buffer without allocating.
    g_strlcpy(last, message, sizeof last);
  }
  // Count and text are static, as the handler is a plain function without an object, so they must
  // be cleared for each run. Two of these objects alive at once would share and reset the same
  // count.
  Warnings() {
    count = 0;
    last[0] = '\0';
    previous_ = g_log_set_default_handler(handler, nullptr);
  }
  // Puts back the handler found at construction, also when a failed ASSERT leaves the test early.
  ~Warnings() { g_log_set_default_handler(previous_, nullptr); }

private:
  GLogFunc previous_;
};
int Warnings::count = 0;
char Warnings::last[512];

// Two inputs that exercise every allocation of the merge: shared and new
// targets, matching and new channel sets, every kind of data table.
struct MergeInputs {
  // Target beta is in both inputs under different ids, 6 and 1, so four target rows merge into
  // three. AMBER is in both with 3 and 4 channels, while OTHER is built like a's AMBER except for
  // its name; four channel sets merge into three. Each data table has as many channels as the set
  // it names.
  builders::Dataset a, b;
  MergeInputs() {
    a.targets({"alpha", "beta"}, {5, 6});
    a.add(builders::make_wavelength("AMBER", 3))
        .add(builders::make_wavelength("PIONIER", 2, 1.6e-6f));
    a.add(builders::make_vis("AMBER", "VLTI", 2, 3, {5, 6}));
    a.add(builders::make_vis2("PIONIER", "VLTI", 3, 2, {6}));
    a.add(builders::make_t3("AMBER", "VLTI", 1, 3, {5}));
    a.add(builders::make_array("VLTI", 3)).index();
    b.targets({"beta", "gamma"}, {1, 2});
    b.add(builders::make_wavelength("AMBER", 4))
        .add(builders::make_wavelength("OTHER", 3));
    b.add(builders::make_vis("AMBER", "", 1, 4, {1, 2}));
    b.add(builders::make_vis2("OTHER", "", 2, 3, {2}));
    b.add(builders::make_t3("OTHER", "", 2, 3, {1, 2}));
    b.index();
  }
};

// A few lines that tell one output from another.
std::string fingerprint(const oi_fits &oi) {
  // The summary is copied into a string at once and then extended, so two fingerprints can be
  // joined or compared later. What is appended covers target ids and names, table names and the
  // target id of each record in order: a target 1 named alpha adds "1=alpha". The measured values
  // are not appended.
  std::string s = format_oi_fits_summary(&oi);
  s += "targets revision " + std::to_string(oi.targets.revision) + ":";
  for (int i = 0; i < oi.targets.ntarget; ++i)
    s += " " + std::to_string(oi.targets.targ[i].target_id) + "=" +
         oi.targets.targ[i].target;
  s += "\n";
  // The parameter is auto because the three data tables are unrelated types that happen to name
  // these fields alike.
  auto ids = [&s](auto *table) {
    s += table->insname;
    for (long r = 0; r < table->numrec; ++r)
      s += " " + std::to_string(table->record[r].target_id);
    s += "\n";
  };
  for (GList *l = oi.visList; l; l = l->next)
    ids(static_cast<oi_vis *>(l->data));
  for (GList *l = oi.vis2List; l; l = l->next)
    ids(static_cast<oi_vis2 *>(l->data));
  for (GList *l = oi.t3List; l; l = l->next)
    ids(static_cast<oi_t3 *>(l->data));
  return s;
}

// What every merged output must be, also a partial one: counts that agree
// with the lists, an index that holds only its own tables, and records that
// name a target of the output or none.
void expect_consistent(const oi_fits &out) {
  // Input a has an array table, yet the output must have none, neither counted nor listed.
  EXPECT_EQ(out.numArray, 0);
  EXPECT_EQ(out.arrayList, nullptr);
  EXPECT_EQ(out.numWavelength, static_cast<int>(g_list_length(out.wavelengthList)));
  EXPECT_EQ(out.numVis, static_cast<int>(g_list_length(out.visList)));
  EXPECT_EQ(out.numVis2, static_cast<int>(g_list_length(out.vis2List)));
  EXPECT_EQ(out.numT3, static_cast<int>(g_list_length(out.t3List)));
  ASSERT_NE(out.wavelengthHash, nullptr);
  for (GList *l = out.wavelengthList; l; l = l->next) {
    auto *w = static_cast<oi_wavelength *>(l->data);
    // The lookup must give back this very table and not just one of the same name, so two output
    // tables under one name would fail here.
    EXPECT_EQ(oi_fits_lookup_wavelength(&out, w->insname), w);
  }
  EXPECT_LE(out.targets.ntarget, OI_MERGE_MAX_TARGETS);
  // Output ids follow the row order from 1, whatever ids the inputs used. That leaves 0 free to
  // mean no target, which is why the records below may range from 0 to ntarget.
  for (int i = 0; i < out.targets.ntarget; ++i)
    EXPECT_EQ(out.targets.targ[i].target_id, i + 1);
  auto records = [&out](auto *table) {
    for (long r = 0; r < table->numrec; ++r) {
      EXPECT_GE(table->record[r].target_id, 0);
      EXPECT_LE(table->record[r].target_id, out.targets.ntarget);
    }
  };
  for (GList *l = out.visList; l; l = l->next)
    records(static_cast<oi_vis *>(l->data));
  for (GList *l = out.vis2List; l; l = l->next)
    records(static_cast<oi_vis2 *>(l->data));
  for (GList *l = out.t3List; l; l = l->next)
    records(static_cast<oi_t3 *>(l->data));
}

TEST(MergeOnExhaustedHeap, ReportsNoMemoryAndLeavesAReleasableOutput) {
  MergeInputs in;
  // Taken before the first merge, so the comparison at the end of each run also covers what the
  // merge that makes the reference might have changed.
  const std::string inputsBefore =
      fingerprint(*in.a.get()) + fingerprint(*in.b.get());
  oi_fits reference;
  ASSERT_EQ(merge_oi_fits(&reference, in.a.get(), in.b.get(), nullptr),
            OI_MERGE_OK);
  const std::string expected = fingerprint(reference);
  free_oi_fits(&reference);

  for (Mode mode : {Mode::Once, Mode::From}) {
    long reported = 0;
    bool completed = false;
    for (long n = 0; !completed && n < 10000; ++n) {
      SCOPED_TRACE("allocation " + std::to_string(n) +
                   (mode == Mode::Once ? " fails" : " and later ones fail"));
      // Trace text and warning handler are set up before the heap is armed, so the failure can
      // fall only on the merge.
      Warnings warnings;
      oi_fits out;
      failing_heap::forget();
      failing_heap::arm(n, mode);
      const int result = merge_oi_fits(&out, in.a.get(), in.b.get(), nullptr);
      const bool failed = failing_heap::disarm();
      if (!failed || result == OI_MERGE_OK) {
        // Only a failure the merge can do without (a shrinking realloc)
        // may go unreported, and then the output is whole.
        EXPECT_EQ(result, OI_MERGE_OK);
        EXPECT_EQ(fingerprint(out), expected);
        EXPECT_EQ(warnings.count, 0);
        // A run in which the failure was hit but could be done without does not end the loop. Only
        // one that never reached the failure shows that every allocation has been tried.
        completed = !failed;
      } else {
        ++reported;
        EXPECT_EQ(result, OI_MERGE_NO_MEMORY);
        EXPECT_EQ(warnings.count, 1) << warnings.last;
        // A failed merge may leave some tables in the output, but whatever is there must fit
        // together. It is looked at before free_oi_fits(), which then has to release partial
        // outputs as well as whole ones.
        expect_consistent(out);
      }
      free_oi_fits(&out);
      EXPECT_EQ(failing_heap::live(), 0u);
      EXPECT_EQ(fingerprint(*in.a.get()) + fingerprint(*in.b.get()),
                inputsBefore);
    }
    EXPECT_TRUE(completed);
    // At least the target rows, their ids and each copied table.
    EXPECT_GE(reported, 10);
  }
}

// The exported steps hold the same promises on their own.
TEST(MergeOnExhaustedHeap, TargetMergeReturnsNullWithAnEmptyTable) {
  MergeInputs in;
  // The list only borrows the inputs, which stay with their datasets. The g_list_free() at the end
  // gives back the list's own nodes and nothing they point to.
  GList *inList = g_list_append(g_list_append(nullptr, in.a.get()), in.b.get());
  long reported = 0;
  bool completed = false;
  for (long n = 0; !completed && n < 1000; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
    Warnings warnings;
    oi_fits out;
    // The output is initialized before the heap is armed, so the failure falls within the step
    // under test.
    init_oi_fits(&out);
    failing_heap::forget();
    failing_heap::arm(n, Mode::From);
    GHashTable *ids = merge_oi_target(inList, &out);
    const bool failed = failing_heap::disarm();
    if (ids == nullptr) {
      ++reported;
      EXPECT_TRUE(failed);
      EXPECT_EQ(warnings.count, 1);
      EXPECT_EQ(out.targets.ntarget, 0);
    } else {
      // Two targets from each input with beta in common make 2 + 2 - 1 = 3, and the table of ids
      // has an entry for each of them.
      EXPECT_EQ(out.targets.ntarget, 3);
      EXPECT_EQ(g_hash_table_size(ids), 3u);
      g_hash_table_destroy(ids);
      completed = !failed;
    }
    free_oi_fits(&out);
    EXPECT_EQ(failing_heap::live(), 0u);
  }
  EXPECT_TRUE(completed);
  EXPECT_GE(reported, 2);
  g_list_free(inList);
}

TEST(MergeOnExhaustedHeap, WavelengthMergeReturnsNullKeepingTheCopiesMade) {
  MergeInputs in;
  GList *inList = g_list_append(g_list_append(nullptr, in.a.get()), in.b.get());
  long reported = 0;
  bool completed = false;
  for (long n = 0; !completed && n < 1000; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
    Warnings warnings;
    oi_fits out;
    init_oi_fits(&out);
    failing_heap::forget();
    failing_heap::arm(n, Mode::Once);
    // A null result tells of the failure, but the channel sets copied until then stay in the
    // output, so it must still be consistent and hold fewer than the full three.
    GList *maps = merge_all_oi_wavelength(inList, &out);
    const bool failed = failing_heap::disarm();
    if (maps == nullptr) {
      ++reported;
      EXPECT_TRUE(failed);
      EXPECT_EQ(warnings.count, 1);
      expect_consistent(out);
      EXPECT_LT(out.numWavelength, 3);
    } else {
      // Unlike the target merge, this step has no allocation it can do without, so a returned list
      // means that the failure was not reached.
      EXPECT_FALSE(failed);
      EXPECT_EQ(out.numWavelength, 3);
      EXPECT_EQ(g_list_length(maps), 2u);
      // There is one map per input. Freeing the list would not destroy the hash tables it holds,
      // so they go first.
      for (GList *l = maps; l; l = l->next)
        g_hash_table_destroy(static_cast<GHashTable *>(l->data));
      g_list_free(maps);
      completed = true;
    }
    free_oi_fits(&out);
    EXPECT_EQ(failing_heap::live(), 0u);
  }
  // The failure is met for n from 0 to 8, and the run with n = 9 is the one that completes.
  EXPECT_TRUE(completed);
  // Three copies of a header and two arrays each.
  EXPECT_EQ(reported, 9);
  g_list_free(inList);
}

// A new output file takes two large buffers and a writer thread: with no
// memory for any of them, its creation says so, and nothing is left behind.
TEST(BufferedOutputOnExhaustedHeap, SaysNoMemoryAndKeepsNothing) {
  fixture::TempDir dir;
  const std::string path = dir.path("out.fits");
  auto create_and_close = [&](STATUS *pStatus) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    fitsfile *out = nullptr;
    tolvane::create_buffered_fits(fd, &out, pStatus);
    if (out != nullptr) {
      // Closing has a status of its own, so that pStatus still says how the creation went, which
      // is what the caller checks.
      STATUS closing = 0;
      fits_create_img(out, 8, 0, nullptr, &closing);
      fits_close_file(out, &closing);
      EXPECT_EQ(closing, 0);
    }
    // The descriptor is closed on both paths, and only after the FITS file that writes through it
    // has been closed.
    close(fd);
  };
  // One full run comes first because some blocks are taken once and kept after the file is closed.
  // Taken inside the loop, they would count as left behind by the run that happened to make them.
  STATUS warm = 0; // the driver registered, the list of files grown
  create_and_close(&warm);
  ASSERT_EQ(warm, 0);
  long reported = 0;
  bool completed = false;
  for (long n = 0; !completed && n < 100; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
    failing_heap::forget();
    failing_heap::arm(n, Mode::Once);
    STATUS status = 0;
    create_and_close(&status);
    const bool failed = failing_heap::disarm();
    if (status != 0) {
      ++reported;
      EXPECT_TRUE(failed);
      EXPECT_EQ(status, MEMORY_ALLOCATION);
    } else {
      completed = !failed;
    }
    // Checked after successful runs too: by then the file is closed, so buffers and writer must be
    // gone just as after a failure.
    EXPECT_EQ(failing_heap::live(), 0u);
  }
  EXPECT_TRUE(completed);
  // The file's writer, its two buffers and its thread at least.
  EXPECT_GE(reported, 3);
}

} // namespace
