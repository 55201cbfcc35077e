// Opening an input as a plain file (expanding it when gzip-compressed) and
// describing its HDUs as CFITSIO parses them.
#include "fits/file_model.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "fits/data_unit_io.h"
#include "fits/header_guard.h"
#include "fits/big_endian.h"
#include "common/status.h"

// CFITSIO's byte-level moves and reads, exported but declared only in its
// internal header.
extern "C" int ffmbyt(fitsfile *fptr, LONGLONG bytepos, int err_mode,
                      int *status);
extern "C" int ffgbyt(fitsfile *fptr, LONGLONG nbytes, void *buffer,
                      int *status);
// CFITSIO's own conversions of a keyword's value text.
extern "C" int ffc2s(const char *instr, char *outstr, int *status);
extern "C" int ffc2jj(const char *cval, LONGLONG *ival, int *status);
extern "C" int ffc2d(const char *cval, double *dval, int *status);

namespace tolvane::file {

namespace {

constexpr int kReportEof = 0; // ffmbyt's REPORT_EOF
constexpr int kCard = 80;

bool is_gzip(int fd) {
  unsigned char magic[2] = {0, 0};
  return pread(fd, magic, 2, 0) == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
}

// Expands the gzip stream of fd into *pOut, refusing more than limit bytes
// before they are held.
bool gunzip(int fd, unsigned long long limit, std::vector<unsigned char> *pOut,
            std::string *pWhy) {
  const int copy = dup(fd);
  if (copy < 0) {
    *pWhy = std::strerror(errno);
    return false;
  }
  gzFile gz = gzdopen(copy, "rb");
  if (gz == nullptr) {
    ::close(copy);
    *pWhy = "cannot start expanding it";
    return false;
  }
  gzbuffer(gz, 1 << 17);
  std::vector<unsigned char> &out = *pOut;
  constexpr std::size_t kStep = 1 << 20;
  std::size_t used = 0;
  bool ok = true;
  for (;;) {
    if (out.size() - used < kStep)
      out.resize(used + kStep);
    const int got = gzread(gz, out.data() + used, kStep);
    if (got < 0) {
      int code = 0;
      const char *text = gzerror(gz, &code);
      *pWhy = std::string("not a valid gzip stream: ") +
              (text != nullptr ? text : "read error");
      ok = false;
      break;
    }
    if (got == 0)
      break;
    used += static_cast<std::size_t>(got);
    if (used > limit) {
      char text[160];
      std::snprintf(text, sizeof text,
                    "expands to more than %llu bytes, the limit for a "
                    "compressed input",
                    limit);
      *pWhy = text;
      ok = false;
      break;
    }
  }
  gzclose(gz);
  out.resize(ok ? used : 0);
  out.shrink_to_fit();
  return ok;
}

} // namespace

std::vector<long long> tdim_axes(const std::string &text) {
  std::vector<long long> dims;
  const std::size_t open = text.find('('), close = text.find(')');
  if (open == std::string::npos || close == std::string::npos || close < open)
    return dims;
  const char *at = text.c_str() + open + 1;
  const char *end = text.c_str() + close;
  while (at < end) {
    char *next = nullptr;
    errno = 0;
    const long long value = std::strtoll(at, &next, 10);
    if (next == at || errno != 0 || value <= 0)
      return {};
    dims.push_back(value);
    at = next;
    while (at < end && *at == ' ')
      ++at;
    if (at < end && *at != ',')
      return {};
    if (at < end)
      ++at;
  }
  return dims;
}

std::string trim_right(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\0'))
    text.pop_back();
  return text;
}

void Hdu::index_cards(const std::string &text) const {
  const std::size_t n = text.size() / kCard;
  keyIndex.clear();
  cardText.assign(n * kCardSlot, '\0');
  keyIndex.reserve(n);
  ErrorMark mark;
  for (std::size_t i = 0; i < n; ++i) {
    char *card = cardText.data() + i * kCardSlot;
    std::memcpy(card, text.data() + i * kCard, kCard);
    char name[FLEN_KEYWORD] = "";
    int length = 0;
    STATUS parse = 0;
    fits_get_keyname(card, name, &length, &parse);
    if (parse == 0 && name[0] != '\0')
      keyIndex.emplace_back(name, static_cast<std::uint32_t>(i));
  }
  mark.clear();
  // By name, and for one name by position, keeping the first card. The
  // positions are distinct, so a plain sort of the pairs orders them as a
  // stable sort by name would, without its scratch buffer.
  std::sort(keyIndex.begin(), keyIndex.end());
  keyIndex.erase(std::unique(keyIndex.begin(), keyIndex.end(),
                             [](const auto &a, const auto &b) {
                               return a.first == b.first;
                             }),
                 keyIndex.end());
  keyIndex.shrink_to_fit();
}

Hdu::Cards Hdu::all_cards() const {
  if (cardText.empty() && cardCount > 0 && owner != nullptr) {
    std::string text;
    STATUS status = 0;
    // A file that can no longer be read fails its next read of data, with
    // its messages; here it only leaves the cards empty.
    ErrorMark mark;
    const_cast<InputFile *>(owner)->read_header_text(*this, &text, &status);
    mark.clear();
    if (status == 0)
      index_cards(text);
  }
  return Cards(cardText);
}

long Hdu::find_key(const char *name) const {
  all_cards();
  // The name measured once: every value lookup comes here, several for
  // each column of each table.
  const std::string_view key(name);
  const auto at = std::lower_bound(
      keyIndex.begin(), keyIndex.end(), key,
      [](const std::pair<std::string, std::uint32_t> &entry,
         std::string_view k) { return std::string_view(entry.first) < k; });
  if (at == keyIndex.end() || std::string_view(at->first) != key)
    return -1;
  return static_cast<long>(at->second);
}

const Column *Hdu::column(const char *ttype) const {
  for (const Column &c : columns)
    if (c.ttype == ttype)
      return &c;
  return nullptr;
}

namespace {

// CFITSIO keeps one message stack for all threads, behind one lock: the
// error mark around each value parsed, to drop what a malformed card makes
// CFITSIO say, made the threads that describe inputs wait for each other.
// A value CFITSIO certainly parses without a word is parsed unmarked.

// Whether the string that opens with the quote at text[at] closes: a quote
// closes it unless another follows ('' is a quote).
bool closed_string(std::string_view text, std::size_t at) {
  for (++at; at < text.size(); ++at) {
    if (text[at] != '\'')
      continue;
    if (at + 1 < text.size() && text[at + 1] == '\'') {
      ++at;
      continue;
    }
    return true;
  }
  return false;
}

// The card's value, after its first '=', holds no string left open and no
// complex number without its ')'.
bool quiet_card(std::string_view card) {
  const std::size_t eq = card.find('=');
  if (eq == std::string::npos)
    return card.find('\'') == std::string::npos &&
           card.find('(') == std::string::npos;
  if (card.find('\'') < eq)
    return false;
  std::size_t at = card.find_first_not_of(' ', eq + 1);
  if (at == std::string::npos)
    return true;
  if (card[at] == '(')
    return card.find(')', at) != std::string::npos;
  if (card[at] != '\'')
    return card.find('\'', at) == std::string::npos;
  return closed_string(card, at);
}

// An integer of at most 18 digits: no message, no overflow.
bool quiet_integer(const std::string &text) {
  std::size_t at = text[0] == '+' || text[0] == '-' ? 1 : 0;
  const std::size_t digits = text.size() - at;
  if (digits == 0 || digits > 18)
    return false;
  for (; at < text.size(); ++at)
    if (text[at] < '0' || text[at] > '9')
      return false;
  return true;
}

// A number in the plain form strtod reads whole.
bool quiet_real(const std::string &text) {
  if (text.find_first_not_of("0123456789+-.eE") != std::string::npos)
    return false;
  char *end = nullptr;
  std::strtod(text.c_str(), &end);
  return end != text.c_str() && *end == '\0';
}

// Runs parse inside an error mark unless quiet.
template <class Parse> void parse_marked(bool quiet, Parse &&parse) {
  if (quiet) {
    parse();
    return;
  }
  ErrorMark mark;
  parse();
}

} // namespace

bool Hdu::raw_value(const char *name, std::string *pValue) const {
  const long found = find_key(name);
  if (found < 0)
    return false;
  const char *card = all_cards()[static_cast<std::size_t>(found)];
  char value[FLEN_VALUE] = "", comment[FLEN_COMMENT];
  STATUS status = 0;
  parse_marked(quiet_card(std::string_view(card, kCard)), [&] {
    fits_parse_value(const_cast<char *>(card), value, comment, &status);
  });
  if (status != 0)
    return false;
  *pValue = value;
  return true;
}

bool Hdu::string_value(const char *name, std::string *pValue) const {
  std::string raw;
  if (!raw_value(name, &raw) || raw.empty() || raw[0] != '\'')
    return false;
  char text[FLEN_VALUE];
  STATUS status = 0;
  parse_marked(closed_string(raw, 0),
               [&] { ffc2s(raw.c_str(), text, &status); });
  if (status != 0)
    return false;
  *pValue = trim_right(text);
  return true;
}

bool Hdu::integer_value(const char *name, long long *pValue) const {
  std::string raw;
  if (!raw_value(name, &raw) || raw.empty() || raw.size() > 24)
    return false;
  STATUS status = 0;
  LONGLONG value = 0;
  parse_marked(quiet_integer(raw), [&] { ffc2jj(raw.c_str(), &value, &status); });
  if (status != 0)
    return false;
  *pValue = value;
  return true;
}

bool Hdu::real_value(const char *name, double *pValue) const {
  std::string raw;
  if (!raw_value(name, &raw) || raw.empty())
    return false;
  STATUS status = 0;
  double value = 0;
  parse_marked(quiet_real(raw), [&] { ffc2d(raw.c_str(), &value, &status); });
  if (status != 0)
    return false;
  *pValue = value;
  return true;
}

std::string Hdu::label() const {
  std::string text = "HDU " + std::to_string(number);
  if (!extname.empty())
    text += " (" + extname + ")";
  else if (is_primary())
    text += " (primary)";
  return text;
}

long long get_integer(const unsigned char *cell, char code) {
  switch (code) {
  case 'I':
    return static_cast<int16_t>(raw::load16(cell));
  case 'J':
    return static_cast<int32_t>(raw::load32(cell));
  case 'K':
    return static_cast<int64_t>(raw::load64(cell));
  default:
    return 0;
  }
}

void put_integer(unsigned char *cell, char code, long long value) {
  const int n = code == 'I' ? 2 : code == 'J' ? 4 : 8;
  uint64_t v = static_cast<uint64_t>(value);
  for (int i = n - 1; i >= 0; --i, v >>= 8)
    cell[i] = static_cast<unsigned char>(v & 0xff);
}

double get_real(const unsigned char *cell, char code) {
  if (code == 'E') {
    const uint32_t v = raw::load32(cell);
    float f;
    std::memcpy(&f, &v, 4);
    return f;
  }
  const uint64_t v = raw::load64(cell);
  double d;
  std::memcpy(&d, &v, 8);
  return d;
}

long long integer_max(char code) {
  return code == 'I' ? 32767 : code == 'J' ? 2147483647LL : INT64_MAX;
}

namespace {

// Blocks given back by files closed, for the next ones. Few: a merge reads
// its inputs one after another, and a check one file at a time. Freed when
// the program ends.
struct SparePool {
  std::mutex lock;
  std::vector<std::pair<unsigned char *, std::size_t>> blocks;
  ~SparePool() {
    for (const auto &b : blocks)
      std::free(b.first);
  }
};
constexpr std::size_t kSpareBlocks = 4;

SparePool &spare_pool() {
  static SparePool pool;
  return pool;
}

} // namespace

unsigned char *WholeBuffer::take(std::size_t size) {
  if (capacity_ >= size && data_ != nullptr)
    return data_;
  release();
  {
    SparePool &pool = spare_pool();
    std::lock_guard<std::mutex> hold(pool.lock);
    for (std::size_t i = 0; i < pool.blocks.size(); ++i)
      if (pool.blocks[i].second >= size) {
        data_ = pool.blocks[i].first;
        capacity_ = pool.blocks[i].second;
        pool.blocks.erase(pool.blocks.begin() + static_cast<std::ptrdiff_t>(i));
        return data_;
      }
  }
  data_ = static_cast<unsigned char *>(std::malloc(size));
  capacity_ = data_ != nullptr ? size : 0;
  return data_;
}

void WholeBuffer::release() {
  if (data_ == nullptr)
    return;
  {
    SparePool &pool = spare_pool();
    std::lock_guard<std::mutex> hold(pool.lock);
    if (pool.blocks.size() < kSpareBlocks) {
      pool.blocks.emplace_back(data_, capacity_);
      data_ = nullptr;
      capacity_ = 0;
      return;
    }
  }
  std::free(data_);
  data_ = nullptr;
  capacity_ = 0;
}

InputFile::InputFile() = default;

InputFile::~InputFile() { close(); }

void InputFile::close() {
  if (fptr_ != nullptr) {
    STATUS status = 0;
    fits_close_file(fptr_, &status);
    fptr_ = nullptr;
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!compressed_) {
    whole_.release();
    held_ = nullptr;
    heldSize_ = 0;
  }
}

STATUS InputFile::open(const std::string &path, const OpenOptions &options,
                       STATUS *pStatus) {
  if (*pStatus != 0)
    return *pStatus;
  path_ = path;
  options_ = options;
  open_fits(pStatus);
  return describe(pStatus);
}

STATUS InputFile::reopen(STATUS *pStatus) {
  if (*pStatus != 0 || fptr_ != nullptr)
    return *pStatus;
  return open_fits(pStatus);
}

STATUS InputFile::open_descriptor(STATUS *pStatus) {
  if (*pStatus != 0 || fd_ >= 0 || held_ != nullptr)
    return *pStatus;
  fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info {};
  if (fd_ < 0) {
    fail_in(path_, pStatus, FILE_NOT_OPENED, "%s", std::strerror(errno));
    return *pStatus;
  }
  if (fstat(fd_, &info) != 0 || S_ISDIR(info.st_mode)) {
    fail_in(path_, pStatus, FILE_NOT_OPENED, "%s", std::strerror(EISDIR));
    return *pStatus;
  }
  // Opened again for its rows, the file must still be the one described.
  if (!witness_.taken()) {
    witness_.take(fd_);
  } else {
    // Just opened by its path: what fstat said is what the path names.
    const std::string how = witness_.change(info);
    if (!how.empty()) {
      fail_in(path_, pStatus, READ_ERROR,
              "it changed while the merge read it: %s", how.c_str());
      return *pStatus;
    }
  }
  diskSize_ = info.st_size;
  return *pStatus;
}

STATUS InputFile::read_whole(STATUS *pStatus) {
  const std::size_t size = static_cast<std::size_t>(diskSize_);
  unsigned char *bytes = whole_.take(size);
  if (bytes == nullptr) {
    fail_in(path_, pStatus, MEMORY_ALLOCATION,
            "no memory for its %lld bytes", static_cast<long long>(diskSize_));
    return *pStatus;
  }
  const int failed = read_fully(fd_, bytes, size, 0);
  if (failed != 0) {
    whole_.release();
    fail_in(path_, pStatus, READ_ERROR, "%s",
            failed == kEndedEarly
                ? "it ends before the size it was said to have"
                : std::strerror(failed));
    return *pStatus;
  }
  held_ = bytes;
  heldSize_ = size;
  return *pStatus;
}

STATUS InputFile::open_fits(STATUS *pStatus) {
  const bool first = hdus_.empty() && held_ == nullptr;
  open_descriptor(pStatus);
  if (*pStatus != 0)
    return *pStatus;
  if (first && is_gzip(fd_)) {
    std::string why;
    if (!gunzip(fd_, options_.maxExpanded, &memory_, &why)) {
      fail_in(path_, pStatus, FILE_NOT_OPENED, "%s", why.c_str());
      return *pStatus;
    }
    if (memory_.empty()) {
      fail_in(path_, pStatus, FILE_NOT_OPENED, "expands to an empty file");
      return *pStatus;
    }
    compressed_ = true;
    held_ = memory_.data();
    heldSize_ = memory_.size();
  } else if (first && diskSize_ > 0 && diskSize_ % 2880 == 0 &&
             static_cast<unsigned long long>(diskSize_) <=
                 options_.wholeBelow) {
    // Only whole blocks: a file cut short is left to CFITSIO's reading
    // from disk, which says so the way it always has. Only when it is
    // described: every header is parsed then, and the file's bytes cost
    // less than CFITSIO's block reads of them. Opened again, CFITSIO reads
    // one or two tables of it (the targets' cells, an HDU it copies), a few
    // blocks, where the whole file was read again each time.
    read_whole(pStatus);
    if (*pStatus != 0)
      return *pStatus;
  }
  if (held_ != nullptr) {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = -1;
    guard_first_header_in_memory(held_, static_cast<LONGLONG>(heldSize_),
                                 pStatus);
    memoryPtr_ = const_cast<unsigned char *>(held_);
    memorySize_ = heldSize_;
    // Read only: CFITSIO never reallocates the block. The name is not the
    // path, which CFITSIO would read as its extended file-name syntax.
    fits_open_memfile(&fptr_, "input", READONLY, &memoryPtr_,
                      &memorySize_, 0, nullptr, pStatus);
  } else {
    const std::string name = "/proc/self/fd/" + std::to_string(fd_);
    guard_first_header(name.c_str(), pStatus);
    fits_open_diskfile(&fptr_, name.c_str(), READONLY, pStatus);
  }
  if (*pStatus != 0) {
    // Bytes that do not begin as every FITS file does are no FITS file at
    // all, which tells the user more than that it could not be opened.
    static constexpr char kSimple[] = "SIMPLE  =";
    constexpr std::size_t kLength = sizeof kSimple - 1;
    char first[kLength] = {};
    const bool begins =
        held_ != nullptr
            ? heldSize_ >= kLength && std::memcmp(held_, kSimple, kLength) == 0
            : fd_ >= 0 && pread(fd_, first, kLength, 0) ==
                                  static_cast<ssize_t>(kLength) &&
                  std::memcmp(first, kSimple, kLength) == 0;
    add_message_in(path_, begins ? "cannot be opened as a FITS file"
                                 : "does not look like a FITS file");
    fptr_ = nullptr;
  }
  return *pStatus;
}

STATUS InputFile::describe(STATUS *pStatus) {
  if (*pStatus != 0)
    return *pStatus;
  hdus_.clear();
  // The bytes held, not what CFITSIO makes of a block of memory: it rounds
  // a memory file up to whole blocks, as if a file cut short were whole.
  const LONGLONG fileSize = held_ != nullptr
                                ? static_cast<LONGLONG>(heldSize_)
                                : fptr_->Fptr->logfilesize;
  for (int number = 1;; ++number) {
    int type = 0;
    if (number > 1) {
      // The last HDU ends the file: no move past it, which CFITSIO answers
      // with messages on the stack all threads share.
      if (hdus_.back().dataEnd >= fileSize)
        break;
      guard_next_header(fptr_, pStatus);
      if (*pStatus != 0) {
        add_message_in(path_, "HDU %d cannot be read", number);
        return *pStatus;
      }
      // Bytes after it: another HDU, or padding CFITSIO reads as the end,
      // whose messages go with the mark. A real failure keeps CFITSIO's
      // account of it above the mark (a mark is no message to a reader);
      // the move is never tried again, as a second parse of a header cut
      // short would meet cards the guard could not check.
      put_error_mark();
      fits_movrel_hdu(fptr_, 1, &type, pStatus);
      if (*pStatus == END_OF_FILE) {
        clear_error_mark();
        *pStatus = 0;
        break;
      }
      if (*pStatus == 0)
        clear_error_mark();
    } else {
      fits_get_hdu_type(fptr_, &type, pStatus);
    }
    if (*pStatus != 0) {
      add_message_in(path_, "HDU %d cannot be read", number);
      return *pStatus;
    }
    Hdu hdu;
    hdu.number = number;
    hdu.type = type;
    fits_get_hduaddrll(fptr_, &hdu.headStart, &hdu.dataStart, &hdu.dataEnd,
                       pStatus);
    // The header's cards, read in one piece from CFITSIO's buffers (it has
    // just parsed them) and named with one error mark for all of them; their
    // values are parsed when asked for.
    int ncards = 0;
    fits_get_hdrspace(fptr_, &ncards, nullptr, pStatus);
    const LONGLONG headerBytes = hdu.dataStart - hdu.headStart;
    if (*pStatus == 0 &&
        (ncards < 0 || headerBytes < LONGLONG(ncards) * kCard ||
         headerBytes > (LONGLONG(1) << 30))) {
      fail_in(path_, pStatus, READ_ERROR, "HDU %d: a header of %lld bytes",
              number, static_cast<long long>(headerBytes));
      return *pStatus;
    }
    std::string header(static_cast<std::size_t>(ncards) * kCard, ' ');
    if (*pStatus == 0 && ncards > 0) {
      ffmbyt(fptr_, hdu.headStart, kReportEof, pStatus);
      ffgbyt(fptr_, LONGLONG(ncards) * kCard, header.data(), pStatus);
    }
    hdu.cardCount = ncards;
    hdu.owner = this;
    if (*pStatus == 0)
      hdu.index_cards(header);
    if (*pStatus != 0) {
      add_message_in(path_, "the header of HDU %d cannot be read", number);
      return *pStatus;
    }
    // The data of an HDU must lie in the file whole: a file cut short is
    // refused here, not found out in the middle of a copy.
    if (hdu.dataEnd > fileSize) {
      fail_in(path_, pStatus, READ_ERROR,
              "%s: its data end at byte %lld, past the end of the file "
              "(%lld bytes): the file is truncated",
              hdu.label().c_str(), static_cast<long long>(hdu.dataEnd),
              static_cast<long long>(fileSize));
      return *pStatus;
    }
    hdu.hasChecksum =
        hdu.has_key("CHECKSUM") || hdu.has_key("DATASUM");
    hdu.hasTheap = hdu.integer_value("THEAP", &hdu.theap);
    if (number > 1)
      hdu.string_value("EXTNAME", &hdu.extname);
    long long number_value = 0;
    if (hdu.integer_value("EXTVER", &number_value)) {
      hdu.hasExtver = true;
      hdu.extver = static_cast<long>(number_value);
    }
    if (type == BINARY_TBL) {
      hdu.kind = find_kind(hdu.extname.c_str());
      if (hdu.integer_value("OI_REVN", &number_value)) {
        hdu.hasRevn = true;
        hdu.revn = static_cast<long>(number_value);
      }
      // CFITSIO parsed the table's structure when it moved to it.
      hdu.rowBytes = fptr_->Fptr->rowlength;
      hdu.rows = fptr_->Fptr->numrows;
      long long pcount = 0;
      if (hdu.integer_value("PCOUNT", &pcount))
        hdu.pcount = pcount;
      int ncols = 0;
      fits_get_num_cols(fptr_, &ncols, pStatus);
      // Descriptions of many inputs are held at once: no spare room.
      hdu.columns.reserve(static_cast<std::size_t>(std::max(ncols, 0)));
      LONGLONG offset = 0;
      for (int c = 1; c <= ncols && *pStatus == 0; ++c) {
        Column col;
        col.number = c;
        // The keywords of column c, each found by one lookup: a value is
        // parsed only where its card is.
        char key[FLEN_KEYWORD];
        auto name_of = [&](const char *prefix) {
          const std::size_t n = std::strlen(prefix);
          std::memcpy(key, prefix, n);
          const auto end = std::to_chars(key + n, key + sizeof key - 1, c);
          *end.ptr = '\0';
          return key;
        };
        auto text_of = [&](const char *prefix) {
          std::string value;
          hdu.string_value(name_of(prefix), &value);
          return value;
        };
        auto present = [&](const char *prefix) {
          std::string value;
          return hdu.raw_value(name_of(prefix), &value);
        };
        col.ttype = text_of("TTYPE");
        col.tform = text_of("TFORM");
        col.tunit = text_of("TUNIT");
        col.tdim = text_of("TDIM");
        col.scaled = present("TSCAL") || present("TZERO");
        long long tnull = 0;
        if (hdu.integer_value(name_of("TNULL"), &tnull)) {
          col.hasNull = true;
          col.tnull = tnull;
        }
        int typecode = 0;
        LONGLONG repeat = 0;
        long width = 0;
        fits_binary_tformll(const_cast<char *>(col.tform.c_str()), &typecode,
                            &repeat, &width, pStatus);
        if (*pStatus != 0) {
          add_message_in(path_,
                         "%s: column %d has TFORM '%s', which cannot be "
                         "read",
                         hdu.label().c_str(), c, col.tform.c_str());
          return *pStatus;
        }
        // The letter after the repeat count names the type.
        std::size_t at = 0;
        while (at < col.tform.size() &&
               (col.tform[at] == ' ' ||
                (col.tform[at] >= '0' && col.tform[at] <= '9')))
          ++at;
        col.code = at < col.tform.size() ? col.tform[at] : 0;
        col.repeat = repeat;
        col.width = width;
        switch (col.code) {
        case 'A':
        case 'L':
        case 'B':
          col.bytes = repeat;
          break;
        case 'X':
          col.bytes = (repeat + 7) / 8;
          break;
        case 'I':
          col.bytes = 2 * repeat;
          break;
        case 'J':
        case 'E':
          col.bytes = 4 * repeat;
          break;
        case 'K':
        case 'D':
        case 'C':
          col.bytes = 8 * repeat;
          break;
        case 'M':
          col.bytes = 16 * repeat;
          break;
        case 'P':
          col.bytes = repeat > 0 ? 8 : 0;
          break;
        case 'Q':
          col.bytes = repeat > 0 ? 16 : 0;
          break;
        default:
          fail_in(path_, pStatus, BAD_TFORM, "%s: column %d has TFORM '%s'",
                  hdu.label().c_str(), c, col.tform.c_str());
          return *pStatus;
        }
        col.offset = offset;
        if (__builtin_add_overflow(offset, col.bytes, &offset)) {
          fail_in(path_, pStatus, BAD_TFORM, "%s: its columns are too wide",
                  hdu.label().c_str());
          return *pStatus;
        }
        hdu.columns.push_back(std::move(col));
      }
      if (*pStatus == 0 && offset != hdu.rowBytes) {
        fail_in(path_, pStatus, BAD_ROW_WIDTH,
                "%s: its columns take %lld bytes a row, but NAXIS1 is %lld",
                hdu.label().c_str(), static_cast<long long>(offset),
                static_cast<long long>(hdu.rowBytes));
        return *pStatus;
      }
    }
    if (*pStatus != 0) {
      add_message_in(path_, "%s cannot be read", hdu.label().c_str());
      return *pStatus;
    }
    hdus_.push_back(std::move(hdu));
  }
  return *pStatus;
}

STATUS InputFile::move_to(const Hdu &hdu, STATUS *pStatus) {
  if (*pStatus != 0)
    return *pStatus;
  if (reopen(pStatus) != 0 || fptr_ == nullptr)
    return *pStatus;
  int current = 0;
  fits_get_hdu_num(fptr_, &current);
  if (current != hdu.number)
    fits_movabs_hdu(fptr_, hdu.number, nullptr, pStatus);
  return *pStatus;
}

STATUS InputFile::read_bytes(const Hdu &hdu, LONGLONG at, LONGLONG n,
                             void *buffer, STATUS *pStatus) {
  if (*pStatus != 0 || n <= 0)
    return *pStatus;
  // Within the HDU, as the description found it in the file.
  if (at < hdu.headStart || n > hdu.dataEnd - at) {
    fail_in(path_, pStatus, READ_ERROR, "%s: bytes %lld to %lld lie outside "
            "its data", hdu.label().c_str(), static_cast<long long>(at),
            static_cast<long long>(at + n));
    return *pStatus;
  }
  // The bytes of a data unit lie where CFITSIO found them: one read of the
  // file (or a copy from the expanded file) instead of CFITSIO's blocks.
  if (held_ != nullptr) {
    std::memcpy(buffer, held_ + at, static_cast<std::size_t>(n));
    return *pStatus;
  }
  if (open_descriptor(pStatus) != 0)
    return *pStatus;
  const int failed =
      read_fully(fd_, buffer, static_cast<std::size_t>(n), at);
  if (failed != 0)
    fail_in(path_, pStatus, READ_ERROR, "%s: %s", hdu.label().c_str(),
            failed == kEndedEarly ? "its data end early: the file is truncated"
                                  : std::strerror(failed));
  return *pStatus;
}

STATUS InputFile::read_header_text(const Hdu &hdu, std::string *pText,
                                   STATUS *pStatus) {
  pText->assign(static_cast<std::size_t>(hdu.cardCount) * kCard, ' ');
  return read_bytes(hdu, hdu.headStart, static_cast<LONGLONG>(pText->size()),
                    pText->data(), pStatus);
}

STATUS InputFile::read_rows(const Hdu &hdu, LONGLONG first, LONGLONG n,
                            void *buffer, STATUS *pStatus) {
  return read_bytes(hdu, hdu.dataStart + first * hdu.rowBytes,
                    n * hdu.rowBytes, buffer, pStatus);
}

STATUS InputFile::read_heap(const Hdu &hdu, LONGLONG offset, LONGLONG n,
                            void *buffer, STATUS *pStatus) {
  return read_bytes(hdu, hdu.dataStart + hdu.rows * hdu.rowBytes + offset, n,
                    buffer, pStatus);
}

} // namespace tolvane::file
