/*
 * Every path of the C interface that ends in failure, and a round trip
 * that succeeds, in one C99 program that the tests run under valgrind's
 * leak check (and the sanitizer build under LeakSanitizer): failed reads of
 * missing, foreign, target-less, truncated, damaged and hostile files;
 * failed writes to a missing folder, over an existing file and of an
 * incomplete table; failed merges and streaming merges. Nothing that the
 * library allocates may outlive its release. Exits non-zero on any wrong
 * status.
 */
#define _XOPEN_SOURCE 700

#include "exchange.h"
#include "oifile.h"
#include "oiselect.h"
#include "tolvane.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int failures = 0;
static char folder[] = "/tmp/tolvane-failure-paths-XXXXXX";

#define CHECK(cond)                                                          \
  do {                                                                       \
    if (!(cond)) {                                                           \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__,      \
              #cond);                                                        \
      ++failures;                                                            \
    }                                                                        \
  } while (0)

static const char *path_of(const char *name) {
  static char paths[8][256];
  static int next = 0;
  char *path = paths[next++ % 8];
  snprintf(path, 256, "%s/%s", folder, name);
  return path;
}

/* A dataset of `ntarget` targets T0, T1, ..., one instrument and one
 * OI_VIS2 table of three records of two channels. */
static void fill(oi_fits *pOi, int ntarget, const char *insname) {
  oi_wavelength *pWave = calloc(1, sizeof *pWave);
  oi_vis2 *pVis2 = calloc(1, sizeof *pVis2);
  long r;
  int i;

  init_oi_fits(pOi);
  pOi->targets.ntarget = ntarget;
  pOi->targets.targ = calloc((size_t)ntarget, sizeof(target));
  for (i = 0; i < ntarget; ++i) {
    pOi->targets.targ[i].target_id = i + 1;
    snprintf(pOi->targets.targ[i].target, 17, "%s T%d", insname, i);
  }
  pWave->revision = 1;
  strcpy(pWave->insname, insname);
  pWave->nwave = 2;
  pWave->eff_wave = malloc(2 * sizeof(float));
  pWave->eff_band = malloc(2 * sizeof(float));
  for (i = 0; i < 2; ++i) {
    pWave->eff_wave[i] = 1.5e-6f + 1e-7f * (float)i;
    pWave->eff_band[i] = 5e-8f;
  }
  pOi->wavelengthList = g_list_append(NULL, pWave);
  pOi->numWavelength = 1;
  g_hash_table_insert(pOi->wavelengthHash, pWave->insname, pWave);

  pVis2->revision = 1;
  strcpy(pVis2->date_obs, "2024-03-15");
  strcpy(pVis2->insname, insname);
  pVis2->numrec = 3;
  pVis2->nwave = 2;
  pVis2->record = calloc(3, sizeof(oi_vis2_record));
  for (r = 0; r < 3; ++r) {
    oi_vis2_record *pRec = &pVis2->record[r];
    pRec->target_id = 1 + (int)(r % ntarget);
    pRec->mjd = 60384.0 + (double)r;
    pRec->vis2data = malloc(2 * sizeof(DATA));
    pRec->vis2err = malloc(2 * sizeof(DATA));
    pRec->flag = malloc(2 * sizeof(BOOL));
    for (i = 0; i < 2; ++i) {
      pRec->vis2data[i] = 0.5;
      pRec->vis2err[i] = 0.01;
      pRec->flag[i] = (BOOL)(i == 1);
    }
    pRec->sta_index[0] = 1;
    pRec->sta_index[1] = 2;
  }
  pOi->vis2List = g_list_append(NULL, pVis2);
  pOi->numVis2 = 1;
}

static void write_text(const char *path, const char *text, size_t length) {
  FILE *f = fopen(path, "wb");
  fwrite(text, 1, length, f);
  fclose(f);
}

static void copy_prefix(const char *from, const char *to, long bytes) {
  char *buffer = malloc((size_t)bytes);
  FILE *in = fopen(from, "rb");
  CHECK(fread(buffer, 1, (size_t)bytes, in) == (size_t)bytes);
  fclose(in);
  write_text(to, buffer, (size_t)bytes);
  free(buffer);
}

/* Reads path, which must fail with `expected` and leave *pOi empty. */
static void read_fails(const char *path, STATUS expected) {
  oi_fits oi;
  STATUS status = 0;
  read_oi_fits(path, &oi, &status);
  if (status != expected)
    fprintf(stderr, "%s: status %d, not %d\n", path, status, expected);
  CHECK(status == expected);
  CHECK(oi.numVis2 == 0 && oi.vis2List == NULL && oi.targets.targ == NULL);
  free_oi_fits(&oi);
}

/* A copy of `from` with the first card called `name` in the header of HDU
 * `hdu` replaced by the 80 characters of `card`, byte for byte. */
static void with_card(const char *from, const char *to, int hdu,
                      const char *name, const char *card) {
  fitsfile *f = NULL;
  STATUS status = 0;
  LONGLONG head = 0, data = 0, end = 0;
  long size, at;
  char *bytes;
  FILE *in;

  fits_open_file(&f, from, READONLY, &status);
  fits_movabs_hdu(f, hdu, NULL, &status);
  fits_get_hduaddrll(f, &head, &data, &end, &status);
  fits_close_file(f, &status);
  CHECK(status == 0);
  in = fopen(from, "rb");
  fseek(in, 0, SEEK_END);
  size = ftell(in);
  rewind(in);
  bytes = malloc((size_t)size);
  CHECK(fread(bytes, 1, (size_t)size, in) == (size_t)size);
  fclose(in);
  for (at = (long)head; at < (long)data; at += 80)
    if (strncmp(bytes + at, name, strlen(name)) == 0) {
      memset(bytes + at, ' ', 80);
      memcpy(bytes + at, card, strlen(card));
      break;
    }
  write_text(to, bytes, (size_t)size);
  free(bytes);
}

static void reads(const char *good_) {
  fitsfile *f = NULL;
  STATUS status = 0;
  long size;
  FILE *in;
  char card[81], good[256];

  snprintf(good, sizeof good, "%s", good_);
  read_fails(path_of("missing.fits"), FILE_NOT_OPENED);
  {
    char text[3200];
    int i;
    for (i = 0; i < 200; ++i)
      memcpy(text + 16 * i, "not a FITS file\n", 16);
    write_text(path_of("text.fits"), text, sizeof text);
  }
  read_fails(path_of("text.fits"), UNKNOWN_REC);

  /* A primary HDU alone: no OI_TARGET. */
  fits_create_file(&f, path_of("primary.fits"), &status);
  fits_create_img(f, BYTE_IMG, 0, NULL, &status);
  fits_close_file(f, &status);
  CHECK(status == 0);
  read_fails(path_of("primary.fits"), BAD_HDU_NUM);

  /* Cut inside the data table. */
  in = fopen(good, "rb");
  fseek(in, 0, SEEK_END);
  size = ftell(in);
  fclose(in);
  copy_prefix(good, path_of("cut.fits"), size - 2880 - 100);
  read_fails(path_of("cut.fits"), READ_ERROR);

  /* OI_VIS2 without its VIS2ERR column. */
  copy_prefix(good, path_of("damaged.fits"), size);
  status = 0;
  fits_open_file(&f, path_of("damaged.fits"), READWRITE, &status);
  fits_movnam_hdu(f, BINARY_TBL, (char *)"OI_VIS2", 0, &status);
  fits_delete_col(f, 6, &status);
  fits_close_file(f, &status);
  CHECK(status == 0);
  read_fails(path_of("damaged.fits"), COL_NOT_FOUND);

  /* Cards CFITSIO cannot parse or convert safely. */
  memset(card, 0, sizeof card);
  memcpy(card, "TTYPE2  = ", 10);
  memset(card + 10, 'X', 70);
  with_card(good, path_of("ttype.fits"), 2, "TTYPE2", card);
  read_fails(path_of("ttype.fits"), NO_QUOTE);
  memset(card + 10, '9', 60);
  card[70] = '\0';
  memcpy(card, "OI_REVN = ", 10);
  with_card(good, path_of("revn.fits"), 4, "OI_REVN", card);
  read_fails(path_of("revn.fits"), BAD_INTKEY);

  /* The single-table readers, on a file this program opened. */
  status = 0;
  fits_open_file(&f, path_of("damaged.fits"), READONLY, &status);
  {
    oi_vis2 vis2;
    oi_t3 t3;
    oi_array array;
    memset(&vis2, 0, sizeof vis2);
    CHECK(read_next_oi_vis2(f, &vis2, &status) == COL_NOT_FOUND);
    free_oi_vis2(&vis2);
    status = 0;
    CHECK(read_next_oi_t3(f, &t3, &status) == END_OF_FILE);
    status = 0;
    CHECK(read_oi_array(f, (char *)"NONE", &array, &status) == BAD_HDU_NUM);
    free_oi_array(&array);
  }
  status = 0;
  fits_close_file(f, &status);
}

static void writes(const oi_fits *pOi) {
  STATUS status = 0;
  oi_vis2 *pVis2 = pOi->vis2List->data;
  oi_vis2 broken = *pVis2;
  fitsfile *f = NULL;

  CHECK(write_oi_fits(path_of("no/such/folder.fits"), *pOi, &status) ==
        FILE_NOT_CREATED);
  status = 0;
  CHECK(write_oi_fits(path_of("good.fits"), *pOi, &status) ==
        FILE_NOT_CREATED);

  /* A table that claims rows it has no arrays for. */
  broken.record = NULL;
  status = 0;
  fits_create_file(&f, path_of("broken.fits"), &status);
  fits_create_img(f, BYTE_IMG, 0, NULL, &status);
  CHECK(write_oi_vis2(f, broken, 1, &status) == NULL_INPUT_PTR);
  status = 0;
  fits_close_file(f, &status);

  /* A table into a file open read-only. */
  status = 0;
  fits_open_file(&f, path_of("good.fits"), READONLY, &status);
  CHECK(write_oi_vis2(f, *pVis2, 1, &status) == READONLY_FILE);
  status = 0;
  fits_close_file(f, &status);
}

static void merges(const oi_fits *pOi) {
  oi_fits many1, many2, out;
  GList *list = NULL;
  oi_merge_stream *pStream;
  STATUS status = 0;
  int result = OI_MERGE_OK;

  fill(&many1, 60, "A");
  fill(&many2, 60, "B");
  CHECK(merge_oi_fits(&out, &many1, &many2, NULL) ==
        OI_MERGE_TOO_MANY_TARGETS);
  free_oi_fits(&out);
  list = g_list_append(g_list_append(NULL, &many1), &many2);
  CHECK(merge_oi_fits_list(list, &out) == OI_MERGE_TOO_MANY_TARGETS);
  free_oi_fits(&out);
  g_list_free(list);

  /* The streaming merge: a missing input, too many targets, a folder that
   * is not there. */
  status = 0;
  write_oi_fits(path_of("many1.fits"), many1, &status);
  write_oi_fits(path_of("many2.fits"), many2, &status);
  CHECK(status == 0);
  pStream = new_oi_merge_stream(NULL);
  CHECK(add_oi_merge_input(pStream, path_of("missing.fits"), &status) ==
        FILE_NOT_OPENED);
  status = 0;
  add_oi_merge_input(pStream, path_of("many1.fits"), &status);
  add_oi_merge_input(pStream, path_of("many2.fits"), &status);
  CHECK(status == 0);
  write_oi_merge(pStream, path_of("merged.fits"), &result, &status);
  CHECK(result == OI_MERGE_TOO_MANY_TARGETS && status == 0);
  free_oi_merge_stream(pStream);

  pStream = new_oi_merge_stream(NULL);
  add_oi_merge_input(pStream, path_of("good.fits"), &status);
  CHECK(write_oi_merge(pStream, path_of("no/such/merged.fits"), &result,
                       &status) == FILE_NOT_CREATED);
  free_oi_merge_stream(pStream);

  free_oi_fits(&many1);
  free_oi_fits(&many2);
  (void)pOi;
}

/* What succeeds: read, select, merge with itself, write, read back. */
static void round_trip(void) {
  oi_fits in, merged, back;
  oi_selection selection;
  STATUS status = 0;

  CHECK(read_oi_fits(path_of("good.fits"), &in, &status) == 0);
  init_oi_selection(&selection);
  select_oi_fits(&in, &selection);
  CHECK(merge_oi_fits(&merged, &in, &in, NULL) == OI_MERGE_OK);
  CHECK(write_oi_fits(path_of("merged-twice.fits"), merged, &status) == 0);
  CHECK(read_oi_fits(path_of("merged-twice.fits"), &back, &status) == 0);
  CHECK(back.numVis2 == 2 && back.targets.ntarget == 2);
  CHECK(format_oi_fits_summary(&back) != NULL);
  free_oi_fits(&back);
  free_oi_fits(&merged);
  free_oi_fits(&in);
}

int main(void) {
  oi_fits oi;
  STATUS status = 0;
  char command[300];

  if (mkdtemp(folder) == NULL) {
    perror("mkdtemp");
    return 1;
  }
  oi_hush_errors = 1;
  fill(&oi, 2, "W");
  CHECK(write_oi_fits(path_of("good.fits"), oi, &status) == 0);
  reads(path_of("good.fits"));
  writes(&oi);
  merges(&oi);
  round_trip();
  free_oi_fits(&oi);
  fits_clear_errmsg();

  snprintf(command, sizeof command, "rm -rf '%s'", folder);
  if (system(command) != 0)
    ++failures;
  if (failures != 0)
    fprintf(stderr, "%d checks failed\n", failures);
  return failures == 0 ? 0 : 1;
}
