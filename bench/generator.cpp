/*
 * Builds synthetic interferometry datasets in memory, one per file index, and computes their size
 * in memory and an estimate of their size on disk. build_dataset takes the path of a file read:
 * targets first, then one array and one wavelength table, then the data tables, which borrow the
 * names of those two. Random values come from short-lived generators seeded from the parameters
 * and a position, so a file comes out the same whatever was built before it. Parameters should
 * pass validate first, because the builders divide by several of the counts without checking them.
 * A failed allocation travels up as null or false, and build_dataset then releases what was built
 * so far.
 */
#include "generator.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace oigen {

namespace {

// Station indices run from 1 to this count. The row formulas of make_vis and make_t3 take
// remainders by it less 1 and less 2, so it must stay at 3 or more.
constexpr int kStations = 4;
constexpr std::uint64_t kFitsBlock = 2880;

// SplitMix64: small, fast, and fully specified, so that the values (unlike
// those of the standard library's distributions) are the same everywhere.
class Random {
public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Uniform in [0, 1).
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  // Takes one draw from the stream per call, so adding, removing or reordering calls changes every
  // later value of the same stream.
  double uniform(double low, double high) {
    return low + (high - low) * uniform();
  }

private:
  std::uint64_t state_;
};

// One stream per table, independent of the order in which tables are made.
std::uint64_t stream_seed(const Params &params, int file, int kind, int table) {
  // The table number sits in the low bits, the kind (0 OI_VIS, 1 OI_VIS2, 2 OI_T3) from bit 24 and
  // the file from bit 32, so they do not overlap while table stays below 2^24 and kind below 256.
  // File 1, kind 2, table 3 gives 0x102000003, which is then combined with the seed.
  Random mix(params.seed ^ (static_cast<std::uint64_t>(file) << 32) ^
             (static_cast<std::uint64_t>(kind) << 24) ^
             static_cast<std::uint64_t>(table));
  // One step of the generator scatters these neighbouring inputs, so adjacent tables do not start
  // from adjacent states.
  return mix.next();
}

// Asks for one byte when n is 0, so that null can only mean failure. The memory is not cleared:
// callers have to write each element before it is read.
template <class T> bool alloc(T **p, std::size_t n) {
  *p = static_cast<T *>(std::malloc(n ? n * sizeof(T) : 1));
  return *p != nullptr;
}

int targets_per_file(const Params &params) {
  // Capped at the size of the set, which keeps the window of target_name_index from wrapping onto
  // itself and giving one file the same name twice.
  return params.targetsPerFile < params.targets ? params.targetsPerFile
                                                : params.targets;
}

// The set's target names are STAR001, STAR002, ...; file `file` holds a
// window of them, so that every name appears once files cover the set.
int target_name_index(const Params &params, int file, int slot) {
  // With 50 targets and 5 per file, file 3 holds indices 15 to 19 (STAR016 to STAR020), and file
  // 10 wraps round to index 0.
  return (file * targets_per_file(params) + slot) % params.targets;
}

// File-local IDs run from an offset that changes with the file, so that the
// same name carries different IDs in different files.
int local_target_id(int file, int slot) { return 10 * (file % 7) + slot + 1; }

bool fill_targets(const Params &params, int file, oi_target *pTargets) {
  const int n = targets_per_file(params);
  pTargets->revision = 1;
  pTargets->ntarget = n;
  if (!alloc(&pTargets->targ, n))
    return false;
  for (int slot = 0; slot < n; ++slot) {
    const int name = target_name_index(params, file, slot);
    // The fields depend on the name only: a merge that keeps the first row
    // of a name keeps the same values whichever file it came from.
    Random random(params.seed * 1000003ULL + static_cast<std::uint64_t>(name));
    target &t = pTargets->targ[slot];
    // The array came from malloc; clearing it also zeroes the tails of the strings behind their
    // terminators.
    std::memset(&t, 0, sizeof t);
    // File 8, slot 2 gets 10 * 1 + 2 + 1 = 13. IDs are unique within a file, but files seven apart
    // share the same offset.
    t.target_id = local_target_id(file, slot);
    std::snprintf(t.target, sizeof t.target, "STAR%03d", name + 1);
    // The draws from here on are taken in a fixed order; moving one changes the fields after it
    // for every name.
    t.raep0 = random.uniform(0.0, 360.0);
    t.decep0 = random.uniform(-90.0, 30.0);
    t.equinox = 2000.0f;
    t.ra_err = 1e-7;
    t.dec_err = 1e-7;
    t.sysvel = random.uniform(-1e5, 1e5);
    std::strcpy(t.veltyp, "LSR");
    std::strcpy(t.veldef, "OPTICAL");
    t.pmra = random.uniform(-1e-5, 1e-5);
    t.pmdec = random.uniform(-1e-5, 1e-5);
    t.pmra_err = 1e-8;
    t.pmdec_err = 1e-8;
    t.parallax = static_cast<float>(random.uniform(0.0, 1e-5));
    t.para_err = 1e-8f;
    std::strcpy(t.spectyp, "K0III");
  }
  return true;
}

oi_array *make_array(const Params &params, int index) {
  auto *pArray = static_cast<oi_array *>(std::calloc(1, sizeof(oi_array)));
  if (pArray == nullptr)
    return nullptr;
  pArray->revision = 1;
  // With oneName the arrays share a name while their coordinates below still vary with index, so
  // equal names do not mean equal contents.
  if (params.oneName)
    std::strcpy(pArray->arrname, "ARR");
  else
    std::snprintf(pArray->arrname, sizeof pArray->arrname, "ARRAY%02d",
                  index + 1);
  std::strcpy(pArray->frame, "GEOCENTRIC");
  pArray->arrayx = 1942014.0 + 100.0 * index;
  pArray->arrayy = -5455311.0;
  pArray->arrayz = -2725637.0;
  pArray->nelement = kStations;
  if (!alloc(&pArray->elem, kStations)) {
    // Only the structure itself exists at this point, so a plain free releases everything.
    std::free(pArray);
    return nullptr;
  }
  for (int i = 0; i < kStations; ++i) {
    element &e = pArray->elem[i];
    std::memset(&e, 0, sizeof e);
    std::snprintf(e.tel_name, sizeof e.tel_name, "T%d", i + 1);
    std::snprintf(e.sta_name, sizeof e.sta_name, "S%d", i + 1);
    // Numbered from 1, matching the sta_index values the data tables write.
    e.sta_index = i + 1;
    e.diameter = 1.8f;
    e.staxyz[0] = 30.0 * i + 7.0 * index;
    e.staxyz[1] = -20.0 * i;
    e.staxyz[2] = 0.5 * i;
  }
  return pArray;
}

// Instrument k covers 1.1 + 0.1 k to 2.1 + 0.1 k micrometres: far apart
// from any other instrument's channels, identical for every file of k.
oi_wavelength *make_wavelength(const Params &params, int index) {
  auto *pWave =
      static_cast<oi_wavelength *>(std::calloc(1, sizeof(oi_wavelength)));
  if (pWave == nullptr)
    return nullptr;
  pWave->revision = 1;
  if (params.oneName)
    std::strcpy(pWave->insname, "INS");
  else
    std::snprintf(pWave->insname, sizeof pWave->insname, "SPECTRO%02d",
                  index + 1);
  pWave->nwave = params.channels;
  if (!alloc(&pWave->eff_wave, params.channels) ||
      !alloc(&pWave->eff_band, params.channels)) {
    // The structure was zeroed, so an array that was not allocated is null here. The call releases
    // the arrays and the structure is freed separately.
    free_oi_wavelength(pWave);
    std::free(pWave);
    return nullptr;
  }
  const double first = 1.1e-6 + 0.1e-6 * index;
  // The channel count is a divisor here and must be at least 1. With 64 channels the step is
  // 1.5625e-8 m, and the last channel starts one step short of the upper end.
  const double step = 1.0e-6 / params.channels;
  for (int c = 0; c < params.channels; ++c) {
    // Computed from c in double and narrowed once, so rounding errors do not add up along the
    // channels.
    pWave->eff_wave[c] = static_cast<float>(first + step * c);
    pWave->eff_band[c] = static_cast<float>(step);
  }
  return pWave;
}

void fill_values(Random &random, DATA *values, int n, double low, double high) {
  for (int c = 0; c < n; ++c)
    values[c] = random.uniform(low, high);
}

// Draws once per channel and sets a flag when the low five bits are all zero, about one channel in
// 32.
void fill_flags(Random &random, BOOL *flags, int n) {
  for (int c = 0; c < n; ++c)
    flags[c] = random.next() % 32 == 0;
}

// What the data tables of one file have in common. The names are borrowed from the array and
// wavelength tables, which must live until data_header has copied them.
struct Observation {
  const char *arrname;
  const char *insname;
  int file;
};

// Works for each table type with these common fields. The records and their count stay zero for
// the caller to fill in.
template <class Table> Table *data_header(const Params &params,
                                          const Observation &obs) {
  auto *pTable = static_cast<Table *>(std::calloc(1, sizeof(Table)));
  if (pTable == nullptr)
    return nullptr;
  pTable->revision = 1;
  // Days stay within 1 to 28, so the date is valid in every month: file 30 gives 2024-02-03. Dates
  // repeat after 336 files.
  std::snprintf(pTable->date_obs, sizeof pTable->date_obs, "2024-%02d-%02d",
                obs.file / 28 % 12 + 1, obs.file % 28 + 1);
  g_strlcpy(pTable->arrname, obs.arrname, sizeof pTable->arrname);
  g_strlcpy(pTable->insname, obs.insname, sizeof pTable->insname);
  pTable->nwave = params.channels;
  return pTable;
}

template <class Record>
void fill_common(const Params &params, const Observation &obs, Random &random,
                 long r, Record &rec) {
  // Rows go round the file's targets: with 5 of them, row 7 observes slot 2. The ID is built as in
  // fill_targets, so it always refers to a target of the same file.
  const int slot = static_cast<int>(r % targets_per_file(params));
  rec.target_id = local_target_id(obs.file, slot);
  rec.time = 60.0 * r;
  // Rows are 60 seconds apart, so row 1440 falls exactly one day after row 0.
  rec.mjd = 60310.0 + obs.file + rec.time / 86400.0;
  rec.int_time = random.uniform(1.0, 10.0);
}

// Releases a data table whose records were zeroed before being filled, so
// that null arrays mark where filling stopped.
template <class Table> void discard(Table *pTable, void (*release)(Table *)) {
  if (pTable == nullptr)
    return;
  // Frees what the table points to, not the table itself, hence the free that follows.
  release(pTable);
  std::free(pTable);
}

oi_vis *make_vis(const Params &params, const Observation &obs, int table) {
  oi_vis *pVis = data_header<oi_vis>(params, obs);
  if (pVis == nullptr ||
      !(pVis->record = static_cast<oi_vis_record *>(
            std::calloc(params.rows ? params.rows : 1, sizeof(oi_vis_record))))) {
    // No record exists yet, so there are no inner arrays to release; freeing null does nothing if
    // the table itself failed.
    std::free(pVis);
    return nullptr;
  }
  // Set before the loop so that discard, after a failure halfway, works with the full count;
  // records not reached yet hold null arrays from calloc.
  pVis->numrec = params.rows;
  Random random(stream_seed(params, obs.file, 0, table));
  const int n = params.channels;
  for (long r = 0; r < params.rows; ++r) {
    oi_vis_record &rec = pVis->record[r];
    fill_common(params, obs, random, r, rec);
    if (!alloc(&rec.visamp, n) || !alloc(&rec.visamperr, n) ||
        !alloc(&rec.visphi, n) || !alloc(&rec.visphierr, n) ||
        !alloc(&rec.flag, n)) {
      discard(pVis, free_oi_vis);
      return nullptr;
    }
    fill_values(random, rec.visamp, n, 0.0, 1.0);
    fill_values(random, rec.visamperr, n, 0.005, 0.05);
    fill_values(random, rec.visphi, n, -180.0, 180.0);
    fill_values(random, rec.visphierr, n, 0.5, 5.0);
    fill_flags(random, rec.flag, n);
    rec.ucoord = random.uniform(-130.0, 130.0);
    rec.vcoord = random.uniform(-130.0, 130.0);
    // Pairs stations 1, 2 and 3 in turn with the last one: row 4 gives 4 % 3 + 1 = 2, the pair (2,
    // 4).
    rec.sta_index[0] = 1 + static_cast<int>(r % (kStations - 1));
    rec.sta_index[1] = kStations;
  }
  return pVis;
}

oi_vis2 *make_vis2(const Params &params, const Observation &obs, int table) {
  oi_vis2 *pVis2 = data_header<oi_vis2>(params, obs);
  if (pVis2 == nullptr ||
      !(pVis2->record = static_cast<oi_vis2_record *>(std::calloc(
            params.rows ? params.rows : 1, sizeof(oi_vis2_record))))) {
    std::free(pVis2);
    return nullptr;
  }
  pVis2->numrec = params.rows;
  // Kind 1 gives this table a stream of its own, so its values do not follow those of the OI_VIS
  // table with the same number.
  Random random(stream_seed(params, obs.file, 1, table));
  const int n = params.channels;
  for (long r = 0; r < params.rows; ++r) {
    oi_vis2_record &rec = pVis2->record[r];
    fill_common(params, obs, random, r, rec);
    if (!alloc(&rec.vis2data, n) || !alloc(&rec.vis2err, n) ||
        !alloc(&rec.flag, n)) {
      discard(pVis2, free_oi_vis2);
      return nullptr;
    }
    fill_values(random, rec.vis2data, n, 0.0, 1.0);
    fill_values(random, rec.vis2err, n, 0.005, 0.05);
    fill_flags(random, rec.flag, n);
    rec.ucoord = random.uniform(-130.0, 130.0);
    rec.vcoord = random.uniform(-130.0, 130.0);
    rec.sta_index[0] = 1 + static_cast<int>(r % (kStations - 1));
    rec.sta_index[1] = kStations;
  }
  return pVis2;
}

oi_t3 *make_t3(const Params &params, const Observation &obs, int table) {
  oi_t3 *pT3 = data_header<oi_t3>(params, obs);
  if (pT3 == nullptr ||
      !(pT3->record = static_cast<oi_t3_record *>(
            std::calloc(params.rows ? params.rows : 1, sizeof(oi_t3_record))))) {
    std::free(pT3);
    return nullptr;
  }
  pT3->numrec = params.rows;
  Random random(stream_seed(params, obs.file, 2, table));
  const int n = params.channels;
  for (long r = 0; r < params.rows; ++r) {
    oi_t3_record &rec = pT3->record[r];
    fill_common(params, obs, random, r, rec);
    if (!alloc(&rec.t3amp, n) || !alloc(&rec.t3amperr, n) ||
        !alloc(&rec.t3phi, n) || !alloc(&rec.t3phierr, n) ||
        !alloc(&rec.flag, n)) {
      discard(pT3, free_oi_t3);
      return nullptr;
    }
    fill_values(random, rec.t3amp, n, 0.0, 1.0);
    fill_values(random, rec.t3amperr, n, 0.005, 0.05);
    fill_values(random, rec.t3phi, n, -180.0, 180.0);
    fill_values(random, rec.t3phierr, n, 0.5, 5.0);
    fill_flags(random, rec.flag, n);
    rec.u1coord = random.uniform(-130.0, 130.0);
    rec.v1coord = random.uniform(-130.0, 130.0);
    rec.u2coord = random.uniform(-130.0, 130.0);
    rec.v2coord = random.uniform(-130.0, 130.0);
    // Alternates between the triangles (1, 2, 3) and (2, 3, 4), so first + 2 never goes past the
    // last station.
    const int first = 1 + static_cast<int>(r % (kStations - 2));
    rec.sta_index[0] = first;
    rec.sta_index[1] = first + 1;
    rec.sta_index[2] = first + 2;
  }
  return pT3;
}

// Hands the table over to the list. Prepending avoids a walk to the end of the list but leaves it
// in reverse order, which build_dataset puts right. A null table, meaning its builder failed,
// changes neither list nor count.
template <class Table>
bool add(GList **list, int *count, Table *pTable) {
  if (pTable == nullptr)
    return false;
  *list = g_list_prepend(*list, pTable);
  ++*count;
  return true;
}

// Padded to whole FITS blocks, with the two header blocks assumed per HDU.
std::uint64_t hdu_bytes(std::uint64_t rows, std::uint64_t rowBytes) {
  const std::uint64_t data = rows * rowBytes;
  // Rounds the data up to whole blocks: 4 rows of 62 bytes make 248, which takes one block, 8640
  // bytes with the headers. No rows means no data block.
  return 2 * kFitsBlock + (data + kFitsBlock - 1) / kFitsBlock * kFitsBlock;
}

// Per record of OI_VIS and OI_T3 four DATA arrays and a flag, of OI_VIS2
// two DATA arrays and a flag.
template <class Table> Footprint table_footprint(const Table &t, int ndata) {
  Footprint f;
  const std::uint64_t rows = static_cast<std::uint64_t>(t.numrec);
  f.channelBytes = rows * static_cast<std::uint64_t>(t.nwave) *
                   (ndata * sizeof(DATA) + sizeof(BOOL));
  // Counts the sizes asked for, without the allocator's own overhead.
  f.memoryBytes = sizeof(Table) + rows * sizeof(*t.record) + f.channelBytes;
  return f;
}

template <class Table> void add_footprints(GList *list, Footprint &f) {
  // The list holds untyped pointers, so the caller must name the Table type that matches it; that
  // type also selects the footprint overload.
  for (GList *l = list; l != nullptr; l = l->next)
    f += footprint(*static_cast<const Table *>(l->data));
}

} // namespace

std::string validate(const Params &params) {
  // Targets, instruments, arrays and channels serve as divisors in the builders, so 0 is refused
  // for them. An empty result means the parameters are usable.
  if (params.files < 1 || params.tables < 0 || params.rows < 0 ||
      params.channels < 1 || params.targets < 1 || params.targetsPerFile < 1 ||
      params.instruments < 1 || params.arrays < 1)
    return "every count must be positive (tables and rows may be 0)";
  return "";
}

bool build_dataset(const Params &params, int index, oi_fits *pOi) {
  // Has to come first: the failure path calls free_oi_fits, which needs a valid state even if the
  // very first allocation fails.
  init_oi_fits(pOi);
  // Files cycle through instruments and arrays independently: with 5 and 3 of them, file 7 uses
  // instrument 2 and array 1, counted from 0.
  const int instrument = index % params.instruments;
  const int array = index % params.arrays;
  bool ok = fill_targets(params, index, &pOi->targets) &&
            add(&pOi->arrayList, &pOi->numArray, make_array(params, array)) &&
            add(&pOi->wavelengthList, &pOi->numWavelength,
                make_wavelength(params, instrument));
  if (ok) {
    // Just one array and one wavelength table were added, so the head of each list is the table
    // wanted.
    auto *pArray = static_cast<oi_array *>(pOi->arrayList->data);
    auto *pWave = static_cast<oi_wavelength *>(pOi->wavelengthList->data);
    const Observation obs{pArray->arrname, pWave->insname, index};
    for (int t = 0; ok && t < params.tables; ++t)
      ok = add(&pOi->visList, &pOi->numVis, make_vis(params, obs, t)) &&
           add(&pOi->vis2List, &pOi->numVis2, make_vis2(params, obs, t)) &&
           add(&pOi->t3List, &pOi->numT3, make_t3(params, obs, t));
  }
  // Restores the order in which the tables were made. It runs before the check of ok, as partly
  // filled or empty lists can be reversed too.
  pOi->visList = g_list_reverse(pOi->visList);
  pOi->vis2List = g_list_reverse(pOi->vis2List);
  pOi->t3List = g_list_reverse(pOi->t3List);
  if (!ok) {
    free_oi_fits(pOi);
    return false;
  }
  // Index the names the data tables use, as a file read does.
  g_hash_table_insert(pOi->arrayHash,
                      static_cast<oi_array *>(pOi->arrayList->data)->arrname,
                      pOi->arrayList->data);
  // The key points into the table itself, so the name must not change, nor the table be freed,
  // while the hash is in use.
  g_hash_table_insert(
      pOi->wavelengthHash,
      static_cast<oi_wavelength *>(pOi->wavelengthList->data)->insname,
      pOi->wavelengthList->data);
  return true;
}

Footprint footprint(const oi_vis &t) { return table_footprint(t, 4); }
Footprint footprint(const oi_vis2 &t) { return table_footprint(t, 2); }
Footprint footprint(const oi_t3 &t) { return table_footprint(t, 4); }

Footprint footprint(const oi_fits &oi) {
  Footprint f;
  // Targets, arrays and wavelengths add to memoryBytes only; channelBytes comes from the data
  // tables alone.
  f.memoryBytes += sizeof(oi_fits) +
                   static_cast<std::uint64_t>(oi.targets.ntarget) * sizeof(target);
  for (GList *l = oi.arrayList; l != nullptr; l = l->next) {
    auto *p = static_cast<const oi_array *>(l->data);
    f.memoryBytes += sizeof *p + static_cast<std::uint64_t>(p->nelement) *
                                     sizeof(element);
  }
  for (GList *l = oi.wavelengthList; l != nullptr; l = l->next) {
    auto *p = static_cast<const oi_wavelength *>(l->data);
    f.memoryBytes +=
        sizeof *p + 2 * static_cast<std::uint64_t>(p->nwave) * sizeof(float);
  }
  add_footprints<oi_vis>(oi.visList, f);
  add_footprints<oi_vis2>(oi.vis2List, f);
  add_footprints<oi_t3>(oi.t3List, f);
  return f;
}

std::uint64_t estimated_file_bytes(const Params &params) {
  const std::uint64_t n = static_cast<std::uint64_t>(params.channels);
  const std::uint64_t rows = static_cast<std::uint64_t>(params.rows);
  // Row widths from the column formats: TARGET_ID is 16-bit, STA_INDEX
  // 16-bit per station, per-channel columns 8 bytes and the flag 1.
  const std::uint64_t vis = 2 + 3 * 8 + 4 * 8 * n + 2 * 8 + 2 * 2 + n;
  // With 64 channels a row takes 2 + 24 + 1024 + 16 + 4 + 64 = 1134 bytes; 90 rows make 102060,
  // padded to 36 blocks.
  const std::uint64_t vis2 = 2 + 3 * 8 + 2 * 8 * n + 2 * 8 + 2 * 2 + n;
  // Wider than an OI_VIS row by two more coordinates and a third station.
  const std::uint64_t t3 = 2 + 3 * 8 + 4 * 8 * n + 4 * 8 + 3 * 2 + n;
  const std::uint64_t target = 2 + 16 + 9 * 8 + 3 * 4 + 2 * 8 + 16;
  const std::uint64_t element = 16 + 16 + 2 + 4 + 3 * 8;
  std::uint64_t bytes = kFitsBlock; // primary HDU
  // Counts the targets one file holds, not the whole set; the estimate is for a single file and
  // ignores params.files.
  bytes += hdu_bytes(static_cast<std::uint64_t>(targets_per_file(params)), target);
  bytes += hdu_bytes(kStations, element);
  bytes += hdu_bytes(n, 2 * 4);
  // Each table number stands for three HDUs, one of each kind, whose headers count even when there
  // are no rows.
  bytes += static_cast<std::uint64_t>(params.tables) *
           (hdu_bytes(rows, vis) + hdu_bytes(rows, vis2) + hdu_bytes(rows, t3));
  return bytes;
}

} // namespace oigen
