/*
 * tolvane.h: merging OIFITS datasets.
 *
 * A merged dataset holds:
 *  - one OI_TARGET row per distinct target name of all inputs (exact byte
 *    equality), numbered 1, 2, 3, ... in order of first appearance, with the
 *    fields of the first row seen under that name;
 *  - one OI_WAVELENGTH table per distinct channel set (channels equal within
 *    1e-10 m in EFF_WAVE and EFF_BAND), named as the first table seen with
 *    those channels, or "insNNN" when an earlier output table has the name;
 *  - a copy of every OI_VIS, OI_VIS2 and OI_T3 table of every input, in
 *    input order, with ARRNAME emptied, INSNAME mapped to the output's
 *    wavelength tables and each TARGET_ID renumbered;
 *  - no OI_ARRAY table.
 * The inputs are only read; the output shares no memory with them and is
 * released by the caller with free_oi_fits().
 *
 * C99 and C++ compatible.
 */
#ifndef TOLVANE_TOLVANE_H
#define TOLVANE_TOLVANE_H

#include "oifile.h"
#include "oiselect.h"

#ifdef __cplusplus
extern "C" {
#endif

/** The most distinct target names that one merge accepts. */
#define OI_MERGE_MAX_TARGETS 99

/* Results of merge_oi_fits_list() and merge_oi_fits(). */
#define OI_MERGE_OK 0
/** The inputs hold more than OI_MERGE_MAX_TARGETS distinct target names. */
#define OI_MERGE_TOO_MANY_TARGETS 1
/** Memory ran out. */
#define OI_MERGE_NO_MEMORY 2

/**
 * Merges the datasets of inList (elements oi_fits *, in merge order) into
 * *pOutput, which is initialised first: pass fresh storage or a released
 * container, never one of the inputs.
 *
 * Returns OI_MERGE_OK on success. On failure it returns another OI_MERGE_*
 * value and logs one GLib warning; *pOutput is still a valid dataset that
 * must be released with free_oi_fits(), holding what the merge had built
 * when it stopped. When there are too many targets it holds the first
 * OI_MERGE_MAX_TARGETS target rows and no other table. Callers that ignore
 * the result keep working as before, but should test it.
 *
 * A data record whose TARGET_ID names no row of its own input's target table
 * gets TARGET_ID 0, which names no output target; each table holding such
 * records logs one GLib warning.
 */
TOLVANE_API int merge_oi_fits_list(const GList *inList, oi_fits *pOutput);

/**
 * Merges pInput1, pInput2 and any further oi_fits * arguments up to a
 * terminating null pointer (always passed) into *pOutput, as
 * merge_oi_fits_list() does, and returns its result.
 */
TOLVANE_API int merge_oi_fits(oi_fits *pOutput, oi_fits *pInput1,
                              oi_fits *pInput2, ...);

/**
 * Builds the output's target table from the inputs' (overwriting
 * pOutput->targets) and returns the map from target name to new TARGET_ID
 * (values are malloc'ed ints; keys point into the inputs' rows, so the map is
 * valid only while they are). The caller destroys the map with
 * g_hash_table_destroy(). Returns null, having logged a warning, when the
 * inputs hold more than OI_MERGE_MAX_TARGETS distinct names (the table then
 * holds the first OI_MERGE_MAX_TARGETS) or memory runs out (the table is then
 * empty).
 */
TOLVANE_API GHashTable *merge_oi_target(const GList *inList, oi_fits *pOutput);

/**
 * Returns the first table of list (elements oi_wavelength *) whose channels
 * match those of pWave within 1e-10 m, or null. Names are not compared.
 */
TOLVANE_API oi_wavelength *match_oi_wavelength(const oi_wavelength *pWave,
                                               const GList *list);

/**
 * Fills the output's (empty) wavelength list, count and wavelengthHash from
 * the inputs, and returns one map per input, in input order, from the
 * input's INSNAME to the output's (keys and values point into the tables).
 * The caller destroys each map and then the list. Returns null when memory
 * runs out.
 */
TOLVANE_API GList *merge_all_oi_wavelength(const GList *inList,
                                           oi_fits *pOutput);

/*
 * Append a copy of every OI_VIS, OI_VIS2 or OI_T3 table of every input to
 * the output, with ARRNAME emptied, INSNAME mapped through the input's map
 * of insnameHashList (unchanged when the map lacks it) and TARGET_ID
 * renumbered through targetIdHash. When memory runs out they stop, leaving
 * the output valid with the tables copied so far.
 */
TOLVANE_API void merge_all_oi_vis(const GList *inList, GHashTable *targetIdHash,
                                  const GList *insnameHashList,
                                  oi_fits *pOutput);
TOLVANE_API void merge_all_oi_vis2(const GList *inList,
                                   GHashTable *targetIdHash,
                                   const GList *insnameHashList,
                                   oi_fits *pOutput);
TOLVANE_API void merge_all_oi_t3(const GList *inList, GHashTable *targetIdHash,
                                 const GList *insnameHashList,
                                 oi_fits *pOutput);

/* ------------------------------------------------------------------------
 * Streaming merge of files, for collections larger than memory.
 *
 * The file written is, byte for byte, the one that read_oi_fits() of every
 * input, select_oi_fits() of each (when a selection is given),
 * merge_oi_fits_list() and write_oi_fits() give, with the same warnings;
 * but only the target, array and wavelength tables of the inputs, and one
 * data table at a time, are held in memory. A data table that is stored
 * exactly as the writer stores it, and that no target or MJD criterion
 * narrows, is copied as raw rows with only its TARGET_IDs rewritten.
 *
 *   oi_merge_stream *pStream = new_oi_merge_stream(NULL);
 *   for (i = 0; i < n; ++i)
 *     add_oi_merge_input(pStream, files[i], &status);
 *   write_oi_merge(pStream, "merged.fits", &result, &status);
 *   free_oi_merge_stream(pStream);
 * ---------------------------------------------------------------------- */

typedef struct oi_merge_stream oi_merge_stream;

/**
 * Starts a streaming merge that applies *pSelection (null: keep everything)
 * to every input; the selection is copied, names included. Returns null
 * when memory runs out; release with free_oi_merge_stream().
 */
TOLVANE_API oi_merge_stream *new_oi_merge_stream(const oi_selection *pSelection);

/**
 * Adds a file as the next input: reads its target, array and wavelength
 * tables and checks the headers and columns of its data tables, with the
 * warnings that read_oi_fits() gives. write_oi_merge() reads the file again
 * for its data tables, so it must stay unchanged until then. Follows the
 * status convention; on failure the stream is as before the call.
 */
TOLVANE_API STATUS add_oi_merge_input(oi_merge_stream *pStream,
                                      const char *filename, STATUS *pStatus);

/**
 * Merges the inputs added so far and writes the result as the new file
 * outFile (CFITSIO's naming rules: a leading "!" replaces a file). *pResult
 * receives the merge's result, an OI_MERGE_* value; unless it is
 * OI_MERGE_OK no file is created and the status is left alone. A failure
 * while copying leaves the partial file, and the message names the input.
 */
TOLVANE_API STATUS write_oi_merge(oi_merge_stream *pStream, const char *outFile,
                                  int *pResult, STATUS *pStatus);

/** The number of inputs added. */
TOLVANE_API int oi_merge_stream_inputs(const oi_merge_stream *pStream);
/**
 * Input i, 0-based, as read and selected, without its data tables (their
 * lists are empty and their counts 0); null when there is no such input.
 */
TOLVANE_API const oi_fits *oi_merge_stream_input(const oi_merge_stream *pStream,
                                                 int i);
/**
 * The number of OI_VIS, OI_VIS2 and OI_T3 tables that input i (0-based)
 * holds, or -1 when there is no such input; *pWritten (when not null)
 * receives how many of them write_oi_merge() wrote, after the selection
 * (0 before it is called).
 */
TOLVANE_API int oi_merge_stream_input_tables(const oi_merge_stream *pStream,
                                             int i, int *pWritten);
/**
 * The merged dataset without its data tables (its target and wavelength
 * tables) after write_oi_merge(); null before.
 */
TOLVANE_API const oi_fits *
oi_merge_stream_output(const oi_merge_stream *pStream);

/** Releases the stream and everything it holds. */
TOLVANE_API void free_oi_merge_stream(oi_merge_stream *pStream);

#ifdef __cplusplus
}
#endif

#endif /* TOLVANE_TOLVANE_H */
