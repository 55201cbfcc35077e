/*
 * filemerge.h: merging OIFITS files into a file without losing anything they
 * hold, for revisions 1 and 2.
 *
 * Unlike the merge of tolvane.h, which merges the in-memory records of the
 * six revision-1 tables, this merge works on the files themselves. The file
 * written holds:
 *
 *  - a primary header merged from the inputs': a keyword that every input
 *    gives with one value keeps it; the bookkeeping keywords of revision 2
 *    (TELESCOP, INSTRUME, OBSERVER, OBJECT, INSMODE, REFERENC, PROG_ID,
 *    PROCSOFT, OBSTECH) that differ become 'MULTI'; DATE-OBS is the earliest
 *    given; DATE is the time of writing; the inputs' HISTORY and COMMENT
 *    cards follow, then HISTORY cards naming each input, this library and
 *    the selection. A revision-2 file (an input says CONTENT = 'OIFITS2',
 *    or every OI table is of revision 2) has every keyword its primary
 *    must have: CONTENT = 'OIFITS2'; ORIGIN 'MULTI' where the inputs
 *    differ or some lack it; DATE-OBS, where no primary gives one, the
 *    earliest of the data tables'; and a mandatory keyword that no input
 *    gives (ORIGIN, TELESCOP, INSTRUME, OBSERVER, OBJECT, INSMODE) is
 *    'UNKNOWN';
 *  - one OI_TARGET table: a row per target (rows of several inputs are one
 *    target by the rule of options->matchTargets) in order of first
 *    appearance, with the fields of the first row seen and every column any
 *    input's table has (a row from a table without a column gets its empty
 *    value), TARGET_ID renumbered 1, 2, 3, ...;
 *  - the OI_ARRAY tables: tables equal in every keyword and row (positions
 *    within 1 mm) are one; two tables of one ARRNAME whose stations agree
 *    wherever both list one (same STA_NAME and TEL_NAME, STAXYZ within
 *    0.1 m, and FRAME and ARRAYX/Y/Z within 0.1 m) become one table
 *    holding the union of their stations (with the columns of both when
 *    their layouts differ), a station's STA_INDEX
 *    renumbered only where two stations would share it, and every data
 *    table's STA_INDEX following; any other table under a name already
 *    taken is renamed NAME_2, NAME_3, ... (a name no input uses);
 *  - the OI_WAVELENGTH tables: two are one only when their INSNAME, their
 *    channels (within options->waveTolerance) and any further columns
 *    agree; the same INSNAME with other channels is renamed as arrays are;
 *  - every OI_CORR table, renamed in the same way when its CORRNAME is taken;
 *  - every OI_VIS, OI_VIS2, OI_T3, OI_FLUX and OI_INSPOL table, in input
 *    order, with every keyword, column and cell as it was, except the
 *    references the merge rewrites: TARGET_ID cells, the INSNAME, ARRNAME and
 *    CORRNAME keywords, OI_INSPOL's INSNAME cells, and EXTVER where two
 *    tables of one EXTNAME would share it;
 *  - every other HDU, after the OI tables, unchanged; an input's primary
 *    image becomes an image extension.
 *
 * A reference that names nothing in its own input (a TARGET_ID, INSNAME,
 * ARRNAME, CORRNAME or STA_INDEX) is kept as it was, with one warning per
 * table. Tables keep their OI_REVN, except where two become one (then the
 * higher). A selection narrows the rows of every data table that has the
 * columns it looks at; tables left without rows are dropped, and then so are
 * the target rows, wavelength, array and correlation tables that nothing
 * kept refers to.
 *
 * Only the description of each input and one table's rows at a time are
 * held in memory. Input and output names are plain paths: nothing of them
 * is taken as CFITSIO's extended file-name syntax. Gzip-compressed inputs
 * are read (expanded in memory, within a bound).
 *
 * C99 and C++ compatible.
 */
#ifndef TOLVANE_FILEMERGE_H
#define TOLVANE_FILEMERGE_H

#include "oiselect.h"

#ifdef __cplusplus
extern "C" {
#endif

/** The version of oi_file_merge_options this header describes. */
#define OI_FILE_MERGE_OPTIONS_VERSION 4

/*
 * Statuses of merge_oi_files() beyond CFITSIO's own (which keeps the codes
 * above 1000 free for applications).
 */
/** An option is not valid: a rule, an alias file, a version. */
#define OI_MERGE_BAD_OPTION 1001
/** options->strict is set and the merge met a conflict (see the report). */
#define OI_MERGE_CONFLICT 1002
/** The cuts of version 4 (wavelengths, stations, baselines, nights, values)
 * keep no data of any input: nothing is written. */
#define OI_MERGE_NOTHING_KEPT 1003

/**
 * How merge_oi_files() works. Fill it with init_oi_file_merge_options()
 * first, then change what you need: fields added by later versions then
 * keep their defaults in programs built against this one.
 */
typedef struct {
  /** OI_FILE_MERGE_OPTIONS_VERSION, set by init_oi_file_merge_options(). */
  int version;
  /**
   * What to keep of each input, as select_oi_fits() keeps it of a dataset
   * (names are exact byte strings, trailing blanks aside); null keeps
   * everything. Only read during the call.
   */
  const oi_selection *selection;
  /** Non-zero: an existing output file is replaced. Default 0. */
  int overwrite;
  /**
   * The most bytes a gzip-compressed input may expand to; 0 means the
   * default, 2 GiB.
   */
  unsigned long long maxExpanded;
  /**
   * Non-zero: the warnings are only put in the report, not also logged as
   * GLib warnings. Default 0.
   */
  int quiet;
  /**
   * What made the merge, for the HISTORY cards (for instance the command's
   * name and options); null names only this library.
   */
  const char *origin;
  /**
   * How target rows of different inputs are found to be one target; the
   * output row of a target is the first row seen, under that row's name:
   *  - "exact": the same name, byte for byte (trailing blanks aside);
   *  - "name" (null means this): names equal once case, blanks and
   *    underscores are ignored, with a few catalogue spellings read as one
   *    ("HD 100546" = "HD100546" = "hd_100546", "HD 08890" = "HD 8890",
   *    "alf Cen A" = "alpha Cen A"; components stay apart);
   *  - "position" or "position:ARCSEC": rows within ARCSEC (default 1) on
   *    the sky, after bringing both to one equinox, whatever their names.
   */
  const char *matchTargets;
  /**
   * A file of lines "NAME = OTHER NAME" ('#' starts a comment) naming one
   * target several ways, applied before matchTargets; null for none.
   */
  const char *aliasFile;
  /**
   * Non-zero: a conflict fails the merge with OI_MERGE_CONFLICT and writes
   * nothing. Conflicts are one target whose rows lie more than 1 arcsec
   * apart, two targets closer than 1 arcsec (a possible alias), and one
   * target with different proper motions or parallaxes (beyond 1 mas/yr,
   * 1 mas). Otherwise each is a warning. Default 0.
   */
  int strict;
  /**
   * Two wavelength tables of one INSNAME are one when their channels agree
   * within this many metres (EFF_WAVE and EFF_BAND, in double precision);
   * 0 means 1e-10.
   */
  double waveTolerance;
  /**
   * Since version 2. How many threads open and parse the inputs' headers
   * (none for fewer than 8 inputs) and, under a selection or a cut, decide
   * which rows are kept (an input held in memory beside the planning of
   * the next ones, a table of 16 MiB or more in parts); the rest of the
   * merge is on the calling thread. 0 (the default): as many as the
   * machine has processors, up to 4; 1: none but the caller's. The file
   * written is the same whatever the number.
   */
  int threads;
  /**
   * Since version 3. Non-zero: the data tables of one kind (OI_VIS,
   * OI_VIS2, OI_T3, OI_FLUX, OI_INSPOL) become one table when, after the
   * merge's renaming, they name the same instrument, array and correlation,
   * have the same columns (every column keyword: names, formats, units,
   * TDIM, scaling, nulls, display) and agree on every other keyword and
   * commentary card but DATE-OBS, EXTVER, CHECKSUM and DATASUM. Rows follow
   * in input order; DATE-OBS is the earliest; variable-length cells keep
   * their arrays in the joined heap. A table whose heap does not follow its
   * rows (THEAP), or whose 32-bit descriptors could not reach the joined
   * heap, stays apart. The report maps each input table to its output
   * table and rows, and says what kept a table apart from an earlier one
   * of its kind. Default 0.
   */
  int concat;
  /**
   * Since version 3. Non-zero: a data record whose every cell (after the
   * references are rewritten; a variable-length cell by its array) equals
   * an earlier record of the same output table is dropped, and the report
   * counts them per table; OI_CORR tables equal in every cell are then one
   * table, and an HDU copied unchanged (an image, a table of no OI kind)
   * that repeats one copied before, header and data, is left out. With
   * concat, a file merged with itself gives what it gives alone, but for
   * the primary header's HISTORY. Default 0.
   */
  int dedup;
  /**
   * Since version 3. The order of each data table's rows: null (the
   * default) in input order; "mjd" by MJD (MJD_OBS for OI_INSPOL), stable,
   * a date that is not a number last.
   */
  const char *sort;
  /*
   * Since version 4: the cuts. Each list is an array of strings ended by a
   * null pointer (null: no list); each string may itself list several
   * names separated by commas. Only read during the call. A cut applies to
   * every data table kind it can (see each); a table a cut cannot apply to
   * is left alone, with a note in the report.
   */
  /**
   * The channels kept, by EFF_WAVE in metres, bounds included; 0 leaves an
   * end open. Every OI_WAVELENGTH keeps its channels in the range and every
   * table that names it the same channels of each per-channel column (one
   * whose repeat is NWAVE, or a TDIM of which an axis is NWAVE), OI_CORR
   * and CORRINDX_* renumbered to match; an instrument left without
   * channels goes with its data.
   */
  double waveMin;
  double waveMax;
  /** Records kept when all their stations (STA_NAME) are listed. */
  const char *const *stations;
  /** Records dropped when one of their stations is listed. */
  const char *const *excludeStations;
  /**
   * "A0-B2": OI_VIS and OI_VIS2 records of a listed pair (either order) are
   * kept, OI_T3 records whose three pairs all are; OI_FLUX and OI_INSPOL are
   * left alone.
   */
  const char *const *baselines;
  /** Drops OI_VIS and OI_VIS2 records of a listed pair, OI_T3 records one of
   * whose pairs is listed. */
  const char *const *excludeBaselines;
  /**
   * "YYYY-MM-DD": the night that began on the evening of that date, noon to
   * noon local mean solar time at the longitude of the record's array
   * (ARRAYX/Y/Z), or noon to noon UT without an array position.
   */
  const char *const *nights;
  const char *const *excludeNights;
  /** Drops the data of these targets and these instruments. */
  const char *const *excludeTargets;
  const char *const *excludeInsnames;
  /**
   * Conditions "NAME OP NUMBER" that must all hold, OP one of < <= > >= ==
   * !=, NAME a column of the data tables or BASELINE (metres, the longest
   * of an OI_T3) or SNR (|value| over its error). On a column of one value
   * a record, the records that fail are dropped; on a per-channel column the
   * channels that fail are flagged (FLAG set). NaN fails every condition.
   */
  const char *const *where;
  /** Non-zero: records all of whose kept channels are flagged go. */
  int dropFlagged;
} oi_file_merge_options;

/** Sets *pOptions to the defaults of OI_FILE_MERGE_OPTIONS_VERSION. */
TOLVANE_API void init_oi_file_merge_options(oi_file_merge_options *pOptions);

/**
 * Merges the ninputs files inputs[0..ninputs-1], in that order, into the new
 * file output, as the top of this header describes. pOptions may be null
 * for the defaults.
 *
 * The output is written in its folder without a name where the file system
 * allows (else under a staging name beside it, removed by a later merge
 * into that folder if this process is killed), flushed to disk and put at
 * its path only when complete: on any failure nothing is left at output
 * (and what was there stays; an existing file is replaced atomically).
 * Without pOptions->overwrite an existing output is a failure
 * (FILE_NOT_CREATED). An input that changes while it is read (cut short,
 * written over, replaced) fails the merge (READ_ERROR, naming it). When
 * the output could not be made or written for the system's reason (a full
 * disk, a read-only or missing folder), oi_system_error() gives its errno.
 *
 * When pReport is not null, *pReport receives on success a JSON document
 * describing the merge (report_version 1: for each input the targets,
 * instruments, arrays, correlations and tables and what each became in the
 * output, the tables written per kind, and every warning), malloc'ed: the
 * caller releases it with free(). On failure *pReport is null.
 *
 * Follows CFITSIO's status convention: nothing is done when *pStatus is
 * already set; on failure *pStatus is set and CFITSIO's error stack holds
 * messages that name the file and HDU concerned (printed to standard error
 * unless oi_hush_errors is set). Returns *pStatus.
 */
TOLVANE_API STATUS merge_oi_files(const char *const *inputs, int ninputs,
                                  const char *output,
                                  const oi_file_merge_options *pOptions,
                                  char **pReport, STATUS *pStatus);

#ifdef __cplusplus
}
#endif

#endif /* TOLVANE_FILEMERGE_H */
