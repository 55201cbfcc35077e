// The cuts of a merge beyond target, instrument and date: the channels of a
// wavelength range, stations and baselines, nights, and conditions on
// values. Decided once per table from the inputs' descriptions and small
// tables; each row is then tested and rewritten by what was decided, the
// same way when the plan counts the rows kept and when the writer copies
// them.
//
// A channel cut changes the shape of every per-channel column: the writer
// copies each kept row through a list of byte runs that leaves every other
// cell's bytes as they were.
#ifndef TOLVANE_LOSSLESS_FILTER_H
#define TOLVANE_LOSSLESS_FILTER_H

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "filemerge.h"
#include "fits/file_model.h"
#include "merge/expression.h"

namespace tolvane::lossless {

// The cuts asked for, parsed and checked.
struct Filter {
  bool active = false; // any cut of this file is asked for
  bool byWave = false;
  double waveMin = -HUGE_VAL, waveMax = HUGE_VAL;
  std::set<std::string> stations, excludeStations;
  // Pairs of station names, the lesser first.
  std::set<std::pair<std::string, std::string>> baselines, excludeBaselines;
  // Nights by the MJD of the date on whose evening they began.
  std::set<long long> nights, excludeNights;
  std::set<std::string> excludeTargets, excludeInsnames;
  std::vector<Condition> where;
  bool dropFlagged = false;
};

// Parses the cuts of options into *pFilter; false with *pWhy on a list
// entry, a range or a condition that is not valid.
bool parse_filter(const oi_file_merge_options &options, Filter *pFilter,
                  std::string *pWhy);

// A length in metres, or with a unit: "2.0um", "2000nm", "2.2e-6" (units
// m, mm, um, micron, nm; the unit may follow a blank); false when it is
// none or not a positive finite length.
bool parse_length(const std::string &text, double *pMetres);

// "YYYY-MM-DD" as the MJD of that date, and back.
bool parse_night(const std::string &text, long long *pMjd);
std::string night_text(long long mjd);

// The HISTORY lines that say what the cuts were.
std::vector<std::string> describe_filter(const Filter &filter);

// What an input's OI_ARRAY tells the cuts: its stations' names by
// STA_INDEX and the longitude of its centre.
struct ArrayFacts {
  std::map<long long, std::string> names;
  bool hasLongitude = false;
  double longitude = 0; // degrees east
};

// The kept channels of an output OI_WAVELENGTH.
struct ChannelMask {
  std::vector<char> keep; // one a channel (a row of the table)
  LONGLONG kept = 0;
  bool all() const { return kept == static_cast<LONGLONG>(keep.size()); }
};

// An OI_CORR whose matrix loses the elements of dropped channels: the
// elements the kept data still index, in order; an element's new index is
// its place in this list, from 1.
struct CorrCut {
  bool rewrite = false;
  std::vector<long long> kept; // sorted, unique once planned
  LONGLONG rowsKept = 0;
  const file::Hdu *hdu = nullptr; // the input's OI_CORR
  const file::Column *iindx = nullptr, *jindx = nullptr;
  long long renumbered(long long index) const; // 0 when dropped
};

// A byte run of a row copied from an input row into an output row.
struct ByteRun {
  LONGLONG from = 0, to = 0, bytes = 0;
};

// A column whose shape a channel cut changes.
struct Reshaped {
  int number = 0;
  std::string tform;
  std::string tdim; // empty: TDIMn is removed (or was never there)
  bool hadTdim = false;
};

// A test of a one-value column, or of a value derived from a row.
struct RowTest {
  const Condition *condition = nullptr;
  const file::Column *column = nullptr; // null: BASELINE
};

// A test of a per-channel column: a channel that fails is flagged.
struct ChannelTest {
  const Condition *condition = nullptr;
  const file::Column *column = nullptr;
  const file::Column *error = nullptr; // SNR: |column| / error
};

// What the kept rows of a table, or of a part of its rows, tell the rest
// of the merge: their nights, and the correlations they index.
struct KeptNotes {
  std::set<long long> nights;
  bool anyNight = false;
  long long lastNight = 0; // the night of the last row kept
  std::vector<long long> corrKept; // in any order: sorted when finished
  // Adds what a later part of the rows noted.
  void add(KeptNotes &&later);
};

// The cut of one data table, decided once for all its rows.
struct TableCut {
  // The table's columns, which the plan keeps for the cuts.
  const std::vector<file::Column> *columns = nullptr;
  int input = 0;
  const file::Column *target = nullptr; // TARGET_ID, for --exclude-target
  enum Kind { Other, Vis, Vis2, T3, Flux, Inspol } kind = Other;
  bool dropped = false;     // its instrument keeps no channel
  LONGLONG nwave = 0;       // its instrument's channels; 0: unknown
  const ChannelMask *mask = nullptr; // null: every channel stays
  LONGLONG outRowBytes = 0;
  std::vector<ByteRun> runs;  // empty: rows keep their shape
  std::vector<Reshaped> reshaped;
  // Rows.
  const file::Column *station = nullptr; // STA_INDEX
  const ArrayFacts *array = nullptr;
  const file::Column *mjd = nullptr;
  const file::Column *mjdEnd = nullptr; // OI_INSPOL's MJD_END
  double longitude = 0; // of the array; 0 without one (UT)
  const file::Column *u1 = nullptr, *v1 = nullptr, *u2 = nullptr,
                     *v2 = nullptr;
  std::vector<RowTest> rowTests;
  std::vector<ChannelTest> channelTests;
  const file::Column *flag = nullptr; // FLAG, one a channel
  // OI_INSPOL: whether a row that names each instrument of its input is
  // kept (the instrument is not excluded, and under a range keeps the same
  // channels as the table's), found by the name as the cell holds it. A
  // row that names no instrument of the input is kept unless its name is
  // excluded or a range is asked for.
  const file::Column *insnameCells = nullptr;
  std::map<std::string, bool, std::less<>> insnameKept;
  // CORRINDX_* columns, rewritten when corr is set.
  std::vector<const file::Column *> corrindx;
  CorrCut *corr = nullptr;
  // What the plan's reading of the rows decided, for the writer: whether
  // each row is kept, and for each kept row whether each of its FLAG
  // channels was set by a condition (only under per-channel conditions).
  std::vector<bool> keep;
  std::vector<std::uint64_t> flagged; // FLAG's repeat bits a kept row
  // What its kept rows noted, gathered for the whole merge once every
  // table's rows are decided: tables of different inputs, and parts of a
  // large table, are decided on different threads.
  KeptNotes notes;
};

// Everything the cuts decide, for the whole merge.
struct FilterPlan {
  Filter filter;
  // Of each input: its arrays by ARRNAME, its instruments' EFF_WAVE by
  // INSNAME.
  struct InputFacts {
    std::map<std::string, ArrayFacts> arrays;
    std::map<std::string, std::vector<double>> waves;
    // Instruments whose EFF_WAVE is single precision: the range is compared
    // in it, so that a bound written as the channel's value keeps it.
    std::set<std::string> singleWaves;
  };
  std::vector<InputFacts> inputs;
  // The channels kept of each input's instruments, by (input, INSNAME),
  // and of each output OI_WAVELENGTH.
  std::map<std::pair<int, std::string>, ChannelMask> ownMasks;
  std::map<std::size_t, ChannelMask> masks;
  // The rewritten correlation tables, by (input, CORRNAME), and by the
  // output OI_CORR each is.
  std::map<std::pair<int, std::string>, CorrCut> corrCuts;
  std::map<std::size_t, CorrCut *> corrs;
  std::set<std::string> dataColumns;        // every data table's, by name
  // The shapes a channel cut gives rows, by the columns of a table and the
  // channels kept: the tables of many inputs are of one layout.
  struct Shape {
    std::vector<ByteRun> runs;
    std::vector<Reshaped> reshaped;
    LONGLONG outRowBytes = 0;
  };
  std::map<std::string, Shape> shapes;
  std::set<long long> nightsKept;
};

struct Plan;
struct InputPlan;
struct DataTable;

// While input i is planned, its headers and columns at hand: takes what the
// cuts need of its arrays, instruments and data tables.
void gather_filter_facts(Plan &plan, int i, STATUS *pStatus);

// Then, the input still open: each of its data tables' cut, by its own
// instruments' channels.
void plan_input_cuts(Plan &plan, int input, STATUS *pStatus);

// Once the output tables are decided: the checks of the names given (a
// --where name no input has fails the merge with OI_MERGE_BAD_OPTION), the
// channel masks of the output tables and the rewritten correlations.
void plan_filter(Plan &plan, STATUS *pStatus);

// Whether a row of a table under cut is kept, and the kept channels its
// conditions fail, which it counts in *pFlagged; the row is only read.
// When bits is given, the channels it flags are also set there, from bit
// `at` on (one bit a channel of FLAG), and cleared again if the row goes.
bool cut_row(const Plan &plan, const TableCut &cut, const unsigned char *row,
             LONGLONG *pFlagged, std::vector<std::uint64_t> *bits = nullptr,
             std::uint64_t at = 0);

// Sets FLAG of the channels bits flags for the kept row whose bits start
// at bit `at`; returns how many.
LONGLONG apply_flag_bits(const TableCut &cut, unsigned char *row,
                         const std::vector<std::uint64_t> &bits,
                         std::uint64_t at);

// As the plan reads a kept row of cut: the correlations it indexes and its
// night, noted in notes.
void note_kept_row(const TableCut &cut, const unsigned char *row,
                   KeptNotes &notes);

// After the rows are counted: the OI_CORR rewrites, and the failure when
// nothing at all is kept (OI_MERGE_NOTHING_KEPT).
void finish_filter(Plan &plan, STATUS *pStatus);

// The CORRINDX cells of a kept row, renumbered for the rewritten OI_CORR.
void renumber_corrindx(const TableCut &cut, unsigned char *row);

// An input row in the output's shape.
void reshape_row(const TableCut &cut, const unsigned char *in,
                 unsigned char *out);

} // namespace tolvane::lossless

#endif
