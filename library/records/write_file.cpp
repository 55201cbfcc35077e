// write_oi_file: a dataset written to a plain path, appearing there whole
// or not at all.
#include "oifile.h"

#include <cstring>

#include "common/status.h"
#include "fits/staged_file.h"
#include "fits/written_file.h"
#include "records/write_into.h"

using namespace tolvane;

extern "C" {

void init_oi_write_options(oi_write_options *pOptions) {
  std::memset(pOptions, 0, sizeof *pOptions);
  pOptions->version = OI_WRITE_OPTIONS_VERSION;
}

STATUS write_oi_file(const char *path, const oi_fits *pOi,
                     const oi_write_options *pOptions, STATUS *pStatus) {
  set_system_error(0);
  // An earlier failure passes straight through before the exit report exists, so this function
  // does not report it.
  if (*pStatus != 0)
    return *pStatus;
  ReportOnExit report("write_oi_file", pStatus);
  oi_write_options options;
  init_oi_write_options(&options);
  if (pOptions != nullptr) {
    // The version is checked before any other option is used. Null options keep the defaults set
    // above, under which overwrite is 0.
    if (pOptions->version < 1 ||
        pOptions->version > OI_WRITE_OPTIONS_VERSION) {
      fail(pStatus, BAD_OPTION,
           "write options of version %d; this library knows versions 1 to %d",
           pOptions->version, OI_WRITE_OPTIONS_VERSION);
      return *pStatus;
    }
    options = *pOptions;
  }
  if (path == nullptr || pOi == nullptr) {
    fail(pStatus, NULL_INPUT_PTR, "a file needs a path and a dataset");
    return *pStatus;
  }
  guarded(pStatus, [&] {
    StagedFile staged;
    staged.create(path, options.overwrite != 0, pStatus);
    fitsfile *fptr = staged.create_fits(pStatus);
    if (fptr != nullptr) {
      write_oi_fits_into(fptr, *pOi, pStatus);
      // Closed even after a failure, before the staging goes.
      close_written(fptr, pStatus);
    }
    // Read only after close_written, as closing can still flush CFITSIO's buffers to the file and
    // fail there. A write error takes precedence over a create error.
    int why = staged.write_error() != 0 ? staged.write_error()
                                        : staged.create_error();
    // Only a status still 0 reaches commit, so a failed write is never committed. commit is handed
    // why, which the message then reads.
    if (*pStatus == 0 && !staged.commit(&why))
      fail_in(path, pStatus, FILE_NOT_CREATED, "%s",
                       std::strerror(why));
    else if (staged.write_error() != 0)
      fail_in(path, pStatus, WRITE_ERROR, "cannot be written: %s",
                       std::strerror(why));
    // Success leaves 0 here, whatever why holds.
    set_system_error(*pStatus != 0 ? why : 0);
  });
  return *pStatus;
}

} // extern "C"
