// Bulk reads of the data units of a file that CFITSIO has parsed.
//
// CFITSIO reads a file through buffers of 2880-byte blocks, with a seek and
// a read or more for each, and finding a table again in a file opened anew
// means parsing every header before it. Once CFITSIO has parsed a header,
// the bytes of its data unit are known to lie at a fixed offset of the
// file; a DataUnitSource reads them there with one large pread, through a
// descriptor of its own that holds no buffers and parses nothing.
//
// Only a plain, uncompressed file that CFITSIO reads as it lies on disk can
// be read this way: plain_source() says whether the file behind a fitsfile
// is one, and only then opens it. Every other file (compressed, in memory,
// named through CFITSIO's filters) keeps going through CFITSIO.
//
// CFITSIO stays the parser of every header: the offsets given to read()
// come from fits_get_hduaddrll on the header CFITSIO parsed.
#ifndef TOLVANE_DATA_UNIT_IO_H
#define TOLVANE_DATA_UNIT_IO_H

#include <fitsio.h>

#include <cstddef>
#include <string>

#include "exchange.h"

namespace tolvane {

class DataUnitSource {
public:
  DataUnitSource() = default;
  ~DataUnitSource();
  DataUnitSource(const DataUnitSource &) = delete;
  DataUnitSource &operator=(const DataUnitSource &) = delete;
  DataUnitSource(DataUnitSource &&other) noexcept;
  DataUnitSource &operator=(DataUnitSource &&other) noexcept;

  // Whether the file is a plain file that read() reads.
  explicit operator bool() const { return !name_.empty(); }

  // Reads n bytes at byte offset `at` of the file into buffer, opening the
  // file again if release() closed it (and failing with READ_ERROR if it
  // is then no longer the size CFITSIO saw). A file shorter than that
  // gives READ_ERROR with the message of a truncated table, a failing read
  // READ_ERROR with the system's reason.
  STATUS read(LONGLONG at, std::size_t n, void *buffer, STATUS *pStatus);

  // Closes the descriptor, keeping the file's name: a merge of more files
  // than the process may hold open keeps only some of them open.
  void release();

private:
  friend DataUnitSource plain_source(fitsfile *fptr);
  bool open(STATUS *pStatus);
  int fd_ = -1;
  std::string name_;
  LONGLONG size_ = 0;
};

// Reads n bytes at byte `at` of fd, going on after interrupted and short
// reads. Returns 0; the errno of a read that failed; or kEndedEarly when
// the file ends first.
constexpr int kEndedEarly = -1;
int read_fully(int fd, void *buffer, std::size_t n, LONGLONG at);

// A source for the file CFITSIO has open as fptr when that is a plain file
// whose bytes CFITSIO reads unchanged (its driver is the plain file one and
// the file on disk has the size CFITSIO sees); a closed source otherwise,
// and whenever the file cannot be opened again. Never changes CFITSIO's
// error stack.
DataUnitSource plain_source(fitsfile *fptr);

} // namespace tolvane

#endif
