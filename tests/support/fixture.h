// Small FITS files made on demand with CFITSIO, so that a test shows its
// input in a few lines: binary tables with any extension name, keywords and
// columns, image and ASCII-table extensions between them, and the damage a
// reader has to survive (a header card rewritten, a file cut short).
//
// Nothing here depends on the test framework: the functions return CFITSIO
// statuses, so that fuzz-corpus generators can use them as well.
#ifndef TOLVANE_TEST_FIXTURE_H
#define TOLVANE_TEST_FIXTURE_H

#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace fixture {

// A header keyword value: integer, real, string or logical.
using Value = std::variant<long long, double, std::string, bool>;

struct Keyword {
  std::string name;
  Value value;
  std::string comment;
  std::string unit; // attached with fits_write_key_unit when not empty
};

// One column of a binary table and its cells, row by row. The TFORM type
// letter decides how cells are written: 'A' columns take `strings`, every
// other type takes `numbers` (for 'L', non-zero is true). Rows that have no
// entry are left as CFITSIO creates them: zero bytes.
struct Column {
  std::string ttype;
  std::string tform;
  std::string tunit;
  std::vector<std::vector<double>> numbers;
  std::vector<std::string> strings;

  long rows() const;
};

// A column of numbers (a vector of values a row) or of strings (one a row).
Column number_column(const char *ttype, const char *tform,
                     std::vector<std::vector<double>> cells,
                     const char *tunit = "");
Column string_column(const char *ttype, const char *tform,
                     std::vector<std::string> cells);

struct Table {
  std::string extname; // empty: the table has no EXTNAME keyword
  std::vector<Keyword> keys;
  std::vector<Column> cols;
  long nrows = -1; // rows created; -1 for as many as the longest column

  long rows() const;
  // The named column or keyword (exact name), or null.
  Column *column(const std::string &ttype);
  Keyword *key(const std::string &name);

  // Edits that return the table, so that a broken variant of a table reads
  // as one expression.
  Table &set_key(const std::string &name, Value value);
  Table &drop_key(const std::string &name);
  Table &drop_column(const std::string &ttype);
  Table &rename_column(const std::string &ttype, const std::string &to);
  // Numeric cells are cut or padded (with their last value) to the new
  // repeat count, so that they fill exactly what the format holds.
  Table &set_tform(const std::string &ttype, const std::string &tform);
  Table &add_column(Column column);
};

// Extensions that are not binary tables: a 2 x 3 16-bit image, and an ASCII
// table of one character column and one row. Both may carry an EXTNAME and
// further keywords, to tempt a scan.
struct Image {
  std::string extname;
  std::vector<Keyword> keys;
};
struct AsciiTable {
  std::string extname;
  std::vector<Keyword> keys;
};

using Hdu = std::variant<Table, Image, AsciiTable>;

// A file: an empty primary HDU followed by the extensions in order.
class File {
public:
  File &add(Hdu hdu);
  // Keywords of the primary header, after its structural ones.
  File &primary(std::vector<Keyword> keys);
  const std::vector<Hdu> &hdus() const { return hdus_; }
  // Creates path, replacing any file there. Returns the CFITSIO status.
  int write(const std::string &path) const;

private:
  std::vector<Hdu> hdus_;
  std::vector<Keyword> primary_;
};

// --- damage done to a written file -----------------------------------------

// Rewrites the card of `name` in the header of HDU `hdu` (1 is the primary)
// with a new value, in place, bytes only: CFITSIO does not get to correct
// anything. Returns KEY_NO_EXIST when the header lacks the card.
int patch_key(const std::string &path, int hdu, const std::string &name,
              const Value &value);
// Several cards of one header at once: the HDU is found before any of them
// changes, so the edits may leave a header CFITSIO no longer reads.
int patch_keys(const std::string &path, int hdu,
               const std::vector<std::pair<std::string, Value>> &cards);
// Cuts the file to its first `bytes` bytes.
void truncate_file(const std::string &path, long long bytes);
long long file_size(const std::string &path);
std::vector<unsigned char> file_bytes(const std::string &path);
// Pointers to the names, for the C interface's lists of file names; they
// live as long as names.
std::vector<const char *> c_names(const std::vector<std::string> &names);

// Where each HDU lies in a file: header start, data start, the end of the
// data proper (without the fill to the next 2880-byte block) and the start
// of the next HDU.
struct Extent {
  long long header;
  long long data;
  long long dataEnd;
  long long next;
};
std::vector<Extent> extents(const std::string &path);

// --- the OIFITS tables, as the format lays them out -------------------------
// Filled with distinct values (row r, channel c) that tests can read back
// through column(...)->numbers and ->strings. The data tables carry
// ARRNAME only when arrname is not empty.

Table oi_target(int ntarget);
Table oi_array(const std::string &arrname, int nelement);
Table oi_wavelength(const std::string &insname, int nwave);
Table oi_vis(const std::string &insname, const std::string &arrname,
             long numrec, int nwave);
Table oi_vis2(const std::string &insname, const std::string &arrname,
              long numrec, int nwave);
Table oi_t3(const std::string &insname, const std::string &arrname, long numrec,
            int nwave);

// A fresh directory under $TMPDIR (or /tmp), removed with its contents when
// the object goes.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  std::string path(const std::string &name) const { return path_ + "/" + name; }

private:
  std::string path_;
};

} // namespace fixture

#endif
