// A new FITS file that CFITSIO writes through large buffers of ours.
//
// CFITSIO's own disk driver writes through stdio, a block of 4 KB at a
// time: a merge of many small files makes a write call for every few
// kilobytes of header and data. Given to CFITSIO as a driver of its own,
// a BufferedOutput gathers what CFITSIO writes in order into buffers of
// several megabytes and writes each with one call on a writer thread, which
// also asks the kernel to start sending it to the disk, so that the fsync
// at the end has little left to do. CFITSIO still writes every byte; only
// the calls that carry them to the file change.
//
// Writes out of order (a header rewritten once its data follow, a checksum)
// and reads of what was written go to the file directly, after everything
// before them.
#ifndef TOLVANE_BUFFERED_OUTPUT_H
#define TOLVANE_BUFFERED_OUTPUT_H

#include <cstddef>
#include <vector>

#include "data_unit_io.h"
#include "exchange.h"

namespace tolvane {

// Opens a new, empty FITS file on fd (open for reading and writing, and
// empty) as *pFptr. fd stays the caller's: closing the fitsfile flushes
// everything to it (a write that failed on the way fails fits_close_file)
// but does not close it.
STATUS create_buffered_fits(int fd, fitsfile **pFptr, STATUS *pStatus);

// What CFITSIO's messages name such a file by: this prefix and a number.
extern const char *const kBufferedFitsPrefix;

// Copies n bytes at byte `from` of the file open as in to byte `to` of
// fptr, a file of create_buffered_fits, file to file inside the kernel
// (copy_file_range) rather than through memory: a large stretch of a data
// unit that a copy leaves unchanged. No byte from `to` on may have been
// written to fptr yet, and to and to + n should lie on 2880-byte blocks:
// CFITSIO then never holds a block of them, and the zeros it writes there
// to fill the gap up to the block it writes next are left out, so that it
// keeps its own account of the file's size.
//
// Returns 0 once copied; kCannotCopy, having copied nothing, when fptr is
// not such a file or the kernel cannot copy between the two (the caller
// writes the bytes through CFITSIO); kEndedEarly when in ends first; or
// the errno of a copy that failed.
//
// patches are written over the bytes copied once they are: the few cells
// of wide rows that the copy changes. Each lies within [to, to + n).
constexpr int kCannotCopy = -2;
struct Patch {
  LONGLONG at;
  const void *bytes;
  std::size_t n;
};
int copy_into_buffered(fitsfile *fptr, int in, LONGLONG from, LONGLONG to,
                       LONGLONG n, const std::vector<Patch> &patches = {});

// The bytes copy_into_buffered has copied in the kernel in this process:
// what a measure or a test reads to know the copies were made.
unsigned long long kernel_copied_bytes();

} // namespace tolvane

#endif
