// Where the references of one table lie, found by walking the description
// of its kind: the columns whose cells name a target, an instrument or a
// station, the columns that date a row, and the keywords that name another
// table.
#ifndef TOLVANE_LOSSLESS_REFS_H
#define TOLVANE_LOSSLESS_REFS_H

#include <string>

#include "fits/file_model.h"

namespace tolvane::lossless {

struct RefColumns {
  const file::Column *target = nullptr;  // TARGET_ID
  const file::Column *insname = nullptr; // OI_INSPOL's INSNAME cells
  const file::Column *station = nullptr; // STA_INDEX
  const file::Column *mjd = nullptr;     // MJD, or MJD_OBS
  const file::Column *mjdEnd = nullptr;  // MJD_END
};

// The reference columns of hdu, which must be a table of an OI kind.
RefColumns ref_columns(const file::Hdu &hdu);

// The keyword of hdu's kind that holds a reference of kind ref (INSNAME,
// ARRNAME or CORRNAME), or null when the kind has none.
const char *ref_keyword(const file::Hdu &hdu, file::Ref ref);

// The name of a header card, as CFITSIO reads it ("" for a blank card).
std::string card_name(const char *card);

// Keywords that describe the HDU's structure or its checksums rather than
// what it holds: never compared, never carried from one header to another.
bool is_structural(const std::string &name);

} // namespace tolvane::lossless

#endif
