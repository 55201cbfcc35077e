// The lossless merge of files: what it decides before copying anything (the
// plan: which tables are one, what each input's names and ids become, which
// rows a selection keeps) and the steps that write the output from it.
//
// The maps of the plan are built once, from the inputs' descriptions and
// their small tables, before any data is copied; the writer and the report
// both read them.
#ifndef TOLVANE_LOSSLESS_MERGE_H
#define TOLVANE_LOSSLESS_MERGE_H

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "merge/array_union.h"
#include "merge/filter.h"
#include "fits/file_model.h"
#include "filemerge.h"
#include "merge/join.h"
#include "merge/refs.h"
#include "merge/target_identity.h"

namespace tolvane::lossless {

using file::Column;
using file::Hdu;
using file::InputFile;

struct Warning {
  std::string kind; // one word: dangling, renamed, dropped, ...
  std::string message;
  std::vector<int> inputs; // 0-based
  // The target or table it concerns, where many inputs may give one kind
  // of warning about one ("'HD 1' (TARGET_ID 1) of a.fits", "OI_ARRAY
  // 'VLTI'"): what a reader groups them by. Empty: about nothing shared.
  std::string about;
};

// The selection, with its names held.
struct Selection {
  bool active = false;
  std::set<std::string> targets;
  std::set<std::string> insnames;
  double mjdMin = -HUGE_VAL;
  double mjdMax = HUGE_VAL;
  bool by_mjd() const { return mjdMin != -HUGE_VAL || mjdMax != HUGE_VAL; }
};

// One column of the output OI_TARGET, and where each input has it.
// One column of a table written cell by cell from several tables (the
// merged OI_TARGET, an OI_ARRAY united across layouts), and the column it
// follows.
struct TargetColumn {
  std::string ttype;
  std::string tform;
  std::string tunit;
  char code = 0;
  LONGLONG repeat = 0;
  int sourceInput = -1; // the input whose column is the template
  const Hdu *sourceHdu = nullptr;
  const Column *source = nullptr;
};

// A row of an input's OI_TARGET.
struct TargetRow {
  long long id = 0;
  std::string name;
  // What identity compares: degrees, years, degrees a year; NaN where the
  // table has no such column.
  double raep0 = NAN, decep0 = NAN, equinox = NAN;
  double pmra = NAN, pmdec = NAN, parallax = NAN;
  int output = 0; // its output TARGET_ID; 0 when dropped
  // Named by the selection's targets (or no target is named): decided once,
  // not for every row that refers to it.
  bool selected = true;
  std::string rule; // how it was matched: exact, name, position or alias
  double separation = NAN; // arcsec from its target's first row
};

// A station that an array union adds to an output OI_ARRAY: a row of
// another input's table, with the STA_INDEX it gets.
struct AddedStation {
  int input = 0;
  const Hdu *hdu = nullptr;
  LONGLONG row = 0;
  long long staIndex = 0;
};

// An output OI_WAVELENGTH, OI_ARRAY or OI_CORR: the input table copied, and
// its name in the output.
struct NamedTable {
  int input = 0;
  const Hdu *hdu = nullptr;
  std::string original; // its name in that input
  std::string name;     // in the output
  long revn = 0;        // OI_REVN written
  bool referenced = false;
  int outputHdu = 0; // once written
  // An OI_ARRAY that is the union of several inputs' tables: the stations
  // the others add, and what the union holds so far.
  std::vector<AddedStation> added;
  identity::ArrayDescription united;
  // When the united tables' layouts differ: the columns of the table
  // written, cell by cell (empty: the rows are copied raw).
  std::vector<TargetColumn> unionColumns;
};

// What became of one table of an input.
struct TableFate {
  const Hdu *hdu = nullptr;
  std::string action; // copied, narrowed, merged, dropped, converted
  LONGLONG rowsOut = 0;
  int outputHdu = 0;
  std::string note;
  // For a wavelength, array or correlation table: the output table it
  // became, in the plan's list of its kind, and its name in the input.
  int named = -1;
  std::string name;
  // A data table written as part of a joined table: the first of its rows
  // there (1-based, in the order they were joined), the repeats dropped,
  // and what kept it apart from an earlier table of its kind.
  LONGLONG firstRowOut = 0;
  LONGLONG repeats = 0;
  std::string apart;
  int joined = -1; // in plan.joins.tables
  // Under a cut: the channels of each row before and after, and the
  // channels its conditions flagged; -1 when no cut applies.
  LONGLONG channels = -1, channelsOut = -1, flagged = 0;
};

// A data table of an input.
struct DataTable {
  const Hdu *hdu = nullptr;
  bool kept = true;
  LONGLONG keptRows = 0;
  std::string insname, arrname, corrname; // as its keywords give them
  bool hasInsname = false, hasArrname = false, hasCorrname = false;
  // Found once, used for every row; they point into refColumns, copies of
  // the table's description, which the plan lets go.
  RefColumns refs;
  std::vector<Column> refColumns;
  // For joining (merge/join.h): its signature among the plan's, the
  // DATE-OBS it gives, and the output table it is part of.
  std::size_t signature = 0;
  std::vector<Column> heapColumns; // its variable-length columns
  std::vector<Column> corrIndexColumns; // CORRINDX_*
  bool hasDateObs = false;
  std::string dateObs;
  int joined = -1;
  // The cuts' decisions for it, when any cut is asked for.
  std::shared_ptr<TableCut> cut;
  // The instruments its kept rows name, for a table that names them row by
  // row (OI_INSPOL).
  std::set<std::string> rowInsnames;

  DataTable() = default;
  DataTable(const DataTable &) = delete;
  DataTable &operator=(const DataTable &) = delete;
  // A move keeps refColumns' block, and with it what refs points to.
  DataTable(DataTable &&) noexcept = default;
  DataTable &operator=(DataTable &&) noexcept = default;
};

// The rows of one chunk of a table, as the merge copies them.
struct RowBuffer {
  std::vector<unsigned char> rows;
  std::vector<unsigned char> shaped; // rows of a new shape, gathered apart
  std::string header; // a header's cards, as they are copied
};

struct InputPlan {
  std::string path;
  RowBuffer *rowBuffer = nullptr; // the plan's, shared by every input
  std::unique_ptr<InputFile> file;
  const Hdu *targetHdu = nullptr;
  std::vector<TargetRow> targets;
  std::map<long long, std::size_t> targetById; // first row with the id
  // Input name -> index of the output table it became.
  std::map<std::string, std::size_t> wavelengths, arrays, corrs;
  // The STA_INDEX values of each of the input's arrays.
  std::map<std::string, std::set<long long>> stations;
  // For an array united with another input's: the STA_INDEX values that
  // change, old to new.
  std::map<std::string, std::map<long long, long long>> stationMaps;
  std::vector<DataTable> data;
  std::vector<const Hdu *> others; // copied unchanged, in file order
  std::vector<TableFate> fates;    // every HDU but the primary's header
  bool primaryImage = false;
};

// A keyword of a header with its cards (a long string continues on
// CONTINUE cards) and the value text of every card, comments left out.
struct HeaderKeyword {
  std::string name;
  std::vector<std::string> cards;
  std::string value;
};

// What the merged primary header is written from, taken from each input's
// primary header as the plan reads that input: the primaries' cards can
// then go with the other headers' instead of being held, for every input,
// until the output is written.
struct PrimaryFold {
  // A keyword, as the first header that gives it has it.
  struct Entry {
    HeaderKeyword first;
    std::size_t headers = 0;    // headers that give it
    std::size_t lastHeader = 0; // the last of them, counted from 0
    bool sameValue = true;      // each of them with the first one's value
  };
  std::vector<Entry> keywords; // in order of first appearance
  std::map<std::string, std::size_t> byName;
  std::size_t headers = 0; // headers folded: those without an image
  // The earliest DATE-OBS given, for inputs that disagree on it.
  HeaderKeyword earliestDateObs;
  // The HISTORY and COMMENT cards, 80 characters each, in input order.
  std::string notes;
  // An input's primary (with an image or not) says CONTENT = 'OIFITS2'.
  bool anyOifits2 = false;
  // Every OI table of every input folded is of revision 2 or later (and
  // there is one): the output is a revision-2 file whatever the primaries
  // say.
  bool allTablesRevision2 = true;
  bool anyTable = false;
  // The earliest DATE-OBS of the inputs' data tables, for a revision-2
  // output none of whose primary headers gives one.
  std::string earliestDataDateObs;

  bool revision2() const {
    return anyOifits2 || (anyTable && allTablesRevision2);
  }
};

struct Plan {
  std::vector<InputPlan> inputs;
  PrimaryFold primary;
  RowBuffer rowBuffer;
  Selection selection;
  FilterPlan filter;
  std::vector<TargetColumn> targetColumns;
  long targetRevn = 1;
  // The output target rows, in order: (input, row in its OI_TARGET).
  std::vector<std::pair<int, std::size_t>> targetRows;
  std::vector<NamedTable> wavelengths, arrays, corrs;
  std::vector<Warning> warnings;
  std::map<std::string, int> written; // tables written per EXTNAME
  std::string output;
  // The input that could not be read, when planning failed on one or one
  // changed while it was read (said in inputChanged).
  int failedInput = -1;
  std::string inputChanged;
  // The system's reason the output could not be written or put in place
  // (a full disk, a folder gone), or 0.
  int outputErrno = 0;
  identity::MatchOptions match;
  double waveTolerance = 1e-10;
  bool strict = false;
  // The output targets' names, by output TARGET_ID - 1: the first row's
  // name, made unique where a position rule keeps two targets of one name.
  std::vector<std::string> targetNames;
  Joins joins;
  // Few enough inputs stay open from one use to the next; more are closed
  // after each, so that any number of inputs can be merged.
  bool keepOpen = true;
  // Threads that may decide the rows of one large table read from its file,
  // and the buffers they read into (kept from one table to the next).
  int rowThreads = 0;
  std::vector<std::vector<unsigned char>> partBuffers;

  void warn(const std::string &kind, int input, const std::string &message,
            const std::string &about = std::string());
};

// The whole merge: plans it, writes the output under a private name beside
// output, then calls beforeCommit (when given; a status it sets fails the
// merge) and moves the file onto output. pJson, when given, receives the
// report. On failure nothing is left at output. std::bad_alloc propagates.
void run_merge(Plan &plan, const char *const *inputs, int ninputs,
               const char *output, const oi_file_merge_options &options,
               std::string *pJson,
               const std::function<void(STATUS *)> &beforeCommit,
               STATUS *pStatus);

// The second half of run_merge, after plan_merge().
void write_planned(Plan &plan, const char *output,
                   const oi_file_merge_options &options, std::string *pJson,
                   const std::function<void(STATUS *)> &beforeCommit,
                   STATUS *pStatus);

// Opens and describes every input, reads its small tables and decides the
// maps, the tables that are one and the rows that the selection keeps.
void plan_merge(Plan &plan, const char *const *inputs, int ninputs,
                const oi_file_merge_options &options, STATUS *pStatus);

// Writes the output into the new file fptr (empty) from the plan.
void write_merge(Plan &plan, fitsfile *fptr,
                 const oi_file_merge_options &options, STATUS *pStatus);

// Adds the primary header of in (described, its cards at hand or readable
// again) to fold. Inputs are folded in their order, each once: what
// write_primary writes depends on that order. An input whose primary holds
// an image adds only whether it says OIFITS2, as its header goes with the
// image.
void fold_primary(PrimaryFold &fold, const InputPlan &in);

// The merged primary header, written as the first HDU of fptr from the
// plan's fold of every input.
void write_primary(const Plan &plan, fitsfile *fptr,
                   const oi_file_merge_options &options, STATUS *pStatus);

// Closes in's file between uses unless the plan keeps inputs open.
void release(const Plan &plan, InputPlan &in);

// What the report says of hdu of input in, made the first time it is asked
// for.
TableFate *fate_of(InputPlan &in, const Hdu &hdu);

// Whether row (raw bytes of table t of input in) is kept by the selection.
bool keeps_row(const Plan &plan, const InputPlan &in, const DataTable &t,
               const unsigned char *row);

// The report, as the JSON document merge_oi_files() returns.
std::string report_json(const Plan &plan);
// The report in words, as `tolvane merge -v` prints it.
std::string report_text(const Plan &plan);

// A name no input uses and no output table of the list has: NAME_2,
// NAME_3, ...
std::string free_name(const std::string &name,
                      const std::set<std::string> &inputNames,
                      const std::vector<NamedTable> &outputs);

} // namespace tolvane::lossless

#endif
