/*
 * filecheck.h: checking a file against the OIFITS standard, revision 1 or 2,
 * table by table against the revision each declares: mandatory keywords
 * and columns, their formats, units and allowed values, the revision-2
 * primary header, uniqueness, every cross-reference between tables, and
 * the soundness of the values.
 *
 * Every check is a rule with a stable identifier and a severity; a finding
 * names the rule, where in the file it applies (HDU, column or keyword,
 * rows) and the offending value. The tolvane command and the Python module
 * report the same findings.
 *
 * C99 and C++ compatible.
 */
#ifndef TOLVANE_FILECHECK_H
#define TOLVANE_FILECHECK_H

#include "exchange.h"

#ifdef __cplusplus
extern "C" {
#endif

/** How serious a finding is. */
typedef enum {
  OI_CHECK_INFO = 0,    /* worth knowing; nothing wrong */
  OI_CHECK_WARNING = 1, /* legal, but likely wrong */
  OI_CHECK_ERROR = 2    /* the file breaks the standard */
} oi_check_severity;

/** One rule: its identifier (e.g. "ref.sta-index"), which never changes
    meaning once released, its severity and what it checks, in one line. */
typedef struct {
  const char *id;
  oi_check_severity severity;
  const char *meaning;
} oi_check_rule;

/**
 * Every rule, in a fixed order; *pCount receives their number. The array
 * and its strings are static: never freed, never changed.
 */
TOLVANE_API const oi_check_rule *oi_check_rules(int *pCount);

/** "info", "warning" or "error" (static); "?" for any other value. */
TOLVANE_API const char *oi_check_severity_name(oi_check_severity severity);

/**
 * What check_oi_fits() does. Start from init_oi_check_options() and change
 * what you need; fields added later get their defaults there, so a caller
 * that uses it keeps working.
 *
 *  - maxRows: how many rows a finding lists at most (its count says how
 *    many there are in all); 5 by default, at least 1.
 *  - maxExpanded: the most bytes a gzip-compressed file may expand to; the
 *    file is unreadable beyond it. 2 GiB by default.
 */
typedef struct {
  int maxRows;
  unsigned long long maxExpanded;
} oi_check_options;

/** Fills *pOptions with the defaults. */
TOLVANE_API void init_oi_check_options(oi_check_options *pOptions);

/**
 * One finding. Repeats of one rule in one place (one HDU, column and
 * keyword, and one offending value where the value is what is wrong, such
 * as a STA_INDEX missing from its array) are one finding: count says how
 * many rows (or occurrences), rows lists the first of them.
 *
 *  - rule: the id of the rule (one of oi_check_rules(), static).
 *  - hdu: 1-based HDU number (1 = primary), or 0 for a finding about the
 *    file as a whole (a table kind missing, revisions mixed).
 *  - extname: the HDU's EXTNAME ("" for the primary, for an extension
 *    without one and for a finding about the file).
 *  - hasExtver, extver: the HDU's EXTVER, when it has one.
 *  - count: occurrences, at least 1.
 *  - nrows, rows: the first occurrences' 1-based row numbers (at most
 *    maxRows), nrows 0 and rows null for a finding not about rows.
 *  - column, keyword: the column (TTYPE) or keyword concerned, or null.
 *  - message: what is wrong, with the offending value.
 * Every string and the rows array (except rule) are malloc()ed and belong
 * to the report.
 */
typedef struct {
  const char *rule;
  oi_check_severity severity;
  int hdu;
  char *extname;
  int hasExtver;
  long extver;
  long long count;
  int nrows;
  long long *rows;
  char *column;
  char *keyword;
  char *message;
} oi_check_finding;

/**
 * What check_oi_fits() found in one file.
 *
 *  - revision: the revision the file declares (2 when its primary header
 *    says CONTENT = 'OIFITS2' or a table of the six revision-1 kinds says
 *    OI_REVN = 2, otherwise 1), 0 when it holds no OI table.
 *  - nfinding, finding: the findings, ordered by HDU (file-wide first), in
 *    the order found within an HDU; a malloc()ed array.
 *  - nerror, nwarning, ninfo: how many findings of each severity.
 */
typedef struct {
  int revision;
  long nfinding;
  oi_check_finding *finding;
  long nerror, nwarning, ninfo;
} oi_check_report;

/**
 * Checks the file at filename, a plain path (nothing of it is taken as
 * CFITSIO's extended file-name syntax; a gzip-compressed file is expanded
 * in memory), in one pass over its data. pOptions null means the defaults.
 *
 * On success *pReport holds the findings, to be released with
 * free_oi_check_report(); a file that breaks the standard is a success
 * with findings. When the file cannot be read at all (it does not exist,
 * is not FITS, is truncated, a header cannot be parsed, memory runs out)
 * the status is set, *pReport is left empty (it needs no release), and
 * the messages on CFITSIO's error stack name the file and HDU. Follows the
 * status convention of exchange.h, error report included.
 */
TOLVANE_API STATUS check_oi_fits(const char *filename,
                                 const oi_check_options *pOptions,
                                 oi_check_report *pReport, STATUS *pStatus);

/** Releases what *pReport holds and empties it; an empty one is fine. */
TOLVANE_API void free_oi_check_report(oi_check_report *pReport);

#ifdef __cplusplus
}
#endif

#endif /* TOLVANE_FILECHECK_H */
