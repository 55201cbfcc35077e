// A CFITSIO file that closes itself when it goes, whatever happened to it.
//
// For a file only read, or one whose writing has already failed: closing
// it can then add nothing to report, and its status is let go. A file the
// library wrote is closed with close_written() (written_file.h), whose
// status counts.
#ifndef TOLVANE_FITS_HANDLE_H
#define TOLVANE_FITS_HANDLE_H

#include <memory>

#include <fitsio.h>

namespace tolvane {

struct FitsCloser {
  void operator()(fitsfile *fptr) const {
    int status = 0;
    fits_close_file(fptr, &status);
  }
};
using FitsHandle = std::unique_ptr<fitsfile, FitsCloser>;

} // namespace tolvane

#endif
