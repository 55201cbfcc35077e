// CFITSIO writes a file through stdio and drops the result of the flush
// that sends the last buffer to the disk, as it flushes or closes the file:
// a disk that fills up (or a file-size limit reached) just then leaves a
// file cut short, reported as written. For a plain file the size on disk is
// therefore compared with the size CFITSIO wrote, once everything is
// flushed.
#include "fits/written_file.h"

#include <cstring>

#include <sys/stat.h>

#include "common/status.h"

namespace tolvane {

STATUS close_written(fitsfile *fptr, STATUS *pStatus) {
  char urltype[FLEN_FILENAME] = "", name[FLEN_FILENAME] = "";
  LONGLONG expected = -1;
  if (*pStatus == 0) {
    STATUS status = 0;
    fits_url_type(fptr, urltype, &status);
    fits_file_name(fptr, name, &status);
    fits_flush_file(fptr, pStatus);
    if (status == 0 && *pStatus == 0 && std::strcmp(urltype, "file://") == 0)
      expected = fptr->Fptr->logfilesize;
  }
  fits_close_file(fptr, pStatus);
  struct stat info {};
  if (*pStatus == 0 && expected >= 0 &&
      (stat(name, &info) != 0 || info.st_size != expected))
    fail(pStatus, WRITE_ERROR,
         "%s holds %lld of the %lld bytes written: the disk may be full",
         name, static_cast<long long>(info.st_size),
         static_cast<long long>(expected));
  return *pStatus;
}

} // namespace tolvane
