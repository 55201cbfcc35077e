/*
 * exchange.h: in-memory records of the six OIFITS revision-1 tables, their
 * release functions, and the single-table readers and writers.
 *
 * This header is C99 and C++ compatible. The record layouts below are part of
 * the binary interface of libtolvane: fields, their types and their order
 * never change.
 *
 * Conventions shared by every function declared here:
 *
 *  - Status. Each file-level function takes a STATUS * (a CFITSIO status).
 *    When *pStatus is non-zero on entry it does nothing and returns it.
 *    Otherwise it returns the value it leaves in *pStatus; the first failure
 *    wins and ends all further file work.
 *  - Error report. An exported file-level function that ends with a non-zero
 *    status writes "CFITSIO error in <name>:\n" and CFITSIO's error stack to
 *    standard error, unless oi_hush_errors is non-zero. The iterating readers
 *    return END_OF_FILE (107), the normal end of an iteration, silently.
 *  - Memory. Every array reachable from a record is a separate block from
 *    malloc(); whoever holds the record releases it with its free_oi_*
 *    function and then releases the record's own storage. An empty array
 *    (zero rows, zero channels) may be a null pointer.
 */
#ifndef TOLVANE_EXCHANGE_H
#define TOLVANE_EXCHANGE_H

#include <fitsio.h>

/* Marks the library's interface; everything else in libtolvane is hidden. */
#if defined(__GNUC__) || defined(__clang__)
#define TOLVANE_API __attribute__((visibility("default")))
#else
#define TOLVANE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** One per-channel flag: non-zero when the channel's data are flagged. */
typedef char BOOL;
/** One per-channel measured value. */
typedef double DATA;
/** A CFITSIO status code; 0 means success. */
typedef int STATUS;

/**
 * Non-zero silences the error reports written to standard error. Revision
 * warnings on standard output are printed regardless. 0 at load time.
 */
TOLVANE_API extern int oi_hush_errors;

/* ------------------------------------------------------------------------
 * Records. Strings are NUL-terminated; an empty string is an absent value.
 * char[71] holds a header keyword value, char[17] and char[9] the values of
 * 16- and 8-character columns.
 * ---------------------------------------------------------------------- */

/** One row of OI_ARRAY: one telescope at one station. */
typedef struct {
  char tel_name[17];
  char sta_name[17];
  int sta_index;    /* data records name their stations by this number */
  float diameter;   /* metres */
  double staxyz[3]; /* metres, relative to the array centre */
} element;

/** One OI_ARRAY table. */
typedef struct {
  int revision;
  char arrname[71];
  char frame[71];
  double arrayx, arrayy, arrayz; /* metres */
  int nelement;
  element *elem; /* nelement rows, owned */
} oi_array;

/** One row of OI_TARGET: one observed object. */
typedef struct {
  int target_id;
  char target[17];
  double raep0, decep0;  /* degrees */
  float equinox;         /* years */
  double ra_err, dec_err;
  double sysvel;         /* m/s */
  char veltyp[9];
  char veldef[9];
  double pmra, pmdec;    /* deg/yr */
  double pmra_err, pmdec_err;
  float parallax, para_err; /* degrees */
  char spectyp[17];
} target;

/** The OI_TARGET table; a dataset holds exactly one, by value. */
typedef struct {
  int revision;
  int ntarget;
  target *targ; /* ntarget rows, owned */
} oi_target;

/** One OI_WAVELENGTH table: the spectral channels of one instrument. */
typedef struct {
  int revision;
  char insname[71];
  int nwave;
  float *eff_wave; /* metres, nwave values, owned */
  float *eff_band; /* metres, nwave values, owned */
} oi_wavelength;

/** One row of OI_VIS. Every per-channel array holds the table's nwave values. */
typedef struct {
  int target_id;
  double time;     /* seconds */
  double mjd;      /* days */
  double int_time; /* seconds */
  DATA *visamp;
  DATA *visamperr;
  DATA *visphi;    /* degrees */
  DATA *visphierr; /* degrees */
  double ucoord, vcoord; /* metres */
  int sta_index[2];
  BOOL *flag;
} oi_vis_record;

/** One OI_VIS table. An empty arrname names no OI_ARRAY. */
typedef struct {
  int revision;
  char date_obs[71];
  char arrname[71];
  char insname[71];
  long numrec;
  int nwave;
  oi_vis_record *record; /* numrec rows, owned */
} oi_vis;

/** One row of OI_VIS2. */
typedef struct {
  int target_id;
  double time;
  double mjd;
  double int_time;
  DATA *vis2data;
  DATA *vis2err;
  double ucoord, vcoord;
  int sta_index[2];
  BOOL *flag;
} oi_vis2_record;

/** One OI_VIS2 table. */
typedef struct {
  int revision;
  char date_obs[71];
  char arrname[71];
  char insname[71];
  long numrec;
  int nwave;
  oi_vis2_record *record;
} oi_vis2;

/** One row of OI_T3: a triple product on one triangle of stations. */
typedef struct {
  int target_id;
  double time;
  double mjd;
  double int_time;
  DATA *t3amp;
  DATA *t3amperr;
  DATA *t3phi;    /* degrees */
  DATA *t3phierr; /* degrees */
  double u1coord, v1coord; /* stations 1 to 2, metres */
  double u2coord, v2coord; /* stations 2 to 3, metres */
  int sta_index[3];
  BOOL *flag;
} oi_t3_record;

/** One OI_T3 table. */
typedef struct {
  int revision;
  char date_obs[71];
  char arrname[71];
  char insname[71];
  long numrec;
  int nwave;
  oi_t3_record *record;
} oi_t3;

/* ------------------------------------------------------------------------
 * Release family. Each releases the blocks the table owns (for data tables
 * every record's per-channel arrays, in field order, then the row array),
 * but neither the table header itself nor any field: afterwards the table's
 * pointers dangle and only its header remains to be released. Null arrays
 * are accepted.
 * ---------------------------------------------------------------------- */
TOLVANE_API void free_oi_array(oi_array *pArray);
TOLVANE_API void free_oi_target(oi_target *pTargets);
TOLVANE_API void free_oi_wavelength(oi_wavelength *pWave);
TOLVANE_API void free_oi_vis(oi_vis *pVis);
TOLVANE_API void free_oi_vis2(oi_vis2 *pVis2);
TOLVANE_API void free_oi_t3(oi_t3 *pT3);

/* ------------------------------------------------------------------------
 * Single-table readers. The caller opens and closes the file and supplies
 * the record's storage; the reader allocates the record's arrays, which the
 * caller then owns.
 *
 * On success the file is positioned on the table just read. On failure the
 * record holds no arrays (every array pointer null, every count zero), so
 * nothing of it needs releasing; END_OF_FILE from an iterating reader
 * leaves the record untouched. A table revision other than 1 prints a
 * warning on standard output and is read all the same.
 *
 * Values are checked against the records, never truncated: a string cell
 * longer than its field fails with COL_TOO_WIDE, a per-channel column whose
 * repeat count differs from the first one's (or a fixed-size column with
 * fewer elements than its field) with BAD_TFORM, a count beyond the range of
 * the record's field with ARRAY_TOO_BIG, and a table that runs past the end
 * of the file with READ_ERROR, each before anything is allocated and with a
 * message that names the table, the column and, for values, the row.
 * ---------------------------------------------------------------------- */

/** Reads the first OI_TARGET table of the file (BAD_HDU_NUM if none). */
TOLVANE_API STATUS read_oi_target(fitsfile *fptr, oi_target *pTargets,
                                  STATUS *pStatus);
/** Reads the OI_ARRAY table whose ARRNAME is arrname (BAD_HDU_NUM if none). */
TOLVANE_API STATUS read_oi_array(fitsfile *fptr, char *arrname,
                                 oi_array *pArray, STATUS *pStatus);
/** Reads the next OI_ARRAY table after the current HDU; END_OF_FILE at the end. */
TOLVANE_API STATUS read_next_oi_array(fitsfile *fptr, oi_array *pArray,
                                      STATUS *pStatus);
/** Reads the OI_WAVELENGTH table whose INSNAME is insname (BAD_HDU_NUM if none). */
TOLVANE_API STATUS read_oi_wavelength(fitsfile *fptr, char *insname,
                                      oi_wavelength *pWave, STATUS *pStatus);
/** Reads the next OI_WAVELENGTH table; END_OF_FILE at the end. */
TOLVANE_API STATUS read_next_oi_wavelength(fitsfile *fptr, oi_wavelength *pWave,
                                           STATUS *pStatus);
/** Reads the next OI_VIS table; END_OF_FILE at the end. ARRNAME is optional. */
TOLVANE_API STATUS read_next_oi_vis(fitsfile *fptr, oi_vis *pVis,
                                    STATUS *pStatus);
/** Reads the next OI_VIS2 table; END_OF_FILE at the end. */
TOLVANE_API STATUS read_next_oi_vis2(fitsfile *fptr, oi_vis2 *pVis2,
                                     STATUS *pStatus);
/** Reads the next OI_T3 table; END_OF_FILE at the end. */
TOLVANE_API STATUS read_next_oi_t3(fitsfile *fptr, oi_t3 *pT3,
                                   STATUS *pStatus);

/* ------------------------------------------------------------------------
 * Column formats and single-table writers.
 * ---------------------------------------------------------------------- */

/**
 * Makes n column formats from n templates: a template starting with '?' has
 * it replaced by value in decimal ("?D" with 5 gives "5D"); any other
 * template is copied unchanged. The caller owns the result and releases it
 * with free_tform(result, n). Returns null when memory runs out, having
 * released what it took.
 */
TOLVANE_API char **make_tform(const char **tformTpl, int n, int value);
/** Releases the n strings of a list made by make_tform, then the list. */
TOLVANE_API void free_tform(char **tform, int n);

/*
 * Each writer appends its table as a new binary-table HDU at the end of a
 * file open for writing and leaves it as the current HDU. Records are taken
 * by value and only read. OI_REVN is always written as 1; a record whose
 * revision is not 1 prints a warning on standard output. extver is written
 * unchanged as EXTVER. A failure leaves the partial table in the file.
 */
TOLVANE_API STATUS write_oi_target(fitsfile *fptr, oi_target targets,
                                   STATUS *pStatus);
TOLVANE_API STATUS write_oi_array(fitsfile *fptr, oi_array array, int extver,
                                  STATUS *pStatus);
TOLVANE_API STATUS write_oi_wavelength(fitsfile *fptr, oi_wavelength wave,
                                       int extver, STATUS *pStatus);
/* Data tables: ARRNAME is written only when arrname is not empty. */
TOLVANE_API STATUS write_oi_vis(fitsfile *fptr, oi_vis vis, int extver,
                                STATUS *pStatus);
TOLVANE_API STATUS write_oi_vis2(fitsfile *fptr, oi_vis2 vis2, int extver,
                                 STATUS *pStatus);
TOLVANE_API STATUS write_oi_t3(fitsfile *fptr, oi_t3 t3, int extver,
                               STATUS *pStatus);

#ifdef __cplusplus
}
#endif

#endif /* TOLVANE_EXCHANGE_H */
