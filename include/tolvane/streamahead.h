/*
 * Reading a streaming merge's inputs ahead, on worker threads.
 *
 * add_oi_merge_input() reads each file when it is called: on a merge of
 * many small files that reading is most of the time spent. Told which
 * files the next calls will name, in order, the stream reads them on a few
 * threads of its own while the caller's calls take them in turn:
 *
 *   oi_merge_stream *pStream = new_oi_merge_stream(NULL);
 *   read_oi_merge_inputs_ahead(pStream, files, n, NULL, &status);
 *   for (i = 0; i < n; ++i)
 *     add_oi_merge_input(pStream, files[i], &status);
 *   write_oi_merge(pStream, "merged.fits", &result, &status);
 *
 * Each call then gives what it gives without the workers: the same input,
 * the same warnings printed on standard output during that call, and on
 * failure the same status and messages (a file a worker could not read is
 * read again by the call itself, once the workers have stopped). The file
 * written is the same, byte for byte.
 *
 * While the workers run they share CFITSIO's error-message stack with the
 * caller: messages the caller pushes between calls may be taken off it by
 * them. The messages of a call that fails are complete when it returns.
 */
#ifndef TOLVANE_STREAMAHEAD_H
#define TOLVANE_STREAMAHEAD_H

#include "tolvane.h"

#ifdef __cplusplus
extern "C" {
#endif

/** The version of oi_merge_ahead_options this header describes. */
#define OI_MERGE_AHEAD_OPTIONS_VERSION 1

/**
 * How read_oi_merge_inputs_ahead() reads. Fill it with
 * init_oi_merge_ahead_options() first, then change what you need.
 */
typedef struct {
  /** OI_MERGE_AHEAD_OPTIONS_VERSION, set by init_oi_merge_ahead_options(). */
  int version;
  /**
   * The worker threads: 0 lets the library choose (up to 4, none for fewer
   * than 8 files); 1 reads nothing ahead.
   */
  int threads;
} oi_merge_ahead_options;

/** Sets *pOptions to the defaults. */
TOLVANE_API void init_oi_merge_ahead_options(oi_merge_ahead_options *pOptions);

/**
 * Starts reading filenames[0..n-1] for the add_oi_merge_input() calls
 * that follow, which must name them in this order, as the same strings;
 * pOptions may be null for the defaults. A call that names another file
 * stops the reading ahead and reads as before, as do the calls after it.
 * The names are copied. What was read and not added is let go by
 * write_oi_merge(), by another call of this function, or by
 * free_oi_merge_stream(). The files must stay unchanged, as for
 * add_oi_merge_input(). Follows the status convention: BAD_OPTION for
 * options of another version, a negative count or threads; nothing is
 * read ahead when threads cannot be started.
 */
TOLVANE_API STATUS read_oi_merge_inputs_ahead(
    oi_merge_stream *pStream, const char *const *filenames, int n,
    const oi_merge_ahead_options *pOptions, STATUS *pStatus);

#ifdef __cplusplus
}
#endif

#endif
