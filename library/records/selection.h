// What a selection keeps, for code that selects one table at a time (the
// streaming merge) as select_oi_fits() does for a whole dataset.
#ifndef TOLVANE_SELECTION_H
#define TOLVANE_SELECTION_H

#include "oiselect.h"

namespace tolvane {

// A selection made ready for matching; a null set keeps every name.
class Criteria {
public:
  explicit Criteria(const oi_selection &selection);
  ~Criteria();
  Criteria(const Criteria &) = delete;
  Criteria &operator=(const Criteria &) = delete;

  GHashTable *targets = nullptr;
  GHashTable *insnames = nullptr;
  double mjdMin, mjdMax;
  bool byMjd;
  // Whether records are chosen one by one (a target or MJD criterion).
  bool byRecord() const { return targets != nullptr || byMjd; }
  bool keeps_insname(const char *insname) const;
};

// Narrows a data table to the records the criteria keep, in order, matched
// to target names through oi's target table, and tells whether the table
// stays: its instrument is kept and, when records are chosen one by one,
// some record is. The records dropped are released with their arrays.
template <class Table>
bool select_data_table(Table &table, const oi_fits &oi, const Criteria &c);

} // namespace tolvane

#endif
