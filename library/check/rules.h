// The rules of check_oi_fits, listed once with their ids, severities and
// meanings, and the collector that groups their findings.
#ifndef TOLVANE_CHECK_RULES_H
#define TOLVANE_CHECK_RULES_H

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "fits/file_model.h"
#include "filecheck.h"

namespace tolvane::check {

// X(name, id, severity, meaning). An id, once released, keeps its meaning;
// a changed check gets a new id.
#define TOLVANE_CHECK_RULES(X)                                                 \
  X(RevisionMixed, "file.revision-mixed", WARNING,                             \
    "the primary header and the OI tables declare different revisions; "       \
    "each table is checked against the one it declares")                       \
  X(KindBeyondRevision, "file.kind-beyond-revision", INFO,                     \
    "a revision-1 file holds a table kind that only revision 2 defines; it "   \
    "is checked against that definition")                                      \
  X(TargetCount, "file.target-count", ERROR,                                   \
    "a file holds no OI_TARGET table, or more than one")                       \
  X(WavelengthMissing, "file.wavelength-missing", ERROR,                       \
    "a file holds no OI_WAVELENGTH table")                                     \
  X(ArrayMissing, "file.array-missing", ERROR,                                 \
    "a revision-2 file holds no OI_ARRAY table")                               \
  X(DataMissing, "file.data-missing", WARNING,                                 \
    "a file holds no data table (OI_VIS, OI_VIS2, OI_T3, OI_FLUX)")            \
  X(ExtverDuplicate, "file.extver-duplicate", ERROR,                           \
    "two extensions of one EXTNAME give the same EXTVER")                      \
  X(ExtverMissing, "file.extver-missing", WARNING,                             \
    "two extensions of one EXTNAME are not told apart by EXTVER: one of them " \
    "or both give none (which counts as 1)")                                   \
  X(UnknownOiTable, "file.unknown-oi-table", ERROR,                            \
    "an extension's EXTNAME starts with OI_ but names no table of the "        \
    "standard")                                                                \
  X(NotBinaryTable, "file.not-binary-table", ERROR,                            \
    "an extension named like an OI table is not a binary table")               \
  X(PrimaryKeywordMissing, "primary.keyword-missing", ERROR,                   \
    "the primary header of a revision-2 file lacks a mandatory keyword")       \
  X(PrimaryContent, "primary.content", ERROR,                                  \
    "CONTENT in the primary header of a revision-2 file is not 'OIFITS2'")     \
  X(TableRevision, "table.revision", ERROR,                                    \
    "OI_REVN is a revision the standard does not define for the table's "      \
    "kind")                                                                    \
  X(KeywordMissing, "keyword.missing", ERROR,                                  \
    "a mandatory keyword of the table's kind and revision is missing")         \
  X(KeywordType, "keyword.type", ERROR,                                        \
    "a keyword of the standard has a value of the wrong type")                 \
  X(KeywordValue, "keyword.value", ERROR,                                      \
    "a keyword holds a value the standard does not allow (FRAME, AMPTYP, "     \
    "PHITYP, CALSTAT, FOVTYPE, ORIENT)")                                       \
  X(KeywordEmpty, "keyword.empty", ERROR,                                      \
    "ARRNAME, INSNAME or CORRNAME is empty")                                   \
  X(KeywordDate, "keyword.date", ERROR,                                        \
    "DATE-OBS (or DATE) is not an ISO date YYYY-MM-DD[Thh:mm:ss[.s]]")         \
  X(DateRange, "keyword.date-range", WARNING,                                  \
    "a DATE-OBS lies outside the years 1933 to 2150")                          \
  X(KeywordConditional, "keyword.conditional", ERROR,                          \
    "a keyword that the table's other content requires is missing "            \
    "(CORRNAME with CORRINDX_ columns, ARRNAME for CALSTAT 'U')")              \
  X(KeywordExcluded, "keyword.excluded", WARNING,                              \
    "CORRNAME is given, but no CORRINDX_ column uses it")                      \
  X(FluxCalstat, "flux.calstat", INFO,                                         \
    "OI_FLUX gives ARRNAME or STA_INDEX with CALSTAT 'C', or FOV or FOVTYPE "  \
    "with CALSTAT 'U', which the paper excludes and other sources allow")      \
  X(KeywordOtherRevision, "keyword.other-revision", INFO,                      \
    "a keyword the standard defines for the table's kind only at another "     \
    "revision")                                                                \
  X(ColumnMissing, "column.missing", ERROR,                                    \
    "a mandatory column of the table's kind and revision is missing")          \
  X(ColumnFormat, "column.format", ERROR,                                      \
    "a column's TFORM type is not the standard's")                             \
  X(ColumnRepeat, "column.repeat", ERROR,                                      \
    "a column of fixed size has another repeat count than the standard's")     \
  X(ColumnChannels, "column.channels", ERROR,                                  \
    "a per-channel column's size is not the channel count of its "             \
    "OI_WAVELENGTH (NWAVE; NWAVE squared for VISREFMAP)")                      \
  X(ColumnUnit, "column.unit", ERROR,                                          \
    "a column's TUNIT is another unit than the standard's (spellings such "    \
    "as 'd' or 'days' for 'day' are the same unit)")                           \
  X(ColumnUnitMissing, "column.unit-missing", WARNING,                         \
    "a column that has a unit in the standard has no TUNIT (OI_FLUX's "        \
    "FLUXDATA and FLUXERR included, whose unit is the file's choice)")         \
  X(ColumnConditional, "column.conditional", ERROR,                            \
    "a column that the table's keywords require is missing (VISREFMAP for "    \
    "differential AMPTYP or PHITYP, STA_INDEX for CALSTAT 'U')")               \
  X(ColumnOtherRevision, "column.other-revision", INFO,                        \
    "a column the standard defines for the table's kind only at another "      \
    "revision")                                                                \
  X(ColumnLogical, "column.logical", ERROR,                                    \
    "a logical cell holds a byte other than T, F or 0 (null)")                 \
  X(ColumnValue, "column.value", ERROR,                                        \
    "a string column holds a value the standard does not allow (VELTYP, "      \
    "VELDEF, CATEGORY, FOVTYPE); a blank is no value, and allowed")            \
  X(UniqueInsname, "unique.insname", ERROR,                                    \
    "two OI_WAVELENGTH tables have the same INSNAME")                          \
  X(UniqueArrname, "unique.arrname", ERROR,                                    \
    "two OI_ARRAY tables have the same ARRNAME")                               \
  X(UniqueCorrname, "unique.corrname", ERROR,                                  \
    "two OI_CORR tables have the same CORRNAME")                               \
  X(UniqueInspolInsname, "unique.inspol-insname", ERROR,                       \
    "an INSNAME is listed in more than one OI_INSPOL table")                   \
  X(TargetIdMin, "target.id-min", ERROR,                                       \
    "a TARGET_ID of OI_TARGET is below 1")                                     \
  X(TargetIdDuplicate, "target.id-duplicate", ERROR,                           \
    "two OI_TARGET rows have the same TARGET_ID")                              \
  X(TargetNameDuplicate, "target.name-duplicate", ERROR,                       \
    "two OI_TARGET rows have the same TARGET name")                            \
  X(TargetNameEmpty, "target.name-empty", ERROR,                               \
    "an OI_TARGET row has an empty TARGET name")                               \
  X(StationMin, "array.sta-index-min", ERROR,                                  \
    "a STA_INDEX of OI_ARRAY is below 1")                                      \
  X(StationDuplicate, "array.sta-index-duplicate", ERROR,                      \
    "two rows of one OI_ARRAY have the same STA_INDEX")                        \
  X(StationName, "array.sta-name", WARNING,                                    \
    "a STA_NAME of OI_ARRAY is empty, or that of another row too")             \
  X(ArrayCentre, "array.centre", WARNING,                                      \
    "a GEOCENTRIC array's centre (ARRAYX, ARRAYY, ARRAYZ), given as other "    \
    "than (0, 0, 0), is not within 100 km of the Earth's surface")             \
  X(EffWave, "wavelength.eff-wave", ERROR,                                     \
    "an EFF_WAVE is not a finite positive number")                             \
  X(EffWaveRange, "wavelength.eff-wave-range", WARNING,                        \
    "an EFF_WAVE lies outside 0.1 to 20 micrometres")                          \
  X(EffBand, "wavelength.eff-band", ERROR,                                     \
    "an EFF_BAND is negative or not a number")                                 \
  X(RefTarget, "ref.target", ERROR, "a TARGET_ID names no row of OI_TARGET")   \
  X(RefInsname, "ref.insname", ERROR,                                          \
    "an INSNAME names no OI_WAVELENGTH table")                                 \
  X(RefArrname, "ref.arrname", ERROR, "an ARRNAME names no OI_ARRAY table")    \
  X(RefCorrname, "ref.corrname", ERROR, "a CORRNAME names no OI_CORR table")   \
  X(RefStation, "ref.sta-index", ERROR,                                        \
    "a STA_INDEX is not a station of the OI_ARRAY that ARRNAME names")         \
  X(RefCorrindx, "ref.corrindx", ERROR,                                        \
    "a CORRINDX_ value puts the row's data outside 1 to NDATA of its "         \
    "OI_CORR")                                                                 \
  X(CorrOverlap, "corr.overlap", ERROR,                                        \
    "the index ranges of two CORRINDX_ cells of one correlation matrix "       \
    "overlap")                                                                 \
  X(CorrIndex, "corr.index", ERROR,                                            \
    "an OI_CORR row breaks 1 <= IINDX < JINDX <= NDATA")                       \
  X(CorrValue, "corr.value", ERROR,                                            \
    "a CORR value is not a finite number from -1 to 1")                        \
  X(ErrorNegative, "data.error-negative", ERROR,                               \
    "an unflagged error (a column named ...ERR) is negative")                  \
  X(ErrorNaN, "data.error-nan", WARNING,                                       \
    "an unflagged error is NaN (null) while its value is not")                 \
  X(ValueNaN, "data.value-nan", WARNING,                                       \
    "an unflagged data value (VIS2DATA, VISAMP, VISPHI, RVIS, IVIS, T3AMP, "   \
    "T3PHI, FLUXDATA) is NaN")                                                 \
  X(StationRepeated, "data.sta-index-repeated", ERROR,                         \
    "one STA_INDEX cell names the same station twice")                         \
  X(MjdRange, "data.mjd-range", WARNING,                                       \
    "an MJD lies outside the years 1933 to 2150")                              \
  X(TimeNonZero, "data.time-nonzero", INFO,                                    \
    "a revision-2 data table has TIME values other than 0 (revision 2 "        \
    "keeps the column for compatibility, its time is MJD)")                    \
  X(IntTime, "data.int-time", WARNING,                                         \
    "an INT_TIME is negative or not a finite number")                          \
  X(InspolNpol, "inspol.npol", WARNING,                                        \
    "NPOL of OI_INSPOL is not the number of distinct INSNAMEs its rows give")  \
  X(InspolCoverage, "inspol.coverage", ERROR,                                  \
    "a data row's MJD lies in no MJD_OBS to MJD_END interval of the "          \
    "OI_INSPOL rows of its INSNAME")                                           \
  X(InspolMjdOrder, "inspol.mjd-order", ERROR,                                 \
    "an OI_INSPOL row has MJD_OBS after MJD_END")

// The values run from 0 in list order and serve as indexes into the rule table, which expands the
// same list. Inserting or moving an entry shifts both together, so the numbers are not stable
// between builds; the id strings are what identifies a rule outside the program.
enum class Rule : int {
// Only the name is used here; id, severity and meaning are dropped and reach the program through
// the table that rule_info() reads.
#define TOLVANE_CHECK_ENUM(name, id, severity, meaning) name,
  TOLVANE_CHECK_RULES(TOLVANE_CHECK_ENUM)
#undef TOLVANE_CHECK_ENUM
};

// Looks up the id, severity and meaning of a rule. The reference is to a static table, so it stays
// valid for the whole run and must not be freed.
const oi_check_rule &rule_info(Rule rule);

// Collects findings, grouping the repeats of one rule at one place with
// one key (the offending value, where that is what is wrong).
class Findings {
public:
  // A limit below 1 is raised to 1, so a finding made through row() names at least one row, even
  // when the caller asks for 0 or a negative number.
  explicit Findings(int maxRows) : maxRows_(maxRows < 1 ? 1 : maxRows) {}

  // About the file as a whole, or an HDU (hdu null for the file).
  void add(Rule rule, const file::Hdu *hdu, const std::string &message,
           const char *column = nullptr, const char *keyword = nullptr);
  // About row row0 (0-based) of hdu, rows coming in file order. message()
  // is called only for the first row of a group.
  template <class Message>
  void row(Rule rule, const file::Hdu &hdu, const char *column,
           const std::string &key, long long row0, Message &&message) {
    // Stays false unless keyed_group() sends this key to the shared group of further values; it
    // then decides how that group's message is worded.
    bool folded = false;
    // The reference points into groups_ and holds only until another group is created. message()
    // is called below while it is in use, so it must not add findings to this collector.
    Group &g = keyed_group(rule, hdu, column, key, &folded);
    // A group counts rows: a row that breaks the rule twice counts once.
    if (g.lastRow == row0)
      return;
    // Remembering one row is enough because rows come in file order: a repeat of the same row in
    // this group can only follow directly. If rows came as 4, 7, 4, row 4 would be counted twice.
    // In the folded group, two different values in one row also count once.
    g.lastRow = row0;
    // The text is built once per group, so a rule broken in a million rows does not format a
    // million strings. In the folded group it quotes the first value that was folded, and later
    // ones only raise the count.
    if (g.count++ == 0)
      g.message =
          folded ? "other values too, the first: " + message() : message();
    // The count goes on after the list is full. With maxRows_ 5 and row0 values 0, 0, 3, 7, 8, 9,
    // 12, the second 0 is skipped, count ends at 6 and rows holds 1, 4, 8, 9, 10, which are
    // 1-based for the report.
    if (static_cast<int>(g.rows.size()) < maxRows_)
      g.rows.push_back(row0 + 1);
  }

  // The findings as the C report, ordered by HDU; false when memory runs
  // out (*pReport is then left empty).
  bool to_report(int revision, oi_check_report *pReport) const;

private:
  // One finding in the making; to_report() turns each group into one entry of the C report. Rule,
  // hdu, column and keyword are set when group() creates it, while add() or row() fills in the
  // message and the counts.
  struct Group {
    // Has no initial value, nor has hdu below, so code that creates a Group must set both before
    // it is stored, as group() does.
    Rule rule;
    // Borrowed, and null for a finding about the whole file. to_report() still reads the number,
    // EXTNAME and EXTVER through it, so the Hdu objects must stay in place and alive until the
    // report is made.
    const file::Hdu *hdu;
    // An empty column or keyword means that none applies, and the report then carries a null
    // pointer for it. The message is written when count leaves 0 and is not changed afterwards.
    std::string column, keyword, message;
    // Counts calls for groups made by add() and distinct rows for groups made by row(). Zero marks
    // a group that has just been created, which is how both know that they must set the message.
    long long count = 0;
    // Starts at -1, which no 0-based row number equals, so row 0 is not mistaken for a repeat.
    // add() does not use it.
    long long lastRow = -1;
    // The first rows that broke the rule, 1-based, at most maxRows_ of them and in the order they
    // were reported. It stays empty for groups made by add(), which the report shows as a null
    // list with nrows 0.
    std::vector<long long> rows;
  };
  using Key = std::tuple<int, int, std::string, std::string, std::string>;
  // Finds the group with exactly this rule, HDU number, column, keyword and key, or appends a new
  // one with count 0. It applies no limit, so add() makes a group for each distinct message. The
  // reference may dangle once a further group is created, so use it before the next call.
  Group &group(Rule rule, const file::Hdu *hdu, const char *column,
               const char *keyword, const std::string &key);
  // The group of key, or, once a rule has found kMaxValues offending
  // values in one column, the one group of all further values (*pFolded
  // set): a file of millions of bad values gives a bounded report.
  Group &keyed_group(Rule rule, const file::Hdu &hdu, const char *column,
                     const std::string &key, bool *pFolded);
  // The limit holds per rule, HDU and column, not for the whole file. One such place gives at most
  // 22 groups through row(): 20 with values of their own, one for all further values, and one for
  // the empty key, which is not counted. For example, 1000 different bad values in one column give
  // 21 findings.
  static constexpr int kMaxValues = 20;

  // Limits only the row numbers listed in a finding, not the rows counted or the number of
  // findings.
  int maxRows_;
  // In order of creation, which to_report() keeps within an HDU. Groups are appended and not
  // removed or reordered, because index_ refers to them by position; the report sorts a separate
  // list of pointers instead.
  std::vector<Group> groups_;
  // Maps a key to its group's position in groups_. The parts of the key are the rule's value, the
  // HDU number (0 for the file), column, keyword and the offending value or message. Each group
  // has one entry here, so the two containers must grow together.
  std::map<Key, std::size_t> index_;
  // How many different values have their own group, by rule, HDU number and column. A missing
  // entry starts at 0, and the number stops at kMaxValues. Repeats of a known value, empty keys
  // and the folded group do not raise it, so it measures variety and not how often the rule was
  // broken.
  std::map<std::tuple<int, int, std::string>, int> values_;
};

// Runs every rule over the open file.
void run_checks(file::InputFile &in, Findings &out, int *pRevision,
                STATUS *pStatus);

} // namespace tolvane::check

#endif
