/*
 * oifile.h: the dataset container, deep copies of tables, the text summary,
 * and reading and writing whole OIFITS files.
 *
 * C99 and C++ compatible; oi_fits is part of the binary interface.
 */
#ifndef TOLVANE_OIFILE_H
#define TOLVANE_OIFILE_H

#include <glib.h>

#include "exchange.h"

#ifdef __cplusplus
extern "C" {
#endif

/**
 * One dataset: everything one OIFITS file holds, or the result of a merge.
 *
 * Each count equals the length of its list. The container owns the target
 * rows, every table in its lists and the list nodes. The two indexes own
 * nothing: their keys are name strings inside tables of the same container
 * and their values are tables of the same container, or null.
 *
 * The caller provides the storage of an oi_fits and releases it after
 * free_oi_fits().
 */
typedef struct {
  int numArray;
  int numWavelength;
  int numVis;
  int numVis2;
  int numT3;
  oi_target targets;
  GList *arrayList;      /* of oi_array * */
  GList *wavelengthList; /* of oi_wavelength * */
  GList *visList;        /* of oi_vis * */
  GList *vis2List;       /* of oi_vis2 * */
  GList *t3List;         /* of oi_t3 * */
  GHashTable *arrayHash;      /* arrname -> oi_array * */
  GHashTable *wavelengthHash; /* insname -> oi_wavelength * */
} oi_fits;

/**
 * Makes *pOi an empty dataset: counts 0, lists empty, two new empty indexes,
 * and an empty target table (revision 1, no rows), so that it can be
 * released with free_oi_fits() whether or not it is filled.
 */
TOLVANE_API void init_oi_fits(oi_fits *pOi);

/**
 * Releases everything the container owns: the indexes, the target rows and
 * every table with its lists. It neither releases *pOi itself nor resets its
 * fields, so the container must not be used or released again afterwards.
 * Null indexes and empty lists are accepted (as read_oi_fits() leaves them
 * after a failure).
 */
TOLVANE_API void free_oi_fits(oi_fits *pOi);

/*
 * Lookups. The pointers returned point into the container and stay valid
 * until it is released; absence is a null result. Names are compared as
 * exact byte strings (case and trailing blanks count).
 */
/** The table indexed under arrname in arrayHash, or null. */
TOLVANE_API oi_array *oi_fits_lookup_array(const oi_fits *pOi,
                                           const char *arrname);
/** The first element of the indexed array arrname whose sta_index is staIndex. */
TOLVANE_API element *oi_fits_lookup_element(const oi_fits *pOi,
                                            const char *arrname, int staIndex);
/** The table indexed under insname in wavelengthHash, or null. */
TOLVANE_API oi_wavelength *oi_fits_lookup_wavelength(const oi_fits *pOi,
                                                     const char *insname);
/** The first row of the target table whose target_id is targetId, or null. */
TOLVANE_API target *oi_fits_lookup_target(const oi_fits *pOi, int targetId);

/*
 * Deep copies. Each returns a new table header, sharing no block with the
 * source, that the caller owns: release it with its free_oi_* function and
 * then free() the header. When memory runs out the copy releases what it
 * took and returns null.
 */
TOLVANE_API oi_target *dup_oi_target(const oi_target *pInTab);
TOLVANE_API oi_array *dup_oi_array(const oi_array *pInTab);
TOLVANE_API oi_wavelength *dup_oi_wavelength(const oi_wavelength *pInTab);
TOLVANE_API oi_vis *dup_oi_vis(const oi_vis *pInTab);
TOLVANE_API oi_vis2 *dup_oi_vis2(const oi_vis2 *pInTab);
TOLVANE_API oi_t3 *dup_oi_t3(const oi_t3 *pInTab);

/*
 * Summary: a short text with one count line per table kind and one entry
 * per table. Built in the one global string pGStr (null until the first
 * call, never released); not reentrant.
 */
TOLVANE_API extern GString *pGStr;
/**
 * Builds the summary of a valid container in pGStr and returns its buffer,
 * which belongs to pGStr and stays valid only until the next summary.
 */
TOLVANE_API const char *format_oi_fits_summary(const oi_fits *pOi);
/** Writes format_oi_fits_summary(pOi) to standard output, adding nothing. */
TOLVANE_API void print_oi_fits_summary(const oi_fits *pOi);

/**
 * Reads a whole OIFITS file into *pOi, which is taken as uninitialised and
 * overwritten: the first OI_TARGET table (required), then every OI_ARRAY,
 * OI_WAVELENGTH, OI_VIS, OI_VIS2 and OI_T3 table in file order. arrayHash
 * and wavelengthHash index each name that a data table refers to; a name
 * with no table of its own maps to null and logs a GLib warning.
 *
 * On success the caller owns the container and releases it with
 * free_oi_fits(). On failure everything read is released and *pOi is left
 * empty (all counts zero, lists and indexes null, no target rows): passing
 * it to free_oi_fits() is harmless and not needed. A table that fails
 * anywhere inside, truncation included, fails the whole read.
 */
TOLVANE_API STATUS read_oi_fits(const char *filename, oi_fits *pOi,
                                STATUS *pStatus);

/**
 * Writes a dataset as a new OIFITS file: OI_TARGET in HDU 2, then every
 * table of the lists, grouped by kind in the order array, wavelength, vis,
 * vis2, t3, each kind numbered with EXTVER from 1. Only the lists are used;
 * the container is not changed. An existing file is not replaced unless
 * filename starts with "!". After a failure the partial file stays on disk.
 */
TOLVANE_API STATUS write_oi_fits(const char *filename, oi_fits oi,
                                 STATUS *pStatus);

/** The version of oi_write_options this header describes. */
#define OI_WRITE_OPTIONS_VERSION 1

/**
 * How write_oi_file() writes. Fill it with init_oi_write_options() first,
 * then change what you need.
 */
typedef struct {
  /** OI_WRITE_OPTIONS_VERSION, set by init_oi_write_options(). */
  int version;
  /** Non-zero: an existing file at the path is replaced. Default 0. */
  int overwrite;
} oi_write_options;

/** Fills *pOptions with the defaults of this version. */
TOLVANE_API void init_oi_write_options(oi_write_options *pOptions);

/**
 * Writes a dataset as write_oi_fits() does, to path, a plain path: nothing
 * of it is taken as CFITSIO's extended file-name syntax. The file appears
 * at path whole or not at all: it is written without a name where the file
 * system allows (else under a staging name beside path) and put at path
 * once flushed to disk, atomically replacing a file there when
 * options->overwrite is set (null options: the defaults). A failure, or a
 * process stopped or killed meanwhile, leaves path as it was. When the
 * failure is the system's (a full disk, a read-only or missing folder, a
 * file that exists), oi_system_error() gives its errno.
 */
TOLVANE_API STATUS write_oi_file(const char *path, const oi_fits *pOi,
                                 const oi_write_options *pOptions,
                                 STATUS *pStatus);

/**
 * The errno behind the most recent failure of write_oi_file() or
 * merge_oi_files() in the calling thread when that failure was the
 * system's (ENOSPC, EROFS, EACCES, ENOENT, EEXIST, ...), else 0; 0 after a
 * call that succeeded.
 */
TOLVANE_API int oi_system_error(void);

#ifdef __cplusplus
}
#endif

#endif /* TOLVANE_OIFILE_H */
