// select_oi_fits: what each criterion keeps, and that the container stays
// sound (counts, indexes, released tables) for its later users.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include "builders.h"
#include "oiselect.h"

using builders::Dataset;
using builders::make_t3;
using builders::make_vis;
using builders::make_vis2;
using builders::make_wavelength;
using builders::nth;

namespace {

// A GList of names that lives as long as the test.
struct Names {
  // The list nodes hold the character pointers themselves, not copies, so the strings must outlive
  // the list; the tests pass literals. The cast is needed because GList data is not const.
  explicit Names(std::vector<const char *> names) : names_(std::move(names)) {
    for (const char *n : names_)
      list_ = g_list_append(list_, const_cast<char *>(n));
  }
  // Frees the nodes and leaves the strings alone, which were never allocated here. A selection
  // that borrowed this list must not be used afterwards.
  ~Names() { g_list_free(list_); }
  GList *get() const { return list_; }

private:
  std::vector<const char *> names_;
  GList *list_ = nullptr;
};

// Keeps record order, so comparing the result checks which records were kept and in which order.
template <class Table> std::vector<int> target_ids(const Table *pTab) {
  std::vector<int> ids;
  for (long r = 0; r < pTab->numrec; ++r)
    ids.push_back(pTab->record[r].target_id);
  return ids;
}

std::vector<std::string> target_names(const oi_fits &oi) {
  std::vector<std::string> names;
  for (int i = 0; i < oi.targets.ntarget; ++i)
    names.push_back(oi.targets.targ[i].target);
  return names;
}

// Looks for the pointer itself: another table with the same name does not count.
template <class Table> bool holds(GList *list, const void *p) {
  return g_list_find(list, p) != nullptr;
}

// True when key is the very arrname or insname field of a table the
// container holds: index keys must never point anywhere else.
template <class Table>
bool key_inside(GList *list, const char *key, bool arrname) {
  for (GList *l = list; l != nullptr; l = l->next) {
    auto *t = static_cast<Table *>(l->data);
    // Compares addresses, not text. A key of the right spelling that lies in a released table or
    // in some copy has to fail here, which strcmp would let pass.
    if (key == (arrname ? t->arrname : t->insname))
      return true;
  }
  return false;
}

// The pointer to member lets one search serve oi_array::arrname and oi_wavelength::insname. The
// array size is part of its type, so a field of another length stops the tests from compiling.
template <class Config>
bool key_of_config(GList *list, const char *key, char (Config::*name)[71]) {
  for (GList *l = list; l != nullptr; l = l->next)
    if (key == static_cast<Config *>(l->data)->*name)
      return true;
  return false;
}

bool key_in_data(const oi_fits &oi, const char *key, bool arrname) {
  return key_inside<oi_vis>(oi.visList, key, arrname) ||
         key_inside<oi_vis2>(oi.vis2List, key, arrname) ||
         key_inside<oi_t3>(oi.t3List, key, arrname);
}

// Checks three things: the counts match the lists, index keys lie in tables of the container, and
// index values are null or tables it holds. It does not ask that a table be indexed at all, so
// tests that care look names up themselves.
void expect_sound(const oi_fits &oi) {
  EXPECT_EQ(oi.numArray, static_cast<int>(g_list_length(oi.arrayList)));
  EXPECT_EQ(oi.numWavelength, static_cast<int>(g_list_length(oi.wavelengthList)));
  EXPECT_EQ(oi.numVis, static_cast<int>(g_list_length(oi.visList)));
  EXPECT_EQ(oi.numVis2, static_cast<int>(g_list_length(oi.vis2List)));
  EXPECT_EQ(oi.numT3, static_cast<int>(g_list_length(oi.t3List)));
  GHashTableIter it;
  gpointer key, value;
  g_hash_table_iter_init(&it, oi.arrayHash);
  while (g_hash_table_iter_next(&it, &key, &value)) {
    auto *name = static_cast<const char *>(key);
    EXPECT_TRUE(key_in_data(oi, name, true) ||
                key_of_config(oi.arrayList, name, &oi_array::arrname))
        << "arrayHash key " << name << " lives in no table of the container";
    // Null is allowed: a data table may name an array the container does not have, and the index
    // then keeps the name without a table.
    if (value != nullptr) {
      EXPECT_TRUE(holds<oi_array>(oi.arrayList, value)) << name;
    }
  }
  g_hash_table_iter_init(&it, oi.wavelengthHash);
  while (g_hash_table_iter_next(&it, &key, &value)) {
    auto *name = static_cast<const char *>(key);
    EXPECT_TRUE(key_in_data(oi, name, false) ||
                key_of_config(oi.wavelengthList, name, &oi_wavelength::insname))
        << "wavelengthHash key " << name << " lives in no table of the container";
    if (value != nullptr) {
      EXPECT_TRUE(holds<oi_wavelength>(oi.wavelengthList, value)) << name;
    }
  }
}

// Starting point for the tests: no criterion set, so each test sets just the one it is about.
// Lists put into it later are borrowed and must live until the selection has run.
oi_selection everything() {
  oi_selection sel;
  init_oi_selection(&sel);
  return sel;
}

// Writes a dataset and reads it back, so that the indexes are filled the
// way a file read fills them (keys inside the data tables).
class ReadBack {
public:
  // Uses EXPECT because gtest's ASSERT macros return from the function and cannot stand in a
  // constructor. A failed write leaves status non-zero, and the read then receives that status.
  explicit ReadBack(const oi_fits &oi) {
    dir_ = g_dir_make_tmp("test_select-XXXXXX", nullptr);
    path_ = std::string(dir_) + "/data.fits";
    STATUS status = 0;
    write_oi_fits(path_.c_str(), oi, &status);
    EXPECT_EQ(status, 0);
    read_oi_fits(path_.c_str(), &oi_, &status);
    EXPECT_EQ(status, 0);
  }
  // The order matters: a directory can be removed only when empty, so the file goes first, and
  // dir_ is freed last because g_rmdir still needs the path.
  ~ReadBack() {
    free_oi_fits(&oi_);
    std::remove(path_.c_str());
    g_rmdir(dir_);
    g_free(dir_);
  }
  // The dataset stays owned by this object, so the pointer must not be freed by the test or used
  // after the object is gone.
  oi_fits *get() { return &oi_; }

private:
  gchar *dir_;
  std::string path_;
  oi_fits oi_{};
};

TEST(SelectOiFits, DefaultSelectionKeepsEverything) {
  Dataset ds;
  ds.targets({"A", "B"})
      .add(builders::make_array("ARR", 3))
      .add(make_wavelength("X", 4))
      .add(make_vis("X", "ARR", 5, 4, {1, 2, 7}))
      .add(make_vis2("Y", "ARR", 0, 4))
      .add(make_t3("X", "", 2, 4))
      .index();
  // Taken before the call to show that a selection without criteria leaves both the table and its
  // record data where they were, instead of putting copies in their place.
  auto *pVis = nth<oi_vis>(ds->visList, 0);
  DATA *firstAmp = pVis->record[0].visamp;
  const oi_selection sel = everything();
  select_oi_fits(ds.get(), &sel);
  EXPECT_EQ(ds->numVis, 1);
  EXPECT_EQ(ds->numVis2, 1) << "an empty table stays when no record criterion is set";
  EXPECT_EQ(ds->numT3, 1);
  EXPECT_EQ(nth<oi_vis>(ds->visList, 0), pVis);
  EXPECT_EQ(pVis->numrec, 5);
  EXPECT_EQ(pVis->record[0].visamp, firstAmp);
  EXPECT_EQ(target_names(*ds.get()), (std::vector<std::string>{"A", "B"}));
  expect_sound(*ds.get());
}

TEST(SelectOiFits, TargetsKeepTheirRecordsAndRows) {
  Dataset ds;
  ds.targets({"A", "B", "C"}, {10, 20, 30})
      .add(make_wavelength("X", 3))
      // 99 names no row: such records name no kept target.
      .add(make_vis("X", "", 8, 3, {10, 20, 30, 99}))
      .add(make_vis2("X", "", 4, 3, {20}))
      .add(make_t3("X", "", 3, 3, {30, 10, 30}))
      .index();
  // The eight records repeat the four ids: 10, 20, 30, 99, 10, 20, 30, 99. Record 6 is thus the
  // second one of target C.
  auto *pVis = nth<oi_vis>(ds->visList, 0);
  const double secondC = pVis->record[6].visamp[0];
  // Named in the opposite order to the table, to show that the list chooses rows but does not sort
  // them: the result is A, C.
  Names keep({"C", "A"});
  oi_selection sel = everything();
  sel.targetList = keep.get();
  select_oi_fits(ds.get(), &sel);

  EXPECT_EQ(target_names(*ds.get()), (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(ds->targets.targ[1].target_id, 30) << "rows keep their TARGET_ID";
  ASSERT_EQ(ds->numVis, 1);
  EXPECT_EQ(target_ids(pVis), (std::vector<int>{10, 30, 10, 30}));
  // The kept records are the old 0, 2, 4 and 6, closed up to 0 to 3, so the old record 6 must now
  // be record 3 with its own amplitudes.
  EXPECT_EQ(pVis->record[3].visamp[0], secondC) << "kept records keep their values";
  EXPECT_EQ(ds->numVis2, 0) << "a table left without records is dropped";
  ASSERT_EQ(ds->numT3, 1);
  EXPECT_EQ(target_ids(nth<oi_t3>(ds->t3List, 0)), (std::vector<int>{30, 10, 30}));
  EXPECT_EQ(ds->numWavelength, 1);
  expect_sound(*ds.get());
}

TEST(SelectOiFits, RecordsBelongToTheFirstRowWithTheirId) {
  Dataset ds;
  ds.targets({"A", "B", "B "}, {1, 1, 2})
      .add(make_vis("X", "", 2, 1, {1, 2}));
  Names keep({"B"});
  oi_selection sel = everything();
  sel.targetList = keep.get();
  select_oi_fits(ds.get(), &sel);
  // ID 1 is A's (the first row with it), and "B " is not "B".
  EXPECT_EQ(target_names(*ds.get()), (std::vector<std::string>{"B"}));
  // Rows are kept by name but records by the first row with their id. B therefore stays as a row
  // while neither record is its own: id 1 counts as A's and id 2 belongs to the name with the
  // trailing blank.
  EXPECT_EQ(ds->numVis, 0);
  EXPECT_EQ(ds->targets.ntarget, 1);
}

TEST(SelectOiFits, UnknownTargetLeavesNoTargetsAndNoData) {
  Dataset ds;
  ds.targets({"A"}).add(make_wavelength("X", 2)).add(make_vis("X", "", 3, 2));
  Names keep({"nobody"});
  oi_selection sel = everything();
  sel.targetList = keep.get();
  select_oi_fits(ds.get(), &sel);
  EXPECT_EQ(ds->targets.ntarget, 0);
  // The rows are released and the pointer cleared, so the empty table does not point at freed
  // memory. An empty GList is likewise a null pointer.
  EXPECT_EQ(ds->targets.targ, nullptr);
  EXPECT_EQ(ds->numVis, 0);
  EXPECT_EQ(ds->visList, nullptr);
  EXPECT_EQ(ds->numWavelength, 1) << "wavelength tables go only by instrument";
}

TEST(SelectOiFits, InstrumentsKeepTheirDataAndWavelengthTables) {
  Dataset ds;
  ds.targets({"A"})
      .add(builders::make_array("ARR", 2))
      .add(make_wavelength("X", 2))
      .add(make_wavelength("Y", 3))
      .add(make_wavelength("x", 4))
      .add(make_vis("X", "ARR", 1, 2))
      .add(make_vis("Y", "ARR", 1, 3))
      .add(make_vis2("x", "ARR", 1, 4))
      .add(make_t3("Z", "ARR", 1, 5)) // no wavelength table of its own
      .index();
  // Z is named although no wavelength table has that name: data tables are matched by their own
  // insname, so its t3 table stays.
  Names keep({"X", "Z"});
  oi_selection sel = everything();
  sel.insnameList = keep.get();
  select_oi_fits(ds.get(), &sel);
  ASSERT_EQ(ds->numWavelength, 1);
  EXPECT_STREQ(nth<oi_wavelength>(ds->wavelengthList, 0)->insname, "X");
  ASSERT_EQ(ds->numVis, 1);
  EXPECT_STREQ(nth<oi_vis>(ds->visList, 0)->insname, "X");
  EXPECT_EQ(ds->numVis2, 0) << "names differ by case";
  ASSERT_EQ(ds->numT3, 1);
  EXPECT_STREQ(nth<oi_t3>(ds->t3List, 0)->insname, "Z");
  // Array tables are not touched by an instrument criterion, even where data tables naming them
  // go.
  EXPECT_EQ(ds->numArray, 1);
  EXPECT_EQ(oi_fits_lookup_wavelength(ds.get(), "Y"), nullptr);
  EXPECT_NE(oi_fits_lookup_wavelength(ds.get(), "X"), nullptr);
  expect_sound(*ds.get());
}

TEST(SelectOiFits, MjdRange) {
  // make_vis gives record r the MJD 60000.5 + r.
  const double nan = std::nan("");
  // The five records lie at 60000.5 to 60004.5. The range 60001.0 to 60001.2 falls between two of
  // them and keeps none; a NaN bound keeps none either, since comparisons with NaN are false.
  struct Case {
    double min, max;
    std::vector<double> kept; // MJD of the records kept
  } cases[] = {
      {60001.5, 60003.5, {60001.5, 60002.5, 60003.5}}, // bounds included
      {-HUGE_VAL, 60000.5, {60000.5}},
      {60004.5, HUGE_VAL, {60004.5}},
      {60001.0, 60001.2, {}},
      {60003.5, 60001.5, {}}, // an empty range
      {nan, HUGE_VAL, {}},
  };
  for (const Case &c : cases) {
    Dataset ds;
    ds.targets({"A"}).add(make_vis("X", "", 5, 1)).add(make_vis2("X", "", 5, 1));
    oi_selection sel = everything();
    sel.mjdMin = c.min;
    sel.mjdMax = c.max;
    select_oi_fits(ds.get(), &sel);
    SCOPED_TRACE(testing::Message() << "[" << c.min << ", " << c.max << "]");
    // A table that loses all its records leaves the list, so there is no table to fetch in these
    // cases.
    if (c.kept.empty()) {
      EXPECT_EQ(ds->numVis, 0);
      EXPECT_EQ(ds->numVis2, 0);
      continue;
    }
    ASSERT_EQ(ds->numVis, 1);
    auto *pVis = nth<oi_vis>(ds->visList, 0);
    std::vector<double> mjds;
    for (long r = 0; r < pVis->numrec; ++r)
      mjds.push_back(pVis->record[r].mjd);
    // Exact comparison is right here: halves of this size are represented exactly in a double, and
    // the selection moves records without computing new dates.
    EXPECT_EQ(mjds, c.kept);
    EXPECT_EQ(nth<oi_vis2>(ds->vis2List, 0)->numrec, pVis->numrec);
  }
}

TEST(SelectOiFits, NanMjdStaysOnlyWithoutRange) {
  for (bool ranged : {false, true}) {
    Dataset ds;
    ds.targets({"A"}).add(make_vis("X", "", 3, 1));
    nth<oi_vis>(ds->visList, 0)->record[1].mjd = std::nan("");
    oi_selection sel = everything();
    // The bound lies far above the other two dates, so the record with the NaN date is the one
    // that can go: 3 records without a range, 2 with it.
    if (ranged)
      sel.mjdMax = 1e9;
    select_oi_fits(ds.get(), &sel);
    EXPECT_EQ(nth<oi_vis>(ds->visList, 0)->numrec, ranged ? 2 : 3);
  }
}

// The reader keys its indexes by fields of the first data table that names
// each array or instrument. Dropping that table must re-key them, or later
// lookups read released memory (the sanitizer build shows it).
TEST(SelectOiFits, IndexesSurviveDroppedDataTables) {
  Dataset ds;
  ds.targets({"A", "B"})
      .add(builders::make_array("ARR", 4))
      .add(make_wavelength("X", 2))
      .add(make_wavelength("Y", 3))
      .add(make_vis("X", "ARR", 2, 2, {1}))       // holds keys X, ARR; dropped
      .add(make_vis("GHOST", "NOARR", 1, 2, {2})) // keys of missing tables
      .add(make_vis2("X", "ARR", 2, 2, {2}))
      .add(make_vis2("Y", "NOARR", 1, 3, {1}))    // holds key Y; dropped
      .add(make_t3("GHOST", "ARR", 2, 2, {1}));   // dropped
  // The indexes have to come from a read here, as filling them from the wavelength and array
  // tables could put the keys in tables that survive the selection.
  ReadBack file(*ds.get());
  oi_fits *pOi = file.get();
  ASSERT_EQ(pOi->numVis, 2);
  // X, Y and GHOST: a name used by a data table is indexed even when no wavelength table has it.
  ASSERT_EQ(g_hash_table_size(pOi->wavelengthHash), 3u);
  ASSERT_EQ(g_hash_table_lookup(pOi->wavelengthHash, "X"),
            nth<oi_wavelength>(pOi->wavelengthList, 0));

  Names keep({"B"});
  oi_selection sel = everything();
  sel.targetList = keep.get();
  select_oi_fits(pOi, &sel);

  // Only id 2 is kept, which leaves the GHOST table and the vis2 table of X. The tables that held
  // the keys X, ARR and Y are gone by now.
  ASSERT_EQ(pOi->numVis, 1);
  ASSERT_EQ(pOi->numVis2, 1);
  EXPECT_EQ(pOi->numT3, 0);
  expect_sound(*pOi);
  EXPECT_EQ(oi_fits_lookup_wavelength(pOi, "X"),
            nth<oi_wavelength>(pOi->wavelengthList, 0));
  EXPECT_EQ(oi_fits_lookup_wavelength(pOi, "Y"),
            nth<oi_wavelength>(pOi->wavelengthList, 1))
      << "a kept wavelength table stays indexed under its own name";
  // Asks whether the key exists, since a lookup returns null both for a missing key and for a key
  // whose value is null, as GHOST's is.
  EXPECT_TRUE(g_hash_table_contains(pOi->wavelengthHash, "GHOST"));
  EXPECT_EQ(oi_fits_lookup_element(pOi, "ARR", 2),
            &nth<oi_array>(pOi->arrayList, 0)->elem[1]);
  EXPECT_TRUE(g_hash_table_contains(pOi->arrayHash, "NOARR"));

  // Once no data table names GHOST, nothing can hold its key.
  Names none({"nobody"});
  // A second selection on the same container, whose indexes were already re-keyed once. The data
  // tables that remained now go too.
  sel.targetList = none.get();
  select_oi_fits(pOi, &sel);
  expect_sound(*pOi);
  EXPECT_FALSE(g_hash_table_contains(pOi->wavelengthHash, "GHOST"));
  EXPECT_FALSE(g_hash_table_contains(pOi->arrayHash, "NOARR"));
  // ARR outlives the data tables because its array table is still there and can hold the key in
  // its own arrname.
  EXPECT_NE(oi_fits_lookup_array(pOi, "ARR"), nullptr);
}

TEST(SelectOiFits, DroppedWavelengthTableLeavesTheIndex) {
  Dataset ds;
  ds.targets({"A"})
      .add(make_wavelength("X", 2))
      .add(make_wavelength("Y", 2))
      .add(make_vis("Y", "", 1, 2))
      .add(make_vis("X", "", 1, 2))
      .index();
  Names keep({"X"});
  oi_selection sel = everything();
  sel.insnameList = keep.get();
  select_oi_fits(ds.get(), &sel);
  // With the wavelength table and the data table of Y both gone, no memory is left for the key to
  // point to, so the entry itself has to go. X moves up to position 0 in its list.
  EXPECT_FALSE(g_hash_table_contains(ds->wavelengthHash, "Y"));
  EXPECT_EQ(oi_fits_lookup_wavelength(ds.get(), "X"),
            nth<oi_wavelength>(ds->wavelengthList, 0));
  expect_sound(*ds.get());
}

TEST(SelectOiFits, SelectedDatasetsMerge) {
  Dataset a, b;
  a.targets({"STAR", "CAL"}, {4, 9})
      .add(make_wavelength("X", 3))
      .add(make_vis("X", "", 4, 3, {4, 9}))
      .index();
  b.targets({"CAL", "STAR"}, {1, 2})
      .add(make_wavelength("X", 3, 2.0e-6f))
      .add(make_vis2("X", "", 6, 3, {1, 2, 2}))
      .index();
  // STAR is id 4 in the first dataset and id 2 in the second. Of the ids 4, 9, 4, 9 two records
  // stay; of 1, 2, 2, 1, 2, 2 four stay.
  Names keep({"STAR"});
  oi_selection sel = everything();
  sel.targetList = keep.get();
  select_oi_fits(a.get(), &sel);
  select_oi_fits(b.get(), &sel);
  GList *inputs = g_list_append(g_list_append(nullptr, a.get()), b.get());
  oi_fits out;
  EXPECT_EQ(merge_oi_fits_list(inputs, &out), OI_MERGE_OK);
  // Frees just the list nodes; the two datasets still belong to a and b. The merged dataset is
  // freed separately at the end.
  g_list_free(inputs);
  EXPECT_EQ(target_names(out), (std::vector<std::string>{"STAR"}));
  ASSERT_EQ(out.numVis, 1);
  ASSERT_EQ(out.numVis2, 1);
  // The merge numbers its targets anew: STAR becomes id 1, and the records from both inputs follow
  // it, whatever their ids were before.
  EXPECT_EQ(target_ids(nth<oi_vis>(out.visList, 0)), (std::vector<int>{1, 1}));
  EXPECT_EQ(target_ids(nth<oi_vis2>(out.vis2List, 0)),
            (std::vector<int>{1, 1, 1, 1}));
  free_oi_fits(&out);
}

} // namespace
