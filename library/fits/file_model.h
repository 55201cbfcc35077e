// Files as files: an input opened as the plain path it names and described
// HDU by HDU as the file holds it (header cards, column descriptors, where
// its rows and heap lie), for the code that works on whole files rather
// than on the in-memory records: the lossless merge and the checks.
//
// CFITSIO parses every header; this model only records what it found and
// where, so that the rows can be read as raw bytes and the headers copied.
#ifndef TOLVANE_FILE_MODEL_H
#define TOLVANE_FILE_MODEL_H

#include <memory>
#include <string>
#include <cstdint>
#include <utility>
#include <vector>

#include "exchange.h"
#include "fits/file_witness.h"
#include "fits/oifits_kinds.h"

namespace tolvane::file {

// One column of a binary table, as its TFORMn, TTYPEn and their neighbours
// describe it.
struct Column {
  int number = 0;    // 1-based, as CFITSIO numbers columns
  std::string ttype; // trailing blanks removed
  std::string tform;
  std::string tunit;
  std::string tdim;
  char code = 0;        // the TFORM type letter: L X B I J K A E D C M P Q
  LONGLONG repeat = 0;  // elements per row (characters for 'A', bits for 'X')
  long width = 0;       // 'A': characters of one string (rAw), as CFITSIO reads it
  LONGLONG bytes = 0;   // bytes per row
  LONGLONG offset = 0;  // of its first byte within a row
  bool scaled = false;  // TSCALn or TZEROn is given
  bool hasNull = false; // TNULLn is given
  LONGLONG tnull = 0;
  // Stored as plain big-endian integers or IEEE numbers, without scaling:
  // cells that can be read and rewritten in the raw row.
  bool plain_integer() const {
    return !scaled && (code == 'I' || code == 'J' || code == 'K');
  }
  bool plain_real() const { return !scaled && (code == 'E' || code == 'D'); }
};

class InputFile;

struct Hdu {
  int number = 0; // 1 = primary
  int type = 0;   // IMAGE_HDU, ASCII_TBL or BINARY_TBL
  std::string extname;
  bool hasExtver = false;
  long extver = 0;
  bool hasRevn = false;
  long revn = 0;
  LONGLONG rows = 0;     // NAXIS2 of a table
  LONGLONG rowBytes = 0; // NAXIS1 of a table
  LONGLONG pcount = 0;   // bytes after the rows: gap and heap
  LONGLONG headStart = 0, dataStart = 0, dataEnd = 0; // offsets in the file
  // The header's cards, END left out, in one block: kCardSlot bytes each,
  // the card's 80 characters and a NUL, so that each is a C string for
  // CFITSIO. One block, not a string a card: a header is indexed several
  // times in a merge, and allocating every card was a good part of it. Let
  // go by forget_cards() and read again from the file (all_cards(), and
  // every value lookup) when needed.
  static constexpr std::size_t kCardSlot = 81;
  mutable std::string cardText;
  int cardCount = 0; // kept when the cards are let go
  const InputFile *owner = nullptr; // the file that reads them again
  // The first card of each keyword name, sorted by name: a merge holds the
  // cards of many inputs' small tables at once, and a sorted list takes a
  // fraction of a hash table's memory.
  mutable std::vector<std::pair<std::string, std::uint32_t>> keyIndex;
  // The index in the cards of the first card named name, or -1.
  long find_key(const char *name) const;
  // Every keyword name of the header once, with the index of its first
  // card, sorted by name (the cards read again if they were let go).
  const std::vector<std::pair<std::string, std::uint32_t>> &keywords() const {
    all_cards();
    return keyIndex;
  }
  bool has_key(const char *name) const { return find_key(name) >= 0; }
  std::vector<Column> columns;    // binary tables only
  // CHECKSUM or DATASUM is given: a copy that changes the HDU writes them
  // anew. Kept when the cards are let go.
  bool hasChecksum = false;
  // THEAP, when given (a copy with fewer rows moves it).
  bool hasTheap = false;
  long long theap = 0;
  const KindDef *kind = nullptr; // a binary table of an OI kind

  bool is_table() const { return type == BINARY_TBL; }
  bool is_primary() const { return number == 1; }
  // The primary array or an image extension holding data.
  bool holds_image() const { return type == IMAGE_HDU && dataEnd > dataStart; }
  const Column *column(const char *ttype) const;
  // The value of the first card named name, as fits_parse_value gives it
  // (strings in quotes); false when no card has the name.
  bool raw_value(const char *name, std::string *pValue) const;
  // A string keyword's value without quotes or trailing blanks (CONTINUE
  // cards not followed); false when absent or not a string.
  bool string_value(const char *name, std::string *pValue) const;
  bool integer_value(const char *name, long long *pValue) const;
  bool real_value(const char *name, double *pValue) const;
  // "HDU 3 (OI_VIS2)", for messages.
  std::string label() const;
  // Lets the cards go once what they say has been taken, so that the
  // description of many inputs stays small; all_cards() has them again.
  void forget_cards() const {
    std::string().swap(cardText);
    std::vector<std::pair<std::string, std::uint32_t>>().swap(keyIndex);
  }
  // Whether the cards are held now (not let go).
  bool cards_held() const { return !cardText.empty(); }
  // The cards as C strings of 80 characters, in order: a view of the block,
  // valid until the cards are let go or read again.
  class Cards {
  public:
    class iterator {
    public:
      explicit iterator(const char *at) : at_(at) {}
      const char *operator*() const { return at_; }
      iterator &operator++() {
        at_ += kCardSlot;
        return *this;
      }
      bool operator!=(const iterator &other) const { return at_ != other.at_; }

    private:
      const char *at_;
    };
    explicit Cards(const std::string &text) : text_(text) {}
    const char *operator[](std::size_t i) const {
      return text_.data() + i * kCardSlot;
    }
    iterator begin() const { return iterator(text_.data()); }
    iterator end() const { return iterator(text_.data() + text_.size()); }

  private:
    const std::string &text_;
  };
  // The cards, read again from the file if they were let go (none when
  // that fails: the file's later reads fail on it too).
  Cards all_cards() const;
  // Sets cardText and keyIndex from the header's text, 80 characters a
  // card.
  void index_cards(const std::string &text) const;
};

// Memory for small files read whole, one after another. Its blocks are
// handed on from file to file rather than freed: a new block of a few
// hundred kilobytes costs a page fault per page, more than reading the
// file into it.
class WholeBuffer {
public:
  WholeBuffer() = default;
  ~WholeBuffer() { release(); }
  WholeBuffer(const WholeBuffer &) = delete;
  WholeBuffer &operator=(const WholeBuffer &) = delete;
  // size bytes (uninitialised); null when they cannot be had.
  unsigned char *take(std::size_t size);
  // Returns the block for the next file to use.
  void release();

private:
  unsigned char *data_ = nullptr;
  std::size_t capacity_ = 0;
};

struct OpenOptions {
  // The most bytes a gzip-compressed file may expand to.
  unsigned long long maxExpanded = 2ULL << 30;
  // A plain file of at most this many bytes is read whole, with one read,
  // and parsed from memory: CFITSIO's block-by-block reads of its headers
  // cost more than the file's bytes do. 0: never.
  unsigned long long wholeBelow = 16ULL << 20;
};

// An input file, open for reading. The path is a plain path: nothing of it
// is taken as CFITSIO's extended file-name syntax. A gzip-compressed file
// is expanded into memory, within OpenOptions::maxExpanded bytes.
class InputFile {
public:
  InputFile();
  ~InputFile();
  InputFile(const InputFile &) = delete;
  InputFile &operator=(const InputFile &) = delete;

  // Opens path and describes every HDU, with the header checks of
  // read_oi_fits. Follows the status convention; the messages pushed name
  // the file and the HDU.
  STATUS open(const std::string &path, const OpenOptions &options,
              STATUS *pStatus);
  // Closes the file (the description stays): the open descriptors of a
  // merge of many inputs stay few. A small file read whole lets its bytes
  // go too; reopen() reads them again.
  void close();
  // Opens the file again after close(), as open() found it.
  STATUS reopen(STATUS *pStatus);

  const std::string &path() const { return path_; }
  // Empty while the file is the one first opened, unchanged; else how it
  // changed since (see FileWitness).
  std::string change() const { return witness_.change(fd_, path_); }
  const std::vector<Hdu> &hdus() const { return hdus_; }
  bool compressed() const { return compressed_; }
  // Whether the file is held in memory while open: read whole because it
  // is small, or expanded from gzip.
  bool in_memory() const { return held_ != nullptr; }
  // The rows of table hdu where the file is held in memory, read in place
  // rather than copied; null when it is not held, or the rows lie outside
  // what is.
  const unsigned char *rows_in_memory(const Hdu &hdu) const {
    if (held_ == nullptr || hdu.dataStart < 0 || hdu.rows < 0 ||
        hdu.rowBytes < 0 ||
        static_cast<unsigned long long>(hdu.dataStart) > heldSize_ ||
        (hdu.rowBytes > 0 &&
         static_cast<unsigned long long>(hdu.rows) >
             (heldSize_ - static_cast<unsigned long long>(hdu.dataStart)) /
                 static_cast<unsigned long long>(hdu.rowBytes)))
      return nullptr;
    return held_ + hdu.dataStart;
  }
  // The file's bytes while they are held in memory, else null.
  const unsigned char *held(std::size_t *pSize) const {
    *pSize = heldSize_;
    return held_;
  }
  fitsfile *fits() const { return fptr_; }

  // Makes hdu the current HDU of fits().
  STATUS move_to(const Hdu &hdu, STATUS *pStatus);
  // The header cards of hdu as the file holds them, END left out, as one
  // text of 80 characters a card, read in one piece with the file's own
  // descriptor (opened again if need be), not CFITSIO.
  STATUS read_header_text(const Hdu &hdu, std::string *pText,
                          STATUS *pStatus);
  // Opens the file's descriptor for reading rows, if it is not held and
  // not open: afterwards reads of rows may run on several threads at once,
  // each at its own offset.
  STATUS ready_for_reads(STATUS *pStatus) { return open_descriptor(pStatus); }
  // Reads rows first .. first + n - 1 (0-based) of the table hdu, whole,
  // into buffer (n * rowBytes bytes).
  STATUS read_rows(const Hdu &hdu, LONGLONG first, LONGLONG n, void *buffer,
                   STATUS *pStatus);
  // Reads the bytes that follow the rows of hdu (its gap and heap) from
  // offset on.
  STATUS read_heap(const Hdu &hdu, LONGLONG offset, LONGLONG n, void *buffer,
                   STATUS *pStatus);

private:
  // n bytes of hdu's data unit from byte `at` of the file.
  STATUS read_bytes(const Hdu &hdu, LONGLONG at, LONGLONG n, void *buffer,
                    STATUS *pStatus);
  // The plain file's descriptor, opened again after close().
  STATUS open_descriptor(STATUS *pStatus);
  STATUS open_fits(STATUS *pStatus);
  // Reads the plain file whole into memory_ with the descriptor open.
  STATUS read_whole(STATUS *pStatus);
  STATUS describe(STATUS *pStatus);

  std::string path_;
  OpenOptions options_;
  FileWitness witness_;
  int fd_ = -1;
  LONGLONG diskSize_ = 0;
  // A gzip file's expansion, kept until the end.
  bool compressed_ = false;
  std::vector<unsigned char> memory_;
  // A small plain file's bytes, let go by close().
  WholeBuffer whole_;
  // The file's bytes while they are in memory (one of the two), else null.
  const unsigned char *held_ = nullptr;
  std::size_t heldSize_ = 0;
  void *memoryPtr_ = nullptr; // what CFITSIO is given of them
  size_t memorySize_ = 0;
  fitsfile *fptr_ = nullptr;
  std::vector<Hdu> hdus_;
};

// Big-endian cells of raw rows.
long long get_integer(const unsigned char *cell, char code);
void put_integer(unsigned char *cell, char code, long long value);
double get_real(const unsigned char *cell, char code);
// The largest value a column of integer type code holds.
long long integer_max(char code);

// Removes trailing blanks (and NULs) of a FITS string.
std::string trim_right(std::string text);
// The axes of a TDIM, "(a,b,...)" of positive numbers, the fastest first;
// none when the text is not of that form.
std::vector<long long> tdim_axes(const std::string &tdim);

// A name as messages show it: 'NAME'.
inline std::string quoted(const std::string &name) { return "'" + name + "'"; }

} // namespace tolvane::file

#endif
