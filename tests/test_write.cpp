// Writing tables and files: the header of every table kind, the revision
// rule and its warnings, the status convention and the error report, the
// column formats, EXTVER numbering, file creation, and the bytes of the
// library's chunked writer against a plain cell-by-cell one.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "builders.h"
#include "fixture.h"
#include "inspect.h"
#include "reference_writer.h"
#include "same_records.h"

namespace {

using builders::Dataset;
using builders::nth;
using inspect::Card;

// Writes one table through `write` into a new file; returns the status
// (CFITSIO's, when the file cannot be created).
using TableWrite = std::function<STATUS(fitsfile *, STATUS *)>;

// Puts "!" in front of the name, which tells CFITSIO to replace an existing file. Loops over cases
// depend on this, because they write to one path again and again. On a creation failure f was
// never opened, so the function leaves before the writer or the close is reached.
STATUS write_file(const std::string &path, const TableWrite &write) {
  fitsfile *f = nullptr;
  STATUS status = 0;
  STATUS createStatus = 0;
  // No test expectation here: callers capture the output of this call.
  if (fits_create_file(&f, ("!" + path).c_str(), &createStatus) != 0)
    return createStatus;
  // The result is taken from status, through the pointer, so the value that the callable returns
  // is not needed here.
  write(f, &status);
  // The close gets a status of its own, started at zero, so that the writer's status goes back to
  // the caller unchanged. The file is closed after a failed write too, and CFITSIO writes out its
  // buffers at that point, so callers may inspect the file as soon as this returns.
  STATUS closeStatus = 0;
  fits_close_file(f, &closeStatus);
  return status;
}

// A dataset holding one table of each kind, for tests that go through all
// six writers.
struct OneOfEach {
  // The accessors below return pointers into this dataset's lists, not copies: a field changed
  // through one.vis() is still changed at the next call. The struct must therefore outlive every
  // pointer taken from it.
  Dataset ds;
  OneOfEach() {
    ds.targets({"ALPHA", "BETA"})
        .add(builders::make_array("VLTI", 3))
        .add(builders::make_wavelength("AMBER", 4))
        .add(builders::make_vis("AMBER", "VLTI", 2, 4))
        .add(builders::make_vis2("AMBER", "VLTI", 2, 4))
        .add(builders::make_t3("AMBER", "VLTI", 2, 4));
  }
  oi_array *array() { return nth<oi_array>(ds->arrayList, 0); }
  oi_wavelength *wave() { return nth<oi_wavelength>(ds->wavelengthList, 0); }
  oi_vis *vis() { return nth<oi_vis>(ds->visList, 0); }
  oi_vis2 *vis2() { return nth<oi_vis2>(ds->vis2List, 0); }
  oi_t3 *t3() { return nth<oi_t3>(ds->t3List, 0); }
};

// Gives the six writers one signature, so that a test can loop over them. The EXTVER argument is
// hidden in the callable: write_oi_target has none, and the other five are passed 1.
struct Writer {
  const char *name;
  const char *warning; // printed for a record whose revision is not 1
  // Writes the table with its revision field set to `revision`.
  std::function<STATUS(fitsfile *, int revision, STATUS *)> write;
};

// Each callable holds a reference to `one`, so the returned vector must not be used after that
// object is gone. The tests declare both in the same scope.
std::vector<Writer> writers(OneOfEach &one) {
  return {
      {"write_oi_target",
       "WARNING! targets.revision != 1 on entry to write_oi_target. Writing "
       "revision 1 table\n",
       [&one](fitsfile *f, int revision, STATUS *s) {
         // The revision is set on a copy of the struct, so the dataset keeps its own and the next
         // call starts from the same state. The copy is shallow: its row array is still the
         // dataset's, so it must not be freed here.
         oi_target t = one.ds->targets;
         t.revision = revision;
         return write_oi_target(f, t, s);
       }},
      {"write_oi_array",
       "WARNING! array.revision != 1 on entry to write_oi_array. Writing "
       "revision 1 table\n",
       [&one](fitsfile *f, int revision, STATUS *s) {
         oi_array t = *one.array();
         t.revision = revision;
         return write_oi_array(f, t, 1, s);
       }},
      {"write_oi_wavelength",
       "WARNING! wave.revision != 1 on entry to write_oi_wavelength. Writing "
       "revision 1 table\n",
       [&one](fitsfile *f, int revision, STATUS *s) {
         oi_wavelength t = *one.wave();
         t.revision = revision;
         return write_oi_wavelength(f, t, 1, s);
       }},
      {"write_oi_vis",
       "WARNING! vis.revision != 1 on entry to write_oi_vis. Writing "
       "revision 1 table\n",
       [&one](fitsfile *f, int revision, STATUS *s) {
         oi_vis t = *one.vis();
         t.revision = revision;
         return write_oi_vis(f, t, 1, s);
       }},
      {"write_oi_vis2",
       "WARNING! vis2.revision != 1 on entry to write_oi_vis2. Writing "
       "revision 1 table\n",
       [&one](fitsfile *f, int revision, STATUS *s) {
         oi_vis2 t = *one.vis2();
         t.revision = revision;
         return write_oi_vis2(f, t, 1, s);
       }},
      {"write_oi_t3",
       "WARNING! t3.revision != 1 on entry to write_oi_t3. Writing "
       "revision 1 table\n",
       [&one](fitsfile *f, int revision, STATUS *s) {
         oi_t3 t = *one.t3();
         t.revision = revision;
         return write_oi_t3(f, t, 1, s);
       }},
  };
}

// --- header layout ---------------------------------------------------------

struct Col {
  // What the TTYPEn, TFORMn and TUNITn cards must say for column n, counted from 1. An empty tunit
  // means that the column must have no TUNITn card at all, not one with an empty value.
  const char *ttype, *tform, *tunit;
};
struct Key {
  const char *name;
  const char *value; // strings without quotes; numbers compare as numbers
  const char *comment;
};

// One table to write and the header it must produce. The order of cols and keys matters: cols
// gives the column numbers, and keys must follow EXTNAME in the file exactly as listed.
struct LayoutCase {
  const char *label;
  TableWrite write;
  const char *extname;
  long rows;
  std::vector<Col> cols;
  std::vector<Key> keys;
};

// Compares a card with its expected text by the kind of value the card holds. A raw value that
// starts with a quote is a string and is compared as text; otherwise both sides are parsed, so a
// card reading -5455305. matches the expected -5455305.0.
bool same_value(const Card &card, const char *expected) {
  if (!card.value.empty() && card.value[0] == '\'')
    return inspect::text(card) == expected;
  char *end = nullptr;
  const double want = std::strtod(expected, &end);
  const double got = std::strtod(card.value.c_str(), nullptr);
  // The test of *end makes sure the whole expected text was a number. Without it, an expected
  // "VLTI" would parse as 0 and match a card that holds the number 0.
  return *end == '\0' && want == got;
}

// Seventeen columns, none of which depends on a channel count, so the list takes no arguments.
// EmptyDatasetIsPrimaryAndTargetTable relies on the same number when it looks for TFIELDS = 17.
std::vector<Col> target_cols() {
  return {{"TARGET_ID", "I", ""},      {"TARGET", "16A", ""},
          {"RAEP0", "D", "deg"},       {"DECEP0", "D", "deg"},
          {"EQUINOX", "E", "yr"},      {"RA_ERR", "D", "deg"},
          {"DEC_ERR", "D", "deg"},     {"SYSVEL", "D", "m/s"},
          {"VELTYP", "8A", ""},        {"VELDEF", "8A", ""},
          {"PMRA", "D", "deg/yr"},     {"PMDEC", "D", "deg/yr"},
          {"PMRA_ERR", "D", "deg/yr"}, {"PMDEC_ERR", "D", "deg/yr"},
          {"PARALLAX", "E", "deg"},    {"PARA_ERR", "E", "deg"},
          {"SPECTYP", "16A", ""}};
}

// d and l are the formats of the columns that hold one value per channel, for example "12D" and
// "12L" for 12 channels. The coordinates are written "1D" and the station pair "2I" whatever the
// channel count. The returned entries keep the two pointers, so pass string literals or text that
// lives as long as the list.
std::vector<Col> vis_cols(const char *d, const char *l) {
  return {
      {"TARGET_ID", "I", ""}, {"TIME", "D", "s"},      {"MJD", "D", "day"},
      {"INT_TIME", "D", "s"}, {"VISAMP", d, ""},       {"VISAMPERR", d, ""},
      {"VISPHI", d, "deg"},   {"VISPHIERR", d, "deg"}, {"UCOORD", "1D", "m"},
      {"VCOORD", "1D", "m"},  {"STA_INDEX", "2I", ""}, {"FLAG", l, ""}};
}

std::vector<Col> vis2_cols(const char *d, const char *l) {
  return {{"TARGET_ID", "I", ""},  {"TIME", "D", "s"},
          {"MJD", "D", "day"},     {"INT_TIME", "D", "s"},
          {"VIS2DATA", d, ""},     {"VIS2ERR", d, ""},
          {"UCOORD", "1D", "m"},   {"VCOORD", "1D", "m"},
          {"STA_INDEX", "2I", ""}, {"FLAG", l, ""}};
}

// A triple product needs three stations and two baselines, hence "3I" for STA_INDEX and two pairs
// of coordinates where the other two data tables have one. The one-channel case passes "1D" and
// "1L": the count is spelled out even when it is 1.
std::vector<Col> t3_cols(const char *d, const char *l) {
  return {
      {"TARGET_ID", "I", ""},  {"TIME", "D", "s"},     {"MJD", "D", "day"},
      {"INT_TIME", "D", "s"},  {"T3AMP", d, ""},       {"T3AMPERR", d, ""},
      {"T3PHI", d, "deg"},     {"T3PHIERR", d, "deg"}, {"U1COORD", "1D", "m"},
      {"V1COORD", "1D", "m"},  {"U2COORD", "1D", "m"}, {"V2COORD", "1D", "m"},
      {"STA_INDEX", "3I", ""}, {"FLAG", l, ""}};
}

const char *const kRevn = "Revision number of the table definition";

// Each case writes a single table to a fresh file and compares the complete keyword sequence of
// its header, then each value, unit and comment. The EXTVER arguments differ between cases (3, 1,
// 2, 1, 7, 2, 4), so a writer that ignored its argument and put 1 would be noticed.
TEST(WriteLayout, HeaderOfEveryTableKind) {
  Dataset ds;
  ds.targets({"ALPHA", "BETA"});
  oi_array *vlti = builders::make_array("VLTI", 3);
  oi_array *unnamed = builders::make_array("", 2);
  oi_wavelength *amber = builders::make_wavelength("AMBER", 3);
  oi_vis *vis12 = builders::make_vis("AMBER", "VLTI", 2, 12);
  oi_vis *vis3 = builders::make_vis("AMBER", "", 2, 3);
  // An empty date and an empty array name are treated differently in the expected header below:
  // DATE-OBS stays as a card with an empty string, while ARRNAME is left out of a data table. In
  // OI_ARRAY itself an empty ARRNAME is kept.
  vis3->date_obs[0] = '\0';
  oi_vis2 *vis2 = builders::make_vis2("AMBER", "VLTI", 3, 12);
  oi_t3 *t3 = builders::make_t3("AMBER", "", 1, 1);
  // The callables below go on using the raw pointers after this, so the dataset has to stay alive
  // and unchanged until the last case is written.
  ds.add(vlti).add(unnamed).add(amber).add(vis12).add(vis3).add(vis2).add(t3);

  const std::vector<LayoutCase> cases = {
      {"OI_TARGET",
       [&](fitsfile *f, STATUS *s) {
         return write_oi_target(f, ds->targets, s);
       },
       "OI_TARGET",
       2,
       target_cols(),
       {{"OI_REVN", "1", kRevn}}},
      {"OI_ARRAY named",
       [&](fitsfile *f, STATUS *s) { return write_oi_array(f, *vlti, 3, s); },
       "OI_ARRAY",
       3,
       {{"TEL_NAME", "16A", ""},
        {"STA_NAME", "16A", ""},
        {"STA_INDEX", "I", ""},
        {"DIAMETER", "E", "m"},
        {"STAXYZ", "3D", "m"}},
       {{"OI_REVN", "1", kRevn},
        {"ARRNAME", "VLTI", "Array name"},
        {"FRAME", "GEOCENTRIC", "Coordinate frame"},
        {"ARRAYX", "1942042.8", "[m] Array centre x coordinate"},
        {"ARRAYY", "-5455305.0", "[m] Array centre y coordinate"},
        {"ARRAYZ", "-2725688.2", "[m] Array centre z coordinate"},
        {"EXTVER", "3", "ID number of this OI_ARRAY"}}},
      {"OI_ARRAY with an empty name keeps ARRNAME",
       [&](fitsfile *f, STATUS *s) {
         return write_oi_array(f, *unnamed, 1, s);
       },
       "OI_ARRAY",
       2,
       {{"TEL_NAME", "16A", ""},
        {"STA_NAME", "16A", ""},
        {"STA_INDEX", "I", ""},
        {"DIAMETER", "E", "m"},
        {"STAXYZ", "3D", "m"}},
       {{"OI_REVN", "1", kRevn},
        {"ARRNAME", "", "Array name"},
        {"FRAME", "GEOCENTRIC", "Coordinate frame"},
        {"ARRAYX", "1942042.8", "[m] Array centre x coordinate"},
        {"ARRAYY", "-5455305.0", "[m] Array centre y coordinate"},
        {"ARRAYZ", "-2725688.2", "[m] Array centre z coordinate"},
        {"EXTVER", "1", "ID number of this OI_ARRAY"}}},
      {"OI_WAVELENGTH",
       [&](fitsfile *f, STATUS *s) {
         return write_oi_wavelength(f, *amber, 2, s);
       },
       "OI_WAVELENGTH",
       3,
       {{"EFF_WAVE", "E", "m"}, {"EFF_BAND", "E", "m"}},
       {{"OI_REVN", "1", kRevn},
        {"INSNAME", "AMBER", "Detector name"},
        {"EXTVER", "2", "ID number of this OI_WAVELENGTH"}}},
      {"OI_VIS with 12 channels and an array",
       [&](fitsfile *f, STATUS *s) { return write_oi_vis(f, *vis12, 1, s); },
       "OI_VIS",
       2,
       vis_cols("12D", "12L"),
       {{"OI_REVN", "1", kRevn},
        {"DATE-OBS", "2024-03-15", "UTC start date of observations"},
        {"ARRNAME", "VLTI", "Array name"},
        {"INSNAME", "AMBER", "Detector name"},
        {"EXTVER", "1", "ID number of this OI_VIS"}}},
      {"OI_VIS without array and date",
       [&](fitsfile *f, STATUS *s) { return write_oi_vis(f, *vis3, 7, s); },
       "OI_VIS",
       2,
       vis_cols("3D", "3L"),
       {{"OI_REVN", "1", kRevn},
        {"DATE-OBS", "", "UTC start date of observations"},
        {"INSNAME", "AMBER", "Detector name"},
        {"EXTVER", "7", "ID number of this OI_VIS"}}},
      {"OI_VIS2 with 12 channels",
       [&](fitsfile *f, STATUS *s) { return write_oi_vis2(f, *vis2, 2, s); },
       "OI_VIS2",
       3,
       vis2_cols("12D", "12L"),
       {{"OI_REVN", "1", kRevn},
        {"DATE-OBS", "2024-03-15", "UTC start date of observations"},
        {"ARRNAME", "VLTI", "Array name"},
        {"INSNAME", "AMBER", "Detector name"},
        {"EXTVER", "2", "ID number of this OI_VIS2"}}},
      {"OI_T3 with one channel and no array",
       [&](fitsfile *f, STATUS *s) { return write_oi_t3(f, *t3, 4, s); },
       "OI_T3",
       1,
       t3_cols("1D", "1L"),
       {{"OI_REVN", "1", kRevn},
        {"DATE-OBS", "2024-03-15", "UTC start date of observations"},
        {"INSNAME", "AMBER", "Detector name"},
        {"EXTVER", "4", "ID number of this OI_T3"}}},
  };

  fixture::TempDir dir;
  for (const LayoutCase &c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = dir.path("layout.fits");
    ASSERT_EQ(0, write_file(path, c.write));
    // CFITSIO puts an empty primary HDU in front of the first table, so one table makes two HDUs
    // and the table is HDU 2.
    ASSERT_EQ(2, inspect::num_hdus(path));
    const std::vector<Card> cards = inspect::cards(path, 2);

    // The table-creation call's keywords, then the table's own, in order.
    std::vector<std::string> expected = {"XTENSION", "BITPIX", "NAXIS",
                                         "NAXIS1",   "NAXIS2", "PCOUNT",
                                         "GCOUNT",   "TFIELDS"};
    for (std::size_t i = 0; i < c.cols.size(); ++i) {
      const std::string n = std::to_string(i + 1);
      expected.push_back("TTYPE" + n);
      expected.push_back("TFORM" + n);
      // A unit adds a third card for the column, directly after its TFORM. For TARGET_ID the
      // sequence is TTYPE1, TFORM1, and the next card is already TTYPE2; for RAEP0 it is TTYPE3,
      // TFORM3, TUNIT3.
      if (*c.cols[i].tunit != '\0')
        expected.push_back("TUNIT" + n);
    }
    // EXTNAME is the last card that the table-creation call writes, after the column descriptions;
    // whatever the writer adds itself comes behind it.
    expected.push_back("EXTNAME");
    for (const Key &k : c.keys)
      expected.push_back(k.name);
    std::vector<std::string> names;
    for (const Card &card : cards)
      names.push_back(card.name);
    // Comparing the whole list catches a missing, an additional and a misplaced keyword alike. It
    // is also the check that ARRNAME is really absent from a data table with no array, which the
    // value checks below cannot show.
    EXPECT_EQ(expected, names);

    EXPECT_EQ("BINTABLE", inspect::text(inspect::find(cards, "XTENSION")));
    EXPECT_EQ(c.extname, inspect::text(inspect::find(cards, "EXTNAME")));
    EXPECT_EQ(std::to_string(c.rows), inspect::find(cards, "NAXIS2").value);
    for (std::size_t i = 0; i < c.cols.size(); ++i) {
      const std::string n = std::to_string(i + 1);
      EXPECT_EQ(c.cols[i].ttype,
                inspect::text(inspect::find(cards, "TTYPE" + n)))
          << "column " << n;
      EXPECT_EQ(c.cols[i].tform,
                inspect::text(inspect::find(cards, "TFORM" + n)))
          << c.cols[i].ttype;
      // For a column without a unit the card does not exist, so this comparison needs the lookup
      // of an absent keyword to give an empty text.
      EXPECT_EQ(c.cols[i].tunit,
                inspect::text(inspect::find(cards, "TUNIT" + n)))
          << c.cols[i].ttype;
    }
    for (const Key &k : c.keys) {
      const Card card = inspect::find(cards, k.name);
      // Presence is asserted separately because same_value cannot tell: given an expected "" and
      // an empty value, both sides parse as 0 and compare equal. Without this check, a lost
      // DATE-OBS could pass in the case with no date.
      ASSERT_TRUE(inspect::has(cards, k.name)) << k.name;
      EXPECT_TRUE(same_value(card, k.value))
          << k.name << " = " << card.value << ", expected " << k.value;
      EXPECT_EQ(k.comment, card.comment) << k.name;
    }
  }
}

// The unit of the array centre is the keyword's own, as CFITSIO reads it.
TEST(WriteLayout, ArrayCentreCarriesMetres) {
  Dataset ds;
  ds.add(builders::make_array("VLTI", 1));
  fixture::TempDir dir;
  const std::string path = dir.path("a.fits");
  ASSERT_EQ(0, write_file(path, [&](fitsfile *f, STATUS *s) {
              return write_oi_array(f, *nth<oi_array>(ds->arrayList, 0), 1, s);
            }));
  fitsfile *f = nullptr;
  STATUS status = 0;
  // The suffix [1] is CFITSIO's file name syntax for the first extension, that is HDU 2, so the
  // file opens positioned on the OI_ARRAY table and the keys can be read without a move.
  fits_open_file(&f, (path + "[1]").c_str(), READONLY, &status);
  for (const char *key : {"ARRAYX", "ARRAYY", "ARRAYZ"}) {
    char unit[FLEN_VALUE] = "";
    // CFITSIO takes the unit from square brackets at the start of the comment, so "[m] Array
    // centre x coordinate" gives "m". FRAME, read after the loop, has no brackets in its comment
    // and gives an empty string.
    fits_read_key_unit(f, key, unit, &status);
    EXPECT_STREQ("m", unit) << key;
  }
  char unit[FLEN_VALUE] = "";
  fits_read_key_unit(f, "FRAME", unit, &status);
  EXPECT_STREQ("", unit);
  // One status runs through the opening and all the reads. CFITSIO routines return at once when
  // status is already set, so a failure in any of them is still visible here.
  EXPECT_EQ(0, status);
  fits_close_file(f, &status);
}

// A real keyword keeps every digit its double needs to read back the same,
// and no more: a value that fifteen digits hold is written as
// fits_write_key writes a double.
TEST(WriteLayout, RealKeywordsKeepEveryDigit) {
  struct Case {
    double value;
    const char *text; // as it must stand in the card, or null
  };
  // The texts cover different digit counts: 0.1 + 0.2 needs 17 significant digits, the first value
  // needs 16, and 1942042.8 must not grow extra ones. -5455305. keeps its decimal point, which
  // marks it as a real and not an integer. Where the text is null, only reading back is checked,
  // for very large and very small exponents and for a fraction with no short form.
  const std::vector<Case> cases = {
      {-2483801.1644320581, "-2483801.164432058"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1942042.8, "1942042.8"},
      {-5455305.0, "-5455305."},
      {6.02214076e23, nullptr},
      {-4.9406564584124654e-300, nullptr},
      {1.0 / 3, nullptr},
  };
  fixture::TempDir dir;
  const std::string path = dir.path("reals.fits");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value);
    Dataset ds;
    ds.add(builders::make_array("VLTI", 1));
    oi_array *a = nth<oi_array>(ds->arrayList, 0);
    a->arrayx = c.value;
    // Three different numbers come from each case: the value, its negative, so that both signs are
    // tried, and a seventh of it, which usually needs more digits than the value does. Even
    // -4.9e-300 / 7 is far above the smallest normal double, so no digits are lost to underflow.
    a->arrayy = -c.value;
    a->arrayz = c.value / 7;
    ASSERT_EQ(0, write_file(path, [&](fitsfile *f, STATUS *s) {
                return write_oi_array(f, *a, 1, s);
              }));
    const std::vector<Card> cards = inspect::cards(path, 2);
    // The comparison is exact, with no tolerance: the text in the card must convert back to the
    // very same double.
    EXPECT_EQ(c.value, std::strtod(inspect::find(cards, "ARRAYX").value.c_str(),
                                   nullptr));
    EXPECT_EQ(
        -c.value,
        std::strtod(inspect::find(cards, "ARRAYY").value.c_str(), nullptr));
    EXPECT_EQ(
        c.value / 7,
        std::strtod(inspect::find(cards, "ARRAYZ").value.c_str(), nullptr));
    if (c.text != nullptr) {
      EXPECT_EQ(c.text, inspect::find(cards, "ARRAYX").value);
    }
    // The value and the comment share one 80-character card, so this makes sure that a long value
    // has not pushed out or cut the comment.
    EXPECT_EQ("[m] Array centre x coordinate",
              inspect::find(cards, "ARRAYX").comment);
  }
}

// --- revision, status and error report -------------------------------------

TEST(WriteRevision, OtherRevisionsWarnAndAreWrittenAsOne) {
  OneOfEach one;
  fixture::TempDir dir;
  const std::string path = dir.path("rev.fits");
  for (const Writer &w : writers(one)) {
    // 1 is tried between other revisions and must print nothing; 0 and -7 show that the rule is
    // "not equal to 1" and not "greater than 1".
    for (int revision : {0, 2, 1, -7}) {
      SCOPED_TRACE(std::string(w.name) + " revision " +
                   std::to_string(revision));
      // Starts at a value other than 0, so that success can only come from the call inside the
      // capture.
      STATUS status = -1;
      const inspect::Output o = inspect::capture([&] {
        status = write_file(path, [&](fitsfile *f, STATUS *s) {
          return w.write(f, revision, s);
        });
      });
      EXPECT_EQ(0, status);
      // The warning belongs on standard output and standard error must stay empty, because the
      // case is no error: the status is 0 and the table is written.
      EXPECT_EQ(revision == 1 ? "" : w.warning, o.out);
      EXPECT_EQ("", o.err);
      EXPECT_EQ("1", inspect::find(inspect::cards(path, 2), "OI_REVN").value);
    }
  }
}

TEST(WriteStatus, SetOnEntryDoesNothing) {
  OneOfEach one;
  fixture::TempDir dir;
  const std::string path = dir.path("busy.fits");
  for (const Writer &w : writers(one)) {
    SCOPED_TRACE(w.name);
    // The file is made anew for each writer, so that one writer's change could not hide in the
    // next one's starting bytes.
    ASSERT_EQ(0, fixture::File().write(path));
    const auto before = fixture::file_bytes(path);
    fitsfile *f = nullptr;
    STATUS openStatus = 0;
    fits_open_file(&f, path.c_str(), READWRITE, &openStatus);
    ASSERT_EQ(0, openStatus);
    // Any nonzero code would do. A named one, different from the 0 in `returned`, shows that the
    // writer hands back the status it was given and does not replace it with its own.
    STATUS status = KEY_NO_EXIST;
    STATUS returned = 0;
    // A revision other than 1 would warn if the writer went on.
    const inspect::Output o =
        inspect::capture([&] { returned = w.write(f, 2, &status); });
    fits_close_file(f, &openStatus);
    EXPECT_EQ(KEY_NO_EXIST, returned);
    EXPECT_EQ(KEY_NO_EXIST, status);
    EXPECT_EQ("", o.out);
    EXPECT_EQ("", o.err);
    // Compared after the close, because CFITSIO may hold changes in its buffers until then; an
    // earlier look could miss a table that was about to be written.
    EXPECT_EQ(before, fixture::file_bytes(path));
  }
}

// A file open read-only refuses the new table: nothing reaches it, the
// revision warning is printed all the same, and the report names the
// writer.
TEST(WriteStatus, TableCreationFailure) {
  OneOfEach one;
  fixture::TempDir dir;
  const std::string path = dir.path("readonly.fits");
  ASSERT_EQ(0, fixture::File().add(fixture::oi_target(1)).write(path));
  // These bytes are taken once, before both loops, and compared after every attempt: all twelve
  // (six writers, hushed and not) must leave the file as it was.
  const auto before = fixture::file_bytes(path);
  const STATUS refused = READONLY_FILE;

  for (int hush : {0, 1}) {
    for (const Writer &w : writers(one)) {
      SCOPED_TRACE(std::string(w.name) + (hush ? " hushed" : ""));
      fitsfile *f = nullptr;
      STATUS status = 0;
      fits_open_file(&f, path.c_str(), READONLY, &status);
      ASSERT_EQ(0, status);
      // This flag is global to the library, so it is set just before the call and cleared straight
      // after it, ahead of the checks. Otherwise it would silence the error reports of later
      // tests.
      oi_hush_errors = hush;
      STATUS returned = 0;
      const inspect::Output o =
          inspect::capture([&] { returned = w.write(f, 2, &status); });
      oi_hush_errors = 0;
      // status already holds the refusal and is still to be checked, so the close uses a separate
      // one.
      STATUS closeStatus = 0;
      fits_close_file(f, &closeStatus);
      // CFITSIO keeps its error messages on a stack shared by the whole process. Clearing it keeps
      // messages of this failure from turning up in the report of a later one.
      fits_clear_errmsg();
      EXPECT_EQ(refused, returned);
      EXPECT_EQ(refused, status);
      // Expected whether hushed or not: oi_hush_errors affects the error report only, not the
      // revision warning. It also shows that the warning comes before the attempt to create the
      // table.
      EXPECT_EQ(w.warning, o.out);
      if (hush) {
        EXPECT_EQ("", o.err);
      } else {
        // The list has exactly one entry, so the failure must be reported once, under the name of
        // the writer that was called.
        EXPECT_EQ(std::vector<std::string>{std::string("CFITSIO error in ") +
                                           w.name + ":"},
                  inspect::reports(o.err));
        // Position 0 means that nothing is printed to standard error before the report's heading.
        EXPECT_EQ(0u, o.err.find("CFITSIO error in ")) << o.err;
      }
      EXPECT_EQ(before, fixture::file_bytes(path));
    }
  }
}

// TARGET_ID and STA_INDEX are 16-bit columns: the writers pass the value on
// and return CFITSIO's overflow status, with the report.
TEST(WriteStatus, ValueOutsideSixteenBitsFails) {
  OneOfEach one;
  fixture::TempDir dir;
  const std::string path = dir.path("overflow.fits");
  // spoil puts one value out of range just before the case's write. Each case changes only the
  // kind of table that it writes, so the damage left by earlier cases does not affect later ones.
  struct Case {
    const char *writer;
    std::function<void()> spoil;
    TableWrite write;
  };
  // A shallow copy: targ still points at the dataset's rows, so the change to targets.targ[1]
  // below is made in the dataset too.
  oi_target targets = one.ds->targets;
  // A 16-bit column holds -32768 to 32767. 32768 and -32769 are the nearest values outside on
  // either side; the others are far out. The bad value sits in the first or second row and at
  // different places of STA_INDEX. OI_WAVELENGTH has no case because its two columns are both
  // reals.
  const std::vector<Case> cases = {
      {"write_oi_target", [&] { targets.targ[1].target_id = 40000; },
       [&](fitsfile *f, STATUS *s) { return write_oi_target(f, targets, s); }},
      {"write_oi_array", [&] { one.array()->elem[0].sta_index = -32769; },
       [&](fitsfile *f, STATUS *s) {
         return write_oi_array(f, *one.array(), 1, s);
       }},
      {"write_oi_vis", [&] { one.vis()->record[1].target_id = 32768; },
       [&](fitsfile *f, STATUS *s) {
         return write_oi_vis(f, *one.vis(), 1, s);
       }},
      {"write_oi_vis2", [&] { one.vis2()->record[0].sta_index[1] = 1 << 20; },
       [&](fitsfile *f, STATUS *s) {
         return write_oi_vis2(f, *one.vis2(), 1, s);
       }},
      {"write_oi_t3", [&] { one.t3()->record[0].sta_index[2] = -100000; },
       [&](fitsfile *f, STATUS *s) { return write_oi_t3(f, *one.t3(), 1, s); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.writer);
    c.spoil();
    STATUS status = 0;
    const inspect::Output o =
        inspect::capture([&] { status = write_file(path, c.write); });
    fits_clear_errmsg();
    EXPECT_EQ(NUM_OVERFLOW, status);
    EXPECT_EQ(std::vector<std::string>{std::string("CFITSIO error in ") +
                                       c.writer + ":"},
              inspect::reports(o.err));
  }
}

// --- column formats ----------------------------------------------------------

TEST(MakeTform, TemplatesAndChannelCounts) {
  // Formats with and without the marker are mixed, so that each result also shows that the others
  // are passed through unchanged and in order.
  const std::vector<const char *> data = {"I", "D", "?D", "1D", "2I", "?L"};
  struct Case {
    std::vector<const char *> templates;
    int value;
    std::vector<std::string> expected;
  };
  // 9999 and 10000 stand on either side of a change in digit count, and the limits of int give the
  // longest texts: "-2147483648D" has 12 characters and needs 13 bytes with its terminator. Zero
  // and negative values are formatted like any other; make_tform does not judge whether a count
  // makes sense.
  const std::vector<Case> cases = {
      {data, 12, {"I", "D", "12D", "1D", "2I", "12L"}},
      {data, 5, {"I", "D", "5D", "1D", "2I", "5L"}},
      {data, 0, {"I", "D", "0D", "1D", "2I", "0L"}},
      {data, 9999, {"I", "D", "9999D", "1D", "2I", "9999L"}},
      {data, 10000, {"I", "D", "10000D", "1D", "2I", "10000L"}},
      {data, 123456789, {"I", "D", "123456789D", "1D", "2I", "123456789L"}},
      {{"?D", "?L"}, INT_MAX, {"2147483647D", "2147483647L"}},
      {{"?D"}, -999, {"-999D"}},
      {{"?D"}, INT_MIN, {"-2147483648D"}},
      {{"?", "?A"}, 37, {"37", "37A"}},
      // Only a leading '?' stands for the value.
      {{"D?", "1?L", "??"}, 8, {"D?", "1?L", "8?"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.value));
    // Copies of the texts, not of the pointers, so that the check in the loop would notice if
    // make_tform wrote into a template or swapped its pointer.
    const std::vector<std::string> before(c.templates.begin(),
                                          c.templates.end());
    const int n = static_cast<int>(c.templates.size());
    // The cast only removes the constness that the vector has inside a const Case. make_tform must
    // leave the array alone, and the loop below verifies that it does.
    char **tform =
        make_tform(const_cast<const char **>(c.templates.data()), n, c.value);
    ASSERT_NE(nullptr, tform);
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(c.expected[i], tform[i]);
      EXPECT_EQ(before[i], c.templates[i]);
    }
    // Takes the same n that was given to make_tform, since the array is passed with its count and
    // carries no length of its own.
    free_tform(tform, n);
  }
}

// A channel count of five digits reaches the file whole.
TEST(MakeTform, FiveDigitChannelCountInFile) {
  Dataset ds;
  ds.add(builders::make_vis2("WIDE", "", 1, 10000));
  fixture::TempDir dir;
  const std::string path = dir.path("wide.fits");
  ASSERT_EQ(0, write_file(path, [&](fitsfile *f, STATUS *s) {
              return write_oi_vis2(f, *nth<oi_vis2>(ds->vis2List, 0), 1, s);
            }));
  const std::vector<Card> cards = inspect::cards(path, 2);
  // Columns 5, 6 and 10 are VIS2DATA, VIS2ERR and FLAG, the three in this table whose format
  // contains the channel count.
  EXPECT_EQ("10000D", inspect::text(inspect::find(cards, "TFORM5")));
  EXPECT_EQ("10000D", inspect::text(inspect::find(cards, "TFORM6")));
  EXPECT_EQ("10000L", inspect::text(inspect::find(cards, "TFORM10")));
}

// --- whole files -------------------------------------------------------------

// (EXTNAME, EXTVER) of every extension; EXTVER -1 when absent.
std::vector<std::pair<std::string, int>> extensions(const std::string &path) {
  // Starts at HDU 2 because the primary is not an extension. For a file that cannot be opened the
  // HDU count is -1, so the loop does not run and the list is empty.
  std::vector<std::pair<std::string, int>> out;
  const int n = inspect::num_hdus(path);
  for (int hdu = 2; hdu <= n; ++hdu) {
    const std::vector<Card> cards = inspect::cards(path, hdu);
    out.emplace_back(
        inspect::text(inspect::find(cards, "EXTNAME")),
        inspect::has(cards, "EXTVER")
            ? std::atoi(inspect::find(cards, "EXTVER").value.c_str())
            : -1);
  }
  return out;
}

TEST(WriteOiFits, KindsInOrderNumberedEachFromOne) {
  // The kinds are added mixed up on purpose: the file must come out grouped by kind, in the order
  // target, array, wavelength, vis, vis2, t3, with list order kept inside each group.
  Dataset ds;
  ds.targets({"ALPHA"})
      .add(builders::make_vis("I1", "A1", 1, 2))
      .add(builders::make_t3("I2", "A2", 1, 3))
      .add(builders::make_array("A1", 2))
      .add(builders::make_wavelength("I1", 2))
      .add(builders::make_vis("I1", "A1", 2, 2, {1}, 1))
      .add(builders::make_array("A2", 3))
      .add(builders::make_vis2("I2", "A2", 1, 3))
      .add(builders::make_wavelength("I2", 3))
      .add(builders::make_vis("I2", "", 1, 3))
      .add(builders::make_t3("I1", "A1", 2, 2));
  // The lists decide what is written, not the counts.
  ds->numArray = 0;
  // The lists hold two arrays, three vis tables and two t3 tables. The counts are set to 0, 9 and
  // 1, so that both too small and too large a count would show in the list of extensions.
  ds->numVis = 9;
  ds->numT3 = 1;
  fixture::TempDir dir;
  const std::string path = dir.path("all.fits");
  STATUS status = 0;
  const inspect::Output o = inspect::capture(
      [&] { write_oi_fits(path.c_str(), *ds.get(), &status); });
  ASSERT_EQ(0, status);
  EXPECT_EQ("", o.out);
  EXPECT_EQ("", o.err);
  const std::vector<std::pair<std::string, int>> expected = {
      {"OI_TARGET", -1},    {"OI_ARRAY", 1},      {"OI_ARRAY", 2},
      {"OI_WAVELENGTH", 1}, {"OI_WAVELENGTH", 2}, {"OI_VIS", 1},
      {"OI_VIS", 2},        {"OI_VIS", 3},        {"OI_VIS2", 1},
      {"OI_T3", 1},         {"OI_T3", 2}};
  // EXTVER starts again at 1 for each kind, so three OI_VIS tables get 1, 2, 3 and the OI_VIS2
  // after them gets 1. OI_TARGET carries no EXTVER, hence -1.
  EXPECT_EQ(expected, extensions(path));
  // Within a kind, list order: the first array written is A1.
  EXPECT_EQ("A1",
            inspect::text(inspect::find(inspect::cards(path, 3), "ARRNAME")));
  EXPECT_EQ("A2",
            inspect::text(inspect::find(inspect::cards(path, 4), "ARRNAME")));
  // The primary HDU is CFITSIO's empty one.
  EXPECT_EQ("0", inspect::find(inspect::cards(path, 1), "NAXIS").value);
}

// The target table is written even when it has no rows, with all of its columns described; the
// other kinds produce nothing when their lists are empty.
TEST(WriteOiFits, EmptyDatasetIsPrimaryAndTargetTable) {
  Dataset ds;
  fixture::TempDir dir;
  const std::string path = dir.path("empty.fits");
  STATUS status = 0;
  ASSERT_EQ(0, write_oi_fits(path.c_str(), *ds.get(), &status));
  EXPECT_EQ((std::vector<std::pair<std::string, int>>{{"OI_TARGET", -1}}),
            extensions(path));
  const std::vector<Card> cards = inspect::cards(path, 2);
  EXPECT_EQ("0", inspect::find(cards, "NAXIS2").value);
  EXPECT_EQ("17", inspect::find(cards, "TFIELDS").value);
  EXPECT_EQ("1", inspect::find(cards, "OI_REVN").value);
}

TEST(WriteOiFits, ExistingFileKeptUnlessNameStartsWithBang) {
  Dataset first, second;
  first.targets({"FIRST"});
  second.targets({"SECOND", "THIRD"});
  fixture::TempDir dir;
  const std::string path = dir.path("exists.fits");
  STATUS status = 0;
  ASSERT_EQ(0, write_oi_fits(path.c_str(), *first.get(), &status));
  // Kept to show that the refused second write leaves the first file byte for byte as it was.
  const auto before = fixture::file_bytes(path);

  const inspect::Output o = inspect::capture(
      [&] { write_oi_fits(path.c_str(), *second.get(), &status); });
  fits_clear_errmsg();
  EXPECT_EQ(FILE_NOT_CREATED, status);
  EXPECT_EQ(std::vector<std::string>{"CFITSIO error in write_oi_fits:"},
            inspect::reports(o.err));
  EXPECT_EQ(before, fixture::file_bytes(path));

  // The refusal is still in status, and write_oi_fits does nothing when entered with a status set,
  // so it has to be cleared before the next attempt.
  status = 0;
  ASSERT_EQ(0, write_oi_fits(("!" + path).c_str(), *second.get(), &status));
  oi_fits back;
  ASSERT_EQ(0, read_oi_fits(path.c_str(), &back, &status));
  // A non-fatal check, so that the dataset read back is freed below even when the comparison
  // fails.
  EXPECT_TRUE(same::dataset(*second.get(), back));
  free_oi_fits(&back);
}

TEST(WriteOiFits, StatusSetOnEntryCreatesNothing) {
  Dataset ds;
  fixture::TempDir dir;
  const std::string path = dir.path("never.fits");
  STATUS status = BAD_HDU_NUM;
  STATUS returned = 0;
  const inspect::Output o = inspect::capture(
      [&] { returned = write_oi_fits(path.c_str(), *ds.get(), &status); });
  EXPECT_EQ(BAD_HDU_NUM, returned);
  EXPECT_EQ(BAD_HDU_NUM, status);
  EXPECT_EQ("", o.out);
  EXPECT_EQ("", o.err);
  // -1 is the answer for a file that is not there: with a status set on entry, not even an empty
  // file may be created.
  EXPECT_EQ(-1, inspect::num_hdus(path));
}

TEST(WriteOiFits, MissingDirectoryFailsWithOneReport) {
  Dataset ds;
  fixture::TempDir dir;
  STATUS status = 0;
  const std::string path = dir.path("no/such/dir/x.fits");
  const inspect::Output o = inspect::capture(
      [&] { write_oi_fits(path.c_str(), *ds.get(), &status); });
  fits_clear_errmsg();
  // Only "not zero" is required, since the point is that the failure is returned and reported
  // once, not which code CFITSIO picks for a missing directory.
  EXPECT_NE(0, status);
  EXPECT_EQ(std::vector<std::string>{"CFITSIO error in write_oi_fits:"},
            inspect::reports(o.err));
}

// A table writer's failure is reported twice, under its name and then under
// write_oi_fits; the tables before it stay in the closed file and none
// after it is written.
TEST(WriteOiFits, FailureInsideATableStopsTheFile) {
  Dataset ds;
  ds.targets({"ALPHA"})
      .add(builders::make_array("A", 2))
      .add(builders::make_wavelength("I", 2))
      .add(builders::make_vis("I", "A", 3, 2))
      .add(builders::make_vis2("I", "A", 1, 2));
  // The third and last row is the bad one, so the header and two good rows come before it. 99999
  // does not fit the 16-bit TARGET_ID column.
  nth<oi_vis>(ds->visList, 0)->record[2].target_id = 99999;
  fixture::TempDir dir;
  const std::string path = dir.path("broken.fits");
  STATUS status = 0;
  const inspect::Output o = inspect::capture(
      [&] { write_oi_fits(path.c_str(), *ds.get(), &status); });
  fits_clear_errmsg();
  EXPECT_EQ(NUM_OVERFLOW, status);
  EXPECT_EQ((std::vector<std::string>{"CFITSIO error in write_oi_vis:",
                                      "CFITSIO error in write_oi_fits:"}),
            inspect::reports(o.err));
  // The failed OI_VIS is in the list because its header is created before its rows are converted,
  // so it remains as an extension. OI_VIS2, which comes later in the order, is missing.
  const std::vector<std::pair<std::string, int>> expected = {
      {"OI_TARGET", -1}, {"OI_ARRAY", 1}, {"OI_WAVELENGTH", 1}, {"OI_VIS", 1}};
  EXPECT_EQ(expected, extensions(path));

  // Hushed, the same failure prints nothing.
  oi_hush_errors = 1;
  // A status left at NUM_OVERFLOW would make the second call return at once and print nothing for
  // the wrong reason. The name below needs its "!" because the first attempt left a file behind.
  status = 0;
  const inspect::Output hushed = inspect::capture(
      [&] { write_oi_fits(("!" + path).c_str(), *ds.get(), &status); });
  oi_hush_errors = 0;
  fits_clear_errmsg();
  EXPECT_EQ(NUM_OVERFLOW, status);
  EXPECT_EQ("", hushed.err);
}

TEST(WriteOiFits, RevisionWarningsAndEveryTableRevisionOne) {
  Dataset ds;
  ds.targets({"ALPHA"})
      .add(builders::make_array("A", 1))
      .add(builders::make_wavelength("I", 1))
      .add(builders::make_vis("I", "A", 1, 1))
      .add(builders::make_vis2("I", "A", 1, 1))
      .add(builders::make_t3("I", "A", 1, 1));
  // Three tables differ from revision 1 and three are left alone. The expected output lists the
  // three warnings in the order of writing and so also shows that the untouched tables print none.
  ds->targets.revision = 2;
  nth<oi_array>(ds->arrayList, 0)->revision = 0;
  nth<oi_t3>(ds->t3List, 0)->revision = 3;
  fixture::TempDir dir;
  const std::string path = dir.path("rev.fits");
  STATUS status = 0;
  const inspect::Output o = inspect::capture(
      [&] { write_oi_fits(path.c_str(), *ds.get(), &status); });
  EXPECT_EQ(0, status);
  EXPECT_EQ("WARNING! targets.revision != 1 on entry to write_oi_target. "
            "Writing revision 1 table\n"
            "WARNING! array.revision != 1 on entry to write_oi_array. "
            "Writing revision 1 table\n"
            "WARNING! t3.revision != 1 on entry to write_oi_t3. "
            "Writing revision 1 table\n",
            o.out);
  // HDUs 2 to 7 are the six tables, one of each kind, behind the primary.
  for (int hdu = 2; hdu <= 7; ++hdu)
    EXPECT_EQ("1", inspect::find(inspect::cards(path, hdu), "OI_REVN").value)
        << "HDU " << hdu;
}

// --- bytes against the cell-by-cell writer ----------------------------------

// Where two files first differ, for a readable failure.
std::string first_difference(const std::vector<unsigned char> &a,
                             const std::vector<unsigned char> &b) {
  // The scan stops at the first unequal byte or at the end of the shorter file. When one file is
  // the beginning of the other, the position reported is therefore the shorter size; sizes 5760
  // and 8640 with difference at 5760 mean that only the tail is extra.
  std::size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i])
    ++i;
  return "sizes " + std::to_string(a.size()) + " and " +
         std::to_string(b.size()) + ", first difference at byte " +
         std::to_string(i);
}

// Asks CFITSIO how many rows of the first extension it is best to handle at a time. The answer
// depends on the row width, so it is taken from the file just written and not fixed as a constant.
long rows_per_chunk(const std::string &path) {
  fitsfile *f = nullptr;
  STATUS status = 0;
  long rows = 0;
  fits_open_file(&f, (path + "[1]").c_str(), READONLY, &status);
  fits_get_rowsize(f, &rows, &status);
  fits_close_file(f, &status);
  return rows;
}

// Builds the row array directly with calloc, as a C caller would. For n = 0 it still allocates one
// element, because calloc(0) may return null. IDs are kept below 30000 so that they fit the 16-bit
// column.
oi_target many_targets(int n) {
  oi_target t{
      1, n, static_cast<target *>(std::calloc(n > 0 ? n : 1, sizeof(target)))};
  for (int i = 0; i < n; ++i) {
    // Every seventh name is exactly 16 characters, for example SIXTEEN_CHARS_7X for i = 7. It
    // fills the 16A column with no space left, while the STAR_ names are shorter and leave part of
    // the cell to be padded.
    const std::string name =
        i % 7 == 0 ? "SIXTEEN_CHARS_" + std::to_string(i % 10) + "X"
                   : "STAR_" + std::to_string(i);
    t.targ[i] = builders::make_target(name.c_str(), i % 30000, i);
  }
  return t;
}

// nwave counts only for the three data tables; for the other kinds it is 0 and is not used. For
// OI_WAVELENGTH, rows is itself the number of channels.
struct BytesCase {
  const char *kind;
  long rows;
  int nwave;
};

// GoogleTest finds this by argument type when it prints a parameter, so it must stay in the same
// namespace as BytesCase. Without it, failures would show the struct as raw bytes.
void PrintTo(const BytesCase &c, std::ostream *os) {
  *os << c.kind << " of " << c.rows << " rows and " << c.nwave << " channels";
}

// Turns OI_VIS2 with 4000 rows and 12 channels into VIS2_rows4000_nwave12. GoogleTest requires
// these names to be unique, so the same combination cannot be listed twice.
std::string bytes_name(const ::testing::TestParamInfo<BytesCase> &info) {
  std::string kind = info.param.kind;
  kind.erase(0, 3);
  return kind + "_rows" + std::to_string(info.param.rows) + "_nwave" +
         std::to_string(info.param.nwave);
}

class WriteBytes : public ::testing::TestWithParam<BytesCase> {};

// Sets up the same table for two writers, the library's and the reference one, writes each to its
// own file and compares the files as bytes. That covers headers, padding and fill as well as the
// cell values.
TEST_P(WriteBytes, SameAsCellByCell) {
  const BytesCase &c = GetParam();
  Dataset ds;
  TableWrite library, plain;
  const std::string kind = c.kind;
  if (kind == "OI_TARGET") {
    // Frees the target table that the dataset already holds before the struct is overwritten,
    // since its row pointer would be lost with the assignment.
    free_oi_target(&ds->targets);
    ds->targets = many_targets(static_cast<int>(c.rows));
    library = [&](fitsfile *f, STATUS *s) {
      return write_oi_target(f, ds->targets, s);
    };
    plain = [&](fitsfile *f, STATUS *s) {
      return reference::write_oi_target(f, ds->targets, s);
    };
  } else if (kind == "OI_ARRAY") {
    ds.add(builders::make_array("VLTI", static_cast<int>(c.rows)));
    oi_array *t = nth<oi_array>(ds->arrayList, 0);
    // Captures by copy: t is a local of this branch and is gone when the callable runs further
    // down. What it points to belongs to ds, which lives until the end of the test. The OI_TARGET
    // branch can capture by reference because it uses ds itself.
    library = [=](fitsfile *f, STATUS *s) {
      return write_oi_array(f, *t, 2, s);
    };
    plain = [=](fitsfile *f, STATUS *s) {
      return reference::write_oi_array(f, *t, 2, s);
    };
  } else if (kind == "OI_WAVELENGTH") {
    ds.add(builders::make_wavelength("AMBER", static_cast<int>(c.rows)));
    oi_wavelength *t = nth<oi_wavelength>(ds->wavelengthList, 0);
    library = [=](fitsfile *f, STATUS *s) {
      return write_oi_wavelength(f, *t, 3, s);
    };
    plain = [=](fitsfile *f, STATUS *s) {
      return reference::write_oi_wavelength(f, *t, 3, s);
    };
  } else if (kind == "OI_VIS") {
    ds.add(builders::make_vis("AMBER", "VLTI", c.rows, c.nwave, {1, 2, 3}));
    oi_vis *t = nth<oi_vis>(ds->visList, 0);
    library = [=](fitsfile *f, STATUS *s) { return write_oi_vis(f, *t, 1, s); };
    plain = [=](fitsfile *f, STATUS *s) {
      return reference::write_oi_vis(f, *t, 1, s);
    };
  } else if (kind == "OI_VIS2") {
    // This kind is written without an array name, so the comparison also covers a header from
    // which ARRNAME is left out.
    ds.add(builders::make_vis2("AMBER", "", c.rows, c.nwave, {4, 5}));
    oi_vis2 *t = nth<oi_vis2>(ds->vis2List, 0);
    library = [=](fitsfile *f, STATUS *s) {
      return write_oi_vis2(f, *t, 5, s);
    };
    plain = [=](fitsfile *f, STATUS *s) {
      return reference::write_oi_vis2(f, *t, 5, s);
    };
  } else {
    ds.add(
        builders::make_t3("AMBER", "VLTI", c.rows, c.nwave, {-32768, 32767}));
    // The limits -32768 and 32767 passed to the builder above are the smallest and largest values
    // that a 16-bit column can hold, so they must pass without an overflow.
    oi_t3 *t = nth<oi_t3>(ds->t3List, 0);
    library = [=](fitsfile *f, STATUS *s) { return write_oi_t3(f, *t, 1, s); };
    plain = [=](fitsfile *f, STATUS *s) {
      return reference::write_oi_t3(f, *t, 1, s);
    };
  }
  fixture::TempDir dir;
  const std::string mine = dir.path("library.fits");
  const std::string theirs = dir.path("reference.fits");
  ASSERT_EQ(0, write_file(mine, library));
  ASSERT_EQ(0, write_file(theirs, plain));
  const auto a = fixture::file_bytes(mine), b = fixture::file_bytes(theirs);
  // A plain boolean check, because EXPECT_EQ would print both files as lists of bytes on failure;
  // the message gives the sizes and the first difference.
  EXPECT_TRUE(a == b) << first_difference(a, b);
  // The large cases exist to make the chunked writer cross chunks.
  if (c.rows > 1) {
    // More than twice the chunk size means at least three chunks: a first, a full one in the
    // middle and a last. With 1000 rows to a chunk, for example, 2001 rows split into 1000, 1000
    // and 1.
    EXPECT_GT(c.rows, 2 * rows_per_chunk(mine));
  }
}

// Row counts of none, one and many are combined with channel counts of 0, 1 and 12. Wider rows
// mean fewer to a chunk, so OI_VIS needs 6000 rows with no channels but only 2000 with 12 to pass
// the chunk check. When changing a count, keep it above twice the chunk size. Zero channels give
// columns of width zero, such as 0D.
INSTANTIATE_TEST_SUITE_P(
    EveryKind, WriteBytes,
    ::testing::Values(
        BytesCase{"OI_TARGET", 0, 0}, BytesCase{"OI_TARGET", 1, 0},
        BytesCase{"OI_TARGET", 5000, 0}, BytesCase{"OI_ARRAY", 0, 0},
        BytesCase{"OI_ARRAY", 1, 0}, BytesCase{"OI_ARRAY", 7000, 0},
        BytesCase{"OI_WAVELENGTH", 0, 0}, BytesCase{"OI_WAVELENGTH", 1, 0},
        BytesCase{"OI_WAVELENGTH", 50000, 0}, BytesCase{"OI_VIS", 0, 0},
        BytesCase{"OI_VIS", 0, 12}, BytesCase{"OI_VIS", 1, 0},
        BytesCase{"OI_VIS", 1, 1}, BytesCase{"OI_VIS", 1, 12},
        BytesCase{"OI_VIS", 6000, 0}, BytesCase{"OI_VIS", 3000, 1},
        BytesCase{"OI_VIS", 2000, 12}, BytesCase{"OI_VIS2", 0, 12},
        BytesCase{"OI_VIS2", 1, 0}, BytesCase{"OI_VIS2", 1, 12},
        BytesCase{"OI_VIS2", 6000, 0}, BytesCase{"OI_VIS2", 4000, 12},
        BytesCase{"OI_T3", 0, 1}, BytesCase{"OI_T3", 1, 0},
        BytesCase{"OI_T3", 1, 12}, BytesCase{"OI_T3", 5000, 0},
        BytesCase{"OI_T3", 2000, 12}),
    bytes_name);

TEST(WriteBytes, WholeFileSameAsCellByCell) {
  Dataset ds;
  // BETA_IS_SIXTEEN! fills the 16-character name column completely, and the IDs take in both ends
  // of the 16-bit range. The tables that follow include ones with no rows and ones with no
  // channels, placed between full ones, so that an error in their size would also shift what comes
  // after.
  ds.targets({"ALPHA", "BETA_IS_SIXTEEN!", "GAMMA"}, {-32768, 0, 32767})
      .add(builders::make_array("VLTI", 4))
      .add(builders::make_array("", 0))
      .add(builders::make_wavelength("AMBER", 12))
      .add(builders::make_wavelength("EMPTY", 0))
      .add(builders::make_vis("AMBER", "VLTI", 1500, 12, {-32768, 32767}))
      .add(builders::make_vis("EMPTY", "", 3, 0))
      .add(builders::make_vis2("AMBER", "VLTI", 2500, 12))
      .add(builders::make_t3("AMBER", "", 1200, 12))
      .add(builders::make_t3("AMBER", "VLTI", 0, 12));
  // Both writers must turn this into revision 1, or the OI_REVN cards would differ.
  nth<oi_vis>(ds->visList, 0)->revision = 2;
  fixture::TempDir dir;
  const std::string mine = dir.path("library.fits");
  const std::string theirs = dir.path("reference.fits");
  STATUS status = 0;
  // Captured only to keep the revision warning out of the test's own output; what it says is
  // checked in other tests.
  inspect::capture([&] { write_oi_fits(mine.c_str(), *ds.get(), &status); });
  ASSERT_EQ(0, status);
  ASSERT_EQ(0, reference::write_oi_fits(theirs, *ds.get(), &status));
  const auto a = fixture::file_bytes(mine), b = fixture::file_bytes(theirs);
  EXPECT_TRUE(a == b) << first_difference(a, b);
}

} // namespace
