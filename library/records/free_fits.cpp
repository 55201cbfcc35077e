// Release of table records: every per-channel array of every row, then the
// arrays the header points to, in the order the layout lists them.
#include <cstdlib>

#include "records/tables.h"

namespace tolvane {

void release_arrays(const TableLayout &layout, void *table, long nrows) {
  for (std::size_t i = 0; i < layout.cols.size(); ++i) {
    if (!first_of_array(layout, i))
      continue;
    const ColumnDef &array = layout.cols[i];
    char *rows = array_at(table, array.array);
    if (rows != nullptr) {
      for (long r = 0; r < nrows; ++r) {
        char *row = rows + r * array.stride;
        for (const ColumnDef &col : layout.cols)
          if (col.array == array.array && col.storage == Storage::PerChannel)
            std::free(*reinterpret_cast<void **>(row + col.field));
      }
    }
    std::free(rows);
  }
}

} // namespace tolvane

using tolvane::release_table;

extern "C" {

void free_oi_array(oi_array *pArray) { release_table(*pArray); }
void free_oi_target(oi_target *pTargets) { release_table(*pTargets); }
void free_oi_wavelength(oi_wavelength *pWave) { release_table(*pWave); }
void free_oi_vis(oi_vis *pVis) { release_table(*pVis); }
void free_oi_vis2(oi_vis2 *pVis2) { release_table(*pVis2); }
void free_oi_t3(oi_t3 *pT3) { release_table(*pT3); }

} // extern "C"
