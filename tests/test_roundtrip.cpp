// Write, read back, compare every field: whole datasets through
// write_oi_fits and read_oi_fits, and single tables through their own
// writers and readers, with the values at the edges of what the columns
// hold.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "builders.h"
#include "fixture.h"
#include "inspect.h"
#include "same_records.h"

namespace {

using builders::Dataset;
using builders::nth;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();
constexpr float kInff = std::numeric_limits<float>::infinity();

// Values a double column must carry unchanged.
const double kDoubles[] = {0.0,
                           -0.0,
                           kNaN,
                           kInf,
                           -kInf,
                           DBL_MAX,
                           -DBL_MAX,
                           DBL_MIN,
                           DBL_TRUE_MIN,
                           1.0 / 3,
                           -123456.789e-200,
                           42.0};
const float kFloats[] = {0.0f,    -0.0f,   kNaNf,        kInff,   -kInff,
                         FLT_MAX, FLT_MIN, FLT_TRUE_MIN, 2.2e-6f, 1.0f / 3};
// 12 doubles and 10 floats. The counts are int, so that the modulo below stays signed; with an
// unsigned count a negative index would wrap to some huge value first.
constexpr int kCount = sizeof kDoubles / sizeof kDoubles[0];
constexpr int kFloatCount = sizeof kFloats / sizeof kFloats[0];

// Walks round the table, so any non-negative index works: edge(14) is entry 14 % 12 = 2, a NaN. A
// negative index would give a negative remainder and read outside the table.
double edge(long i) { return kDoubles[i % kCount]; }
float edgef(long i) { return kFloats[i % kFloatCount]; }
// Both ends of the 16-bit range, then 0, -1 and 1, repeated. Ids made this way are not unique: in
// an eleven-row table, rows 0, 5 and 10 all get -32768.
int short_edge(long i) {
  const int values[] = {-32768, 32767, 0, -1, 1};
  return values[i % 5];
}

// Fills rows that are already allocated. The names cover a full 16 characters, leading blanks, an
// apostrophe and the empty string; strcpy checks no bounds, so a longer name here would overrun
// the field.
void edge_targets(oi_target &t) {
  const char *names[] = {"SIXTEEN_CHARS_XY", "  leading", "O'Brien", "",
                         "lower case"};
  // The nine double columns take the consecutive entries i to i + 8, so within one row no two
  // share an entry and swapped columns show up. Row 0 has raep0 0.0, decep0 -0.0 and ra_err NaN.
  for (int i = 0; i < t.ntarget; ++i) {
    target &row = t.targ[i];
    std::strcpy(row.target, names[i % 5]);
    row.target_id = short_edge(i);
    row.raep0 = edge(i);
    row.decep0 = edge(i + 1);
    row.equinox = edgef(i);
    row.ra_err = edge(i + 2);
    row.dec_err = edge(i + 3);
    row.sysvel = edge(i + 4);
    std::strcpy(row.veltyp, i % 2 ? "EIGHT_CH" : "");
    std::strcpy(row.veldef, "RADIO");
    row.pmra = edge(i + 5);
    row.pmdec = edge(i + 6);
    row.pmra_err = edge(i + 7);
    row.pmdec_err = edge(i + 8);
    row.parallax = edgef(i + 1);
    row.para_err = edgef(i + 2);
    std::strcpy(row.spectyp, i % 2 ? "K0III+M2V...abcd" : "G2V");
  }
}

// Works on an array of no elements too: the loop is skipped and just the frame and the centre
// coordinates are set. Telescope names alternate between one character and 16; elements 0, 3, 6
// and so on get a station name with an inner blank, the others an empty one.
void edge_array(oi_array &a) {
  std::strcpy(a.frame, "GEOCENTRIC");
  a.arrayx = 1942042.8125;
  a.arrayy = -0.0;
  a.arrayz = 123456.789012345;
  for (int i = 0; i < a.nelement; ++i) {
    element &e = a.elem[i];
    std::strcpy(e.tel_name, i % 2 ? "TELESCOPE_16CHAR" : "T");
    std::strcpy(e.sta_name, i % 3 ? "" : "S 1");
    e.sta_index = short_edge(i);
    e.diameter = edgef(i);
    for (int k = 0; k < 3; ++k)
      e.staxyz[k] = edge(i + k);
  }
}

// The band runs three entries ahead of the wavelength, so the two columns differ in each channel:
// channel 0 has wavelength 0.0 and band +infinity.
void edge_wavelength(oi_wavelength &w) {
  for (int i = 0; i < w.nwave; ++i) {
    w.eff_wave[i] = edgef(i);
    w.eff_band[i] = edgef(i + 3);
  }
}

// Every per-channel value of every record at an edge; flags with any
// non-zero byte, which the file can only hold as true.
template <class Table> void edge_records(Table &t) {
  for (long r = 0; r < t.numrec; ++r) {
    auto &rec = t.record[r];
    rec.target_id = short_edge(r);
    rec.time = edge(r);
    rec.mjd = edge(r + 1);
    rec.int_time = edge(r + 2);
    // The bound comes from the array's own size, so one template serves record types with
    // different numbers of stations. It relies on sta_index being an int array inside the record;
    // a pointer would give a wrong count.
    for (int k = 0; k < static_cast<int>(sizeof rec.sta_index / sizeof(int));
         ++k)
      rec.sta_index[k] = short_edge(r + k);
    for (int c = 0; c < t.nwave; ++c) {
      // Record 0 gets 0, 1, 7, -1, 0 over its first five channels. A FITS logical cell keeps just
      // true or false, so 7 and -1 cannot come back as they were, and a comparison has to go by
      // truth value.
      const BOOL flags[] = {0, 1, 7, -1, 0};
      rec.flag[c] = flags[(r + c) % 5];
    }
  }
}

void edge_vis(oi_vis &t) {
  edge_records(t);
  for (long r = 0; r < t.numrec; ++r)
    for (int c = 0; c < t.nwave; ++c) {
      oi_vis_record &rec = t.record[r];
      rec.visamp[c] = edge(r + c);
      rec.visamperr[c] = edge(r + c + 1);
      rec.visphi[c] = edge(r + c + 2);
      rec.visphierr[c] = edge(r + c + 3);
      // The coordinates do not depend on c, so setting them again for each channel changes
      // nothing. A table without channels never gets here and keeps the builder's coordinates.
      rec.ucoord = edge(r + 4);
      rec.vcoord = edge(r + 5);
    }
}

void edge_vis2(oi_vis2 &t) {
  edge_records(t);
  for (long r = 0; r < t.numrec; ++r)
    for (int c = 0; c < t.nwave; ++c) {
      oi_vis2_record &rec = t.record[r];
      // Steps by two per channel, so data and error never share an entry: record 0 takes entries
      // 0, 2, 4 for data and 1, 3, 5 for errors. The next record swaps even and odd, so two
      // records of six channels take both columns through all twelve values.
      rec.vis2data[c] = edge(r + 2 * c);
      rec.vis2err[c] = edge(r + 2 * c + 1);
      rec.ucoord = edge(r + 6);
      rec.vcoord = edge(r + 7);
    }
}

void edge_t3(oi_t3 &t) {
  edge_records(t);
  for (long r = 0; r < t.numrec; ++r)
    for (int c = 0; c < t.nwave; ++c) {
      oi_t3_record &rec = t.record[r];
      // Offsets start at 4 because the coordinates below use r to r + 3; at channel 0 the eight
      // fields thus hold eight different entries. The amplitude is NaN where r + c + 4 leaves
      // remainder 2, first at r + c = 10.
      rec.t3amp[c] = edge(r + c + 4);
      rec.t3amperr[c] = edge(r + c + 5);
      rec.t3phi[c] = edge(r + c + 6);
      rec.t3phierr[c] = edge(r + c + 7);
      rec.u1coord = edge(r);
      rec.v1coord = edge(r + 1);
      rec.u2coord = edge(r + 2);
      rec.v2coord = edge(r + 3);
    }
}

// The longest string a FITS header keyword holds: 68 characters.
const std::string kLongName(68, 'N');

// Returns the first failing status, or 0. When the write fails, nothing is read and *read stays as
// the caller left it, so callers assert on the result before they look at it. After a success the
// caller owns the dataset and frees it.
STATUS write_and_read(const oi_fits &written, oi_fits *read,
                      inspect::Output *output = nullptr) {
  fixture::TempDir dir;
  const std::string path = dir.path("roundtrip.fits");
  STATUS status = 0;
  // Both calls run inside the capture, so the output handed back holds what the writer and the
  // reader printed together.
  const inspect::Output o = inspect::capture([&] {
    if (write_oi_fits(path.c_str(), written, &status) == 0)
      read_oi_fits(path.c_str(), read, &status);
  });
  if (output != nullptr)
    *output = o;
  return status;
}

TEST(Roundtrip, EveryKindEveryField) {
  Dataset ds;
  // The assignment below overwrites the pointer to the builder's rows, so they are released first.
  free_oi_target(&ds->targets);
  // calloc zeroes the rows, which leaves the bytes after each copied string at zero as well.
  ds->targets = {1, 11, static_cast<target *>(std::calloc(11, sizeof(target)))};
  edge_targets(ds->targets);
  // Sizes and names go to their limits together: tables with no elements, no channels or no
  // records, and names that are empty, 68 characters long or hold apostrophes, which a FITS header
  // string stores doubled.
  ds.add(builders::make_array("VLTI", 7))
      .add(builders::make_array("", 1))
      .add(builders::make_array(kLongName.c_str(), 0))
      .add(builders::make_wavelength("AMBER", 12))
      .add(builders::make_wavelength("O'Brien's camera", 1))
      .add(builders::make_wavelength(kLongName.c_str(), 0))
      .add(builders::make_vis("AMBER", "VLTI", 13, 12))
      .add(builders::make_vis("O'Brien's camera", "", 1, 1))
      .add(builders::make_vis(kLongName.c_str(), kLongName.c_str(), 2, 0))
      .add(builders::make_vis("AMBER", "VLTI", 0, 12))
      .add(builders::make_vis2("AMBER", "VLTI", 12, 12))
      .add(builders::make_vis2("AMBER", "", 3, 1))
      .add(builders::make_t3("AMBER", "VLTI", 11, 12))
      .add(builders::make_t3("O'Brien's camera", "", 0, 1));
  for (GList *l = ds->arrayList; l; l = l->next)
    edge_array(*static_cast<oi_array *>(l->data));
  for (GList *l = ds->wavelengthList; l; l = l->next)
    edge_wavelength(*static_cast<oi_wavelength *>(l->data));
  for (GList *l = ds->visList; l; l = l->next)
    edge_vis(*static_cast<oi_vis *>(l->data));
  for (GList *l = ds->vis2List; l; l = l->next)
    edge_vis2(*static_cast<oi_vis2 *>(l->data));
  for (GList *l = ds->t3List; l; l = l->next)
    edge_t3(*static_cast<oi_t3 *>(l->data));
  // The edge functions leave date_obs alone, so the two extremes are set here: a timestamp of 23
  // characters with milliseconds, and an empty string.
  std::strcpy(nth<oi_vis>(ds->visList, 0)->date_obs, "2024-03-15T23:59:59.999");
  std::strcpy(nth<oi_vis2>(ds->vis2List, 1)->date_obs, "");

  oi_fits back;
  ASSERT_EQ(0, write_and_read(*ds.get(), &back));
  EXPECT_TRUE(same::dataset(*ds.get(), back));
  EXPECT_EQ(1, back.targets.revision);
  free_oi_fits(&back);
}

// A record of another revision is written as revision 1, and so read.
TEST(Roundtrip, RevisionsComeBackAsOne) {
  Dataset ds;
  ds.targets({"A"})
      .add(builders::make_array("A", 1))
      .add(builders::make_wavelength("W", 1))
      .add(builders::make_vis("W", "A", 1, 1))
      .add(builders::make_vis2("W", "A", 1, 1))
      .add(builders::make_t3("W", "A", 1, 1));
  // Six tables and six revisions, none of them 1: below it (0 and -1), just above it (2 and 3) and
  // far above it (99).
  ds->targets.revision = 2;
  nth<oi_array>(ds->arrayList, 0)->revision = 0;
  nth<oi_wavelength>(ds->wavelengthList, 0)->revision = 3;
  nth<oi_vis>(ds->visList, 0)->revision = -1;
  nth<oi_vis2>(ds->vis2List, 0)->revision = 2;
  nth<oi_t3>(ds->t3List, 0)->revision = 99;
  oi_fits back;
  inspect::Output o;
  ASSERT_EQ(0, write_and_read(*ds.get(), &back, &o));
  // One line of output for each of the six tables whose revision was changed. More lines would
  // mean that the reader complains too, so that the file still holds another revision.
  EXPECT_EQ(6u, std::count(o.out.begin(), o.out.end(), '\n')) << o.out;
  // This can hold only if the comparison passes over revisions, since those in memory still differ
  // from the ones read. That is why each revision is checked by itself below.
  EXPECT_TRUE(same::dataset(*ds.get(), back));
  EXPECT_EQ(1, back.targets.revision);
  EXPECT_EQ(1, nth<oi_array>(back.arrayList, 0)->revision);
  EXPECT_EQ(1, nth<oi_wavelength>(back.wavelengthList, 0)->revision);
  EXPECT_EQ(1, nth<oi_vis>(back.visList, 0)->revision);
  EXPECT_EQ(1, nth<oi_vis2>(back.vis2List, 0)->revision);
  EXPECT_EQ(1, nth<oi_t3>(back.t3List, 0)->revision);
  free_oi_fits(&back);
}

// Large enough that both the writer and the reader work in several chunks.
TEST(Roundtrip, LargeTablesCrossChunks) {
  Dataset ds;
  free_oi_target(&ds->targets);
  ds->targets = {1, 4000,
                 static_cast<target *>(std::calloc(4000, sizeof(target)))};
  // Ids repeat after 5 rows, doubles after 12 and floats after 10, so whole rows repeat only after
  // 60. A row lost, doubled or shifted by one at a chunk border therefore does not match.
  edge_targets(ds->targets);
  ds.add(builders::make_array("VLTI", 3000))
      .add(builders::make_wavelength("AMBER", 40000))
      .add(builders::make_vis("AMBER", "VLTI", 2500, 12))
      .add(builders::make_vis2("AMBER", "VLTI", 6000, 3))
      .add(builders::make_t3("AMBER", "VLTI", 3000, 7));
  edge_array(*nth<oi_array>(ds->arrayList, 0));
  edge_wavelength(*nth<oi_wavelength>(ds->wavelengthList, 0));
  edge_vis(*nth<oi_vis>(ds->visList, 0));
  edge_vis2(*nth<oi_vis2>(ds->vis2List, 0));
  edge_t3(*nth<oi_t3>(ds->t3List, 0));
  oi_fits back;
  ASSERT_EQ(0, write_and_read(*ds.get(), &back));
  EXPECT_TRUE(same::dataset(*ds.get(), back));
  free_oi_fits(&back);
}

// Each table through its own writer and its own reader, the named readers
// included, in one file.
TEST(Roundtrip, SingleTablesThroughTheirOwnFunctions) {
  Dataset ds;
  ds.targets({"ALPHA", "BETA"})
      .add(builders::make_array("B", 2))
      .add(builders::make_array("A", 3))
      .add(builders::make_wavelength("Y", 4))
      .add(builders::make_wavelength("X", 5))
      .add(builders::make_vis("X", "A", 4, 5))
      .add(builders::make_vis2("Y", "B", 3, 4))
      .add(builders::make_t3("X", "", 2, 5));
  edge_vis(*nth<oi_vis>(ds->visList, 0));
  edge_t3(*nth<oi_t3>(ds->t3List, 0));
  fixture::TempDir dir;
  const std::string path = dir.path("tables.fits");
  fitsfile *f = nullptr;
  STATUS status = 0;
  // CFITSIO calls do nothing once status is non-zero, and nothing here resets it, so the one
  // assertion after the close covers the whole sequence.
  fits_create_file(&f, path.c_str(), &status);
  // The data tables first: nothing in the readers depends on the order.
  write_oi_t3(f, *nth<oi_t3>(ds->t3List, 0), 1, &status);
  write_oi_vis2(f, *nth<oi_vis2>(ds->vis2List, 0), 1, &status);
  write_oi_vis(f, *nth<oi_vis>(ds->visList, 0), 1, &status);
  write_oi_array(f, *nth<oi_array>(ds->arrayList, 0), 1, &status);
  write_oi_wavelength(f, *nth<oi_wavelength>(ds->wavelengthList, 0), 1,
                      &status);
  // The target table lands in the middle of the file: after the primary HDU come t3, vis2, vis,
  // array B, wavelength Y, targets, array A and wavelength X.
  write_oi_target(f, ds->targets, &status);
  // The number passed after the table counts tables of one kind, so the second array and the
  // second wavelength table take 2.
  write_oi_array(f, *nth<oi_array>(ds->arrayList, 1), 2, &status);
  write_oi_wavelength(f, *nth<oi_wavelength>(ds->wavelengthList, 1), 2,
                      &status);
  fits_close_file(f, &status);
  ASSERT_EQ(0, status);

  // Closing and opening again makes the readers work from the finished file, not from CFITSIO's
  // buffers of the one being written.
  fits_open_file(&f, path.c_str(), READONLY, &status);
  oi_target targets{};
  read_oi_target(f, &targets, &status);
  EXPECT_TRUE(same::targets(ds->targets, targets));
  // Backwards on purpose: A and X, the last two tables, are read first, then B and Y, which lie
  // before them. A named reader that searched just forward from the current HDU would miss those.
  for (int i : {1, 0}) {
    oi_array *expected = nth<oi_array>(ds->arrayList, i);
    oi_array a{};
    read_oi_array(f, expected->arrname, &a, &status);
    EXPECT_TRUE(same::array(*expected, a));
    free_oi_array(&a);
    oi_wavelength *wexpected = nth<oi_wavelength>(ds->wavelengthList, i);
    oi_wavelength w{};
    read_oi_wavelength(f, wexpected->insname, &w, &status);
    EXPECT_TRUE(same::wavelength(*wexpected, w));
    free_oi_wavelength(&w);
  }
  // Back to the primary HDU before each read_next call, so that it has the whole file ahead of it.
  // The tables are asked for in the reverse of their file order; going on from the one just read
  // would leave the next one behind.
  fits_movabs_hdu(f, 1, nullptr, &status);
  oi_vis vis{};
  read_next_oi_vis(f, &vis, &status);
  EXPECT_TRUE(same::vis(*nth<oi_vis>(ds->visList, 0), vis));
  fits_movabs_hdu(f, 1, nullptr, &status);
  oi_vis2 vis2{};
  read_next_oi_vis2(f, &vis2, &status);
  EXPECT_TRUE(same::vis2(*nth<oi_vis2>(ds->vis2List, 0), vis2));
  fits_movabs_hdu(f, 1, nullptr, &status);
  oi_t3 t3{};
  read_next_oi_t3(f, &t3, &status);
  EXPECT_TRUE(same::t3(*nth<oi_t3>(ds->t3List, 0), t3));
  EXPECT_EQ(0, status);
  fits_close_file(f, &status);
  free_oi_target(&targets);
  free_oi_vis(&vis);
  free_oi_vis2(&vis2);
  free_oi_t3(&t3);
}

// What a read gives, written again, reads the same: the second file is the
// first byte for byte.
TEST(Roundtrip, RewritingAReadDatasetChangesNothing) {
  Dataset ds;
  ds.targets({"ALPHA", "BETA", "GAMMA"})
      .add(builders::make_array("VLTI", 4))
      .add(builders::make_wavelength("AMBER", 12))
      .add(builders::make_vis("AMBER", "VLTI", 20, 12))
      .add(builders::make_vis2("AMBER", "", 20, 12))
      .add(builders::make_t3("AMBER", "VLTI", 10, 12));
  fixture::TempDir dir;
  const std::string first = dir.path("first.fits");
  const std::string second = dir.path("second.fits");
  STATUS status = 0;
  ASSERT_EQ(0, write_oi_fits(first.c_str(), *ds.get(), &status));
  oi_fits back;
  ASSERT_EQ(0, read_oi_fits(first.c_str(), &back, &status));
  ASSERT_EQ(0, write_oi_fits(second.c_str(), back, &status));
  free_oi_fits(&back);
  // Holds only while the writer puts nothing into a file that changes from one run to the next,
  // such as the time of writing. Comparing inside EXPECT_TRUE keeps a failure from printing both
  // files.
  EXPECT_TRUE(fixture::file_bytes(first) == fixture::file_bytes(second));
}

} // namespace
