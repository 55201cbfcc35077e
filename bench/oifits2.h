// Revision-2 files for the benchmarks, written with CFITSIO directly: the
// library writes revision 1 only, and these carry what a revision-1 merge
// does not know.
//
// A file holds the records of a dataset build_dataset() made (so the same
// targets, channels and values as a standard file), laid out as revision 2
// tables: OI_REVN = 2, 32-character target names with a CATEGORY column,
// an OI_ARRAY with FOV and FOVTYPE, CORRINDX-free data tables whose OI_VIS
// adds the complex RVIS/IVIS columns and their errors; then columns and
// keywords of no standard (NS_SNR, NS_VISDATA as complex values, NS_QC),
// and an OI_FLUX table of the calibrated spectra beside the data tables.
#ifndef TOLVANE_BENCH_OIFITS2_H
#define TOLVANE_BENCH_OIFITS2_H

#include <string>

#include "generator.h"

namespace oigen {

// Writes oi as such a file at path (replacing a file there); false with
// *pWhy set when it cannot.
bool write_oifits2(const oi_fits &oi, const std::string &path,
                   std::string *pWhy);

// Bytes of one such file, as estimated_file_bytes() gives for a standard
// one: for planning disk space.
std::uint64_t estimated_oifits2_bytes(const Params &params);

} // namespace oigen

#endif
