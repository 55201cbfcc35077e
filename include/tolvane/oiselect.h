/*
 * oiselect.h: keeping part of a dataset (chosen targets, chosen instruments,
 * a range of dates) and dropping the rest, for instance before a merge.
 *
 * C99 and C++ compatible.
 */
#ifndef TOLVANE_OISELECT_H
#define TOLVANE_OISELECT_H

#include "oifile.h"

#ifdef __cplusplus
extern "C" {
#endif

/**
 * What select_oi_fits() keeps. Start from init_oi_selection(), which keeps
 * everything, and narrow it down:
 *
 *  - targetList (elements const char *): the target names to keep. A data
 *    record is kept only when the target row that its TARGET_ID names (the
 *    first row with that ID, as oi_fits_lookup_target() finds it) carries one
 *    of these names; a record whose TARGET_ID names no row is dropped. Only
 *    the OI_TARGET rows with these names are kept. Empty (null): every target.
 *  - insnameList (elements const char *): the instruments to keep. Only the
 *    data tables whose INSNAME is one of these names and the OI_WAVELENGTH
 *    tables of these names are kept. Empty (null): every instrument.
 *  - mjdMin, mjdMax: a data record is kept only when mjdMin <= MJD <= mjdMax.
 *    With mjdMin -HUGE_VAL and mjdMax HUGE_VAL (as init_oi_selection() sets
 *    them) MJD plays no part, so records whose MJD is NaN stay; with any
 *    other bounds they are dropped, and a NaN bound keeps no record.
 *
 * Names are compared as exact byte strings (case and trailing blanks
 * count). The selection only reads the lists and the strings they point to;
 * they stay the caller's.
 */
typedef struct {
  const GList *targetList;
  const GList *insnameList;
  double mjdMin;
  double mjdMax;
} oi_selection;

/** Makes *pSelection keep everything: both lists empty, both bounds infinite. */
TOLVANE_API void init_oi_selection(oi_selection *pSelection);

/**
 * Narrows the valid dataset *pOi, in place, to what *pSelection keeps (see
 * oi_selection). Records that are dropped are released with their arrays,
 * and the kept records keep their order and values. A data table is dropped
 * when its instrument is not kept, or when a target or MJD criterion is set
 * and none of its records is kept (a table that had no records goes too);
 * a table that is dropped is released with everything it owns. OI_ARRAY
 * tables are never dropped, nor OI_WAVELENGTH tables of kept instruments,
 * even when no data table refers to them any longer.
 *
 * Afterwards every count equals the length of its list, and the indexes
 * hold no entry for a table that is gone: an entry whose table was dropped
 * is removed, and every other entry is keyed by a name inside a table that
 * the container still holds (an entry that maps a name to null stays while
 * a data table still carries the name). The container stays the caller's,
 * to be released with free_oi_fits() as before.
 *
 * Nothing is allocated beyond GLib's own bookkeeping, so the selection
 * cannot fail; it reports nothing.
 */
TOLVANE_API void select_oi_fits(oi_fits *pOi, const oi_selection *pSelection);

#ifdef __cplusplus
}
#endif

#endif /* TOLVANE_OISELECT_H */
