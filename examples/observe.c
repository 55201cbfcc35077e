/*
 * observe: writes example OIFITS files of a simple model, a uniform-disk
 * star of 3 milliarcseconds, observed on three nights with two instruments
 * on two arrays.
 *
 *   observe [--spectra] OUTDIR
 *
 * Each night has its own target table (the star and a calibrator under
 * night-specific IDs), its array, its instrument's wavelength table and one
 * OI_VIS, OI_VIS2 and OI_T3 table. Two nights use the same near-infrared
 * instrument, so a merge of the three files shares its wavelength table.
 * The noise is pseudo-random with a fixed seed: the files are the same at
 * every run.
 *
 * With --spectra each file also gets what current instruments write beyond
 * the library's records, added with CFITSIO itself: an OI_FLUX table (the
 * star's calibrated spectrum, OI_REVN 1 of revision 2) and an NS_SNR column
 * in its OI_VIS2 table.
 */
#define _XOPEN_SOURCE 700 /* j1() */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "oifile.h"

#define MAS (M_PI / 180.0 / 3600.0 / 1000.0) /* radians */
#define NTEL 3
#define NBASE 3 /* baselines of NTEL telescopes */
#define NHOUR 4 /* snapshots per night */

typedef struct {
  const char *name;
  double east[NTEL], north[NTEL]; /* station positions, metres */
} array_model;

/* first and last are the centres of the two outermost channels, both included, so nwave must be at
   least 2: the channel step is their distance divided by nwave - 1. */
typedef struct {
  const char *name;
  int nwave;
  double first, last; /* metres */
} instrument_model;

typedef struct {
  const char *file;
  const char *date;
  const array_model *array;
  const instrument_model *instrument;
  int starId, calibratorId; /* this night's TARGET_IDs */
} night_model;

static const array_model kNorth = {"NORTH", {0.0, 35.0, 12.0},
                                   {0.0, 10.0, 48.0}};
static const array_model kSouth = {"SOUTH", {0.0, -60.0, 80.0},
                                   {0.0, 45.0, 95.0}};
static const instrument_model kInfrared = {"NIR_LR", 8, 1.50e-6, 2.40e-6};
/* build_night recognises this instrument by its address when it flags the first OI_T3 channel, so
   a night must point to this object and not to a copy. */
static const instrument_model kVisible = {"VIS_HR", 16, 0.60e-6, 0.90e-6};

/* An entry's index is also its day: it is added to MJD 60383 when the tables are filled, so the
   dates must stay consecutive and in this order. */
static const night_model kNights[] = {
    {"night1_north_nir.fits", "2024-03-14", &kNorth, &kInfrared, 1, 2},
    {"night2_south_vis.fits", "2024-03-15", &kSouth, &kVisible, 3, 7},
    {"night3_south_nir.fits", "2024-03-16", &kSouth, &kInfrared, 5, 4},
};

/* The baselines are 0-1, 1-2 and 0-2, so the third is the vector sum of the first two. The OI_T3
   records depend on this order: they store baselines 0 and 1 and leave the third implied. */
static const int kStation1[NBASE] = {0, 1, 0};
static const int kStation2[NBASE] = {1, 2, 2};

/* All the noise of a run comes from this one sequence, so adding or reordering a noise() call
   changes each value drawn after it. With --spectra numbers are also drawn between the nights,
   which gives the second and third nights other values than a plain run. */
static unsigned long noiseState = 12345;

/* A pseudo-random number in [-1, 1]: reproducible noise. */
static double noise(void) {
  /* The product wraps modulo 2^64, which needs a 64-bit unsigned long. The shift keeps the upper
     53 bits, as many as a double holds exactly, and dividing by 2^52 gives 0 to just below 2,
     centred on zero by the subtraction. */
  noiseState = noiseState * 6364136223846793005UL + 1442695040888963407UL;
  return (double)(noiseState >> 11) / (double)(1UL << 52) - 1.0;
}

/* Complex visibility of a uniform disk of diameter theta (radians): real. */
static double disk_visibility(double u, double v, double lambda, double theta) {
  const double x = M_PI * theta * sqrt(u * u + v * v) / lambda;
  /* A zero diameter or baseline would give 0/0, so the limit 1 is returned; the calibrator takes
     this path at every wavelength. For the star, 100 m at 1.5 micrometres gives x = 3.05 and about
     0.21; just past x = 3.83 the result is negative. */
  return x < 1e-9 ? 1.0 : 2.0 * j1(x) / x;
}

/* Exits on failure, so callers use the result unchecked. They also rely on the zero fill: the
   flags of OI_VIS and OI_VIS2, for instance, are never set afterwards. */
static void *xcalloc(size_t n, size_t size) {
  void *p = calloc(n ? n : 1, size);
  if (p == NULL) {
    fprintf(stderr, "observe: out of memory\n");
    exit(1);
  }
  return p;
}

/* Projects a ground baseline for hour angle h (radians): a simple rotation. */
static void project(const array_model *a, int s1, int s2, double h, double *u,
                    double *v) {
  /* At h = 0, stations 0 and 1 of NORTH give u = 35 and v = 0.8 * 10 = 8. Both formulas are linear
     in the baseline, so the projected sides of a triangle still add up. */
  const double be = a->east[s2] - a->east[s1];
  const double bn = a->north[s2] - a->north[s1];
  *u = be * cos(h) + bn * sin(h);
  *v = (-be * sin(h) + bn * cos(h)) * 0.8;
}

static target make_target(int id, const char *name, double ra, double dec) {
  target t;
  memset(&t, 0, sizeof t);
  t.target_id = id;
  snprintf(t.target, sizeof t.target, "%s", name);
  t.raep0 = ra;
  t.decep0 = dec;
  t.equinox = 2000.0f;
  snprintf(t.veltyp, sizeof t.veltyp, "LSR");
  snprintf(t.veldef, sizeof t.veldef, "OPTICAL");
  snprintf(t.spectyp, sizeof t.spectyp, "K0III");
  return t;
}

/* Targets, array and wavelengths are filled first because the observations refer to them by
   TARGET_ID, ARRNAME, STA_INDEX and INSNAME, and are computed at the wavelengths stored in pWave.
   night must point into kNights, since its offset there gives the date. The caller frees what *pOi
   holds. */
static void build_night(const night_model *night, oi_fits *pOi) {
  const array_model *a = night->array;
  const instrument_model *ins = night->instrument;
  const double theta = 3.0 * MAS;
  const int nwave = ins->nwave;
  int t, i, h, b, k;

  init_oi_fits(pOi);
  pOi->targets.ntarget = 2;
  pOi->targets.targ = xcalloc(2, sizeof(target));
  pOi->targets.targ[0] = make_target(night->starId, "HD 100546", 165.0, -70.2);
  pOi->targets.targ[1] = make_target(night->calibratorId, "HD 101531", 175.1,
                                     -69.8);

  oi_array *pArray = xcalloc(1, sizeof *pArray);
  pArray->revision = 1;
  snprintf(pArray->arrname, sizeof pArray->arrname, "%s", a->name);
  snprintf(pArray->frame, sizeof pArray->frame, "GEOCENTRIC");
  pArray->nelement = NTEL;
  pArray->elem = xcalloc(NTEL, sizeof(element));
  for (t = 0; t < NTEL; ++t) {
    element *e = &pArray->elem[t];
    snprintf(e->tel_name, sizeof e->tel_name, "%c%d", a->name[0], t + 1);
    snprintf(e->sta_name, sizeof e->sta_name, "%s%02d", a->name, t + 1);
    e->sta_index = t + 1;
    e->diameter = 1.8f;
    e->staxyz[0] = a->east[t];
    e->staxyz[1] = a->north[t];
  }
  pOi->arrayList = g_list_append(NULL, pArray);
  pOi->numArray = 1;

  oi_wavelength *pWave = xcalloc(1, sizeof *pWave);
  pWave->revision = 1;
  snprintf(pWave->insname, sizeof pWave->insname, "%s", ins->name);
  pWave->nwave = nwave;
  pWave->eff_wave = xcalloc(nwave, sizeof(float));
  pWave->eff_band = xcalloc(nwave, sizeof(float));
  for (i = 0; i < nwave; ++i) {
    /* Eight channels from 1.5 to 2.4 micrometres lie 0.9 / 7 = 0.129 apart. The same step serves
       as the bandwidth, so neighbouring channels meet without a gap. */
    pWave->eff_wave[i] =
        (float)(ins->first + (ins->last - ins->first) * i / (nwave - 1));
    pWave->eff_band[i] = (float)((ins->last - ins->first) / (nwave - 1));
  }
  pOi->wavelengthList = g_list_append(NULL, pWave);
  pOi->numWavelength = 1;

  /* Every snapshot observes the star, then the calibrator (a point source). */
  const long nsnap = 2 * NHOUR;
  oi_vis *pVis = xcalloc(1, sizeof *pVis);
  oi_vis2 *pVis2 = xcalloc(1, sizeof *pVis2);
  oi_t3 *pT3 = xcalloc(1, sizeof *pT3);
  pVis->revision = pVis2->revision = pT3->revision = 1;
  snprintf(pVis->date_obs, sizeof pVis->date_obs, "%s", night->date);
  snprintf(pVis2->date_obs, sizeof pVis2->date_obs, "%s", night->date);
  snprintf(pT3->date_obs, sizeof pT3->date_obs, "%s", night->date);
  snprintf(pVis->arrname, sizeof pVis->arrname, "%s", a->name);
  snprintf(pVis2->arrname, sizeof pVis2->arrname, "%s", a->name);
  snprintf(pT3->arrname, sizeof pT3->arrname, "%s", a->name);
  snprintf(pVis->insname, sizeof pVis->insname, "%s", ins->name);
  snprintf(pVis2->insname, sizeof pVis2->insname, "%s", ins->name);
  snprintf(pT3->insname, sizeof pT3->insname, "%s", ins->name);
  pVis->nwave = pVis2->nwave = pT3->nwave = nwave;
  pVis->numrec = pVis2->numrec = nsnap * NBASE;
  pT3->numrec = nsnap;
  pVis->record = xcalloc(pVis->numrec, sizeof(oi_vis_record));
  pVis2->record = xcalloc(pVis2->numrec, sizeof(oi_vis2_record));
  pT3->record = xcalloc(pT3->numrec, sizeof(oi_t3_record));

  const double mjd0 = 60383.0 + (night - kNights);
  for (k = 0; k < nsnap; ++k) {
    const int onStar = k % 2 == 0;
    /* Snapshots come in pairs: k = 6 and 7 both give h = 3, first the star, then the calibrator. A
       pair shares one hour angle, between -0.5 and 0.25 over the night, and so the same projected
       baselines. */
    h = k / 2;
    const double hour = (h - NHOUR / 2.0) * 0.25;  /* radians */
    /* Seconds from 0h of the night's first date, running on past midnight: the last calibrator is
       at 25.1 h, or 90360 s, and its MJD falls on the next day. */
    const double time = 3600.0 * (22.0 + h + 0.1 * !onStar);
    const double diameter = onStar ? theta : 0.0;
    double u[NBASE], v[NBASE];
    for (b = 0; b < NBASE; ++b)
      project(a, kStation1[b], kStation2[b], hour, &u[b], &v[b]);
    for (b = 0; b < NBASE; ++b) {
      /* Records run snapshot by snapshot with the baselines inside: k = 2, b = 1 is record 7. The
         same row of both tables thus describes the same observation. */
      oi_vis_record *pv = &pVis->record[k * NBASE + b];
      oi_vis2_record *pv2 = &pVis2->record[k * NBASE + b];
      pv->target_id = pv2->target_id =
          onStar ? night->starId : night->calibratorId;
      pv->time = pv2->time = time;
      pv->mjd = pv2->mjd = mjd0 + time / 86400.0;
      pv->int_time = pv2->int_time = 120.0;
      pv->ucoord = pv2->ucoord = u[b];
      pv->vcoord = pv2->vcoord = v[b];
      pv->sta_index[0] = pv2->sta_index[0] = kStation1[b] + 1;
      pv->sta_index[1] = pv2->sta_index[1] = kStation2[b] + 1;
      pv->visamp = xcalloc(nwave, sizeof(DATA));
      pv->visamperr = xcalloc(nwave, sizeof(DATA));
      pv->visphi = xcalloc(nwave, sizeof(DATA));
      pv->visphierr = xcalloc(nwave, sizeof(DATA));
      pv->flag = xcalloc(nwave, sizeof(BOOL));
      pv2->vis2data = xcalloc(nwave, sizeof(DATA));
      pv2->vis2err = xcalloc(nwave, sizeof(DATA));
      pv2->flag = xcalloc(nwave, sizeof(BOOL));
      for (i = 0; i < nwave; ++i) {
        const double vis = disk_visibility(u[b], v[b], pWave->eff_wave[i],
                                           diameter);
        /* The model visibility is real but may be negative: the amplitude takes its size and the
           phase its sign, as 0 or 180 degrees. As noise() never exceeds 1 in size, each value
           stays within its stated error of the model. */
        pv->visamp[i] = fabs(vis) + 0.01 * noise();
        pv->visamperr[i] = 0.01;
        pv->visphi[i] = (vis < 0 ? 180.0 : 0.0) + 0.5 * noise();
        pv->visphierr[i] = 0.5;
        pv2->vis2data[i] = vis * vis + 0.005 * noise();
        pv2->vis2err[i] = 0.005;
      }
    }
    oi_t3_record *pt = &pT3->record[k];
    pt->target_id = onStar ? night->starId : night->calibratorId;
    pt->time = time;
    pt->mjd = mjd0 + time / 86400.0;
    pt->int_time = 120.0;
    pt->u1coord = u[0];
    pt->v1coord = v[0];
    pt->u2coord = u[1];
    pt->v2coord = v[1];
    for (t = 0; t < NTEL; ++t)
      pt->sta_index[t] = t + 1;
    pt->t3amp = xcalloc(nwave, sizeof(DATA));
    pt->t3amperr = xcalloc(nwave, sizeof(DATA));
    pt->t3phi = xcalloc(nwave, sizeof(DATA));
    pt->t3phierr = xcalloc(nwave, sizeof(DATA));
    pt->flag = xcalloc(nwave, sizeof(BOOL));
    for (i = 0; i < nwave; ++i) {
      /* The triple product multiplies the three real visibilities, so its phase is 180 degrees
         when one or all three are negative, and 0 when none or two are. */
      double product = 1.0;
      for (b = 0; b < NBASE; ++b)
        product *= disk_visibility(u[b], v[b], pWave->eff_wave[i], diameter);
      pt->t3amp[i] = fabs(product) + 0.002 * noise();
      pt->t3amperr[i] = 0.002;
      pt->t3phi[i] = (product < 0 ? 180.0 : 0.0) + 1.0 * noise();
      pt->t3phierr[i] = 1.0;
      /* The bluest channel of the visible instrument is too faint. */
      pt->flag[i] = ins == &kVisible && i == 0;
    }
  }
  pOi->visList = g_list_append(NULL, pVis);
  pOi->vis2List = g_list_append(NULL, pVis2);
  pOi->t3List = g_list_append(NULL, pT3);
  pOi->numVis = pOi->numVis2 = pOi->numT3 = 1;
}

/* Appends the star's spectrum as an OI_FLUX table and a signal-to-noise
   column to the OI_VIS2 table of the file at path. */
static int add_spectra(const char *path, const night_model *night) {
  /* The names, formats and units run in parallel, and their order fixes the column numbers 1 to 6
     used in the writes below. */
  char *ttype[] = {"TARGET_ID", "MJD", "INT_TIME", "FLUXDATA", "FLUXERR",
                   "FLAG"};
  char tform[3][8], *tforms[6];
  char *tunit[] = {"", "day", "s", "Jy", "Jy", ""};
  const instrument_model *ins = night->instrument;
  fitsfile *fptr = NULL;
  STATUS status = 0;
  int row, i, id = night->starId;
  double mjd = 60383.0 + (double)(night - kNights), inttime = 600.0;

  snprintf(tform[0], sizeof tform[0], "%dD", ins->nwave);
  snprintf(tform[1], sizeof tform[1], "%dD", ins->nwave);
  snprintf(tform[2], sizeof tform[2], "%dL", ins->nwave);
  tforms[0] = "1I";
  tforms[1] = "1D";
  tforms[2] = "1D";
  tforms[3] = tform[0];
  tforms[4] = tform[1];
  tforms[5] = tform[2];
  /* After an error CFITSIO skips the work of later calls that are passed the same status, so the
     calls are chained and tested once at the end. */
  fits_open_file(&fptr, path, READWRITE, &status);
  fits_movnam_hdu(fptr, BINARY_TBL, "OI_VIS2", 0, &status);
  {
    int ncols = 0;
    long nrows = 0;
    fits_get_num_cols(fptr, &ncols, &status);
    /* Columns count from 1, so one more than the present number appends the column, and ncols then
       addresses it in the loop below. */
    fits_insert_col(fptr, ++ncols, "NS_SNR", "1E", &status);
    fits_get_num_rows(fptr, &nrows, &status);
    for (row = 1; row <= nrows && status == 0; ++row) {
      float snr = (float)(40.0 + 10.0 * noise());
      fits_write_col(fptr, TFLOAT, ncols, row, 1, 1, &snr, &status);
    }
  }
  fits_movabs_hdu(fptr, 1, NULL, &status);
  fits_movrel_hdu(fptr, 5, NULL, &status);
  fits_create_tbl(fptr, BINARY_TBL, 1, 6, ttype, tforms, tunit, "OI_FLUX",
                  &status);
  fits_write_key_lng(fptr, "OI_REVN", 1, "Revision of the table definition",
                     &status);
  fits_write_key_str(fptr, "DATE-OBS", night->date, "UTC start", &status);
  fits_write_key_str(fptr, "INSNAME", ins->name, "Instrument", &status);
  fits_write_key_str(fptr, "CALSTAT", "C", "Calibrated spectrum", &status);
  fits_write_key_dbl(fptr, "FOV", 0.5, 3, "arcsec", &status);
  fits_write_key_str(fptr, "FOVTYPE", "RADIUS", "Field of view", &status);
  /* The table has one row. Its last three columns hold a value per channel within that row, so the
     loop below advances the element number, which starts at 1, and not the row. */
  fits_write_col(fptr, TINT, 1, 1, 1, 1, &id, &status);
  fits_write_col(fptr, TDOUBLE, 2, 1, 1, 1, &mjd, &status);
  fits_write_col(fptr, TDOUBLE, 3, 1, 1, 1, &inttime, &status);
  for (i = 0; i < ins->nwave && status == 0; ++i) {
    /* A Rayleigh-Jeans tail: flux falling as the square of wavelength. */
    const double lambda =
        ins->first + (ins->last - ins->first) * i / (ins->nwave - 1.0);
    /* The scale is 12 Jy at 1.6 micrometres: the first visible channel, at 0.6, gets about 85 Jy
       and the last infrared one, at 2.4, about 5.3, before the noise. */
    double flux = 12.0 * pow(1.6e-6 / lambda, 2) * (1 + 0.01 * noise());
    double err = 0.02 * flux;
    char flag = 0;
    fits_write_col(fptr, TDOUBLE, 4, 1, i + 1, 1, &flux, &status);
    fits_write_col(fptr, TDOUBLE, 5, 1, i + 1, 1, &err, &status);
    fits_write_col(fptr, TLOGICAL, 6, 1, i + 1, 1, &flag, &status);
  }
  fits_close_file(fptr, &status);
  if (status != 0)
    fits_report_error(stderr, status);
  return status;
}

int main(int argc, char *argv[]) {
  size_t n;
  int spectra = argc == 3 && strcmp(argv[1], "--spectra") == 0;
  if (argc != 2 && !spectra) {
    fprintf(stderr, "usage: observe [--spectra] OUTDIR\n");
    return 2;
  }
  /* Moving on by 0 or 1 makes argv[1] the output directory in both forms of the call. */
  argv += spectra;
  for (n = 0; n < sizeof kNights / sizeof kNights[0]; ++n) {
    char path[4096];
    oi_fits oi;
    STATUS status = 0;
    build_night(&kNights[n], &oi);
    /* "!" asks CFITSIO to replace a file of the same name. */
    snprintf(path, sizeof path, "!%s/%s", argv[1], kNights[n].file);
    write_oi_fits(path, oi, &status);
    free_oi_fits(&oi);
    /* path + 1 drops the "!" to give the plain file name. add_spectra reopens that file, so it
       must follow the write. The first failure ends the run and leaves earlier nights in place. */
    if (status != 0 || (spectra && add_spectra(path + 1, &kNights[n]) != 0))
      return 1;
    printf("%s\n", path + 1);
  }
  return 0;
}
