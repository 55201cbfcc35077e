// Joining data tables (options->concat), dropping repeated records
// (options->dedup) and ordering rows by date (options->sort "mjd").
//
// Data tables of one kind are joined when, after the merge's renaming,
// they name the same instrument, array and correlation and their
// signatures are equal: every keyword but DATE-OBS, EXTVER, CHECKSUM and
// DATASUM (and the structural ones, which the joined table gets anew), the
// commentary cards, and every column keyword (TTYPE, TFORM, TUNIT, TDIM,
// TSCAL, TZERO, TNULL, TDISP, ...). Tables whose heap does not follow their
// rows (a THEAP gap) stay alone, and so does a table whose 32-bit ('P')
// descriptors could not reach the joined heap.
//
// The joined table's rows are streamed from the members in input order,
// the references of each rewritten as the plain copy rewrites them, and its
// heap is the members' heaps one after another, each descriptor offset by
// where its member's heap begins. NAXIS2 and PCOUNT are known from the
// plan, so the header is written first; only repeats dropped under dedup
// make the header change after the rows, when NAXIS2 (and THEAP) are set
// back to the rows written, before the heap follows them.
#ifndef TOLVANE_LOSSLESS_JOIN_H
#define TOLVANE_LOSSLESS_JOIN_H

#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fits/file_model.h"
#include "filemerge.h"

namespace tolvane::lossless {

struct Plan;
struct DataTable;
struct InputPlan;
class RecordSet;

// What a data table must share with another to be joined with it: (name,
// value) in name order, the keywords and column keywords by their names,
// the commentary under "COMMENT", "HISTORY" and "CONTINUE".
struct TableSignature {
  std::vector<std::pair<std::string, std::string>> entries;
};

// One input table of a joined table.
struct JoinMember {
  int input = 0;
  std::size_t table = 0;  // in the input's data tables
  LONGLONG heapBase = 0;  // where its heap starts in the joined heap
};

// One output data table.
struct JoinedTable {
  std::string extname;
  std::vector<JoinMember> members;
  LONGLONG rows = 0; // the members' kept rows
  LONGLONG heap = 0; // the members' heaps, one after another
  bool hasDateObs = false;
  std::string dateObs; // the earliest the members give
  // A table a renamed instrument outgrows the INSNAME column of: written
  // alone, as the plain merge writes it, its column widened.
  bool widened = false;
  // Once written.
  int outputHdu = 0;
  LONGLONG rowsOut = 0;
  LONGLONG repeats = 0; // records dropped as repeats
  bool reordered = false; // rows moved to be in MJD order
};

struct Joins {
  bool concat = false, dedup = false, sortMjd = false;
  bool active() const { return concat || dedup || sortMjd; }
  // Distinct signatures, each once however many tables have it.
  std::vector<TableSignature> signatures;
  std::unordered_map<std::string, std::size_t> bySignature;
  std::vector<JoinedTable> tables; // in the order they are written
  // Under dedup, the output correlation tables that several inputs' are
  // one with, and for each the entries its kept records index (the first
  // index each record gives), with the input that indexed it first.
  std::map<std::size_t, std::map<long long, int>> sharedCorrs;
  // Under dedup, the other HDUs copied so far (headers and data).
  std::shared_ptr<RecordSet> otherHdus;
};

// Takes the options' concat, dedup and sort; false, with *pWhy, when sort
// names no order this merge knows.
bool read_join_options(const oi_file_merge_options &options, Joins *pJoins,
                       std::string *pWhy);

// Notes what table t (of hdu, its cards and columns at hand) must share to
// be joined, and the DATE-OBS it gives.
void describe_for_join(Joins &joins, const file::Hdu &hdu, DataTable &t);

// The last step of the plan: every kept data table in an output table, in
// input order, and the reason a table stayed apart from an earlier one of
// its kind.
void plan_joins(Plan &plan, STATUS *pStatus);

// Under dedup, the inputs whose kept records index entries of a shared
// correlation table that records of another input index too, by the rule
// the writer follows: (input, output correlation table, the other input).
// Reads the rows of the tables concerned.
std::vector<std::pair<int, std::pair<std::size_t, int>>>
corr_conflicts(Plan &plan, STATUS *pStatus);

// Writes output table j: its header from its first member's, the members'
// rows rewritten, repeats dropped and the rows ordered as asked, then the
// heaps.
void write_joined(Plan &plan, JoinedTable &j, fitsfile *out,
                  std::map<std::string, std::set<long>> &extvers,
                  STATUS *pStatus);

// Under dedup, whether hdu (an HDU copied unchanged) repeats, header and
// data, one copied before; it is remembered either way.
bool repeated_hdu(Joins &joins, InputPlan &in, const file::Hdu &hdu,
                  STATUS *pStatus);

} // namespace tolvane::lossless

#endif
