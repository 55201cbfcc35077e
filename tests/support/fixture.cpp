/*
 * Builds small OIFITS files from tables described in memory, and damages files already on disk.
 * The table makers return plain Table values filled by formula, which a test may alter with the
 * chained setters before File::write hands them to CFITSIO in the order they were added. Damage
 * that CFITSIO would not write goes another way: extents finds where each HDU lies, and patch_keys
 * overwrites single header cards there without touching the data. CFITSIO's status convention runs
 * through the writers: after a first error the later calls do nothing, so the status is looked at
 * only at the end.
 */
#include "fixture.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <fitsio.h>

namespace fixture {

namespace {

// A FITS header is a run of cards of 80 characters with no line ends, so patch_keys can step
// through it by this size.
constexpr long kCard = 80;

// The type letter of a TFORM: the first character after the repeat count.
char type_code(const std::string &tform) {
  // "16A" gives 'A' and "1PD(3)" gives 'P'. A format that is empty or all digits has no letter and
  // gives NUL.
  for (char c : tform)
    if (!std::isdigit(static_cast<unsigned char>(c)))
      return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return '\0';
}

// The type of one element: for variable-length arrays ('P', 'Q') the type
// letter that follows.
char element_code(const std::string &tform) {
  const char code = type_code(tform);
  if (code != 'P' && code != 'Q')
    return code;
  // For "1PD(3)" the 'P' is at index 1, so the answer is the 'D' after it. A format that ends at
  // the 'P' gives NUL instead of reading past the end.
  const std::size_t at = tform.find_first_of("PpQq");
  return at + 1 < tform.size() ? static_cast<char>(std::toupper(
                                     static_cast<unsigned char>(tform[at + 1])))
                               : '\0';
}

void write_keyword(fitsfile *f, const Keyword &key, int *status) {
  // CFITSIO takes names and strings through non-const pointers, hence the casts here and in the
  // table writers.
  char *name = const_cast<char *>(key.name.c_str());
  const char *comment = key.comment.empty() ? nullptr : key.comment.c_str();
  if (const auto *i = std::get_if<long long>(&key.value)) {
    LONGLONG v = *i;
    fits_write_key(f, TLONGLONG, name, &v, comment, status);
  } else if (const auto *d = std::get_if<double>(&key.value)) {
    double v = *d;
    fits_write_key(f, TDOUBLE, name, &v, comment, status);
  } else if (const auto *s = std::get_if<std::string>(&key.value)) {
    fits_write_key(f, TSTRING, name, const_cast<char *>(s->c_str()), comment,
                   status);
  } else {
    // For a header key CFITSIO reads a TLOGICAL value as an int. For a column it reads chars,
    // which is why write_table fills a char vector instead.
    int v = std::get<bool>(key.value) ? 1 : 0;
    fits_write_key(f, TLOGICAL, name, &v, comment, status);
  }
  // The unit goes into the comment of a card that must already exist, so this has to follow the
  // write of the key.
  if (!key.unit.empty())
    fits_write_key_unit(f, name, key.unit.c_str(), status);
}

void write_table(fitsfile *f, const Table &t, int *status) {
  // These pointers borrow the strings inside t.cols, so the columns must not change until the
  // table has been created.
  std::vector<char *> ttype, tform, tunit;
  for (const Column &c : t.cols) {
    ttype.push_back(const_cast<char *>(c.ttype.c_str()));
    tform.push_back(const_cast<char *>(c.tform.c_str()));
    tunit.push_back(const_cast<char *>(c.tunit.c_str()));
  }
  // The row count comes from Table::rows, not from the cells of each column, so a table may have
  // rows for which no cell is written.
  fits_create_tbl(f, BINARY_TBL, t.rows(), static_cast<int>(t.cols.size()),
                  ttype.data(), tform.data(), tunit.data(),
                  t.extname.empty() ? nullptr : t.extname.c_str(), status);
  // Keys go in before the cells, while the data part is still empty and the header can grow
  // without moving rows.
  for (const Keyword &k : t.keys)
    write_keyword(f, k, status);
  for (std::size_t i = 0; i < t.cols.size(); ++i) {
    const Column &c = t.cols[i];
    // CFITSIO counts columns and rows from 1, the vectors from 0.
    const int colnum = static_cast<int>(i) + 1;
    const char code = element_code(c.tform);
    if (code == 'A') {
      for (std::size_t r = 0; r < c.strings.size(); ++r) {
        char *cell[] = {const_cast<char *>(c.strings[r].c_str())};
        fits_write_col(f, TSTRING, colnum, r + 1, 1, 1, cell, status);
      }
      continue;
    }
    for (std::size_t r = 0; r < c.numbers.size(); ++r) {
      const std::vector<double> &cell = c.numbers[r];
      // An empty cell is left as CFITSIO created it.
      if (cell.empty())
        continue;
      if (code == 'L') {
        std::vector<char> flags;
        for (double v : cell)
          flags.push_back(v != 0.0);
        fits_write_col(f, TLOGICAL, colnum, r + 1, 1, flags.size(),
                       flags.data(), status);
      } else {
        // Cells are held as double whatever the column's type; CFITSIO converts them on writing,
        // so one table can be stored as I, J, E or D just by changing its TFORM. For a 'P' column
        // the cell's size becomes the length of that row's array.
        fits_write_col(f, TDOUBLE, colnum, r + 1, 1, cell.size(),
                       const_cast<double *>(cell.data()), status);
      }
    }
  }
}

void write_image(fitsfile *f, const Image &im, int *status) {
  // Two by three pixels, which must agree with the six values written below.
  long naxes[] = {2, 3};
  fits_create_img(f, SHORT_IMG, 2, naxes, status);
  if (!im.extname.empty())
    fits_write_key(f, TSTRING, "EXTNAME",
                   const_cast<char *>(im.extname.c_str()), nullptr, status);
  for (const Keyword &k : im.keys)
    write_keyword(f, k, status);
  short pixels[] = {1, 2, 3, 4, 5, 6};
  fits_write_img(f, TSHORT, 1, 6, pixels, status);
}

void write_ascii(fitsfile *f, const AsciiTable &at, int *status) {
  char *ttype[] = {const_cast<char *>("NAME")};
  char *tform[] = {const_cast<char *>("A8")};
  char *tunit[] = {const_cast<char *>("")};
  fits_create_tbl(f, ASCII_TBL, 1, 1, ttype, tform, tunit,
                  at.extname.empty() ? nullptr : at.extname.c_str(), status);
  for (const Keyword &k : at.keys)
    write_keyword(f, k, status);
  char *cell[] = {const_cast<char *>("ascii")};
  fits_write_col(f, TSTRING, 1, 1, 1, 1, cell, status);
}

// Gives the value as it stands in a header card, for patch_keys; write_keyword leaves this
// formatting to CFITSIO.
std::string value_text(const Value &value) {
  if (const auto *i = std::get_if<long long>(&value))
    return std::to_string(*i);
  if (const auto *d = std::get_if<double>(&value)) {
    char text[32];
    // Seventeen significant digits bring any finite double back unchanged, and the longest such
    // text, about 24 characters, fits the buffer.
    std::snprintf(text, sizeof text, "%.17G", *d);
    return text;
  }
  if (const auto *b = std::get_if<bool>(&value))
    return *b ? "T" : "F";
  std::string quoted = "'";
  // A quote inside a FITS string is written twice: O'B becomes 'O''B with blanks up to the closing
  // quote.
  for (char c : std::get<std::string>(value)) {
    quoted += c;
    if (c == '\'')
      quoted += c;
  }
  // Nine counts the opening quote, so the text is padded to at least eight characters, the least a
  // FITS string value such as EXTNAME's may have in the fixed format.
  while (quoted.size() < 9)
    quoted += ' ';
  return quoted + "'";
}

// One filled column of n rows: cell(r) gives row r's values.
template <class Cell>
Column numeric(const char *ttype, const char *tform, const char *tunit, long n,
               Cell cell) {
  Column c{ttype, tform, tunit, {}, {}};
  for (long r = 0; r < n; ++r)
    c.numbers.push_back(cell(r));
  return c;
}

// The string counterpart of numeric: cell(r) returns one string for row r, and the column has no
// unit.
template <class Cell>
Column text(const char *ttype, const char *tform, long n, Cell cell) {
  Column c{ttype, tform, "", {}, {}};
  for (long r = 0; r < n; ++r)
    c.strings.push_back(cell(r));
  return c;
}

Column scalar(const char *ttype, const char *tform, const char *tunit, long n,
              double base, double step) {
  // Row r holds base + step * r, so TIME with 3600 and 60 runs 3600, 3660, 3720. A step of zero
  // gives a constant column.
  return numeric(ttype, tform, tunit, n,
                 [=](long r) { return std::vector<double>{base + step * r}; });
}

Column channels(const char *ttype, const char *tunit, long n, int nwave,
                double base) {
  const std::string tform = std::to_string(nwave) + "D";
  // Row and channel both show in the value: with base 0.5, row 1 and channel 2 hold 0.5 + 1 +
  // 0.002 = 1.502. Mixed-up cells are thus noticed, as long as there are no more than 1000
  // channels.
  return numeric(ttype, tform.c_str(), tunit, n, [=](long r) {
    std::vector<double> v;
    for (int c = 0; c < nwave; ++c)
      v.push_back(base + r + 0.001 * c);
    return v;
  });
}

Column flags(long n, int nwave, int seed) {
  const std::string tform = std::to_string(nwave) + "L";
  // Every third channel is flagged, shifted by one from row to row. The seed moves the start: in
  // row 0 the first flagged channel is 0 for seed 0, 2 for seed 1 and 1 for seed 2.
  return numeric("FLAG", tform.c_str(), "", n, [=](long r) {
    std::vector<double> v;
    for (int c = 0; c < nwave; ++c)
      v.push_back((r + c + seed) % 3 == 0 ? 1.0 : 0.0);
    return v;
  });
}

Column stations(long n, int count) {
  const std::string tform = std::to_string(count) + "I";
  // Indexes stay within 1 to 7 and differ within a row for up to seven stations. Row 5 with three
  // stations gives 6, 7, 1.
  return numeric("STA_INDEX", tform.c_str(), "", n, [=](long r) {
    std::vector<double> v;
    for (int i = 0; i < count; ++i)
      v.push_back(static_cast<double>(1 + (r + i) % 7));
    return v;
  });
}

Keyword revn() {
  return {"OI_REVN", 1LL, "Revision number of the table definition", ""};
}

Table data_table(const char *extname, const std::string &insname,
                 const std::string &arrname) {
  Table t;
  t.extname = extname;
  t.keys.push_back(revn());
  // The string type is spelled out because a bare literal is a pointer, which also converts to
  // bool, and the variant could pick that alternative.
  t.keys.push_back({"DATE-OBS", std::string("2024-03-15"),
                    "UTC start date of observations", ""});
  // An empty name leaves the key out altogether instead of writing a blank one.
  if (!arrname.empty())
    t.keys.push_back({"ARRNAME", arrname, "Array name", ""});
  t.keys.push_back({"INSNAME", insname, "Detector name", ""});
  t.keys.push_back({"EXTVER", 1LL, "", ""});
  return t;
}

// Adds the four columns shared by the data tables. They must come first: the measured columns then
// start at column 5, and keys such as TSCAL5 count on it. TARGET_ID repeats 1, 2, 3 whatever the
// size of OI_TARGET.
void lead_columns(Table &t, long n) {
  t.cols.push_back(numeric("TARGET_ID", "I", "", n, [](long r) {
    return std::vector<double>{static_cast<double>(1 + r % 3)};
  }));
  t.cols.push_back(scalar("TIME", "D", "s", n, 3600.0, 60.0));
  t.cols.push_back(scalar("MJD", "D", "day", n, 60384.25, 0.001));
  t.cols.push_back(scalar("INT_TIME", "D", "s", n, 30.0, 0.5));
}

} // namespace

Column number_column(const char *ttype, const char *tform,
                     std::vector<std::vector<double>> cells,
                     const char *tunit) {
  return Column{ttype, tform, tunit, std::move(cells), {}};
}

Column string_column(const char *ttype, const char *tform,
                     std::vector<std::string> cells) {
  return Column{ttype, tform, "", {}, std::move(cells)};
}

long Column::rows() const {
  // A column fills only one of its two lists, numbers or strings, so the larger size is its row
  // count.
  return static_cast<long>(std::max(numbers.size(), strings.size()));
}

long Table::rows() const {
  // A count of zero or more set by the maker wins over the cells; a negative one means it is taken
  // from the longest column.
  if (nrows >= 0)
    return nrows;
  long n = 0;
  for (const Column &c : cols)
    n = std::max(n, c.rows());
  return n;
}

// Finds the first column of exactly this name, case included. The pointer goes stale once a column
// is added or dropped.
Column *Table::column(const std::string &ttype) {
  for (Column &c : cols)
    if (c.ttype == ttype)
      return &c;
  return nullptr;
}

Keyword *Table::key(const std::string &name) {
  for (Keyword &k : keys)
    if (k.name == name)
      return &k;
  return nullptr;
}

Table &Table::set_key(const std::string &name, Value value) {
  // An existing key keeps its place, comment and unit and only its value changes; a new one goes
  // to the end with neither.
  if (Keyword *k = key(name))
    k->value = std::move(value);
  else
    keys.push_back({name, std::move(value), "", ""});
  return *this;
}

Table &Table::drop_key(const std::string &name) {
  // Removes each key of that name; a name that is not there changes nothing.
  keys.erase(std::remove_if(keys.begin(), keys.end(),
                            [&](const Keyword &k) { return k.name == name; }),
             keys.end());
  return *this;
}

Table &Table::drop_column(const std::string &ttype) {
  // The cells go with the column, and the columns after it move down by one number.
  cols.erase(std::remove_if(cols.begin(), cols.end(),
                            [&](const Column &c) { return c.ttype == ttype; }),
             cols.end());
  return *this;
}

Table &Table::rename_column(const std::string &ttype, const std::string &to) {
  if (Column *c = column(ttype))
    c->ttype = to;
  return *this;
}

Table &Table::set_tform(const std::string &ttype, const std::string &tform) {
  Column *c = column(ttype);
  // An unknown column is passed over without an error, so a misspelt name leaves the table as it
  // was.
  if (c == nullptr)
    return *this;
  c->tform = tform;
  // Keep every cell within the new repeat count, so that CFITSIO writes
  // what the format holds and nothing beyond.
  long repeat = 0;
  for (char ch : tform) {
    if (!std::isdigit(static_cast<unsigned char>(ch)))
      break;
    repeat = repeat * 10 + (ch - '0');
  }
  // A TFORM without a number means one element: "J" is the same as "1J".
  if (tform.empty() || !std::isdigit(static_cast<unsigned char>(tform[0])))
    repeat = 1;
  const char code = type_code(tform);
  // String cells are kept apart from numbers, and variable-length cells may have a length of their
  // own, so neither is resized.
  if (code == 'A' || code == 'P' || code == 'Q')
    return *this;
  for (std::vector<double> &cell : c->numbers) {
    // A longer cell repeats its last value and a shorter one loses its tail: {1, 2, 3} becomes {1,
    // 2} for "2D" and {1, 2, 3, 3} for "4D". An empty cell is filled with zeros.
    const double last = cell.empty() ? 0.0 : cell.back();
    cell.resize(static_cast<std::size_t>(repeat), last);
  }
  return *this;
}

Table &Table::add_column(Column column) {
  cols.push_back(std::move(column));
  return *this;
}

File &File::primary(std::vector<Keyword> keys) {
  primary_ = std::move(keys);
  return *this;
}

File &File::add(Hdu hdu) {
  // The order of the calls is the order in the file. The first HDU added is number 2 for CFITSIO
  // and patch_key, as the primary is 1.
  hdus_.push_back(std::move(hdu));
  return *this;
}

int File::write(const std::string &path) const {
  int status = 0;
  fitsfile *f = nullptr;
  // The leading '!' makes CFITSIO replace a file of that name instead of failing.
  fits_create_file(&f, ("!" + path).c_str(), &status);
  if (status != 0)
    return status;
  // The primary HDU has no axes and so no data; the tables all follow as extensions.
  fits_create_img(f, BYTE_IMG, 0, nullptr, &status);
  for (const Keyword &k : primary_)
    write_keyword(f, k, &status);
  for (const Hdu &hdu : hdus_) {
    if (const auto *t = std::get_if<Table>(&hdu))
      write_table(f, *t, &status);
    else if (const auto *im = std::get_if<Image>(&hdu))
      write_image(f, *im, &status);
    else
      write_ascii(f, std::get<AsciiTable>(hdu), &status);
  }
  // The file is closed even after an error, with a status of its own, so that the first error is
  // the one returned.
  int closeStatus = 0;
  fits_close_file(f, &closeStatus);
  return status != 0 ? status : closeStatus;
}

std::vector<Extent> extents(const std::string &path) {
  std::vector<Extent> out;
  int status = 0;
  fitsfile *f = nullptr;
  fits_open_file(&f, path.c_str(), READONLY, &status);
  int nhdu = 0;
  fits_get_num_hdus(f, &nhdu, &status);
  // Stops at the first HDU that cannot be read, so the list may be shorter than the file. When the
  // file does not open, nhdu stays 0 and the list is empty.
  for (int i = 1; i <= nhdu && status == 0; ++i) {
    fits_movabs_hdu(f, i, nullptr, &status);
    Extent e{};
    fits_get_hduaddrll(f, &e.header, &e.data, &e.next, &status);
    int bitpix = 8, naxis = 0;
    fits_read_key(f, TINT, "BITPIX", &bitpix, nullptr, &status);
    fits_read_key(f, TINT, "NAXIS", &naxis, nullptr, &status);
    // The product of the axes starts at 1, except that an HDU without axes must count no elements
    // at all.
    LONGLONG elements = naxis > 0 ? 1 : 0;
    for (int k = 1; k <= naxis; ++k) {
      LONGLONG n = 0;
      fits_read_key(f, TLONGLONG, ("NAXIS" + std::to_string(k)).c_str(), &n,
                    nullptr, &status);
      elements *= n;
    }
    LONGLONG pcount = 0, gcount = 1;
    // PCOUNT and GCOUNT may be missing, as in a plain primary header. Their own status keeps that
    // from ending the walk, and it is reset in between because CFITSIO does nothing when handed an
    // error.
    int keyStatus = 0;
    fits_read_key(f, TLONGLONG, "PCOUNT", &pcount, nullptr, &keyStatus);
    keyStatus = 0;
    fits_read_key(f, TLONGLONG, "GCOUNT", &gcount, nullptr, &keyStatus);
    if (naxis == 0)
      pcount = 0;
    // The size by the FITS formula, before the padding to a full block. An oi_vis table of 2 rows
    // and 3 channels has rows of 145 bytes, so its data ends 290 bytes after e.data.
    e.dataEnd = e.data + std::abs(bitpix) / 8 * gcount * (pcount + elements);
    out.push_back(e);
  }
  int closeStatus = 0;
  if (f != nullptr)
    fits_close_file(f, &closeStatus);
  // Takes this failure off CFITSIO's error stack, so that it does not turn up in the messages of a
  // later call.
  if (status != 0)
    fits_clear_errmsg();
  return out;
}

int patch_key(const std::string &path, int hdu, const std::string &name,
              const Value &value) {
  return patch_keys(path, hdu, {{name, value}});
}

int patch_keys(const std::string &path, int hdu,
               const std::vector<std::pair<std::string, Value>> &cards) {
  // Positions are taken once, before any card changes. Several cards that together break the
  // structure should therefore go in one call: a second call would have to find the HDU through
  // the damaged header.
  const std::vector<Extent> where = extents(path);
  // HDUs count from 1. A file that cannot be opened gives no extents and ends here as well.
  if (hdu < 1 || hdu > static_cast<int>(where.size()))
    return BAD_HDU_NUM;
  const Extent &e = where[hdu - 1];
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  for (const auto &[name, value] : cards) {
    bool found = false;
    for (long long at = e.header; at + kCard <= e.data && !found; at += kCard) {
      char card[kCard + 1] = {};
      file.seekg(at);
      file.read(card, kCard);
      std::string keyname(card, 8);
      // For a blank card find_last_not_of returns npos, and adding 1 wraps to 0, so the whole name
      // is erased and matches no key.
      keyname.erase(keyname.find_last_not_of(' ') + 1);
      if (keyname == "END")
        break;
      if (keyname != name)
        continue;
      char oldValue[FLEN_VALUE], comment[FLEN_COMMENT];
      int status = 0;
      // Splits the old card only to keep its comment; the old value is dropped.
      fits_parse_value(card, oldValue, comment, &status);
      char newCard[FLEN_CARD] = {};
      fits_make_key(name.c_str(), const_cast<char *>(value_text(value).c_str()),
                    comment, newCard, &status);
      if (status != 0)
        return status;
      std::string padded(newCard);
      // The new card must cover exactly 80 characters, or the tail of the old one would show
      // through or the next card be overwritten.
      padded.resize(kCard, ' ');
      // Besides going back to the card's start, a seek is needed when a file stream turns from
      // reading to writing.
      file.seekp(at);
      file.write(padded.data(), kCard);
      found = true;
    }
    // Cards patched before the missing one stay changed.
    if (!found)
      return KEY_NO_EXIST;
  }
  return file ? 0 : WRITE_ERROR;
}

void truncate_file(const std::string &path, long long bytes) {
  // A size beyond the present one makes the file longer, filled with zeros. A failure throws.
  std::filesystem::resize_file(path, static_cast<std::uintmax_t>(bytes));
}

long long file_size(const std::string &path) {
  return static_cast<long long>(std::filesystem::file_size(path));
}

std::vector<const char *> c_names(const std::vector<std::string> &names) {
  std::vector<const char *> pointers;
  // The pointers belong to the strings in `names`, which must outlive the result and stay
  // unchanged.
  for (const std::string &name : names)
    pointers.push_back(name.c_str());
  return pointers;
}

std::vector<unsigned char> file_bytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  // A file that does not open gives an empty vector, the same as an empty file.
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in),
                                    std::istreambuf_iterator<char>());
}

// Ids run from 1 and names from STAR_1. No row count is set, so it follows from the cells, and
// zero targets still give all the columns.
Table oi_target(int ntarget) {
  Table t;
  t.extname = "OI_TARGET";
  t.keys.push_back(revn());
  const long n = ntarget;
  t.cols = {
      numeric("TARGET_ID", "I", "", n,
              [](long r) { return std::vector<double>{1.0 + r}; }),
      text("TARGET", "16A", n,
           [](long r) { return "STAR_" + std::to_string(r + 1); }),
      scalar("RAEP0", "D", "deg", n, 10.5, 1.0),
      scalar("DECEP0", "D", "deg", n, -20.25, -1.0),
      scalar("EQUINOX", "E", "yr", n, 2000.0, 0.0),
      scalar("RA_ERR", "D", "deg", n, 1e-6, 1e-6),
      scalar("DEC_ERR", "D", "deg", n, 2e-6, 0.0),
      scalar("SYSVEL", "D", "m/s", n, 1500.0, 1.0),
      text("VELTYP", "8A", n, [](long) { return std::string("LSR"); }),
      text("VELDEF", "8A", n, [](long) { return std::string("OPTICAL"); }),
      scalar("PMRA", "D", "deg/yr", n, 0.0, 1e-5),
      scalar("PMDEC", "D", "deg/yr", n, 0.0, -1e-5),
      scalar("PMRA_ERR", "D", "deg/yr", n, 1e-7, 0.0),
      scalar("PMDEC_ERR", "D", "deg/yr", n, 2e-7, 0.0),
      scalar("PARALLAX", "E", "deg", n, 1e-6, 1e-6),
      scalar("PARA_ERR", "E", "deg", n, 1e-8, 0.0),
      text("SPECTYP", "16A", n, [](long) { return std::string("G2V"); }),
  };
  return t;
}

Table oi_array(const std::string &arrname, int nelement) {
  Table t;
  t.extname = "OI_ARRAY";
  t.keys = {revn(),
            {"ARRNAME", arrname, "Array name", ""},
            {"FRAME", std::string("GEOCENTRIC"), "Coordinate frame", ""},
            {"ARRAYX", 1942042.8, "Array centre x coordinate", "m"},
            {"ARRAYY", -5455305.0, "Array centre y coordinate", "m"},
            {"ARRAYZ", -2725688.2, "Array centre z coordinate", "m"},
            {"EXTVER", 1LL, "ID number of this OI_ARRAY", ""}};
  const long n = nelement;
  t.cols = {
      text("TEL_NAME", "16A", n,
           [](long r) { return "T" + std::to_string(r + 1); }),
      text("STA_NAME", "16A", n,
           [](long r) { return "S" + std::to_string(r + 1); }),
      numeric("STA_INDEX", "I", "", n,
              [](long r) { return std::vector<double>{1.0 + r}; }),
      scalar("DIAMETER", "E", "m", n, 1.8, 0.0),
      numeric("STAXYZ", "3D", "m", n,
              [](long r) {
                // The third coordinate starts at 1, so no station sits at the origin: row 2 gives
                // 20, -10, 1.5.
                return std::vector<double>{10.0 * r, -5.0 * r, 0.25 * r + 1};
              }),
  };
  return t;
}

Table oi_wavelength(const std::string &insname, int nwave) {
  Table t;
  t.extname = "OI_WAVELENGTH";
  t.keys = {revn(),
            {"INSNAME", insname, "Detector name", ""},
            {"EXTVER", 1LL, "ID number of this OI_WAVELENGTH", ""}};
  // One row per channel: three channels lie at 1.50, 1.55 and 1.60 micron. For matching tables,
  // nwave must equal that of the data tables naming this INSNAME.
  t.cols = {scalar("EFF_WAVE", "E", "m", nwave, 1.5e-6, 5e-8),
            scalar("EFF_BAND", "E", "m", nwave, 2.5e-8, 1e-10)};
  // Zero rows still give the columns their place in the header.
  t.nrows = nwave;
  return t;
}

Table oi_vis(const std::string &insname, const std::string &arrname,
             long numrec, int nwave) {
  Table t = data_table("OI_VIS", insname, arrname);
  // Fixes the row count by itself, so dropping columns or changing cells later does not alter it.
  t.nrows = numrec;
  lead_columns(t, numrec);
  t.cols.push_back(channels("VISAMP", "", numrec, nwave, 0.5));
  t.cols.push_back(channels("VISAMPERR", "", numrec, nwave, 0.05));
  t.cols.push_back(channels("VISPHI", "deg", numrec, nwave, 12.0));
  t.cols.push_back(channels("VISPHIERR", "deg", numrec, nwave, 1.5));
  t.cols.push_back(scalar("UCOORD", "1D", "m", numrec, 12.5, 1.0));
  t.cols.push_back(scalar("VCOORD", "1D", "m", numrec, -7.25, 1.0));
  t.cols.push_back(stations(numrec, 2));
  t.cols.push_back(flags(numrec, nwave, 0));
  return t;
}

Table oi_vis2(const std::string &insname, const std::string &arrname,
              long numrec, int nwave) {
  Table t = data_table("OI_VIS2", insname, arrname);
  t.nrows = numrec;
  lead_columns(t, numrec);
  t.cols.push_back(channels("VIS2DATA", "", numrec, nwave, 0.25));
  t.cols.push_back(channels("VIS2ERR", "", numrec, nwave, 0.02));
  t.cols.push_back(scalar("UCOORD", "1D", "m", numrec, 11.0, 1.0));
  t.cols.push_back(scalar("VCOORD", "1D", "m", numrec, 3.5, 1.0));
  t.cols.push_back(stations(numrec, 2));
  // Each kind of data table has its own flag seed, 0, 1 or 2, so equal cells of two kinds do not
  // carry the same flags.
  t.cols.push_back(flags(numrec, nwave, 1));
  return t;
}

Table oi_t3(const std::string &insname, const std::string &arrname, long numrec,
            int nwave) {
  Table t = data_table("OI_T3", insname, arrname);
  t.nrows = numrec;
  lead_columns(t, numrec);
  t.cols.push_back(channels("T3AMP", "", numrec, nwave, 0.125));
  t.cols.push_back(channels("T3AMPERR", "", numrec, nwave, 0.03));
  t.cols.push_back(channels("T3PHI", "deg", numrec, nwave, -45.0));
  t.cols.push_back(channels("T3PHIERR", "deg", numrec, nwave, 2.5));
  // The bases 1 to 4 keep the four coordinates apart within a row, so a swapped pair is noticed.
  t.cols.push_back(scalar("U1COORD", "1D", "m", numrec, 1.0, 1.0));
  t.cols.push_back(scalar("V1COORD", "1D", "m", numrec, 2.0, 1.0));
  t.cols.push_back(scalar("U2COORD", "1D", "m", numrec, 3.0, 1.0));
  t.cols.push_back(scalar("V2COORD", "1D", "m", numrec, 4.0, 1.0));
  t.cols.push_back(stations(numrec, 3));
  t.cols.push_back(flags(numrec, nwave, 2));
  return t;
}

TempDir::TempDir() {
  const char *base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
      "/tolvane-test-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a buffer it may change, with its
  // closing NUL.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr)
    throw std::runtime_error("cannot make a temporary directory");
  path_ = name.data();
}

TempDir::~TempDir() {
  // The error_code form keeps a failed removal from throwing out of the destructor, which would
  // end the test program.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

} // namespace fixture
