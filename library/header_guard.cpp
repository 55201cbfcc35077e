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
// whole file follows the headers' own sizes instead of moving through the
// HDUs, which would make CFITSIO parse (and fail on) each one first.
#include "header_guard.h"

#include <cctype>
#include <functional>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "status.h"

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

bool named(const char *card, const char *name) {
  const std::size_t n = std::strlen(name);
  if (std::strncmp(card, name, n) != 0)
    return false;
  for (std::size_t i = n; i < 8; ++i)
    if (card[i] != ' ')
      return false;
  return true;
}

// The number after the name stem (TTYPE, NAXIS), or -1.
int index_of(const char *card, const char *stem) {
  const std::size_t n = std::strlen(stem);
  if (std::strncmp(card, stem, n) != 0 ||
      !std::isdigit(static_cast<unsigned char>(card[n])))
    return -1;
  int value = 0;
  std::size_t i = n;
  for (; i < 8 && std::isdigit(static_cast<unsigned char>(card[i])); ++i)
    value = value * 10 + (card[i] - '0');
  for (; i < 8; ++i)
    if (card[i] != ' ')
      return -1;
  return value;
}

// The value of a card that is not a quoted string, as CFITSIO takes it:
// after the '=' in column 9 and its leading blanks, up to a '/' or the end
// of the card, trailing blanks dropped. Empty for a quoted value.
std::string unquoted_value(const char *card) {
  if (card[8] != '=')
    return {};
  int start = 9;
  while (start < kCard && card[start] == ' ')
    ++start;
  if (start == kCard || card[start] == '\'')
    return {};
  int end = start;
  while (end < kCard && card[end] != '/')
    ++end;
  while (end > start && card[end - 1] == ' ')
    --end;
  return std::string(card + start, card + end);
}

bool integer_value(const char *card, LONGLONG *pValue) {
  const std::string text = unquoted_value(card);
  if (text.empty())
    return false;
  char *end = nullptr;
  errno = 0;
  *pValue = std::strtoll(text.c_str(), &end, 10);
  return errno == 0 && *end == '\0';
}

// What the walk needs of one header.
struct Header {
  bool whole = false; // its END card lies in whole blocks of the file
  LONGLONG dataStart = 0;
  LONGLONG bitpix = 0, naxis = 0, pcount = 0, gcount = 1;
  std::map<int, LONGLONG> axes;
};

// Reads the whole block at byte `at` of a file of `size` bytes; false when
// it cannot.
using ReadBlock = std::function<bool(LONGLONG at, char *block)>;

// Reads the header that starts at byte `start` and checks the cards of a
// table header. A header that cannot be read whole is left to CFITSIO.
Header scan_header(const ReadBlock &read, LONGLONG start, LONGLONG size,
                   STATUS *pStatus) {
  Header header;
  bool table = false;
  char block[kBlock];
  for (LONGLONG at = start; at >= 0 && at + kBlock <= size; at += kBlock) {
    if (!read(at, block))
      return header;
    for (const char *card = block; card < block + kBlock; card += kCard) {
      if (at == start && card == block) {
        if (!named(card, "SIMPLE") && !named(card, "XTENSION"))
          return header;
        table = named(card, "XTENSION") &&
                (std::strncmp(card + 10, "'BINTABLE'", 10) == 0 ||
                 std::strncmp(card + 10, "'TABLE   '", 10) == 0);
      }
      if (named(card, "END")) {
        header.whole = true;
        header.dataStart = at + kBlock;
        return header;
      }
      if (table && index_of(card, "TTYPE") >= 0) {
        const std::size_t length = unquoted_value(card).size();
        if (length >= kColumnName) {
          fail(pStatus, NO_QUOTE,
               "the header at byte %lld has a %.8s of %zu characters that "
               "is not a quoted string",
               static_cast<long long>(start), card, length);
          return header;
        }
      }
      LONGLONG value = 0;
      if (!integer_value(card, &value))
        continue;
      const int axis = index_of(card, "NAXIS");
      if (axis > 0)
        header.axes[axis] = value;
      else if (named(card, "BITPIX"))
        header.bitpix = value;
      else if (named(card, "NAXIS"))
        header.naxis = value;
      else if (named(card, "PCOUNT"))
        header.pcount = value;
      else if (named(card, "GCOUNT"))
        header.gcount = value;
    }
  }
  return header;
}

// Where the HDU of `header` ends, as its keywords size it; false when they
// do not.
bool end_of(const Header &header, LONGLONG *pEnd) {
  if (!header.whole || header.naxis < 0 || header.pcount < 0 ||
      header.gcount < 0)
    return false;
  LONGLONG elements = header.naxis > 0 ? 1 : 0;
  for (int i = 1; i <= header.naxis; ++i) {
    const auto axis = header.axes.find(i);
    if (axis == header.axes.end() || axis->second < 0 ||
        __builtin_mul_overflow(elements, axis->second, &elements))
      return false;
  }
  LONGLONG bytes = 0;
  if (elements > 0 &&
      (__builtin_add_overflow(elements, header.pcount, &bytes) ||
       __builtin_mul_overflow(bytes, header.gcount, &bytes) ||
       __builtin_mul_overflow(bytes, std::llabs(header.bitpix) / 8, &bytes) ||
       __builtin_add_overflow(bytes, kBlock - 1, &bytes)))
    return false;
  return !__builtin_add_overflow(header.dataStart, bytes / kBlock * kBlock,
                                 pEnd);
}

Header scan_header(fitsfile *fptr, LONGLONG start, STATUS *pStatus) {
  auto read = [fptr](LONGLONG at, char *block) {
    STATUS status = 0;
    fits_write_errmark();
    ffmbyt(fptr, at, kReportEof, &status);
    ffgbyt(fptr, kBlock, block, &status);
    fits_clear_errmark();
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

STATUS guard_next_header(fitsfile *fptr, STATUS *pStatus) {
  if (*pStatus != 0)
    return *pStatus;
  LONGLONG head = 0, data = 0, next = 0;
  STATUS status = 0;
  fits_get_hduaddrll(fptr, &head, &data, &next, &status);
  if (status == 0)
    scan_header(fptr, next, pStatus);
  return *pStatus;
}

STATUS guard_all_headers(fitsfile *fptr, STATUS *pStatus) {
  if (*pStatus != 0)
    return *pStatus;
  const LONGLONG size = fptr->Fptr->logfilesize;
  for (LONGLONG at = 0; at < size && *pStatus == 0;) {
    const Header header = scan_header(fptr, at, pStatus);
    LONGLONG end = 0;
    if (!end_of(header, &end) || end <= at)
      break;
    at = end;
  }
  return *pStatus;
}

STATUS read_integer_key(fitsfile *fptr, int datatype, const char *name,
                        void *value, STATUS *pStatus) {
  // No integer needs more characters than this, sign and quotes included,
  // with room for a few leading zeros.
  constexpr std::size_t kLongestInteger = 24;
  char text[FLEN_VALUE] = "";
  fits_read_keyword(fptr, name, text, nullptr, pStatus);
  if (*pStatus == 0 && std::strlen(text) > kLongestInteger)
    fail(pStatus, BAD_INTKEY, "keyword %s = %.30s...: not an integer", name,
         text);
  return fits_read_key(fptr, datatype, name, value, nullptr, pStatus);
}

} // namespace tolvane
