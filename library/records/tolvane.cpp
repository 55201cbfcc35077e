// The merge engine: one target table for all inputs, shared wavelength
// tables, and copies of every data table pointing at both.
#include "tolvane.h"

#include <cmath>
#include <cstdarg>
#include <cstring>
#include <new>
#include <unordered_map>

#include "records/merge.h"

using namespace tolvane;

namespace {

// Room for the merged target table; the count after adding a name must stay
// below it, so at most OI_MERGE_MAX_TARGETS names merge.
constexpr int kReservedTargets = OI_MERGE_MAX_TARGETS + 1;
// Channels match when EFF_WAVE and EFF_BAND differ by less than this (m).
constexpr double kTolerance = 1e-10;
// A std::unique_ptr skips its deleter when it holds null, so the null that merge_targets returns
// on failure can go straight into a HashTablePtr.
struct HashTableDeleter {
  void operator()(GHashTable *hash) const { g_hash_table_destroy(hash); }
};
using HashTablePtr = std::unique_ptr<GHashTable, HashTableDeleter>;

} // namespace

// Only the maps and list nodes are freed. The maps have no destroy functions because their strings
// are the insname fields of input and output tables. A null list is fine.
void tolvane::destroy_maps(GList *maps) {
  for (GList *link = maps; link != nullptr; link = link->next)
    g_hash_table_destroy(static_cast<GHashTable *>(link->data));
  g_list_free(maps);
}

namespace {

GList *last_link(GList *list) { return list ? g_list_last(list) : nullptr; }

const oi_fits &input_of(const GList *link) {
  return *static_cast<const oi_fits *>(link->data);
}

} // namespace

// Numbers the distinct target names of all inputs from 1, in order of first appearance. Inputs
// {A=5, B=7} and {B=1, C=2} give A=1, B=2, C=3. *pResult must be OI_MERGE_OK on entry, since the
// input loop runs only while it is. The returned map belongs to the caller, but its keys point
// into the inputs' target rows, so the inputs must outlive it.
GHashTable *tolvane::merge_targets(const GList *inList, oi_fits *pOutput,
                                   int *pResult) {
  oi_target &out = pOutput->targets;
  out.revision = 1;
  out.ntarget = 0;
  out.targ =
      static_cast<target *>(std::malloc(kReservedTargets * sizeof(target)));
  if (out.targ == nullptr) {
    *pResult = OI_MERGE_NO_MEMORY;
    return nullptr;
  }
  // Values are malloc'ed ints that the map frees; keys are borrowed and get no destroy function.
  HashTablePtr targetIdHash(
      g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, std::free));
  for (const GList *in = inList; in != nullptr && *pResult == OI_MERGE_OK;
       in = in->next) {
    const oi_target &targets = input_of(in).targets;
    if (targets.revision > out.revision)
      out.revision = targets.revision;
    for (int i = 0; i < targets.ntarget; ++i) {
      const target &row = targets.targ[i];
      // The first row with a name supplies the output row; later rows of that name add nothing,
      // even if their other fields differ.
      if (g_hash_table_lookup(targetIdHash.get(), row.target) != nullptr)
        continue;
      // With OI_MERGE_MAX_TARGETS names stored, ntarget + 1 equals kReservedTargets and the next
      // new name is refused; with one fewer it still fits.
      if (out.ntarget + 1 >= kReservedTargets) {
        g_log(nullptr, G_LOG_LEVEL_WARNING,
              "Cannot merge more than %d distinct targets: '%s' is one too "
              "many",
              OI_MERGE_MAX_TARGETS, row.target);
        *pResult = OI_MERGE_TOO_MANY_TARGETS;
        // This leaves only the row loop; the changed *pResult then stops the loop over inputs.
        break;
      }
      int *newId = static_cast<int *>(std::malloc(sizeof(int)));
      if (newId == nullptr) {
        *pResult = OI_MERGE_NO_MEMORY;
        // A zero count sends the cleanup below into the branch that frees the whole array.
        out.ntarget = 0;
        break;
      }
      *newId = ++out.ntarget;
      // The key is the input's name rather than the copy in out.targ, because the realloc below
      // may move that array and leave such keys dangling.
      g_hash_table_insert(targetIdHash.get(), const_cast<char *>(row.target),
                          newId);
      // ID n sits at index n - 1, so the output's TARGET_IDs run from 1 to ntarget in row order.
      out.targ[*newId - 1] = row;
      out.targ[*newId - 1].target_id = *newId;
    }
  }
  // An output without targets holds a null array, which also keeps a size of zero away from
  // realloc.
  if (out.ntarget == 0) {
    std::free(out.targ);
    out.targ = nullptr;
  } else if (auto *shrunk = static_cast<target *>(
                 std::realloc(out.targ, out.ntarget * sizeof(target)))) {
    // If realloc fails, the original, larger block is still valid and simply stays in use.
    out.targ = shrunk;
  }
  if (*pResult != OI_MERGE_OK)
    return nullptr;
  return targetIdHash.release();
}

namespace {

// Channels are compared pairwise in order, so the same channels in another order do not match. An
// EFF_WAVE of 2.2e-6 matches 2.20005e-6 (5e-11 apart) but not 2.2002e-6 (2e-10 apart).
bool same_channels(const oi_wavelength &a, const oi_wavelength &b) {
  if (a.nwave != b.nwave)
    return false;
  // The differences are taken in single precision; a NaN never differs.
  for (int i = 0; i < a.nwave; ++i) {
    const float dWave = b.eff_wave[i] - a.eff_wave[i];
    if (std::fabs(static_cast<double>(dWave)) >= kTolerance)
      return false;
    const float dBand = b.eff_band[i] - a.eff_band[i];
    if (std::fabs(static_cast<double>(dBand)) >= kTolerance)
      return false;
  }
  return true;
}

// A copy whose name an earlier output table has takes "insNNN", NNN its
// position in the output, or the next number no table has.
void give_free_name(oi_wavelength *pOutTab, const oi_fits &out) {
  if (!g_hash_table_contains(out.wavelengthHash, pOutTab->insname))
    return;
  // The copy is not yet counted, so numWavelength + 1 is its position. With "A" and "ins003" in
  // the output, a second "A" tries ins003, finds it taken and becomes ins004.
  for (int n = out.numWavelength + 1;; ++n) {
    g_snprintf(pOutTab->insname, sizeof pOutTab->insname, "ins%03d", n);
    if (!g_hash_table_contains(out.wavelengthHash, pOutTab->insname))
      return;
  }
}

} // namespace

// Appends one map per input to *pMaps, in input order, from the input's INSNAME to the output's.
// On false, *pMaps still holds the maps made so far and the caller must destroy them.
bool tolvane::merge_wavelengths(const GList *inList, oi_fits *pOutput,
                                GList **pMaps) {
  // outLast starts as null, so the first append_link replaces the list head; nodes already in the
  // list would be lost.
  g_assert(pOutput->wavelengthList == nullptr);
  GList *mapsLast = nullptr, *outLast = nullptr;
  for (const GList *in = inList; in != nullptr; in = in->next) {
    GHashTable *insnameHash = g_hash_table_new(g_str_hash, g_str_equal);
    // Linked before it is filled, so that destroy_maps also reaches this map when a copy below
    // fails.
    append_link(pMaps, &mapsLast, insnameHash);
    for (GList *link = input_of(in).wavelengthList; link != nullptr;
         link = link->next) {
      auto *pInTab = static_cast<oi_wavelength *>(link->data);
      // The search covers the output built so far, so equal tables within one input are shared as
      // well as those of different inputs.
      oi_wavelength *pOutTab =
          match_oi_wavelength(pInTab, pOutput->wavelengthList);
      if (pOutTab == nullptr) {
        pOutTab = dup_oi_wavelength(pInTab);
        if (pOutTab == nullptr)
          return false;
        // The name must be final before the insert below, because the hash key is the insname
        // field itself; changing it afterwards would break lookups.
        give_free_name(pOutTab, *pOutput);
        g_hash_table_insert(pOutput->wavelengthHash, pOutTab->insname, pOutTab);
        append_link(&pOutput->wavelengthList, &outLast, pOutTab);
        ++pOutput->numWavelength;
      }
      // Both strings are borrowed, so the input and output tables must outlive the map. If an
      // input repeats an INSNAME, its last table's entry stands.
      g_hash_table_insert(insnameHash, pInTab->insname, pOutTab->insname);
    }
  }
  return true;
}

// New TARGET_ID of each TARGET_ID of one input, resolved once: the first
// row with an ID names its target, as oi_fits_lookup_target finds it.
TargetIds tolvane::new_target_ids(const oi_fits &input,
                                  GHashTable *targetIdHash) {
  TargetIds ids;
  ids.reserve(input.targets.ntarget);
  for (int i = 0; i < input.targets.ntarget; ++i) {
    const target &row = input.targets.targ[i];
    if (ids.count(row.target_id) != 0)
      continue;
    // The old ID leads to a name through the input's row, and the name to the new ID. A name
    // absent from the map yields kNoTarget.
    auto *newId =
        static_cast<const int *>(g_hash_table_lookup(targetIdHash, row.target));
    ids.emplace(row.target_id, newId != nullptr ? *newId : kNoTarget);
  }
  return ids;
}

// Rewrites the table in place, so it must be given a copy, not an input's own table. With ids {5:
// 2}, a record with target_id 5 gets 2, while one with 9 gets kNoTarget and is counted as
// dangling.
template <class Table>
void tolvane::remap_table(Table &table, const TargetIds &ids,
                          GHashTable *insnameHash, const char *source) {
  // The warning names the table as its input knew it.
  char insname[sizeof table.insname];
  std::memcpy(insname, table.insname, sizeof insname);
  // The output has no OI_ARRAY, so the copy names none.
  std::memset(table.arrname, 0, sizeof table.arrname);
  // Without a map, or without an entry for this name, the table keeps its INSNAME.
  if (insnameHash != nullptr) {
    auto *outName =
        static_cast<const char *>(g_hash_table_lookup(insnameHash, insname));
    if (outName != nullptr)
      g_strlcpy(table.insname, outName, sizeof table.insname);
  }
  long dangling = 0;
  for (long r = 0; r < table.numrec; ++r) {
    int &targetId = table.record[r].target_id;
    const auto found = ids.find(targetId);
    // An ID missing from the input's target table and one whose name has no new ID end up alike,
    // and both are counted.
    targetId = found != ids.end() ? found->second : kNoTarget;
    if (targetId == kNoTarget)
      ++dangling;
  }
  warn_dangling(source, TableTraits<Table>::layout.extname, insname,
                table.date_obs, dangling, table.numrec);
}

// Gives one message per table, and none when nothing dangles. A null source drops the prefix and
// its colon.
void tolvane::warn_dangling(const char *source, const char *extname,
                            const char *insname, const char *dateObs,
                            long dangling, long numrec) {
  if (dangling > 0)
    g_log(nullptr, G_LOG_LEVEL_WARNING,
          "%s%s%s table (INSNAME=%s, DATE-OBS=%s): %ld of %ld records name "
          "a TARGET_ID missing from their OI_TARGET; set to %d",
          source != nullptr ? source : "", source != nullptr ? ": " : "",
          extname, insname, dateObs, dangling, numrec, kNoTarget);
}

// The template's body is in this source file, so other files can link only to the instantiations
// listed here.
template void tolvane::remap_table(oi_vis &, const TargetIds &, GHashTable *,
                                   const char *);
template void tolvane::remap_table(oi_vis2 &, const TargetIds &, GHashTable *,
                                   const char *);
template void tolvane::remap_table(oi_t3 &, const TargetIds &, GHashTable *,
                                   const char *);

namespace {

// Appends a copy of every table of one kind of every input to the output.
// False when memory ran out; the output then holds the copies made so far.
template <class Table>
bool merge_data_tables(const GList *inList, GHashTable *targetIdHash,
                       const GList *insnameHashList, oi_fits *pOutput) {
  using Traits = TableTraits<Table>;
  GList **outList = &(pOutput->*Traits::list);
  // Starting from the existing last node lets the copies follow tables already in the output list.
  GList *outLast = last_link(*outList);
  const GList *maps = insnameHashList;
  // Building the ID map can throw std::bad_alloc; it is turned into false here so that it does not
  // cross the extern "C" functions.
  try {
    for (const GList *in = inList; in != nullptr;
         in = in->next, maps = maps != nullptr ? maps->next : nullptr) {
      const oi_fits &input = input_of(in);
      auto *insnameHash =
          maps != nullptr ? static_cast<GHashTable *>(maps->data) : nullptr;
      // Built once per input, since all its tables of this kind share the same target table.
      const TargetIds ids = new_target_ids(input, targetIdHash);
      for (GList *link = input.*Traits::list; link != nullptr;
           link = link->next) {
        const auto *pInTab = static_cast<const Table *>(link->data);
        // The smart pointer owns the copy until release() hands it to the output list, so leaving
        // early frees header and arrays.
        TablePtr<Table> pOutTab(dup_table(*pInTab));
        if (!pOutTab)
          return false;
        remap_table(*pOutTab, ids, insnameHash, nullptr);
        append_link(outList, &outLast, pOutTab.release());
        ++(pOutput->*Traits::count);
      }
    }
  } catch (const std::bad_alloc &) {
    return false;
  }
  return true;
}

} // namespace

extern "C" {

GHashTable *merge_oi_target(const GList *inList, oi_fits *pOutput) {
  int result = OI_MERGE_OK;
  GHashTable *targetIdHash = merge_targets(inList, pOutput, &result);
  // Only the memory failure is logged here; merge_targets has already reported too many targets.
  if (result == OI_MERGE_NO_MEMORY)
    g_log(nullptr, G_LOG_LEVEL_WARNING, "Out of memory merging OI_TARGET");
  return targetIdHash;
}

// Returns the first match in list order, still owned by the list, or null. Names play no part in
// the comparison.
oi_wavelength *match_oi_wavelength(const oi_wavelength *pWave,
                                   const GList *list) {
  for (const GList *link = list; link != nullptr; link = link->next) {
    auto *pCmp = static_cast<oi_wavelength *>(link->data);
    if (same_channels(*pWave, *pCmp))
      return pCmp;
  }
  return nullptr;
}

// On failure the maps are destroyed and null is returned, but wavelength tables already copied
// stay in pOutput. An empty inList also gives null.
GList *merge_all_oi_wavelength(const GList *inList, oi_fits *pOutput) {
  GList *maps = nullptr;
  if (!merge_wavelengths(inList, pOutput, &maps)) {
    destroy_maps(maps);
    g_log(nullptr, G_LOG_LEVEL_WARNING, "Out of memory merging OI_WAVELENGTH");
    return nullptr;
  }
  return maps;
}

// insnameHashList must come from the same inList in the same order, because the two are stepped
// through together. If it is null, tables keep their INSNAME.
void merge_all_oi_vis(const GList *inList, GHashTable *targetIdHash,
                      const GList *insnameHashList, oi_fits *pOutput) {
  merge_data_tables<oi_vis>(inList, targetIdHash, insnameHashList, pOutput);
}

void merge_all_oi_vis2(const GList *inList, GHashTable *targetIdHash,
                       const GList *insnameHashList, oi_fits *pOutput) {
  merge_data_tables<oi_vis2>(inList, targetIdHash, insnameHashList, pOutput);
}

void merge_all_oi_t3(const GList *inList, GHashTable *targetIdHash,
                     const GList *insnameHashList, oi_fits *pOutput) {
  merge_data_tables<oi_t3>(inList, targetIdHash, insnameHashList, pOutput);
}

int merge_oi_fits_list(const GList *inList, oi_fits *pOutput) {
  init_oi_fits(pOutput);
  int result = OI_MERGE_OK;
  // Targets and wavelengths go first because copying data tables needs both maps.
  HashTablePtr targetIdHash(merge_targets(inList, pOutput, &result));
  if (result != OI_MERGE_OK) {
    if (result == OI_MERGE_NO_MEMORY)
      g_log(nullptr, G_LOG_LEVEL_WARNING, "Out of memory merging OI_TARGET");
    return result;
  }
  GList *insnameHashList = nullptr;
  // The && chain stops at the first step that fails, so no later kind of table is copied after
  // memory runs out.
  const bool merged = merge_wavelengths(inList, pOutput, &insnameHashList) &&
                      merge_data_tables<oi_vis>(inList, targetIdHash.get(),
                                                insnameHashList, pOutput) &&
                      merge_data_tables<oi_vis2>(inList, targetIdHash.get(),
                                                 insnameHashList, pOutput) &&
                      merge_data_tables<oi_t3>(inList, targetIdHash.get(),
                                               insnameHashList, pOutput);
  // Runs on success and failure alike. The data tables hold their own copies of the new names, so
  // nothing in the output depends on the maps.
  destroy_maps(insnameHashList);
  if (!merged) {
    g_log(nullptr, G_LOG_LEVEL_WARNING, "Out of memory merging");
    return OI_MERGE_NO_MEMORY;
  }
  return OI_MERGE_OK;
}

// A call must end with a null oi_fits pointer, as in (out, a, b, null). If pInput1 is null, an
// empty list is merged.
int merge_oi_fits(oi_fits *pOutput, oi_fits *pInput1, oi_fits *pInput2, ...) {
  // The inputs end at the first null pointer, so that a call with a single
  // input and its terminator reads no further argument.
  GList *inList = nullptr, *last = nullptr;
  if (pInput1 != nullptr) {
    append_link(&inList, &last, pInput1);
    if (pInput2 != nullptr) {
      append_link(&inList, &last, pInput2);
      va_list args;
      va_start(args, pInput2);
      while (oi_fits *pInput = va_arg(args, oi_fits *))
        append_link(&inList, &last, pInput);
      va_end(args);
    }
  }
  const int result = merge_oi_fits_list(inList, pOutput);
  // Frees the list nodes only; the inputs remain the caller's.
  g_list_free(inList);
  return result;
}

} // extern "C"
