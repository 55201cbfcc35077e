// Field-by-field comparison of table records and datasets, for tests that
// write and read back. Each function adds a GoogleTest failure for every
// field that differs, naming it, and returns whether all were equal.
//
// Values compare exactly; a NaN equals a NaN (of any payload). Flags compare
// by truth, since a file stores only true or false. Revisions are left out:
// a file written holds revision 1 whatever the record said.
#ifndef TOLVANE_TEST_SAME_RECORDS_H
#define TOLVANE_TEST_SAME_RECORDS_H

#include "oifile.h"

namespace same {

bool targets(const oi_target &expected, const oi_target &actual);
bool array(const oi_array &expected, const oi_array &actual);
bool wavelength(const oi_wavelength &expected, const oi_wavelength &actual);
bool vis(const oi_vis &expected, const oi_vis &actual);
bool vis2(const oi_vis2 &expected, const oi_vis2 &actual);
bool t3(const oi_t3 &expected, const oi_t3 &actual);
// Every table of every list, in order, the targets and the counts.
bool dataset(const oi_fits &expected, const oi_fits &actual);

// Whether every count of the container is zero and every pointer null: what
// a failed read_oi_fits leaves.
bool zeroed(const oi_fits &oi);

// Whether a table holds no arrays and zero counts: what a failed table
// reader leaves.
bool no_arrays(const oi_target &t);
bool no_arrays(const oi_array &t);
bool no_arrays(const oi_wavelength &t);
bool no_arrays(const oi_vis &t);
bool no_arrays(const oi_vis2 &t);
bool no_arrays(const oi_t3 &t);

} // namespace same

#endif
