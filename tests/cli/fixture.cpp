// Writes the OIFITS files that the command-line tests need, through the
// library:
//
//   cli_fixture targets PATH N             N distinct targets, data for each
//   cli_fixture instrument PATH INSNAME NWAVE FIRST
//                                          one instrument of NWAVE channels
//                                          from FIRST metres, one target
//   cli_fixture dangling PATH              everything that check reports
//   cli_fixture no-target PATH             a FITS file without OI_TARGET
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "builders.h"

using namespace builders;

namespace {

int write(const char *path, oi_fits *pOi) {
  STATUS status = 0;
  write_oi_fits(path, *pOi, &status);
  return status == 0 ? 0 : 1;
}

int many_targets(const char *path, int n) {
  Dataset ds;
  free_oi_target(&ds->targets);
  ds->targets.ntarget = n;
  ds->targets.targ = static_cast<target *>(std::calloc(n, sizeof(target)));
  std::vector<int> ids;
  for (int i = 0; i < n; ++i) {
    char name[17];
    std::snprintf(name, sizeof name, "T%03d", i + 1);
    ds->targets.targ[i] = make_target(name, i + 1, i);
    ids.push_back(i + 1);
  }
  ds.add(make_wavelength("INS", 2)).add(make_vis("INS", "", n, 2, ids));
  return write(path, ds.get());
}

int instrument(const char *path, const char *insname, int nwave, float first) {
  Dataset ds;
  ds.targets({"STAR"})
      .add(make_wavelength(insname, nwave, first))
      .add(make_vis(insname, "", 2, nwave))
      .add(make_vis2(insname, "", 2, nwave));
  return write(path, ds.get());
}

// Each line of `tolvane check` once: duplicate target names and IDs, a
// TARGET_ID without a row, stations missing from their array, instrument
// and array names without tables, a channel count that is not its
// wavelength table's, and an OI_VIS2 table of revision 2.
int dangling(const char *path) {
  Dataset ds;
  ds.targets({"A", "B", "A"}, {1, 2, 2})
      .add(make_array("ARR", 2))                      // stations 1 and 2
      .add(make_wavelength("X", 4))
      .add(make_vis("X", "ARR", 3, 4, {1, 7}))        // stations 1-2, 1-3, 1-4
      .add(make_vis2("GHOST", "ARR", 1, 4))           // stations 2-3
      .add(make_vis2("GHOST", "", 1, 4))
      .add(make_t3("X", "NOARR", 1, 3));
  if (write(path, ds.get()) != 0)
    return 1;
  fitsfile *fptr = nullptr;
  STATUS status = 0;
  int revision = 2;
  fits_open_file(&fptr, path, READWRITE, &status);
  fits_movnam_hdu(fptr, BINARY_TBL, const_cast<char *>("OI_VIS2"), 0, &status);
  fits_update_key(fptr, TINT, "OI_REVN", &revision, nullptr, &status);
  fits_close_file(fptr, &status);
  return status == 0 ? 0 : 1;
}

int no_target(const char *path) {
  fitsfile *fptr = nullptr;
  STATUS status = 0;
  fits_create_file(&fptr, path, &status);
  fits_create_img(fptr, BYTE_IMG, 0, nullptr, &status);
  fits_close_file(fptr, &status);
  return status == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
  const std::string kind = argc > 2 ? argv[1] : "";
  if (kind == "targets" && argc == 4)
    return many_targets(argv[2], std::atoi(argv[3]));
  if (kind == "instrument" && argc == 6)
    return instrument(argv[2], argv[3], std::atoi(argv[4]),
                      std::strtof(argv[5], nullptr));
  if (kind == "dangling" && argc == 3)
    return dangling(argv[2]);
  if (kind == "no-target" && argc == 3)
    return no_target(argv[2]);
  std::fprintf(stderr, "usage: cli_fixture targets|instrument|dangling|"
                       "no-target PATH [ARGS]\n");
  return 2;
}
