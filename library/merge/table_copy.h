// The steps of copying a table into the merged file that the plain copy of
// one table (write.cpp) and the writing of a joined table (join_write.cpp)
// share: the header edits, the EXTVERs, the header copied from the input's
// bytes, and the rewriting of a data table's references row by row.
#ifndef TOLVANE_LOSSLESS_TABLE_COPY_H
#define TOLVANE_LOSSLESS_TABLE_COPY_H

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "merge/lossless_merge.h"

extern "C" int ffmbyt(fitsfile *fptr, LONGLONG bytepos, int err_mode,
                      int *status);
extern "C" int ffpbyt(fitsfile *fptr, LONGLONG nbytes, void *buffer,
                      int *status);

namespace tolvane::lossless {

constexpr int kIgnoreEof = 1; // ffmbyt's IGNORE_EOF
// Rows and heap go across this many bytes at a time. With chunks of 8 MiB,
// and of 2 or 4 MiB now and then, a merge of 4 x 250 MiB on the machine it
// was measured on took 3 to 4 s instead of 0.5 s, all of it in the
// kernel's copy into the page cache; with 1 MiB it never did.
constexpr LONGLONG kCopyChunkBytes = 1 << 20;

// What a copy changes of a table's header.
struct HeaderEdits {
  std::vector<std::pair<const char *, std::string>> strings;
  std::vector<std::pair<const char *, long long>> integers;
  long revn = -1;   // OI_REVN to write; -1 keeps it
  long extver = -1; // EXTVER to write; -1 keeps it
  // A string column written wider than the input has it: its cells padded
  // with blanks, the cells after it moved along (the plain copy of a
  // table does this; the header copy does not).
  const Column *widen = nullptr;
  LONGLONG width = 0;
};

// The EXTVERs taken so far, by EXTNAME.
using Extvers = std::map<std::string, std::set<long>>;

// The EXTVER to write for hdu: -1 to keep what it has, or the next free
// one of its EXTNAME when another table written has its own.
long free_extver(Extvers &used, const Hdu &hdu);

// Values of the structure's keywords written in place of the input's, by
// keyword name, as FITS writes them ('2D      ', 1024); "" leaves the card
// out. The card keeps its comment, as fits_modify_key_* keeps it.
using CardEdits = std::vector<std::pair<std::string, std::string>>;

// The cards of a table's header that a channel cut rewrites: the TFORM and
// TDIM of each column it reshapes, and NAXIS1.
CardEdits shape_cards(const TableCut &shape, STATUS *pStatus);

// Writes the header of extension hdu of in as a new HDU of out, card for
// card (the cards of replace written in place of the input's), then the
// edits.
void copy_header(InputPlan &in, const Hdu &hdu, fitsfile *out,
                 const HeaderEdits &edits, STATUS *pStatus,
                 const CardEdits &replace = CardEdits());

int current_hdu(fitsfile *out);

// The rewriting of one data table's references: the keywords that name
// other tables (edits(), EXTVER left to the caller), and each row's cells
// (row()); what it met that it could not map is said by finish(), once the
// table's rows have gone.
class DataRewrite {
public:
  // warn: say the names that name nothing (as the copy does; a look at
  // the rows before it does not).
  DataRewrite(Plan &plan, int input, const DataTable &t, bool warn = true);
  DataRewrite(const DataRewrite &) = delete;
  DataRewrite &operator=(const DataRewrite &) = delete;

  HeaderEdits &edits() { return edits_; }
  // The instruments of the table's input that are renamed, old name to
  // new, as its OI_INSPOL cells are rewritten.
  const std::map<std::string, std::string> &insname_renames() const {
    return insnameCells_;
  }
  // Fails when the table's references cannot be rewritten at all.
  bool check(STATUS *pStatus) const;
  // Rewrites row in place; false when the selection leaves it out.
  bool row(unsigned char *row);
  // The failures and warnings of the rows rewritten.
  void finish(STATUS *pStatus);
  // The channels a cut's conditions flagged in the rows rewritten.
  LONGLONG flagged() const { return flagged_; }

private:
  Plan &plan_;
  InputPlan &in_;
  int input_;
  const DataTable &table_;
  HeaderEdits edits_;
  const std::set<long long> *stations_ = nullptr;
  const std::map<long long, long long> *renumbered_ = nullptr;
  LONGLONG stationBytes_ = 0;
  // OI_INSPOL rows name their instruments cell by cell.
  std::map<std::string, std::string> insnameCells_;
  std::set<long long> danglingIds_, danglingStations_;
  std::set<std::string> danglingInsnames_;
  long long idMax_ = 0;
  bool tooMany_ = false, tooWide_ = false;
  // Under a cut: the rows met so far, and the flags of kept rows read.
  LONGLONG rowNumber_ = 0, flagAt_ = 0, flagged_ = 0;
};

} // namespace tolvane::lossless

#endif
