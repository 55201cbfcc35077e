// Each kind of table with a fixture of it and its reader, for tests that
// run the same case over every kind.
#ifndef TOLVANE_TEST_READ_KINDS_H
#define TOLVANE_TEST_READ_KINDS_H

#include <functional>
#include <string>
#include <vector>

#include "exchange.h"
#include "fixture.h"
#include "inspect.h"

namespace kinds {

struct Kind {
  const char *name; // the EXTNAME
  // A fixture table of this kind; the data tables name the instrument
  // "W" and (but for OI_VIS2) the array "A".
  std::function<fixture::Table(long rows, int nwave)> make;
  // Reads the first table of the kind after the current HDU (OI_TARGET:
  // the file's first), capturing what it prints into *out unless out is
  // null. On success the record must match `file`, on failure it must hold
  // no arrays; it is released either way. Returns the status.
  std::function<STATUS(fitsfile *, const fixture::Table &file, STATUS *,
                       inspect::Output *out)>
      read;
};

// OI_TARGET, OI_ARRAY, OI_WAVELENGTH, OI_VIS, OI_VIS2, OI_T3, in that order.
const std::vector<Kind> &all();
// The kind of that EXTNAME; throws std::invalid_argument for any other.
const Kind &named(const std::string &name);

} // namespace kinds

#endif
