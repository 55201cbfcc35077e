// Closing a file the library wrote, with the check CFITSIO leaves out.
#ifndef TOLVANE_WRITTEN_FILE_H
#define TOLVANE_WRITTEN_FILE_H

#include "exchange.h"

namespace tolvane {

// Closes fptr as fits_close_file does (also when *pStatus holds an error)
// and, when the file was written without error and is a plain file, fails
// with WRITE_ERROR if the file on disk is shorter than what was written.
STATUS close_written(fitsfile *fptr, STATUS *pStatus);

} // namespace tolvane

#endif
