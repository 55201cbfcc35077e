/*
 * The public headers as a C99 program sees them: all of them included, a
 * merge of two small datasets built by hand, the result checked, then
 * written and checked against the standard. Exits non-zero on any wrong
 * result.
 */
#include "exchange.h"
#include "filecheck.h"
#include "oifile.h"
#include "filemerge.h"
#include "streamahead.h"
#include "tolvane.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <glib/gstdio.h>

/* Builds two small datasets by hand, merges them in memory and as files, and compares the results
   with values worked out from the input. A failed check only adds to one shared count, which
   becomes the exit code at the end, so a single run reports every mismatch it reaches. The two
   inputs outlive the in-memory merges because they are later written to disk for the file merge.
   The in-memory result also goes through a write and a standards check before it is released. */
static int failures = 0;

/* Evaluates the condition once, so a call with an effect, such as making the folder, may stand
   inside it. Execution goes on after a failure, hence the separate if before code that indexes a
   result. The do/while makes it one statement, fit for an if without braces. */
#define CHECK(cond)                                                          \
  do {                                                                       \
    if (!(cond)) {                                                           \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__,      \
              #cond);                                                        \
      ++failures;                                                            \
    }                                                                        \
  } while (0)

/* One target named `name` under `id`, one instrument of two channels from
 * `wave0`, and one OI_VIS2 table of two records on that target. */
static void fill(oi_fits *pOi, const char *name, int id, const char *insname,
                 float wave0) {
  oi_wavelength *pWave;
  oi_vis2 *pVis2;
  long r;
  int i;

  /* Has to come first: the caller passes an uninitialised struct, and the appends and the hash
     insert below build on what it sets. */
  init_oi_fits(pOi);
  pOi->targets.revision = 1;
  pOi->targets.ntarget = 1;
  pOi->targets.targ = calloc(1, sizeof(target));
  pOi->targets.targ[0].target_id = id;
  /* The copy has no length check, so names passed in must fit the field with their terminator. */
  strcpy(pOi->targets.targ[0].target, name);

  pWave = calloc(1, sizeof *pWave);
  pWave->revision = 1;
  strcpy(pWave->insname, insname);
  pWave->nwave = 2;
  pWave->eff_wave = malloc(2 * sizeof(float));
  pWave->eff_band = malloc(2 * sizeof(float));
  for (i = 0; i < 2; ++i) {
    /* With wave0 1.5e-6 the channels are 1.5e-6 and 1.6e-6; with 2.0e-6 they are 2.0e-6 and
       2.1e-6. That difference under one instrument name is what makes the merge keep both tables. */
    pWave->eff_wave[i] = wave0 + 1e-7f * i;
    pWave->eff_band[i] = 5e-8f;
  }
  pOi->wavelengthList = g_list_append(pOi->wavelengthList, pWave);
  ++pOi->numWavelength;
  /* The key is the name inside the table itself, not a copy, so the name must not change or be
     freed while the entry exists. List, count and hash are kept in step by hand. */
  g_hash_table_insert(pOi->wavelengthHash, pWave->insname, pWave);

  pVis2 = calloc(1, sizeof *pVis2);
  pVis2->revision = 1;
  strcpy(pVis2->date_obs, "2024-03-15");
  /* No array table is added to go with this name; main expects the merged table to come out with
     the name empty. */
  strcpy(pVis2->arrname, "VLTI");
  strcpy(pVis2->insname, insname);
  pVis2->numrec = 2;
  pVis2->nwave = 2;
  /* Zeroed because the fields not set below must stay 0, the MJD above all, which check_written
     relies on. */
  pVis2->record = calloc(2, sizeof(oi_vis2_record));
  for (r = 0; r < 2; ++r) {
    oi_vis2_record *pRec = &pVis2->record[r];
    pRec->target_id = id;
    pRec->time = 10.0 * r;
    pRec->vis2data = malloc(2 * sizeof(DATA));
    pRec->vis2err = malloc(2 * sizeof(DATA));
    pRec->flag = malloc(2 * sizeof(BOOL));
    for (i = 0; i < 2; ++i) {
      /* Record 0 holds 0.5 and 0.6, record 1 holds 1.5 and 1.6. main compares for exact equality,
         so its expression adds the terms in this same order. */
      pRec->vis2data[i] = 0.5 + r + 0.1 * i;
      pRec->vis2err[i] = 0.01;
      pRec->flag[i] = (BOOL)(i == 1);
    }
    pRec->sta_index[0] = 1;
    pRec->sta_index[1] = 2;
  }
  pOi->vis2List = g_list_append(pOi->vis2List, pVis2);
  ++pOi->numVis2;
}

/* *pOi written and checked: its records were taken at MJD 0, long before
 * interferometry. */
static void check_written(oi_fits *pOi) {
  char path[80], created[82];
  oi_check_options options;
  oi_check_report report;
  const oi_check_rule *rules;
  STATUS status = 0;
  long i;
  int n = 0, found = 0;

  /* The plain and the valgrind run may share a folder: a stack address
     differs between processes. */
  sprintf(path, "c99_headers_%lx.fits", (unsigned long)(size_t)&n);
  /* The leading ! asks CFITSIO to replace a file of that name left by an earlier run. */
  sprintf(created, "!%s", path);
  write_oi_fits(created, *pOi, &status);
  CHECK(status == 0);
  init_oi_check_options(&options);
  CHECK(options.maxRows == 5);
  /* Caps the rows listed per finding, not the records counted: two bad records should give a count
     of 2 but one listed row. */
  options.maxRows = 1;
  check_oi_fits(path, &options, &report, &status);
  CHECK(status == 0);
  if (status == 0) {
    CHECK(report.revision == 1);
    for (i = 0; i < report.nfinding; ++i) {
      const oi_check_finding *pFinding = &report.finding[i];
      CHECK(pFinding->nrows <= 1);
      if (strcmp(pFinding->rule, "data.mjd-range") == 0) {
        ++found;
        CHECK(pFinding->severity == OI_CHECK_WARNING);
        CHECK(strcmp(pFinding->extname, "OI_VIS2") == 0);
        CHECK(strcmp(pFinding->column, "MJD") == 0);
        CHECK(pFinding->keyword == NULL);
        CHECK(pFinding->count == 2 && pFinding->nrows == 1);
        CHECK(pFinding->rows[0] == 1);
      }
    }
    /* One finding for each of the two OI_VIS2 tables of the merged dataset, not one per record. */
    CHECK(found == 2);
    CHECK(report.nwarning == 2);
    free_oi_check_report(&report);
    CHECK(report.nfinding == 0 && report.finding == NULL);
  }
  {
    /* A plain path, never replaced unless asked: the file there stays, and
       the system's reason is told. */
    oi_write_options writing;
    /* A status of its own, since the first write is meant to fail and the outer one is used again
       further down. */
    STATUS writeStatus = 0;
    init_oi_write_options(&writing);
    CHECK(writing.version == OI_WRITE_OPTIONS_VERSION && !writing.overwrite);
    write_oi_file(path, pOi, &writing, &writeStatus);
    CHECK(writeStatus != 0 && oi_system_error() == EEXIST);
    writeStatus = 0;
    writing.overwrite = 1;
    write_oi_file(path, pOi, &writing, &writeStatus);
    CHECK(writeStatus == 0 && oi_system_error() == 0);
    check_oi_fits(path, NULL, &report, &writeStatus);
    CHECK(writeStatus == 0 && report.nerror == 0);
    if (writeStatus == 0)
      free_oi_check_report(&report);
  }
  remove(path);

  rules = oi_check_rules(&n);
  CHECK(n > 40 && rules != NULL);
  CHECK(strcmp(oi_check_severity_name(OI_CHECK_WARNING), "warning") == 0);
  /* A file that cannot be read: a status, and nothing to release. */
  oi_hush_errors = 1;
  check_oi_fits("no such file.fits", NULL, &report, &status);
  oi_hush_errors = 0;
  CHECK(status != 0);
  CHECK(report.nfinding == 0 && report.finding == NULL);
  /* Drops the messages of the expected failure from CFITSIO's stack, so they do not mix with those
     of later calls. */
  fits_clear_errmsg();
}

int main(void) {
  oi_fits a, b, merged, single;
  const oi_vis2 *pOut;
  const char *summary;
  int result;

  fill(&a, "Vega", 7, "AMBER", 1.5e-6f);
  fill(&b, "Altair", 3, "AMBER", 2.0e-6f);

  /* The argument list varies in length and ends at a null pointer. The cast matters: a bare NULL
     may be a plain integer 0, which need not be passed as a pointer is. */
  result = merge_oi_fits(&merged, &a, &b, (oi_fits *)NULL);
  CHECK(result == OI_MERGE_OK);
  CHECK(merged.targets.ntarget == 2);
  if (merged.targets.ntarget == 2) {
    CHECK(strcmp(merged.targets.targ[0].target, "Vega") == 0);
    /* Targets are renumbered from 1 in input order, so 7 becomes 1 and 3 becomes 2; the records
       checked below must follow. */
    CHECK(merged.targets.targ[0].target_id == 1);
    CHECK(strcmp(merged.targets.targ[1].target, "Altair") == 0);
    CHECK(merged.targets.targ[1].target_id == 2);
  }
  CHECK(merged.numArray == 0);
  /* Same name, other channels: the second copy is renamed. */
  CHECK(merged.numWavelength == 2);
  CHECK(oi_fits_lookup_wavelength(&merged, "AMBER") != NULL);
  CHECK(oi_fits_lookup_wavelength(&merged, "ins002") != NULL);
  CHECK(merged.numVis2 == 2);
  if (merged.numVis2 == 2) {
    pOut = g_list_nth_data(merged.vis2List, 1);
    CHECK(strcmp(pOut->insname, "ins002") == 0);
    CHECK(pOut->arrname[0] == '\0');
    CHECK(pOut->numrec == 2);
    CHECK(pOut->record[0].target_id == 2 && pOut->record[1].target_id == 2);
    CHECK(pOut->record[1].vis2data[1] == 0.5 + 1 + 0.1);
    CHECK(pOut->record[1].flag[1] == 1);
  }
  summary = format_oi_fits_summary(&merged);
  CHECK(strncmp(summary, "OIFITS data:\n", 13) == 0);
  /* The text belongs to the shared pGStr, so it is not freed here. */
  CHECK(pGStr != NULL && summary == pGStr->str);
  check_written(&merged);
  free_oi_fits(&merged);

  /* A single input and its terminator. */
  result = merge_oi_fits(&single, &a, (oi_fits *)NULL);
  CHECK(result == OI_MERGE_OK);
  CHECK(single.targets.ntarget == 1);
  CHECK(single.numVis2 == 1);
  if (single.numVis2 == 1)
    CHECK(((oi_vis2 *)single.vis2List->data)->record[0].target_id == 1);
  free_oi_fits(&single);

  CHECK(OI_MERGE_MAX_TARGETS == 99);
  CHECK(OI_MERGE_TOO_MANY_TARGETS != OI_MERGE_OK);
  CHECK(OI_MERGE_NO_MEMORY != OI_MERGE_OK);

  /* The lossless merge of files, through its options. */
  {
    /* An array, not a pointer to a literal, because g_mkdtemp writes the final name over the X
       characters. The paths can therefore be built only after that call. */
    char folder[] = "/tmp/tolvane-c99-XXXXXX";
    char in1[64], in2[64], out[64];
    const char *inputs[2];
    char *report = NULL;
    STATUS status = 0;
    oi_file_merge_options options;
    oi_selection selection;
    GList *keep = NULL;

    CHECK(g_mkdtemp(folder) != NULL);
    snprintf(in1, sizeof in1, "%s/a.fits", folder);
    snprintf(in2, sizeof in2, "%s/b.fits", folder);
    snprintf(out, sizeof out, "%s/out.fits", folder);
    write_oi_fits(in1, a, &status);
    write_oi_fits(in2, b, &status);
    CHECK(status == 0);
    inputs[0] = in1;
    inputs[1] = in2;
    init_oi_file_merge_options(&options);
    CHECK(options.version == OI_FILE_MERGE_OPTIONS_VERSION);
    CHECK(options.selection == NULL && options.overwrite == 0);
    CHECK(options.concat == 0 && options.dedup == 0 && options.sort == NULL);
    init_oi_selection(&selection);
    /* The list holds the literal itself, so g_list_free later releases just the nodes. The
       selection points at this list, which must last until the second merge is done. */
    keep = g_list_append(keep, (gpointer) "Altair");
    selection.targetList = keep;
    options.selection = &selection;
    options.quiet = 1;
    merge_oi_files(inputs, 2, out, &options, &report, &status);
    CHECK(status == 0);
    CHECK(report != NULL && strstr(report, "\"report_version\": 1") != NULL);
    free(report);
    read_oi_fits(out, &single, &status);
    /* Only Altair was selected, so the Vega target and its table are left out. */
    CHECK(status == 0 && single.targets.ntarget == 1 && single.numVis2 == 1);
    if (single.targets.ntarget == 1)
      CHECK(strcmp(single.targets.targ[0].target, "Altair") == 0);
    free_oi_fits(&single);
    /* An existing output is refused without overwrite, and left alone. */
    oi_hush_errors = 1;
    merge_oi_files(inputs, 2, out, &options, &report, &status);
    /* report still held the freed pointer before this call, so finding null shows that the call
       reset it. */
    CHECK(status == FILE_NOT_CREATED && report == NULL);
    oi_hush_errors = 0;
    {
      /* The streaming merge, its inputs read ahead. */
      oi_merge_ahead_options ahead;
      oi_merge_stream *pStream = new_oi_merge_stream(NULL);
      init_oi_merge_ahead_options(&ahead);
      CHECK(ahead.version == OI_MERGE_AHEAD_OPTIONS_VERSION &&
            ahead.threads == 0);
      /* Clears the refusal just provoked, which would otherwise carry into the stream calls. */
      status = 0;
      read_oi_merge_inputs_ahead(pStream, inputs, 2, &ahead, &status);
      add_oi_merge_input(pStream, in1, &status);
      add_oi_merge_input(pStream, in2, &status);
      /* Two inputs, not four: reading ahead does not itself add any. */
      CHECK(status == 0 && oi_merge_stream_inputs(pStream) == 2);
      free_oi_merge_stream(pStream);
    }
    g_list_free(keep);
    /* The files go first, since g_rmdir removes only an empty folder. */
    g_remove(in1);
    g_remove(in2);
    g_remove(out);
    g_rmdir(folder);
  }

  free_oi_fits(&a);
  free_oi_fits(&b);
  if (failures != 0)
    fprintf(stderr, "%d checks failed\n", failures);
  /* Not the count itself: an exit status keeps only its low 8 bits on POSIX, so 256 failures would
     read as success. */
  return failures == 0 ? 0 : 1;
}
