// A second, deliberately plain writer of OIFITS tables: the table created
// with zero rows, the keywords with their comments and units, then one
// fits_write_col call per cell in row order and column order, and the two
// wavelength columns each written whole. It owes nothing to the library's
// table description, so that a file the library writes can be compared with
// it byte for byte.
//
// Unlike the library it prints no warnings and no error reports; the
// status convention is the same (nothing done when *pStatus is set).
#ifndef TOLVANE_TEST_REFERENCE_WRITER_H
#define TOLVANE_TEST_REFERENCE_WRITER_H

#include <string>

#include "oifile.h"

namespace reference {

STATUS write_oi_target(fitsfile *fptr, const oi_target &targets,
                       STATUS *pStatus);
STATUS write_oi_array(fitsfile *fptr, const oi_array &array, int extver,
                      STATUS *pStatus);
STATUS write_oi_wavelength(fitsfile *fptr, const oi_wavelength &wave,
                           int extver, STATUS *pStatus);
STATUS write_oi_vis(fitsfile *fptr, const oi_vis &vis, int extver,
                    STATUS *pStatus);
STATUS write_oi_vis2(fitsfile *fptr, const oi_vis2 &vis2, int extver,
                     STATUS *pStatus);
STATUS write_oi_t3(fitsfile *fptr, const oi_t3 &t3, int extver,
                   STATUS *pStatus);

// A whole dataset as a new file (an existing one is replaced): OI_TARGET,
// then the five lists in the order array, wavelength, vis, vis2, t3, each
// kind numbered from EXTVER 1.
STATUS write_oi_fits(const std::string &path, const oi_fits &oi,
                     STATUS *pStatus);

} // namespace reference

#endif
