// Writes the OIFITS files that the command-line tests need, through the
// library:
//
//   cli_fixture targets PATH N             N distinct targets, data for each
//   cli_fixture instrument PATH INSNAME NWAVE FIRST
//                                          one instrument of NWAVE channels
//                                          from FIRST metres, one target
//   cli_fixture dangling PATH              everything that check reports
//   cli_fixture no-target PATH             a FITS file without OI_TARGET
//   cli_fixture merged PATH [--target T] [--insname I] [--mjd-max M] IN...
//                                          the inputs read whole, selected,
//                                          merged in memory and written: what
//                                          `merge --core` must write
#include <cmath>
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

// The library's merge of whole datasets, beside which the command's merge
// of a table at a time is judged.
int merged(const char *path, int argc, char **argv) {
  std::vector<const char *> targets, insnames;
  oi_selection selection;
  init_oi_selection(&selection);
  int i = 0;
  for (; i + 1 < argc && std::strncmp(argv[i], "--", 2) == 0; i += 2) {
    if (std::strcmp(argv[i], "--target") == 0)
      targets.push_back(argv[i + 1]);
    else if (std::strcmp(argv[i], "--insname") == 0)
      insnames.push_back(argv[i + 1]);
    else if (std::strcmp(argv[i], "--mjd-max") == 0)
      selection.mjdMax = std::strtod(argv[i + 1], nullptr);
    else
      return 2;
  }
  GList *targetList = nullptr, *insnameList = nullptr;
  for (auto it = targets.rbegin(); it != targets.rend(); ++it)
    targetList = g_list_prepend(targetList, const_cast<char *>(*it));
  for (auto it = insnames.rbegin(); it != insnames.rend(); ++it)
    insnameList = g_list_prepend(insnameList, const_cast<char *>(*it));
  selection.targetList = targetList;
  selection.insnameList = insnameList;
  const bool selects = !targets.empty() || !insnames.empty() ||
                       selection.mjdMax != HUGE_VAL;
  // Read and merged into fresh storage, as the library asks.
  std::vector<oi_fits> inputs(static_cast<std::size_t>(argc - i));
  std::size_t held = 0;
  GList *inList = nullptr;
  STATUS status = 0;
  for (; held < inputs.size() && status == 0; ++held) {
    read_oi_fits(argv[i + static_cast<int>(held)], &inputs[held], &status);
    if (status != 0)
      break;
    if (selects)
      select_oi_fits(&inputs[held], &selection);
    inList = g_list_append(inList, &inputs[held]);
  }
  oi_fits out;
  const bool mergedWell =
      status == 0 && merge_oi_fits_list(inList, &out) == OI_MERGE_OK;
  if (mergedWell) {
    write_oi_fits(path, out, &status);
    free_oi_fits(&out);
  }
  for (std::size_t k = 0; k < held; ++k)
    free_oi_fits(&inputs[k]);
  g_list_free(inList);
  g_list_free(targetList);
  g_list_free(insnameList);
  return status == 0 && mergedWell ? 0 : 1;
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
  if (kind == "merged" && argc > 3)
    return merged(argv[2], argc - 3, argv + 3);
  std::fprintf(stderr, "usage: cli_fixture targets|instrument|dangling|"
                       "no-target|merged PATH [ARGS]\n");
  return 2;
}
