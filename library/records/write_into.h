// The writers of write_oi_fits and write_oi_merge, for a caller that makes
// the output file itself (the command makes it with create_buffered_fits)
// rather than have CFITSIO create it from a name.
#ifndef TOLVANE_WRITE_INTO_H
#define TOLVANE_WRITE_INTO_H

#include <functional>

#include "tolvane.h"

namespace tolvane {

// Writes the tables of oi into fptr, new and empty, as write_oi_fits does;
// closing fptr is the caller's.
STATUS write_oi_fits_into(fitsfile *fptr, const oi_fits &oi, STATUS *pStatus);

// write_oi_merge, with the output made by create (which sets *pOut, or the
// status) once the merge of the tables in memory has succeeded; the file is
// closed here, with the check of close_written.
STATUS write_oi_merge_into(
    oi_merge_stream *pStream,
    const std::function<void(fitsfile **pOut, STATUS *pStatus)> &create,
    int *pResult, STATUS *pStatus);

} // namespace tolvane

#endif
