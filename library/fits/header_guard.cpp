// CFITSIO (4.2) copies the value of a TTYPEn card that is not a quoted
// string into its 70-byte column name without a bound, so that such a value
// of 70 characters or more writes past it: a fortified build aborts the
// program, any other corrupts the heap. The cards of each table header are
// looked at as raw bytes, through CFITSIO's own byte reads (so that every
// kind of file it opens is covered), before CFITSIO is asked to parse it.
//
// CFITSIO parses the first header as it opens a file, so that one is read
// before, when the name is that of a plain file (a compressed file, or one
// named in CFITSIO's extended syntax, goes unchecked).
//
// Only whole 2880-byte blocks are read: a block that the file holds only in
// part makes CFITSIO's read fail but stay in its buffer, where a later parse
// of the same header would find it. For the same reason the walk over a
// whole file stops before a header that is not whole, leaving the first
// parse of it, and its failure, to the caller's own walk.
#include "fits/header_guard.h"

#include <cstring>
#include <functional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/status.h"

// CFITSIO's byte read at the current position, exported but declared only
// in its internal header, which has no C++ linkage block.
extern "C" int ffgbyt(fitsfile *fptr, LONGLONG nbytes, void *buffer,
                      int *status);

namespace tolvane {

namespace {

// ffmbyt's REPORT_EOF, from the same internal header.
constexpr int kReportEof = 0;
constexpr int kCard = 80;
constexpr int kBlock = 2880;
// The size of CFITSIO's column name, terminator included.
constexpr std::size_t kColumnName = sizeof(tcolumn::ttype);

// One card as CFITSIO sees it when it parses a header: a C string of at
// most 80 characters, its keyword name and value found by CFITSIO's own
// parsers (so that odd spacing, an early '=' or a NUL count as they do for
// CFITSIO). The parsers' messages are the caller's to clear (ErrorMark).
struct Card {
  char text[kCard + 1];
  char name[FLEN_KEYWORD] = "";

  explicit Card(const char *raw) {
    std::memcpy(text, raw, kCard);
    text[kCard] = '\0';
    int length = 0;
    STATUS status = 0;
    fits_get_keyname(text, name, &length, &status);
  }
  bool is(const char *keyword) const { return std::strcmp(name, keyword) == 0; }
  // CFITSIO copies a TTYPEn value as it is unless it is a quoted string.
  // Only such a card's value is parsed: every other card's is of no
  // concern here, and parsing them all cost more than the header's read.
  bool unquoted_ttype_too_long(std::size_t *pLength) const {
    if (std::strncmp(name, "TTYPE", 5) != 0)
      return false;
    char value[FLEN_VALUE] = "", comment[FLEN_COMMENT];
    STATUS status = 0;
    fits_parse_value(const_cast<char *>(text), value, comment, &status);
    if (status != 0)
      value[0] = '\0';
    *pLength = std::strlen(value);
    return value[0] != '\'' && *pLength >= kColumnName;
  }
};

// Reads the whole block at byte `at`; false when it cannot.
using ReadBlock = std::function<bool(LONGLONG at, char *block)>;

// Reads the header that starts at byte `start` of a file of `size` bytes
// and checks its cards, unless it is the primary header (an image, whose
// TTYPEn cards CFITSIO ignores). Returns whether its END card lies in whole
// blocks of the file; a header that does not is left to CFITSIO, which
// fails on it.
bool scan_header(const ReadBlock &read, LONGLONG start, LONGLONG size,
                 STATUS *pStatus) {
  bool table = false;
  char block[kBlock];
  ErrorMark mark;
  for (LONGLONG at = start; at >= 0 && at + kBlock <= size; at += kBlock) {
    if (!read(at, block))
      return false;
    for (const char *raw = block; raw < block + kBlock; raw += kCard) {
      const Card card(raw);
      if (at == start && raw == block)
        table = !card.is("SIMPLE");
      if (card.is("END"))
        return true;
      std::size_t length = 0;
      if (table && card.unquoted_ttype_too_long(&length)) {
        mark.clear();
        fail(pStatus, NO_QUOTE,
             "the header at byte %lld has a %s of %zu characters that is not "
             "a quoted string",
             static_cast<long long>(start), card.name, length);
        return false;
      }
    }
  }
  return false;
}

bool scan_header(fitsfile *fptr, LONGLONG start, STATUS *pStatus) {
  // Inside scan_header's mark.
  auto read = [fptr](LONGLONG at, char *block) {
    STATUS status = 0;
    ffmbyt(fptr, at, kReportEof, &status);
    ffgbyt(fptr, kBlock, block, &status);
    return status == 0;
  };
  return scan_header(read, start, fptr->Fptr->logfilesize, pStatus);
}

} // namespace

STATUS guard_first_header(const char *filename, STATUS *pStatus) {
  if (*pStatus != 0)
    return *pStatus;
  struct stat info {};
  if (stat(filename, &info) != 0 || !S_ISREG(info.st_mode))
    return *pStatus;
  const int fd = open(filename, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return *pStatus;
  auto read = [fd](LONGLONG at, char *block) {
    return pread(fd, block, kBlock, at) == kBlock;
  };
  scan_header(read, 0, info.st_size, pStatus);
  close(fd);
  return *pStatus;
}

STATUS guard_first_header_in_memory(const void *bytes, LONGLONG size,
                                    STATUS *pStatus) {
  if (*pStatus != 0)
    return *pStatus;
  auto read = [bytes, size](LONGLONG at, char *block) {
    if (at < 0 || at + kBlock > size)
      return false;
    std::memcpy(block, static_cast<const char *>(bytes) + at, kBlock);
    return true;
  };
  scan_header(read, 0, size, pStatus);
  return *pStatus;
}

namespace {
// The shared part of the file whose headers CheckedHeaders vouches for.
thread_local const void *tChecked = nullptr;
} // namespace

CheckedHeaders::CheckedHeaders(fitsfile *fptr) : outer_(tChecked) {
  tChecked = fptr->Fptr;
}
CheckedHeaders::~CheckedHeaders() { tChecked = outer_; }

STATUS guard_next_header(fitsfile *fptr, STATUS *pStatus) {
  if (*pStatus != 0 || fptr->Fptr == tChecked)
    return *pStatus;
  LONGLONG head = 0, data = 0, next = 0;
  STATUS status = 0;
  fits_get_hduaddrll(fptr, &head, &data, &next, &status);
  if (status == 0)
    scan_header(fptr, next, pStatus);
  return *pStatus;
}

STATUS guard_all_headers(fitsfile *fptr, STATUS *pStatus) {
  if (*pStatus != 0 || fptr->Fptr == tChecked)
    return *pStatus;
  // CFITSIO's own moves, so that the headers are where it finds them; they
  // are silent, and go no further than the last header read whole, since
  // the caller's walk is then the first to meet what follows.
  auto move = [fptr](int hdu, bool relative) {
    STATUS status = 0;
    put_error_mark();
    if (relative)
      fits_movrel_hdu(fptr, hdu, nullptr, &status);
    else
      fits_movabs_hdu(fptr, hdu, nullptr, &status);
    clear_error_mark();
    return status == 0;
  };
  int current = 1;
  fits_get_hdu_num(fptr, &current);
  bool more = move(1, false);
  while (more) {
    LONGLONG head = 0, data = 0, next = 0;
    STATUS status = 0;
    fits_get_hduaddrll(fptr, &head, &data, &next, &status);
    more = status == 0 && scan_header(fptr, next, pStatus) && move(1, true);
  }
  move(current, false);
  return *pStatus;
}

STATUS read_integer_key(fitsfile *fptr, int datatype, const char *name,
                        void *value, STATUS *pStatus) {
  // No integer needs more characters than this, sign and quotes included,
  // with room for a few leading zeros.
  constexpr std::size_t kLongestInteger = 24;
  // CFITSIO looks a keyword up from the card after the last one read, so
  // both reads start from the top of the header: a header may hold the
  // keyword twice, and the value converted must be the one checked.
  char text[FLEN_VALUE] = "", card[FLEN_CARD];
  fits_read_record(fptr, 0, card, pStatus);
  fits_read_keyword(fptr, name, text, nullptr, pStatus);
  if (*pStatus == 0 && std::strlen(text) > kLongestInteger)
    fail(pStatus, BAD_INTKEY, "keyword %s = %.30s...: not an integer", name,
         text);
  fits_read_record(fptr, 0, card, pStatus);
  return fits_read_key(fptr, datatype, name, value, nullptr, pStatus);
}

} // namespace tolvane
