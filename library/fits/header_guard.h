// Checks of raw header cards that CFITSIO itself cannot survive, made before
// CFITSIO parses the header or converts the card's value.
#ifndef TOLVANE_HEADER_GUARD_H
#define TOLVANE_HEADER_GUARD_H

#include "exchange.h"

namespace tolvane {

// Checks the first header of the file `filename` names, when it names a
// plain file, before CFITSIO opens it (and parses that header).
STATUS guard_first_header(const char *filename, STATUS *pStatus);

// The same for a file held in memory, size bytes at bytes.
STATUS guard_first_header_in_memory(const void *bytes, LONGLONG size,
                                    STATUS *pStatus);

// Checks the header of the HDU that follows the current one, if the file
// holds one, and fails with NO_QUOTE when CFITSIO could not parse it safely.
// Call it before every move to the next HDU.
STATUS guard_next_header(fitsfile *fptr, STATUS *pStatus);

// The same for every header after the primary one, before a call that
// walks the whole file (a move by name, counting the HDUs). The file stays
// on its current HDU.
STATUS guard_all_headers(fitsfile *fptr, STATUS *pStatus);

// While one lives, the headers of the file CFITSIO has open as fptr count as
// checked on this thread: guard_next_header and guard_all_headers pass over
// them. For a reader that has had guard_all_headers check the whole file,
// open read-only, and then walks it again: the headers are the ones checked.
class CheckedHeaders {
public:
  explicit CheckedHeaders(fitsfile *fptr);
  ~CheckedHeaders();
  CheckedHeaders(const CheckedHeaders &) = delete;
  CheckedHeaders &operator=(const CheckedHeaders &) = delete;

private:
  const void *outer_;
};

// fits_read_key of an integer keyword (datatype TINT or TLONGLONG). CFITSIO
// builds its message about a value it cannot convert in a buffer that a
// value of 29 characters or more overruns; such a value, longer than any
// integer's, fails here with BAD_INTKEY before CFITSIO converts it.
STATUS read_integer_key(fitsfile *fptr, int datatype, const char *name,
                        void *value, STATUS *pStatus);

} // namespace tolvane

#endif
