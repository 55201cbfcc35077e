/*
 * Builds calloc'ed tables whose values are formulas over row, channel and seed, and gathers them
 * into one oi_fits. The three data-table builders follow one path: data_header fills the table's
 * own fields, then for each record common sets target and times while values and flags allocate
 * the channel arrays. A built table belongs to the caller until Dataset::add() links it into a
 * list; from then on the Dataset's destructor releases it through free_oi_fits. index() sees the
 * tables already listed, so it belongs after the add() calls.
 */
#include "builders.h"

#include <cstdlib>
#include <cstdio>
#include <cstring>

namespace builders {

namespace {

// A count of 0 gives nullptr, because calloc(0) may return either null or a unique pointer. The
// zeroed memory leaves fields that no builder sets at 0.
template <class T> T *alloc(std::size_t n) {
  return n == 0 ? nullptr : static_cast<T *>(std::calloc(n, sizeof(T)));
}

template <class T> T *alloc_table() { return static_cast<T *>(std::calloc(1, sizeof(T))); }

// Steps 0.01 per channel: base 0.5 with three channels gives 0.5, 0.51, 0.52.
DATA *values(int nwave, double base) {
  DATA *v = alloc<DATA>(nwave);
  for (int i = 0; i < nwave; ++i)
    v[i] = base + 0.01 * i;
  return v;
}

// Flags every third channel, shifted by seed: with seed 1 and five channels just channel 2 is set,
// since 2 + 1 divides by 3.
BOOL *flags(int nwave, int seed) {
  BOOL *f = alloc<BOOL>(nwave);
  for (int i = 0; i < nwave; ++i)
    f[i] = (i + seed) % 3 == 0;
  return f;
}

// A template because the three data tables name these fields alike. Both names must be non-null
// and fit the table's fixed arrays, as strcpy does not check. The record pointer stays null until
// the caller allocates it.
template <class Table>
Table *data_header(const char *insname, const char *arrname, long numrec,
                   int nwave) {
  auto *t = alloc_table<Table>();
  t->revision = 1;
  std::strcpy(t->date_obs, "2024-03-15");
  std::strcpy(t->insname, insname);
  std::strcpy(t->arrname, arrname);
  t->numrec = numrec;
  t->nwave = nwave;
  return t;
}

template <class Record>
void common(Record &rec, long r, const std::vector<int> &ids, int seed) {
  // Ids repeat in turn: {4, 7} gives 4, 7, 4 for records 0 to 2. The empty case also avoids a
  // modulo by zero.
  rec.target_id = ids.empty() ? 1 : ids[r % ids.size()];
  rec.time = 100.0 * r + seed;
  rec.mjd = 60000.5 + r + seed;
  rec.int_time = 1.5 + seed;
}

} // namespace

target make_target(const char *name, int id, int seed) {
  target t{};
  t.target_id = id;
  // The last byte is left out of the copy and t{} has zeroed it, so a name too long for the field
  // is cut but still terminated.
  std::strncpy(t.target, name, sizeof t.target - 1);
  t.raep0 = 10.0 + seed;
  t.decep0 = -20.0 - seed;
  t.equinox = 2000.0f;
  t.ra_err = 1e-6;
  t.dec_err = 2e-6;
  t.sysvel = 1000.0 * seed;
  std::strcpy(t.veltyp, "LSR");
  std::strcpy(t.veldef, "OPTICAL");
  t.pmra = 1e-5 * seed;
  t.pmdec = -1e-5 * seed;
  t.pmra_err = 1e-7;
  t.pmdec_err = 2e-7;
  t.parallax = 1e-6f * (seed + 1);
  t.para_err = 1e-8f;
  std::strcpy(t.spectyp, "G2V");
  return t;
}

// A non-empty ids needs at least one entry per name. The row number serves as the seed, so rows
// differ in their other fields too. Earlier rows in *pTargets are not released here;
// Dataset::targets does that first.
void fill_targets(oi_target *pTargets, std::initializer_list<const char *> names,
                  std::vector<int> ids) {
  pTargets->revision = 1;
  pTargets->ntarget = static_cast<int>(names.size());
  pTargets->targ = alloc<target>(names.size());
  int i = 0;
  for (const char *name : names) {
    const int id = ids.empty() ? i + 1 : ids[i];
    pTargets->targ[i] = make_target(name, id, i);
    ++i;
  }
}

oi_array *make_array(const char *arrname, int nelement, int seed) {
  auto *a = alloc_table<oi_array>();
  a->revision = 1;
  std::strcpy(a->arrname, arrname);
  std::strcpy(a->frame, "GEOCENTRIC");
  a->arrayx = 1942042.8 + seed;
  a->arrayy = -5455305.0;
  a->arrayz = -2725688.2;
  a->nelement = nelement;
  a->elem = alloc<element>(nelement);
  for (int i = 0; i < nelement; ++i) {
    element &e = a->elem[i];
    std::snprintf(e.tel_name, sizeof e.tel_name, "T%d", i + 1);
    std::snprintf(e.sta_name, sizeof e.sta_name, "S%d", i + 1);
    e.sta_index = i + 1;
    e.diameter = 1.8f;
    e.staxyz[0] = 10.0 * i + seed;
    e.staxyz[1] = -5.0 * i;
    e.staxyz[2] = 0.25 * i;
  }
  return a;
}

oi_wavelength *make_wavelength(const char *insname, int nwave, float first,
                               float step) {
  auto *w = alloc_table<oi_wavelength>();
  w->revision = 1;
  std::strcpy(w->insname, insname);
  w->nwave = nwave;
  w->eff_wave = alloc<float>(nwave);
  w->eff_band = alloc<float>(nwave);
  for (int i = 0; i < nwave; ++i) {
    w->eff_wave[i] = first + step * i;
    w->eff_band[i] = step / 2;
  }
  return w;
}

oi_vis *make_vis(const char *insname, const char *arrname, long numrec,
                 int nwave, std::vector<int> targetIds, int seed) {
  auto *t = data_header<oi_vis>(insname, arrname, numrec, nwave);
  t->record = alloc<oi_vis_record>(numrec);
  for (long r = 0; r < numrec; ++r) {
    oi_vis_record &rec = t->record[r];
    common(rec, r, targetIds, seed);
    // The base grows with the record and the seed, so record 1 under seed 1 starts at 2.5.
    rec.visamp = values(nwave, 0.5 + r + seed);
    rec.visamperr = values(nwave, 0.01 * (r + 1));
    rec.visphi = values(nwave, 10.0 * r - seed);
    rec.visphierr = values(nwave, 0.5);
    rec.ucoord = 12.5 * (r + 1);
    rec.vcoord = -7.25 * (r + 1);
    rec.sta_index[0] = 1;
    // Cycles through 2, 3, 4, so it differs from the fixed station 1. make_array numbers stations
    // from 1, so three or more records need four elements for every index to match.
    rec.sta_index[1] = 2 + static_cast<int>(r % 3);
    rec.flag = flags(nwave, static_cast<int>(r) + seed);
  }
  return t;
}

oi_vis2 *make_vis2(const char *insname, const char *arrname, long numrec,
                   int nwave, std::vector<int> targetIds, int seed) {
  auto *t = data_header<oi_vis2>(insname, arrname, numrec, nwave);
  t->record = alloc<oi_vis2_record>(numrec);
  for (long r = 0; r < numrec; ++r) {
    oi_vis2_record &rec = t->record[r];
    common(rec, r, targetIds, seed);
    rec.vis2data = values(nwave, 0.25 + r + seed);
    rec.vis2err = values(nwave, 0.02 * (r + 1));
    rec.ucoord = 11.0 * (r + 1);
    rec.vcoord = 3.5 * (r + 1);
    rec.sta_index[0] = 2;
    rec.sta_index[1] = 3;
    // The extra 1 here, and 2 in make_t3, separates the flag patterns: in record 0 with seed 0,
    // make_vis flags channel 0, this table channel 2 and make_t3 channel 1.
    rec.flag = flags(nwave, static_cast<int>(r) + seed + 1);
  }
  return t;
}

oi_t3 *make_t3(const char *insname, const char *arrname, long numrec, int nwave,
               std::vector<int> targetIds, int seed) {
  auto *t = data_header<oi_t3>(insname, arrname, numrec, nwave);
  t->record = alloc<oi_t3_record>(numrec);
  for (long r = 0; r < numrec; ++r) {
    oi_t3_record &rec = t->record[r];
    common(rec, r, targetIds, seed);
    rec.t3amp = values(nwave, 0.125 + r + seed);
    rec.t3amperr = values(nwave, 0.03);
    rec.t3phi = values(nwave, -45.0 + r);
    rec.t3phierr = values(nwave, 1.5);
    rec.u1coord = 1.0 + r;
    rec.v1coord = 2.0 + r;
    rec.u2coord = 3.0 + r;
    rec.v2coord = 4.0 + r;
    rec.sta_index[0] = 1;
    rec.sta_index[1] = 2;
    rec.sta_index[2] = 3;
    rec.flag = flags(nwave, static_cast<int>(r) + seed + 2);
  }
  return t;
}

Dataset::Dataset() { init_oi_fits(&oi_); }
Dataset::~Dataset() { free_oi_fits(&oi_); }

Dataset &Dataset::targets(std::initializer_list<const char *> names,
                          std::vector<int> ids) {
  // fill_targets overwrites the row pointer, so rows from an earlier call must be released first.
  free_oi_target(&oi_.targets);
  fill_targets(&oi_.targets, names, std::move(ids));
  return *this;
}

// The list keeps the pointer itself, so the caller must not free the table or add it twice.
// g_list_append returns the head, which changes when the list was empty, hence the assignment.
Dataset &Dataset::add(oi_array *p) {
  oi_.arrayList = g_list_append(oi_.arrayList, p);
  ++oi_.numArray;
  return *this;
}
Dataset &Dataset::add(oi_wavelength *p) {
  oi_.wavelengthList = g_list_append(oi_.wavelengthList, p);
  ++oi_.numWavelength;
  return *this;
}
Dataset &Dataset::add(oi_vis *p) {
  oi_.visList = g_list_append(oi_.visList, p);
  ++oi_.numVis;
  return *this;
}
Dataset &Dataset::add(oi_vis2 *p) {
  oi_.vis2List = g_list_append(oi_.vis2List, p);
  ++oi_.numVis2;
  return *this;
}
Dataset &Dataset::add(oi_t3 *p) {
  oi_.t3List = g_list_append(oi_.t3List, p);
  ++oi_.numT3;
  return *this;
}

// The hash keys point into the tables' own name arrays, so names must not be edited afterwards.
// When two tables share a name, a lookup finds the later one.
Dataset &Dataset::index() {
  for (GList *l = oi_.arrayList; l; l = l->next) {
    auto *a = static_cast<oi_array *>(l->data);
    g_hash_table_insert(oi_.arrayHash, a->arrname, a);
  }
  for (GList *l = oi_.wavelengthList; l; l = l->next) {
    auto *w = static_cast<oi_wavelength *>(l->data);
    g_hash_table_insert(oi_.wavelengthHash, w->insname, w);
  }
  return *this;
}

} // namespace builders
