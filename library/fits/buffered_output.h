// A new FITS file that CFITSIO writes through large buffers of ours.
//
// CFITSIO's own disk driver writes through stdio, a block of 4 KB at a
// time: a merge of many small files makes a write call for every few
// kilobytes of header and data. Given to CFITSIO as a driver of its own,
// a BufferedOutput gathers what CFITSIO writes in order into buffers of
// several megabytes and writes each with one call on a writer thread.
// Past the first buffers, and where the file system allows, that call
// sends the buffer to the disk straight from memory (O_DIRECT), with no
// copy into the page cache; otherwise it goes through the page cache and
// the kernel is asked to start sending it on, so that the fsync at the end
// has little left to do either way. CFITSIO still writes every byte; only
// the calls that carry them to the file change.
//
// Writes out of order (a header rewritten once its data follow, a checksum)
// and reads of what was written go to the file directly, once the writer
// holds none of their bytes; a file that has many goes through the page
// cache only.
//
// TOLVANE_DIRECT_WRITES=0 in the environment keeps every write in the page
// cache (for tests of either way on one file system, and for file systems
// whose writes from memory misbehave).
#ifndef TOLVANE_BUFFERED_OUTPUT_H
#define TOLVANE_BUFFERED_OUTPUT_H

#include "exchange.h"

namespace tolvane {

// Opens a new, empty FITS file on fd (open for reading and writing, and
// empty) as *pFptr. fd stays the caller's: closing the fitsfile flushes
// everything to it (a write that failed on the way fails fits_close_file)
// but does not close it. When pWriteError is given, the errno of the first
// write that failed is stored there (it must outlive the fitsfile).
STATUS create_buffered_fits(int fd, fitsfile **pFptr, STATUS *pStatus,
                            int *pWriteError = nullptr);

// What CFITSIO's messages name such a file by: this prefix and a number.
extern const char *const kBufferedFitsPrefix;

} // namespace tolvane

#endif
