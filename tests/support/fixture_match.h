// Whether a record read from a file holds exactly what a fixture table put
// there: every keyword the record keeps and every cell of every row, found
// by column name whatever its case, and converted as the stored type
// allows (a single-precision column gives the float of the value written).
// Each difference is a GoogleTest failure naming the column and row.
#ifndef TOLVANE_TEST_FIXTURE_MATCH_H
#define TOLVANE_TEST_FIXTURE_MATCH_H

#include "fixture.h"
#include "oifile.h"

namespace matches {

bool table(const fixture::Table &file, const oi_target &read);
bool table(const fixture::Table &file, const oi_array &read);
bool table(const fixture::Table &file, const oi_wavelength &read);
bool table(const fixture::Table &file, const oi_vis &read);
bool table(const fixture::Table &file, const oi_vis2 &read);
bool table(const fixture::Table &file, const oi_t3 &read);

} // namespace matches

#endif
