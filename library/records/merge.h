// The merge's steps, for code that merges tables one at a time (the
// streaming merge) as merge_oi_fits_list() does for whole datasets.
#ifndef TOLVANE_MERGE_H
#define TOLVANE_MERGE_H

#include <unordered_map>

#include "records/tables.h"
#include "tolvane.h"

namespace tolvane {

// TARGET_ID of a record whose target its input lacks: names no output row,
// whose IDs run from 1.
constexpr int kNoTarget = 0;

// Old TARGET_ID of one input to new TARGET_ID.
using TargetIds = std::unordered_map<int, int>;

// The target table of the output and the map from name to new TARGET_ID;
// null with *pResult set when the merge cannot go on.
GHashTable *merge_targets(const GList *inList, oi_fits *pOutput, int *pResult);
// The output's wavelength tables, and in *pMaps one map per input from its
// INSNAME to the output's. False when memory ran out.
bool merge_wavelengths(const GList *inList, oi_fits *pOutput, GList **pMaps);
void destroy_maps(GList *maps);
// The new TARGET_ID of each TARGET_ID of one input (the first row with an
// ID names its target, as oi_fits_lookup_target finds it).
TargetIds new_target_ids(const oi_fits &input, GHashTable *targetIdHash);

// Rewrites a data table of one input for the output, in place: ARRNAME
// emptied, INSNAME mapped through insnameHash (unchanged when it lacks the
// name), every TARGET_ID renumbered through ids (kNoTarget, and one warning
// for the table, when the input has no such target). The warning starts
// with source when it is given.
template <class Table>
void remap_table(Table &table, const TargetIds &ids, GHashTable *insnameHash,
                 const char *source);

// The one warning for a data table of which `dangling` records name a
// target their input lacks (nothing when there is none); it starts with
// source when that is given.
void warn_dangling(const char *source, const char *extname, const char *insname,
                   const char *dateObs, long dangling, long numrec);

} // namespace tolvane

#endif
