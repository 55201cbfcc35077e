// check_oi_fits, rule by rule: a clean file of each revision gives no
// finding, and one small change to it breaks exactly one rule, found in the
// HDU it was made in. Then the real files of the corpus, with the defects
// their manifest lists, and the C interface's contract.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <fitsio.h>
#include <gtest/gtest.h>

#include "corpus.h"
#include "fixture.h"
#include "filecheck.h"
#include "filemerge.h"

namespace {

using fixture::Column;
using fixture::File;
using fixture::Keyword;
using fixture::Table;

// The tables of a file, by kind, so that a case edits one by name.
struct Tables {
  // Empty for revision 1 and filled by revision2(). Cases reach into it by position, so its order
  // matters to them: entry 3 is CONTENT and entry 6 is OBSERVER.
  std::vector<Keyword> primary;
  Table target, array, wave, corr, inspol, vis, vis2, t3, flux;
  std::vector<fixture::Hdu> extra; // after the others
  // The three kinds of table that revision 1 lacks. revision1() clears these flags, because the
  // tables behind them are then blank and file() would write them as HDUs without a name.
  bool hasFlux = true, hasCorr = true, hasInspol = true;

  // Puts the HDUs together in a fixed order: target, array and wavelength, then correlation and
  // polarisation, then the data tables, then the extras. It is called after a case has edited the
  // tables, so whatever the edit left in the members is what gets written.
  File file() const {
    File f;
    f.primary(primary);
    // These three are written unconditionally. A case that needs one of them missing renames it,
    // which leaves an HDU in its place that is no longer an OIFITS table.
    for (const Table *t : {&target, &array, &wave})
      f.add(*t);
    if (hasCorr)
      f.add(corr);
    if (hasInspol)
      f.add(inspol);
    // An emptied EXTNAME is how a case drops one of these data tables, as they have no flag of
    // their own; the file.data-missing case empties all three.
    for (const Table *t : {&vis, &vis2, &t3})
      if (!t->extname.empty())
        f.add(*t);
    if (hasFlux)
      f.add(flux);
    for (const fixture::Hdu &h : extra)
      f.add(h);
    return f;
  }
};

// Each inner vector holds the cells of one row, so {{1, 2, 3}, {4, 5, 6}} is two rows of a
// three-element column such as 3D. The strings member stays empty, since a column carries one sort
// of value or the other.
Column numbers(const char *ttype, const char *tform, const char *tunit,
               std::vector<std::vector<double>> cells) {
  return Column{ttype, tform, tunit, std::move(cells), {}};
}

// One string per row, and no unit. The numeric cells stay empty, the reverse of what numbers()
// does.
Column strings(const char *ttype, const char *tform,
               std::vector<std::string> cells) {
  return Column{ttype, tform, "", {}, std::move(cells)};
}

// Needed each time a table comes fresh from the fixture and goes into a revision 2 file, since
// those tables are made for revision 1. The tables new in revision 2 keep OI_REVN 1, as that is
// their own first revision.
void set_revision(Table &t, long long revn) { t.set_key("OI_REVN", revn); }

// A clean file of revision 1: the six tables, as the fixture writes them.
Tables revision1() {
  // The sizes are relied on by the cases: 3 targets, 7 stations, 3 channels, and 2 rows in each
  // data table. The edits index up to numbers[2] of the target table and numbers[6] of the array,
  // and stations such as 8 or 9 are chosen because they lie beyond the 7.
  Tables t;
  t.target = fixture::oi_target(3);
  t.array = fixture::oi_array("ARR", 7);
  t.wave = fixture::oi_wavelength("INS", 3);
  t.vis = fixture::oi_vis("INS", "ARR", 2, 3);
  t.vis2 = fixture::oi_vis2("INS", "ARR", 2, 3);
  t.t3 = fixture::oi_t3("INS", "ARR", 2, 3);
  t.hasFlux = t.hasCorr = t.hasInspol = false;
  return t;
}

// A clean file of revision 2, every kind of table in it: OI_VIS2 has its
// correlations in OI_CORR.
Tables revision2() {
  // Starts from the revision 1 tables and brings them up to revision 2, so a change to revision1()
  // reaches the cases of both revisions.
  Tables t = revision1();
  // A new keyword belongs at the end of this list: the primary.content case edits entry 3 and the
  // primary.keyword-missing case erases entry 6, both by number.
  t.primary = {{"ORIGIN", std::string("Tolvane tests"), "", ""},
               {"DATE", std::string("2024-03-16T10:00:00"), "", ""},
               {"DATE-OBS", std::string("2024-03-15"), "", ""},
               {"CONTENT", std::string("OIFITS2"), "", ""},
               {"TELESCOP", std::string("ARR"), "", ""},
               {"INSTRUME", std::string("INS"), "", ""},
               {"OBSERVER", std::string("Someone"), "", ""},
               {"OBJECT", std::string("MULTI"), "", ""},
               {"INSMODE", std::string("LOW"), "", ""}};
  // Just the six tables that exist in both revisions. OI_CORR, OI_INSPOL and OI_FLUX are built
  // below with OI_REVN 1, and the check takes that mixture as a clean revision 2 file.
  for (Table *table : {&t.target, &t.array, &t.wave, &t.vis, &t.vis2, &t.t3})
    set_revision(*table, 2);
  // Seven cells to match the seven stations of the array; a different station count in revision1()
  // has to be followed here and in FOVTYPE.
  t.array.add_column(numbers("FOV", "D", "arcsec",
                             std::vector<std::vector<double>>(7, {0.5})));
  t.array.add_column(
      strings("FOVTYPE", "6A", std::vector<std::string>(7, "FWHM")));
  // Revision 2 keeps TIME, at 0.
  for (Table *table : {&t.vis, &t.vis2, &t.t3})
    table->column("TIME")->numbers = {{0.0}, {0.0}};
  // CORRNAME and the CORRINDX column go together: dropping the keyword alone is the
  // keyword.conditional case. The name has to match the CORRNAME of the OI_CORR table below, or
  // ref.corrname is broken.
  t.vis2.set_key("CORRNAME", std::string("CORR"));
  // Each row takes as many consecutive indices as it has channels. With 3 channels, row 1 starting
  // at 1 covers 1 to 3 and row 2 starting at 4 covers 4 to 6, which fills NDATA = 6 exactly.
  // Starting row 2 at 5 would reach 7, beyond NDATA (ref.corrindx), and starting it at 3 would
  // share index 3 with row 1 (corr.overlap).
  t.vis2.add_column(numbers("CORRINDX_VIS2DATA", "J", "", {{1}, {4}}));

  t.corr.extname = "OI_CORR";
  t.corr.keys = {{"OI_REVN", 1LL, "", ""},
                 {"CORRNAME", std::string("CORR"), "", ""},
                 {"NDATA", 6LL, "", ""}};
  // Two correlated pairs, (1, 2) and (3, 4), each with IINDX below JINDX and both within NDATA.
  // The cases spoil the first pair: a JINDX of 1 makes it (1, 1), and a correlation of 1.5 is out
  // of range where 0.5 and -0.25 are not.
  t.corr.cols = {numbers("IINDX", "J", "", {{1}, {3}}),
                 numbers("JINDX", "J", "", {{2}, {4}}),
                 numbers("CORR", "D", "", {{0.5}, {-0.25}})};

  t.inspol.extname = "OI_INSPOL";
  t.inspol.keys = {{"OI_REVN", 1LL, "", ""},
                   {"NPOL", 1LL, "", ""},
                   {"ARRNAME", std::string("ARR"), "", ""},
                   {"ORIENT", std::string("NORTH"), "", ""},
                   {"MODEL", std::string("calibrator"), "", ""}};
  // The two rows give target 1 two intervals that meet at 60384.5, so together they span 60384.0
  // to 60385.0 without a gap. The inspol.coverage cases put an observation outside that span: one
  // moves a row of OI_VIS to 60385.5, the other starts the first interval at 60384.3, later than
  // the 60384.25 of OI_FLUX. The four matrix columns are given no cells.
  t.inspol.cols = {numbers("TARGET_ID", "I", "", {{1}, {1}}),
                   strings("INSNAME", "8A", {"INS", "INS"}),
                   numbers("MJD_OBS", "D", "day", {{60384.0}, {60384.5}}),
                   numbers("MJD_END", "D", "day", {{60384.5}, {60385.0}}),
                   numbers("JXX", "3C", "", {}),
                   numbers("JYY", "3C", "", {}),
                   numbers("JXY", "3C", "", {}),
                   numbers("JYX", "3C", "", {}),
                   numbers("STA_INDEX", "I", "", {{1}, {2}})};

  // CALSTAT is C and there is no ARRNAME, a pair that has to agree: adding ARRNAME alone breaks
  // flux.calstat. The case for the conditional column therefore sets CALSTAT to U and adds ARRNAME
  // in one edit, so that only the missing column is left to find.
  t.flux.extname = "OI_FLUX";
  t.flux.keys = {{"OI_REVN", 1LL, "", ""},
                 {"DATE-OBS", std::string("2024-03-15"), "", ""},
                 {"INSNAME", std::string("INS"), "", ""},
                 {"CALSTAT", std::string("C"), "", ""}};
  // The last channel of row 1 is flagged, so a NaN put there would not be reported. The
  // data.value-nan case uses the first channel of row 2, which is unflagged.
  t.flux.cols = {
      numbers("TARGET_ID", "I", "", {{1}, {2}}),
      numbers("MJD", "D", "day", {{60384.25}, {60384.26}}),
      numbers("INT_TIME", "D", "s", {{30}, {30}}),
      numbers("FLUXDATA", "3D", "Jy", {{1, 2, 3}, {4, 5, 6}}),
      numbers("FLUXERR", "3D", "Jy", {{0.1, 0.2, 0.3}, {0.1, 0.1, 0.1}}),
      numbers("FLAG", "3L", "", {{0, 0, 1}, {0, 0, 0}})};
  // Has to be set again, because the copy taken from revision1() came with all three flags off.
  t.hasFlux = t.hasCorr = t.hasInspol = true;
  return t;
}

// Writes one byte into a cell of the written file, where the fixture
// writer (through CFITSIO) would not put it.
int poke(const std::string &path, const char *extname, const char *ttype,
         long row, long element, unsigned char byte) {
  // The CFITSIO calls below share one status and do nothing once it is non-zero, so a failure of
  // the open or of a lookup runs through to the return without a test after each call.
  int status = 0, colnum = 0;
  fitsfile *f = nullptr;
  fits_open_file(&f, path.c_str(), READWRITE, &status);
  fits_movnam_hdu(f, BINARY_TBL, const_cast<char *>(extname), 0, &status);
  fits_get_colnum(f, CASEINSEN, const_cast<char *>(ttype), &colnum, &status);
  // The column's offset in the row, from CFITSIO's own description.
  LONGLONG offset = 0;
  // This reads CFITSIO's structure directly, without the protection that the status gives to
  // calls. After a failed open f is null, and after a failed lookup colnum is no valid index,
  // hence the guard.
  if (status == 0)
    offset = f->Fptr->tableptr[colnum - 1].tbcol;
  // tbcol counts bytes from 0 while the first byte of a row is number 1 for this call, so adding
  // the 1-based element gives the right position: element 1 of a column at offset 10 is byte 11.
  // That holds only for columns with one byte per element, such as the logical FLAG.
  fits_write_tblbytes(f, row, offset + element, 1, &byte, &status);
  // The close gets a status of its own so that the file is closed after a failure too, and the
  // earlier error, being the more telling one, is the one returned.
  int closeStatus = 0;
  fits_close_file(f, &closeStatus);
  return status != 0 ? status : closeStatus;
}

// One row of the table-driven test below. The edit works on the tables in memory and the optional
// patch on the file once written; then the rules found have to be the named rule plus those in
// also, no more and no fewer.
struct Case {
  const char *rule;
  const char *where; // the EXTNAME of the HDU it is found in; "" the file
                     // or the primary
  int revision;      // the clean file it starts from
  // Receives tables made afresh for this case, so it can change them freely without affecting the
  // next one.
  std::function<void(Tables &)> edit;
  // For a defect that cannot be expressed through the fixture's tables. It returns 0 on success,
  // and a case that leaves it at nullptr has no patch step.
  std::function<int(const std::string &)> patch = nullptr;
  // Renaming OI_ARRAY, for instance, leaves the ARRNAME of the other tables pointing at nothing,
  // so file.array-missing cannot come without ref.arrname.
  std::set<std::string> also = {}; // rules that cannot but follow
};

// Each rule that oi_check_rules() lists needs at least one row here, or the test that runs the
// table fails at its end. A rule that applies to several kinds of table, or differently in each
// revision, may have several rows.
const Case kCases[] = {
    {"file.revision-mixed", "", 2, [](Tables &t) { set_revision(t.vis, 1); }},
    {"file.kind-beyond-revision", "", 1,
     [](Tables &t) {
       // Revision 1 has no OI_FLUX of its own to switch on, so the table is borrowed from the
       // clean revision 2 file. The flag has to be set too, or file() would leave the table out.
       Tables full = revision2();
       t.flux = full.flux;
       t.hasFlux = true;
     }},
    {"file.target-count", "", 2,
     [](Tables &t) {
       // Both copies get an EXTVER, 1 and 2, so that the second OI_TARGET breaks the count alone
       // and not the rules on missing or repeated EXTVER.
       t.target.set_key("EXTVER", 1LL);
       Table second = t.target;
       second.set_key("EXTVER", 2LL);
       t.extra.push_back(second);
     }},
    {"file.wavelength-missing", "", 2,
     [](Tables &t) { t.wave.extname = "NOT_WAVE"; }},
    {"file.array-missing",
     "",
     2,
     [](Tables &t) { t.array.extname = "ARRAY"; },
     nullptr,
     {"ref.arrname"}},
    {"file.data-missing", "", 2,
     [](Tables &t) {
       // The three tables go by their empty EXTNAME and OI_FLUX by its flag. OI_CORR and OI_INSPOL
       // stay in the file, which shows that they do not count as data.
       t.vis.extname = t.vis2.extname = t.t3.extname = "";
       t.hasFlux = false;
     }},
    {"file.extver-duplicate", "OI_VIS", 2,
     [](Tables &t) { t.extra.push_back(t.vis); }},
    {"file.extver-missing", "OI_VIS", 2,
     [](Tables &t) {
       // Works on a copy so that the first OI_VIS keeps its EXTVER. Of the two tables with that
       // name, only the added one lacks the number.
       Table copy = t.vis;
       t.extra.push_back(copy.drop_key("EXTVER"));
     }},
    {"file.unknown-oi-table", "OI_SPECTRUM", 2,
     [](Tables &t) {
       // One column is enough: the name begins with OI_ but is none of the known tables, and that
       // is the whole defect.
       Table odd;
       odd.extname = "OI_SPECTRUM";
       odd.cols = {numbers("X", "D", "", {{1}})};
       t.extra.push_back(odd);
     }},
    {"file.not-binary-table", "OI_TARGET", 2,
     [](Tables &t) {
       // The real OI_TARGET table stays in the file, so the target count still holds, and EXTVER 2
       // keeps the image from looking like a duplicate of it.
       t.extra.push_back(
           fixture::Image{"OI_TARGET", {{"EXTVER", 2LL, "", ""}}});
     }},
    {"primary.keyword-missing", "", 2,
     [](Tables &t) { t.primary.erase(t.primary.begin() + 6); }},
    {"primary.content", "", 2,
     [](Tables &t) { t.primary[3].value = std::string("OIFITS"); }},
    {"table.revision", "OI_ARRAY", 2,
     [](Tables &t) { set_revision(t.array, 3); }},
    {"keyword.missing", "OI_ARRAY", 2,
     [](Tables &t) { t.array.drop_key("FRAME"); }},
    {"keyword.type", "OI_ARRAY", 2,
     [](Tables &t) { t.array.set_key("ARRAYX", std::string("1942042.8")); }},
    {"keyword.value", "OI_ARRAY", 2,
     [](Tables &t) { t.array.set_key("FRAME", std::string("ECLIPTIC")); }},
    {"keyword.value", "OI_VIS", 2,
     [](Tables &t) { t.vis.set_key("PHITYP", std::string("relative")); }},
    {"keyword.empty",
     "OI_CORR",
     2,
     [](Tables &t) { t.corr.set_key("CORRNAME", std::string("")); },
     nullptr,
     {"ref.corrname"}},
    {"keyword.date", "OI_VIS", 2,
     [](Tables &t) { t.vis.set_key("DATE-OBS", std::string("15/03/2024")); }},
    {"keyword.date-range", "OI_T3", 2,
     [](Tables &t) { t.t3.set_key("DATE-OBS", std::string("1899-12-31")); }},
    {"keyword.conditional", "OI_VIS2", 2,
     [](Tables &t) { t.vis2.drop_key("CORRNAME"); }},
    {"keyword.excluded", "OI_VIS", 2,
     [](Tables &t) { t.vis.set_key("CORRNAME", std::string("CORR")); }},
    {"flux.calstat", "OI_FLUX", 2,
     [](Tables &t) { t.flux.set_key("ARRNAME", std::string("ARR")); }},
    {"keyword.other-revision", "OI_VIS", 1,
     [](Tables &t) { t.vis.set_key("AMPTYP", std::string("absolute")); }},
    {"column.missing", "OI_VIS2", 2,
     [](Tables &t) { t.vis2.drop_column("UCOORD"); }},
    {"column.format", "OI_VIS2", 2,
     [](Tables &t) { t.vis2.set_tform("UCOORD", "1E"); }},
    {"column.repeat", "OI_T3", 2,
     [](Tables &t) { t.t3.set_tform("STA_INDEX", "2I"); }},
    {"column.channels", "OI_VIS", 2,
     [](Tables &t) { t.vis.set_tform("VISPHI", "2D"); }},
    {"column.unit", "OI_VIS", 2,
     [](Tables &t) { t.vis.column("MJD")->tunit = "hour"; }},
    {"column.unit-missing", "OI_VIS", 2,
     [](Tables &t) { t.vis.column("MJD")->tunit = ""; }},
    {"column.unit-missing", "OI_FLUX", 2,
     [](Tables &t) { t.flux.column("FLUXERR")->tunit = ""; }},
    {"column.conditional", "OI_VIS", 2,
     [](Tables &t) { t.vis.set_key("AMPTYP", std::string("differential")); }},
    {"column.conditional", "OI_FLUX", 2,
     [](Tables &t) {
       // With CALSTAT at U the presence of ARRNAME is in order, so flux.calstat stays quiet and
       // the only thing amiss is a column that this setting calls for.
       t.flux.set_key("CALSTAT", std::string("U"))
           .set_key("ARRNAME", std::string("ARR"));
     }},
    {"column.other-revision", "OI_ARRAY", 1,
     [](Tables &t) {
       t.array.add_column(numbers("FOV", "D", "arcsec", {{1}}));
     }},
    {"column.logical", "OI_VIS2", 2, [](Tables &) {},
     [](const std::string &path) {
       // A FITS logical cell holds T, F or a zero byte, so X is none of the legal values. The
       // tables are left unedited, since the defect exists only as a byte in the finished file.
       return poke(path, "OI_VIS2", "FLAG", 2, 1, 'X');
     }},
    {"column.value", "OI_TARGET", 2,
     [](Tables &t) { t.target.column("VELTYP")->strings[1] = "NEARBY"; }},
    {"column.value", "OI_ARRAY", 2,
     [](Tables &t) { t.array.column("FOVTYPE")->strings[0] = "GAUSS"; }},
    {"unique.insname", "OI_WAVELENGTH", 2,
     [](Tables &t) {
       // Adds a second table with the same INSNAME. The copy is given EXTVER 2 so that the shared
       // name is the only clash, and t.wave itself is not touched.
       t.extra.push_back(Table(t.wave).set_key("EXTVER", 2LL));
     }},
    {"unique.arrname", "OI_ARRAY", 2,
     [](Tables &t) {
       t.extra.push_back(Table(t.array).set_key("EXTVER", 2LL));
     }},
    {"unique.corrname", "OI_CORR", 2,
     [](Tables &t) {
       // revision2() gives OI_CORR no EXTVER, so the first table has to be numbered as well as the
       // copy; otherwise file.extver-missing would turn up beside the rule under test.
       t.corr.set_key("EXTVER", 1LL);
       t.extra.push_back(Table(t.corr).set_key("EXTVER", 2LL));
     }},
    {"unique.inspol-insname", "OI_INSPOL", 2,
     [](Tables &t) {
       // Numbered for the same reason as in the OI_CORR case. Both tables then cover the
       // instrument INS, which is what the rule forbids.
       t.inspol.set_key("EXTVER", 1LL);
       t.extra.push_back(Table(t.inspol).set_key("EXTVER", 2LL));
     }},
    {"target.id-min", "OI_TARGET", 2,
     [](Tables &t) { t.target.column("TARGET_ID")->numbers[2] = {0}; }},
    {"target.id-duplicate", "OI_TARGET", 2,
     [](Tables &t) { t.target.column("TARGET_ID")->numbers[2] = {2}; }},
    {"target.name-duplicate", "OI_TARGET", 2,
     [](Tables &t) { t.target.column("TARGET")->strings[2] = "STAR_1"; }},
    {"target.name-empty", "OI_TARGET", 2,
     [](Tables &t) { t.target.column("TARGET")->strings[2] = ""; }},
    {"array.sta-index-min", "OI_ARRAY", 2,
     [](Tables &t) { t.array.column("STA_INDEX")->numbers[6] = {0}; }},
    {"array.sta-index-duplicate", "OI_ARRAY", 2,
     [](Tables &t) { t.array.column("STA_INDEX")->numbers[6] = {1}; }},
    {"array.sta-name", "OI_ARRAY", 2,
     [](Tables &t) { t.array.column("STA_NAME")->strings[3] = "S1"; }},
    {"array.sta-name", "OI_ARRAY", 1,
     [](Tables &t) { t.array.column("STA_NAME")->strings[3] = ""; }},
    {"array.centre", "OI_ARRAY", 2,
     [](Tables &t) {
       t.array.set_key("ARRAYX", 0.0)
           .set_key("ARRAYY", 0.0)
           .set_key("ARRAYZ", 1000.0);
     }},
    {"wavelength.eff-wave", "OI_WAVELENGTH", 2,
     [](Tables &t) { t.wave.column("EFF_WAVE")->numbers[0] = {-1e-6}; }},
    {"wavelength.eff-wave-range", "OI_WAVELENGTH", 2,
     [](Tables &t) { t.wave.column("EFF_WAVE")->numbers[0] = {1e-3}; }},
    {"wavelength.eff-band", "OI_WAVELENGTH", 2,
     [](Tables &t) { t.wave.column("EFF_BAND")->numbers[0] = {-1e-9}; }},
    {"ref.target", "OI_VIS", 2,
     [](Tables &t) { t.vis.column("TARGET_ID")->numbers[0] = {9}; }},
    {"ref.target", "OI_INSPOL", 2,
     [](Tables &t) { t.inspol.column("TARGET_ID")->numbers[1] = {9}; }},
    {"ref.insname", "OI_VIS", 2,
     [](Tables &t) { t.vis.set_key("INSNAME", std::string("NONE")); }},
    {"ref.insname", "OI_INSPOL", 2,
     [](Tables &t) {
       // Both rows are changed, so no row of the table is left that names an existing instrument.
       t.inspol.column("INSNAME")->strings = {"NONE", "NONE"};
     }},
    {"ref.arrname", "OI_VIS", 2,
     [](Tables &t) { t.vis.set_key("ARRNAME", std::string("NONE")); }},
    {"ref.corrname", "OI_VIS2", 2,
     [](Tables &t) { t.vis2.set_key("CORRNAME", std::string("NONE")); }},
    {"ref.sta-index", "OI_VIS", 2,
     [](Tables &t) {
       // Station 9 does not exist among the seven, and pairing it with station 1 keeps the two
       // different, so data.sta-index-repeated is not broken as well.
       t.vis.column("STA_INDEX")->numbers[0] = {1, 9};
     }},
    {"ref.sta-index", "OI_T3", 1,
     [](Tables &t) {
       t.t3.column("STA_INDEX")->numbers[1] = {1, 2, 8};
     }},
    {"ref.corrindx", "OI_VIS2", 2,
     [](Tables &t) { t.vis2.column("CORRINDX_VIS2DATA")->numbers[1] = {5}; }},
    {"corr.overlap", "OI_VIS2", 2,
     [](Tables &t) { t.vis2.column("CORRINDX_VIS2DATA")->numbers[1] = {3}; }},
    {"corr.index", "OI_CORR", 2,
     [](Tables &t) { t.corr.column("JINDX")->numbers[0] = {1}; }},
    {"corr.value", "OI_CORR", 2,
     [](Tables &t) { t.corr.column("CORR")->numbers[0] = {1.5}; }},
    {"data.error-negative", "OI_VIS2", 2,
     [](Tables &t) { t.vis2.column("VIS2ERR")->numbers[0][0] = -0.02; }},
    {"data.error-negative", "OI_FLUX", 2,
     [](Tables &t) { t.flux.column("FLUXERR")->numbers[1][2] = -0.1; }},
    {"data.error-nan", "OI_VIS2", 2,
     [](Tables &t) { t.vis2.column("VIS2ERR")->numbers[0][0] = NAN; }},
    {"data.value-nan", "OI_VIS2", 2,
     [](Tables &t) { t.vis2.column("VIS2DATA")->numbers[1][2] = NAN; }},
    {"data.value-nan", "OI_T3", 1,
     [](Tables &t) { t.t3.column("T3PHI")->numbers[0][0] = NAN; }},
    {"data.value-nan", "OI_FLUX", 2,
     [](Tables &t) { t.flux.column("FLUXDATA")->numbers[1][0] = NAN; }},
    {"data.sta-index-repeated", "OI_VIS", 2,
     [](Tables &t) {
       // Station 1 exists, so the reference is good and only the repetition within the row is
       // wrong.
       t.vis.column("STA_INDEX")->numbers[0] = {1, 1};
     }},
    {"data.mjd-range", "OI_VIS", 1,
     [](Tables &t) { t.vis.column("MJD")->numbers[0] = {2460384.5}; }},
    {"data.time-nonzero", "OI_VIS", 2,
     [](Tables &t) { t.vis.column("TIME")->numbers[0] = {5}; }},
    {"data.int-time", "OI_VIS", 2,
     [](Tables &t) { t.vis.column("INT_TIME")->numbers[0] = {-1}; }},
    {"inspol.npol", "OI_INSPOL", 2,
     [](Tables &t) { t.inspol.set_key("NPOL", 2LL); }},
    {"inspol.coverage", "OI_VIS", 2,
     [](Tables &t) { t.vis.column("MJD")->numbers[1] = {60385.5}; }},
    {"inspol.coverage", "OI_FLUX", 2,
     [](Tables &t) { t.inspol.column("MJD_OBS")->numbers[0] = {60384.3}; }},
    {"inspol.mjd-order", "OI_INSPOL", 2,
     [](Tables &t) { t.inspol.column("MJD_END")->numbers[1] = {60384.45}; }},
};

// Owns the report that the check fills in and frees it at the end of the scope, also when an
// ASSERT leaves the test early. Hand it on by pointer, or its r by reference: a copy would hold
// the same findings and free them a second time.
struct Report {
  // Zeroed, so that the destructor has a well-defined empty report to free even if no check was
  // run.
  oi_check_report r{};
  STATUS status = 0;
  ~Report() { free_oi_check_report(&r); }
};

// Reduces the findings to the set of rule ids, so several findings of one rule count once and
// their order does not matter. Place, severity and number of rows are lost here and need a test of
// their own.
std::set<std::string> rules_found(const oi_check_report &r) {
  std::set<std::string> found;
  for (long i = 0; i < r.nfinding; ++i)
    found.insert(r.finding[i].rule);
  return found;
}

// One line per finding, each starting with a line break so that the list can be appended to a
// failure message. The tests stream it after an expectation, which makes it show only when that
// expectation fails.
std::string describe(const oi_check_report &r) {
  std::string text;
  for (long i = 0; i < r.nfinding; ++i)
    text += std::string("\n  ") + r.finding[i].rule + " HDU " +
            std::to_string(r.finding[i].hdu) + ": " + r.finding[i].message;
  return text;
}

// Runs the check without an options structure. The status inside the Report has to be 0
// beforehand, since a status already set makes the check do nothing; a new Report for each file
// sees to that.
void check(const std::string &path, Report *pReport) {
  check_oi_fits(path.c_str(), nullptr, &pReport->r, &pReport->status);
}

TEST(Check, CleanFilesOfEitherRevisionGiveNoFinding) {
  fixture::TempDir dir;
  // Both rounds write to the same path, so the second file replaces the first.
  for (int revision : {1, 2}) {
    const std::string path = dir.path("clean.fits");
    ASSERT_EQ((revision == 1 ? revision1() : revision2()).file().write(path),
              0);
    Report report;
    check(path, &report);
    ASSERT_EQ(report.status, 0);
    EXPECT_EQ(report.r.revision, revision);
    // No finding at all is asked for, warnings included. The one-rule-per-case test depends on
    // this: if a clean file gave a finding, that rule would show up in every case built on it.
    EXPECT_EQ(report.r.nfinding, 0)
        << "revision " << revision << describe(report.r);
  }
}

// Runs the table: build the clean file, edit, write, patch, check, and compare the rules found
// with those expected. A second loop then turns the question round and asks whether the library
// has a rule that no case provokes.
TEST(Check, EachCaseBreaksExactlyItsRule) {
  fixture::TempDir dir;
  std::set<std::string> covered;
  for (const Case &c : kCases) {
    SCOPED_TRACE(std::string(c.rule) + " in " + c.where);
    // Built anew for each case, so that edits never add up from one case to the next.
    Tables tables = c.revision == 1 ? revision1() : revision2();
    c.edit(tables);
    const std::string path = dir.path("case.fits");
    ASSERT_EQ(tables.file().write(path), 0);
    // Has to come after the write, as it changes bytes of the finished file, and before the check,
    // which opens the file itself.
    if (c.patch) {
      ASSERT_EQ(c.patch(path), 0);
    }
    Report report;
    check(path, &report);
    ASSERT_EQ(report.status, 0);
    // The sets are compared for equality, so a side effect on another rule fails the case just as
    // a missed defect does. A consequence that cannot be avoided has to be declared in also.
    std::set<std::string> want = c.also;
    want.insert(c.rule);
    EXPECT_EQ(rules_found(report.r), want) << describe(report.r);
    // At least one finding must carry both the rule and the expected EXTNAME. Rules listed in also
    // are not checked for their place.
    bool placed = false;
    for (long i = 0; i < report.r.nfinding; ++i) {
      const oi_check_finding &f = report.r.finding[i];
      // Converting one side to std::string compares the text; two C strings compared with == would
      // compare addresses.
      placed = placed || (f.rule == std::string(c.rule) &&
                          f.extname == std::string(c.where));
    }
    EXPECT_TRUE(placed) << describe(report.r);
    // Only the rule the case is about is recorded. One that merely follows in also does not count
    // as covered and still needs a case of its own.
    covered.insert(c.rule);
  }
  // Every rule has its case.
  int n = 0;
  // The list comes from the library, so a rule added there without a case here fails this loop by
  // name.
  const oi_check_rule *rules = oi_check_rules(&n);
  for (int i = 0; i < n; ++i)
    EXPECT_EQ(covered.count(rules[i].id), 1u) << rules[i].id;
}

// A finding names the place and the offending value, and repeats are one
// finding with a count and the first rows.
TEST(Check, RepeatsAreGroupedWithTheirFirstRows) {
  fixture::TempDir dir;
  Tables tables = revision2();
  const long nrows = 40;
  // This table replaces the one that revision2() had prepared, so it comes without CORRNAME and
  // CORRINDX and needs its revision and its zero TIME set again. Otherwise other rules would add
  // findings to the two expected.
  tables.vis2 = fixture::oi_vis2("INS", "ARR", nrows, 3);
  set_revision(tables.vis2, 2);
  Column *time = tables.vis2.column("TIME");
  for (long r = 0; r < nrows; ++r)
    time->numbers[r] = {0.0};
  // Stations 1 + (r + i) % 7 of an array of 5: stations 6 and 7 are missing.
  tables.array = fixture::oi_array("ARR", 5);
  set_revision(tables.array, 2);
  tables.array.add_column(numbers("FOV", "D", "arcsec",
                                  std::vector<std::vector<double>>(5, {0.5})));
  tables.array.add_column(
      strings("FOVTYPE", "6A", std::vector<std::string>(5, "FWHM")));
  // Only OI_VIS2 is meant to refer to the missing stations, so the rows of the other two tables
  // are pinned to stations 1 to 4, which the smaller array still has.
  tables.vis.column("STA_INDEX")->numbers = {{1, 2}, {2, 3}};
  tables.t3.column("STA_INDEX")->numbers = {{1, 2, 3}, {2, 3, 4}};
  const std::string path = dir.path("repeats.fits");
  ASSERT_EQ(tables.file().write(path), 0);
  oi_check_options options;
  init_oi_check_options(&options);
  // Limits the rows listed in a finding but not its count, and the test checks both.
  options.maxRows = 3;
  Report report;
  check_oi_fits(path.c_str(), &options, &report.r, &report.status);
  ASSERT_EQ(report.status, 0);
  // One finding for each missing station, 6 and 7, and not one for each offending row.
  ASSERT_EQ(report.r.nfinding, 2) << describe(report.r);
  for (long i = 0; i < 2; ++i) {
    const oi_check_finding &f = report.r.finding[i];
    SCOPED_TRACE(f.message);
    EXPECT_STREQ(f.rule, "ref.sta-index");
    EXPECT_EQ(f.severity, OI_CHECK_ERROR);
    EXPECT_STREQ(f.extname, "OI_VIS2");
    EXPECT_TRUE(f.hasExtver);
    EXPECT_EQ(f.extver, 1);
    EXPECT_STREQ(f.column, "STA_INDEX");
    EXPECT_EQ(f.keyword, nullptr);
    // An ASSERT and not an EXPECT, because the code below reads three entries of f.rows.
    ASSERT_EQ(f.nrows, 3);
    // Rows r with 6 or 7 in (1 + r % 7, 1 + (r + 1) % 7).
    const long long station =
        std::string(f.message).find("STA_INDEX 6 ") == 0 ? 6 : 7;
    // Works out the expected rows independently, numbered from 1. Station 6 is in a row when r % 7
    // is 4 or 5, which gives rows 5, 6, 12 and so on, 11 in all; station 7 needs 5 or 6, giving
    // rows 6, 7, 13 and so on, 10 in all. Row 6 uses both stations and so appears in both
    // findings.
    std::vector<long long> rows;
    for (long r = 0; r < nrows; ++r)
      if (1 + r % 7 == station || 1 + (r + 1) % 7 == station)
        rows.push_back(r + 1);
    EXPECT_EQ(f.count, static_cast<long long>(rows.size()));
    EXPECT_EQ(std::vector<long long>(f.rows, f.rows + 3),
              std::vector<long long>(rows.begin(), rows.begin() + 3));
    EXPECT_EQ(std::string(f.message),
              "STA_INDEX " + std::to_string(station) +
                  " is not a station of OI_ARRAY 'ARR'");
  }
  // Counts findings and not rows: it is 2 although the two findings stand for 21 offences.
  EXPECT_EQ(report.r.nerror, 2);
}

// A finding names the column that breaks the rule: for corr.index, the
// index out of range or out of order; a NaN value under its own column, a
// flagged one not at all.
TEST(Check, AFindingNamesTheColumnThatBreaksTheRule) {
  fixture::TempDir dir;
  // Each entry replaces the first pair of OI_CORR. Where both indices are in range but out of
  // order, as in (4, 4) and (5, 2), JINDX is blamed. In (6, 7) IINDX is blamed along with JINDX
  // although 6 is within NDATA, as no JINDX up to 6 could be greater than it.
  const struct {
    long long iindx, jindx; // of row 1, NDATA being 6
    std::set<std::string> columns;
  } corrCases[] = {
      {3, 7, {"JINDX"}},          {0, 2, {"IINDX"}},
      {4, 4, {"JINDX"}},          {5, 2, {"JINDX"}},
      {6, 7, {"IINDX", "JINDX"}}, {-1, 9, {"IINDX", "JINDX"}},
  };
  // Collects the columns named by findings of one rule. Findings without a column are passed over,
  // since building a string from a null pointer is not allowed.
  auto columns_of = [](const oi_check_report &r, const char *rule) {
    std::set<std::string> found;
    for (long i = 0; i < r.nfinding; ++i)
      if (r.finding[i].rule == std::string(rule) &&
          r.finding[i].column != nullptr)
        found.insert(r.finding[i].column);
    return found;
  };
  for (const auto &c : corrCases) {
    SCOPED_TRACE("IINDX " + std::to_string(c.iindx) + ", JINDX " +
                 std::to_string(c.jindx));
    Tables tables = revision2();
    // The cells are doubles, and a long long inside braces would be a narrowing conversion that
    // does not compile, so it is converted explicitly.
    tables.corr.column("IINDX")->numbers[0] = {double(c.iindx)};
    tables.corr.column("JINDX")->numbers[0] = {double(c.jindx)};
    const std::string path = dir.path("corr.fits");
    ASSERT_EQ(tables.file().write(path), 0);
    Report report;
    check(path, &report);
    ASSERT_EQ(report.status, 0);
    EXPECT_EQ(columns_of(report.r, "corr.index"), c.columns)
        << describe(report.r);
  }
  // NaN values in two columns of OI_VIS, in several rows, one of them
  // flagged: one finding a column, its rows those left unflagged.
  Tables tables = revision2();
  // VISAMP is bad at index 1 in both rows, so its two rows share one message and one finding.
  // VISPHI is bad at index 0 of row 2 and at index 2 of row 1, and the latter is flagged just
  // below, which leaves row 2 alone.
  tables.vis.column("VISAMP")->numbers[0][1] = NAN;
  tables.vis.column("VISAMP")->numbers[1][1] = NAN;
  tables.vis.column("VISPHI")->numbers[1][0] = NAN;
  tables.vis.column("VISPHI")->numbers[0][2] = NAN;
  tables.vis.column("FLAG")->numbers[0][2] = 1;
  const std::string path = dir.path("nan.fits");
  ASSERT_EQ(tables.file().write(path), 0);
  Report report;
  check(path, &report);
  ASSERT_EQ(report.status, 0);
  EXPECT_EQ(columns_of(report.r, "data.value-nan"),
            (std::set<std::string>{"VISAMP", "VISPHI"}));
  // Every finding is examined, so a finding of any other rule fails here too.
  for (long i = 0; i < report.r.nfinding; ++i) {
    const oi_check_finding &f = report.r.finding[i];
    SCOPED_TRACE(f.message);
    EXPECT_STREQ(f.rule, "data.value-nan") << describe(report.r);
    EXPECT_EQ(f.severity, OI_CHECK_WARNING);
    const bool amp = std::string(f.column) == "VISAMP";
    const std::vector<long long> rows =
        amp ? std::vector<long long>{1, 2} : std::vector<long long>{2};
    EXPECT_EQ(std::vector<long long>(f.rows, f.rows + f.nrows), rows);
    // Channels are numbered from 1 in the message: index 1 of the cell is channel 2, and index 0
    // is channel 1.
    EXPECT_EQ(std::string(f.message),
              amp ? "VISAMP is NaN at channel 2, and not flagged"
                  : "VISPHI is NaN at channel 1, and not flagged");
  }
}

// Found by the fuzz target: a row breaking a rule twice is one row of the
// finding, not two.
TEST(Check, ARowCountsOnceInItsFinding) {
  fixture::TempDir dir;
  Tables tables = revision2();
  // The same station three times gives more than one repetition within a single row, yet the count
  // has to stay at 1. Station 2 exists, so no reference is broken.
  tables.t3.column("STA_INDEX")->numbers[1] = {2, 2, 2};
  const std::string path = dir.path("thrice.fits");
  ASSERT_EQ(tables.file().write(path), 0);
  Report report;
  check(path, &report);
  ASSERT_EQ(report.status, 0);
  ASSERT_EQ(report.r.nfinding, 1) << describe(report.r);
  EXPECT_STREQ(report.r.finding[0].rule, "data.sta-index-repeated");
  EXPECT_EQ(report.r.finding[0].count, 1);
  ASSERT_EQ(report.r.finding[0].nrows, 1);
  EXPECT_EQ(report.r.finding[0].rows[0], 2);
}

// A value is its own finding up to a bound; beyond it, one finding holds
// the rest, so that millions of bad values give a report of a few lines.
TEST(Check, ManyOffendingValuesAreFoldedIntoOneFinding) {
  fixture::TempDir dir;
  Tables tables = revision2();
  const long nrows = 30;
  tables.vis = fixture::oi_vis("INS", "ARR", nrows, 3);
  set_revision(tables.vis, 2);
  // Gives each of the 30 rows a different unknown target, 100 to 129, so that no two rows can
  // share a finding. TIME and the stations are set to valid values to keep other rules out of the
  // report.
  for (long r = 0; r < nrows; ++r) {
    tables.vis.column("TIME")->numbers[r] = {0.0};
    tables.vis.column("TARGET_ID")->numbers[r] = {100.0 + r};
    tables.vis.column("STA_INDEX")->numbers[r] = {1, 2};
  }
  const std::string path = dir.path("values.fits");
  ASSERT_EQ(tables.file().write(path), 0);
  Report report;
  check(path, &report);
  ASSERT_EQ(report.status, 0);
  // The pointers lead into the report, so they are good only as long as report lives.
  std::vector<const oi_check_finding *> found;
  for (long i = 0; i < report.r.nfinding; ++i)
    if (report.r.finding[i].rule == std::string("ref.target"))
      found.push_back(&report.r.finding[i]);
  EXPECT_EQ(found.size(), report.r.nfinding);
  // Twenty values get a finding each, 100 to 119, and the twenty-first finding holds the remaining
  // ten, 120 to 129. Its first row is 21, the row of target 120. A different bound in the library
  // changes all the numbers below.
  ASSERT_EQ(found.size(), 21u) << describe(report.r);
  EXPECT_STREQ(found[0]->message, "TARGET_ID 100 names no row of OI_TARGET");
  EXPECT_EQ(found[19]->count, 1);
  EXPECT_STREQ(found[20]->message, "other values too, the first: "
                                   "TARGET_ID 120 names no row of OI_TARGET");
  EXPECT_EQ(found[20]->count, 10);
  EXPECT_EQ(found[20]->rows[0], 21);
}

TEST(Check, AFileThatCannotBeReadSetsTheStatusAndLeavesTheReportEmpty) {
  fixture::TempDir dir;
  const std::string text = dir.path("text.fits");
  {
    std::FILE *f = std::fopen(text.c_str(), "w");
    std::fputs("not FITS", f);
    std::fclose(f);
  }
  const std::string cut = dir.path("cut.fits");
  ASSERT_EQ(revision2().file().write(cut), 0);
  // FITS files consist of blocks of 2880 bytes, so 4000 removes the last block entirely and part
  // of the one before, and not just the fill at the end of the data.
  fixture::truncate_file(cut, fixture::file_size(cut) - 4000);
  // A global switch that outlasts the test, hence the reset after the loop.
  oi_hush_errors = 1;
  for (const std::string &path :
       {dir.path("missing.fits"), text, cut, dir.path("")}) {
    SCOPED_TRACE(path);
    Report report;
    // A stale count on purpose: a check that returned early without clearing the report would
    // leave the 99 to be seen.
    report.r.nfinding = 99; // overwritten
    check(path, &report);
    EXPECT_NE(report.status, 0);
    EXPECT_EQ(report.r.nfinding, 0);
    EXPECT_EQ(report.r.finding, nullptr);
    // Empties CFITSIO's message stack while looking for the path, so that messages about one file
    // cannot satisfy the test for the next. The stack cuts long messages short, which is why only
    // the first 60 characters of the path are searched for.
    char message[FLEN_ERRMSG] = "";
    bool named = false;
    while (fits_read_errmsg(message) != 0)
      named = named || std::string(message).find(path.substr(0, 60)) !=
                           std::string::npos;
    EXPECT_TRUE(named);
  }
  oi_hush_errors = 0;
  // A status already set: nothing done.
  Report report;
  // The file used here could not be read in any case, so getting back exactly 1 shows that the
  // check kept the earlier status and did not replace it with an error of its own.
  report.status = 1;
  EXPECT_EQ(check_oi_fits(cut.c_str(), nullptr, &report.r, &report.status), 1);
}

// --- the corpus --------------------------------------------------------------

using fixture::corpus_dir;

// A finding matches when its rule and HDU agree and its message begins with the given text. The
// trailing space in texts such as "STA_INDEX 5 " ends the number, so that station 50 would not
// match.
struct Known {
  const char *file;
  const char *rule;
  // 0 stands for a finding about the file as a whole, as with the missing OI_TARGET.
  int hdu;
  const char *message; // the start of the finding's message
};

// The defects MANIFEST.md lists, each found by its rule where it says.
const Known kKnown[] = {
    {"OITOOLS.jl/2004-data1.oifits", "target.id-min", 3, "TARGET_ID 0 "},
    {"OITOOLS.jl/polaris.oifits", "target.id-min", 8, "TARGET_ID 0 "},
    {"OITOOLS.jl/polaris.oifits", "target.name-duplicate", 8,
     "TARGET 'HD 8890' "},
    {"OITOOLS.jl/rho_Cas_example.oifits", "target.id-min", 3, "TARGET_ID 0 "},
    {"oitools/2004-FKV1137.fits", "target.id-min", 3, "TARGET_ID 0 "},
    {"oitools/2008-Contest_Binary.oifits", "target.id-min", 3, "TARGET_ID 0 "},
    {"oitools/2004-FKV1137-L1L2-example.image-oi-BSMEM.fits", "target.id-min",
     2, "TARGET_ID 0 "},
    {"OITOOLS.jl/AlphaCenA.oifits", "ref.sta-index", 7, "STA_INDEX 5 "},
    {"OITOOLS.jl/AlphaCenA.oifits", "ref.sta-index", 7, "STA_INDEX 6 "},
    {"OITOOLS.jl/AlphaCenA.oifits", "ref.sta-index", 9, "STA_INDEX 7 "},
    {"OITOOLS.jl/AlphaCenA.oifits", "ref.sta-index", 12, "STA_INDEX 5 "},
    {"OITOOLS.jl/AlphaCenB.oifits", "ref.sta-index", 7, "STA_INDEX 7 "},
    {"OITOOLS.jl/AlphaCenB.oifits", "ref.sta-index", 12, "STA_INDEX 7 "},
    {"oitools/GRAVI.2016-06-23T03:10:17.458_singlesciviscalibrated.fits",
     "keyword.missing", 9, "OI_REVN "},
    {"oitools/GRAVI.2016-06-23T03:10:17.458_singlesciviscalibrated.fits",
     "keyword.missing", 13, "OI_REVN "},
    {"oitools/corrupted__Multi_OIINSPOL_TESTV2.fits", "file.unknown-oi-table",
     10, "EXTNAME 'OI_SPECTRUM' "},
    {"oitools/corrupted__V1_with_V2_Tables.fits", "file.target-count", 0,
     "no OI_TARGET"},
};

TEST(CheckCorpus, FindsTheKnownDefects) {
  const std::string dir = corpus_dir();
  // The real files are optional: without them the corpus tests are skipped, not failed.
  if (dir.empty())
    GTEST_SKIP() << "no corpus of real files";
  for (const Known &k : kKnown) {
    SCOPED_TRACE(std::string(k.file) + ": " + k.rule);
    Report report;
    check(dir + "/" + k.file, &report);
    ASSERT_EQ(report.status, 0);
    bool found = false;
    // Only the listed defect is looked for. A real file may have other findings as well, and they
    // do not fail the test.
    for (long i = 0; i < report.r.nfinding; ++i) {
      const oi_check_finding &f = report.r.finding[i];
      // rfind with position 0 can match only at the start, which makes this a test for a prefix.
      found = found || (f.rule == std::string(k.rule) && f.hdu == k.hdu &&
                        std::string(f.message).rfind(k.message, 0) == 0);
    }
    EXPECT_TRUE(found) << describe(report.r);
  }
}

// Revision-2 files are checked as such: nothing of them is reported for
// being of revision 2.
TEST(CheckCorpus, RevisionTwoFilesAreJudgedByRevisionTwo) {
  const std::string dir = corpus_dir();
  if (dir.empty())
    GTEST_SKIP() << "no corpus of real files";
  for (const char *file :
       {"OITOOLS.jl/AlphaCenA.oifits", "OITOOLS.jl/AlphaCenB.oifits",
        "OITOOLS.jl/MWC275_T4a.oifits", "OITOOLS.jl/polaris.oifits",
        "OITOOLS.jl/rho_Cas_example.oifits",
        "regislachaume-oifits/convert-v2.fits"}) {
    SCOPED_TRACE(file);
    Report report;
    check(dir + "/" + file, &report);
    ASSERT_EQ(report.status, 0);
    EXPECT_EQ(report.r.revision, 2);
    // Each of these rules would fire if a table or keyword of revision 2 were held against
    // revision 1. Other findings are allowed, as some of these files have known defects.
    for (const char *noise :
         {"table.revision", "file.revision-mixed", "keyword.other-revision",
          "column.other-revision"})
      EXPECT_EQ(rules_found(report.r).count(noise), 0u) << noise;
  }
}

} // namespace

namespace {

// Like rules_found(), but without the warnings, because a merge may rightly add one: joining files
// of both revisions gives a file of mixed revision.
std::set<std::string> errors_of(const oi_check_report &r) {
  std::set<std::string> found;
  for (long i = 0; i < r.nfinding; ++i)
    if (r.finding[i].severity == OI_CHECK_ERROR)
      found.insert(r.finding[i].rule);
  return found;
}

// Files that a user would merge: observations of one source or instrument,
// of one revision or both.
const std::vector<std::vector<const char *>> kGroups = {
    {"OITOOLS.jl/AlphaCenA.oifits", "OITOOLS.jl/AlphaCenB.oifits"},
    {"regislachaume-oifits/convert-v1.fits",
     "regislachaume-oifits/convert-v2.fits"},
    {"regislachaume-oifits/gravity-1.fits",
     "regislachaume-oifits/gravity-2.fits"},
    {"regislachaume-oifits/chara-climb-oifits.fits",
     "regislachaume-oifits/chara-mirc-oifits.fits",
     "regislachaume-oifits/vlti-pionier-oifits.fits"},
    {"regislachaume-oifits/pionier-1.fits", "OITOOLS.jl/MWC275_T4a.oifits"},
    {"oitools/GRAVITY.2016-01-09T05-37-06_singlesci_calibrated.fits",
     "oitools/TEST_CreateOIFileV2.fits"},
    {"OITOOLS.jl/polaris.oifits", "OITOOLS.jl/rho_Cas_example.oifits"},
};

// The lossless merge adds no error: every rule that the merged file breaks
// one of its inputs broke already, and a merge of both revisions gets the
// warning for that and no error of its own.
TEST(CheckCorpus, AMergeBreaksNoRuleItsInputsKept) {
  const std::string dir = corpus_dir();
  if (dir.empty())
    GTEST_SKIP() << "no corpus of real files";
  fixture::TempDir out;
  oi_hush_errors = 1;
  for (const auto &group : kGroups) {
    SCOPED_TRACE(group.front());
    std::vector<std::string> paths;
    std::vector<const char *> inputs;
    // The union over all inputs of the group. The merged file may break any rule that at least one
    // of them broke.
    std::set<std::string> before;
    for (const char *file : group) {
      paths.push_back(dir + "/" + file);
      Report report;
      check(paths.back(), &report);
      ASSERT_EQ(report.status, 0);
      const std::set<std::string> errors = errors_of(report.r);
      before.insert(errors.begin(), errors.end());
    }
    // The pointers are taken in a second loop, once paths is complete. Taken during the first,
    // they could be left dangling when push_back moves the strings to a larger buffer.
    for (const std::string &p : paths)
      inputs.push_back(p.c_str());
    oi_file_merge_options options;
    init_oi_file_merge_options(&options);
    // All groups are merged into the same output path, so from the second group on the file is
    // already there.
    options.overwrite = 1;
    options.quiet = 1;
    const std::string merged = out.path("merged.fits");
    STATUS status = 0;
    merge_oi_files(inputs.data(), static_cast<int>(inputs.size()),
                   merged.c_str(), &options, nullptr, &status);
    ASSERT_EQ(status, 0);
    Report report;
    check(merged, &report);
    ASSERT_EQ(report.status, 0);
    // Works in one direction only: an error of an input that is gone after the merge is no
    // failure.
    for (const std::string &rule : errors_of(report.r))
      EXPECT_EQ(before.count(rule), 1u) << rule << describe(report.r);
  }
  oi_hush_errors = 0;
  // The message stack is shared by the whole process, so what piled up while errors were hushed is
  // thrown away before another test reads it.
  fits_clear_errmsg();
}

} // namespace

namespace {

// An error as it can be told apart across files whose HDUs are numbered
// otherwise: its rule, and the keyword or column it is about.
std::set<std::string> errors_where(const oi_check_report &r) {
  // The key is rule, keyword and column with spaces between, and a part that is absent stays
  // empty: an error on a column reads "ref.sta-index  STA_INDEX", with two spaces. HDU number and
  // message are left out, since both can change in a merge.
  std::set<std::string> found;
  for (long i = 0; i < r.nfinding; ++i) {
    const oi_check_finding &f = r.finding[i];
    if (f.severity == OI_CHECK_ERROR)
      found.insert(std::string(f.rule) + " " +
                   (f.keyword != nullptr ? f.keyword : "") + " " +
                   (f.column != nullptr ? f.column : ""));
  }
  return found;
}

// Every two OIFITS files of the corpus, merged: the merged file breaks no
// rule (for no keyword or column) that neither input broke. Pairs of both
// revisions, of revision-2 files with and without a full primary header,
// and of tables whose string columns differ in width all occur.
TEST(CheckCorpus, AMergeOfAnyTwoFilesBreaksNoRuleTheyKept) {
  const std::string dir = corpus_dir();
  if (dir.empty())
    GTEST_SKIP() << "no corpus of real files";
  oi_hush_errors = 1;
  struct Input {
    std::string path;
    std::set<std::string> errors;
  };
  // Each usable file is checked once here and its errors are kept, so that the pairs below need
  // only check the merged result.
  std::vector<Input> files;
  for (const auto &entry : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string ext = entry.path().extension().string();
    if (!entry.is_regular_file() || (ext != ".fits" && ext != ".oifits"))
      continue;
    Report report;
    check(entry.path().string(), &report);
    // Keeps out files that cannot serve as input: those that fail to read, those for which no
    // revision was found, and those that break the rule on the number of OI_TARGET tables. The
    // loop below takes a failed merge as a test failure, so they have to be sorted out before it.
    if (report.status != 0 || report.r.revision == 0 ||
        rules_found(report.r).count("file.target-count") != 0)
      continue;
    files.push_back({entry.path().string(), errors_where(report.r)});
  }
  // The order in which a directory is listed is unspecified. Sorting gives the same pairs in the
  // same order on every run, and thereby the same input first in each merge.
  std::sort(files.begin(), files.end(),
            [](const Input &a, const Input &b) { return a.path < b.path; });
  // With fewer than two files the loops below would have no pair to merge, and the test would pass
  // without testing anything.
  ASSERT_GE(files.size(), 2u);
  fixture::TempDir out;
  const std::string merged = out.path("merged.fits");
  oi_file_merge_options options;
  init_oi_file_merge_options(&options);
  options.overwrite = 1;
  options.quiet = 1;
  for (std::size_t i = 0; i < files.size(); ++i) {
    // Starting at i + 1 takes each pair once and no file with itself, so five files give ten
    // merges. The work grows with the square of the number of files.
    for (std::size_t j = i + 1; j < files.size(); ++j) {
      SCOPED_TRACE(files[i].path + " + " + files[j].path);
      const char *inputs[] = {files[i].path.c_str(), files[j].path.c_str()};
      STATUS status = 0;
      merge_oi_files(inputs, 2, merged.c_str(), &options, nullptr, &status);
      ASSERT_EQ(status, 0);
      Report report;
      check(merged, &report);
      ASSERT_EQ(report.status, 0);
      // Stricter than the comparison by rule alone: an input with an error in one column does not
      // excuse the same rule being broken in another column of the merged file.
      for (const std::string &error : errors_where(report.r))
        EXPECT_TRUE(files[i].errors.count(error) != 0 ||
                    files[j].errors.count(error) != 0)
            << error << describe(report.r);
    }
  }
  oi_hush_errors = 0;
  fits_clear_errmsg();
}

} // namespace
