// What the checks of one file share: the OI tables found with the revision
// each is checked against, and the names and ids the tables define, which
// the cross-references are resolved against.
#ifndef TOLVANE_CHECK_CONTEXT_H
#define TOLVANE_CHECK_CONTEXT_H

#include <map>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "check/rules.h"

namespace tolvane::check {

struct Table {
  const file::Hdu *hdu;
  const file::KindDef *kind;
  int revn; // the revision the table is checked against
};

struct Array {
  const file::Hdu *hdu;
  std::unordered_set<long long> stations;
};

struct Wavelength {
  const file::Hdu *hdu;
  long long nwave;
};

// One cell of a CORRINDX_ column: the matrix indexes its row's data take.
struct CorrRange {
  long long first, last;
  const file::Hdu *hdu;
  long long row0;
  std::string column;
};

struct Corr {
  const file::Hdu *hdu = nullptr;
  bool hasNdata = false;
  long long ndata = 0;
  std::vector<CorrRange> ranges;
};

struct Context {
  Context(file::InputFile &file, Findings &findings)
      : in(file), out(findings) {}
  file::InputFile &in;
  Findings &out;
  std::vector<Table> tables; // in file order
  int revision = 0;          // the file's, 0 without OI tables
  bool mixed = false;
  // The first table of each name; later ones are findings.
  std::map<std::string, Array> arrays;
  std::map<std::string, Wavelength> wavelengths;
  std::map<std::string, Corr> corrs;
  std::unordered_set<long long> targetIds;
  int ntargetTables = 0;
  // INSNAME -> the OI_INSPOL that lists it.
  std::map<std::string, const file::Hdu *> inspolInsnames;
  // INSNAME -> the intervals [MJD_OBS, MJD_END] of the OI_INSPOL rows that
  // give it, sorted and joined where they overlap.
  std::map<std::string, std::vector<std::pair<double, double>>> inspolTimes;
};

// The headers: the file's tables and revisions, the primary header, each
// table's keywords and columns. Fills ctx.tables.
void check_headers(Context &ctx);
// The rows, in one pass: the tables that define names first, then the
// data tables and their references.
void check_rows(Context &ctx, STATUS *pStatus);

// --- helpers both share ---------------------------------------------------

// The column named ttype, compared without regard to case as FITS does.
const file::Column *find_column(const file::Hdu &hdu, const char *ttype);
bool same_text(const std::string &a, const char *b); // case-insensitive
bool allowed(const file::AllowedValues &values, const std::string &value);
using file::quoted;
// A keyword's string value, or "" when absent.
std::string string_key(const file::Hdu &hdu, const char *name);

} // namespace tolvane::check

#endif
