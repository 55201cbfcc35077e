// The dataset container: initialisation, lookups and release.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "builders.h"

namespace {

using builders::Dataset;

// Lookups log nothing; every GLib message is counted so that a test can say
// so.
class Container : public ::testing::Test {
protected:
  void SetUp() override {
    previous_ = g_log_set_default_handler(
        [](const gchar *, GLogLevelFlags, const gchar *message, gpointer self) {
          static_cast<Container *>(self)->messages_ += std::string(message) + "\n";
        },
        this);
  }
  void TearDown() override {
    g_log_set_default_handler(previous_, nullptr);
    EXPECT_EQ(messages_, "") << "lookups and releases log nothing";
  }

private:
  GLogFunc previous_ = nullptr;
  std::string messages_;
};

TEST_F(Container, InitMakesAnEmptyDatasetWhateverTheStorageHeld) {
  oi_fits oi;
  // Storage that held something else: init must not read any of it.
  std::memset(&oi, 0xA5, sizeof oi);
  init_oi_fits(&oi);
  EXPECT_EQ(oi.numArray, 0);
  EXPECT_EQ(oi.numWavelength, 0);
  EXPECT_EQ(oi.numVis, 0);
  EXPECT_EQ(oi.numVis2, 0);
  EXPECT_EQ(oi.numT3, 0);
  EXPECT_EQ(oi.arrayList, nullptr);
  EXPECT_EQ(oi.wavelengthList, nullptr);
  EXPECT_EQ(oi.visList, nullptr);
  EXPECT_EQ(oi.vis2List, nullptr);
  EXPECT_EQ(oi.t3List, nullptr);
  ASSERT_NE(oi.arrayHash, nullptr);
  ASSERT_NE(oi.wavelengthHash, nullptr);
  EXPECT_NE(oi.arrayHash, oi.wavelengthHash);
  EXPECT_EQ(g_hash_table_size(oi.arrayHash), 0u);
  EXPECT_EQ(g_hash_table_size(oi.wavelengthHash), 0u);
  // The target table is empty too, so that an unfilled container can be
  // released.
  EXPECT_EQ(oi.targets.revision, 1);
  EXPECT_EQ(oi.targets.ntarget, 0);

  EXPECT_EQ(oi_fits_lookup_array(&oi, "VLTI"), nullptr);
  EXPECT_EQ(oi_fits_lookup_array(&oi, ""), nullptr);
  EXPECT_EQ(oi_fits_lookup_element(&oi, "VLTI", 1), nullptr);
  EXPECT_EQ(oi_fits_lookup_wavelength(&oi, "AMBER"), nullptr);
  EXPECT_EQ(oi_fits_lookup_wavelength(&oi, ""), nullptr);
  EXPECT_EQ(oi_fits_lookup_target(&oi, 1), nullptr);
  EXPECT_EQ(oi_fits_lookup_target(&oi, 0), nullptr);
  free_oi_fits(&oi);
}

// The indexes are GLib string tables: only the same bytes find a table.
TEST_F(Container, NamesAreExactByteStrings) {
  Dataset ds;
  ds.add(builders::make_array("VLTI", 2, 1))
      .add(builders::make_array("vlti", 2, 2))
      .add(builders::make_array("VLTI ", 2, 3))
      .add(builders::make_array("", 2, 4));
  ds.add(builders::make_wavelength("AMBER", 3))
      .add(builders::make_wavelength("Amber", 4))
      .add(builders::make_wavelength("AMBER  ", 5))
      .add(builders::make_wavelength("", 6));
  ds.index();

  struct Case {
    const char *name;
    int array;      // position in arrayList, -1 for none
    int wavelength; // position in wavelengthList, -1 for none
  };
  const Case cases[] = {
      {"VLTI", 0, -1},    {"vlti", 1, -1},     {"VLTI ", 2, -1},
      {"", 3, 3},         {"VLT", -1, -1},     {"VLTI  ", -1, -1},
      {" VLTI", -1, -1},  {"AMBER", -1, 0},    {"Amber", -1, 1},
      {"AMBER  ", -1, 2}, {"AMBER ", -1, -1},  {"amber", -1, -1},
      {"AMBE", -1, -1},   {"AMBERX", -1, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string("name '") + c.name + "'");
    // A copy in storage of its own: the index compares contents, not
    // addresses.
    const std::string name = c.name;
    EXPECT_EQ(oi_fits_lookup_array(ds.get(), name.c_str()),
              c.array < 0 ? nullptr
                          : builders::nth<oi_array>(ds->arrayList, c.array));
    EXPECT_EQ(oi_fits_lookup_wavelength(ds.get(), name.c_str()),
              c.wavelength < 0
                  ? nullptr
                  : builders::nth<oi_wavelength>(ds->wavelengthList,
                                                 c.wavelength));
  }
}

// The lookups read the indexes, never the lists: a table in its list but not
// indexed is not found, and a name indexed with no table (as a file read
// leaves a name that its data tables use but the file lacks) gives null.
TEST_F(Container, LookupsReadOnlyTheIndexes) {
  Dataset ds;
  ds.add(builders::make_array("VLTI", 3));
  ds.add(builders::make_wavelength("AMBER", 3));
  EXPECT_EQ(oi_fits_lookup_array(ds.get(), "VLTI"), nullptr);
  EXPECT_EQ(oi_fits_lookup_element(ds.get(), "VLTI", 1), nullptr);
  EXPECT_EQ(oi_fits_lookup_wavelength(ds.get(), "AMBER"), nullptr);

  static char missingArray[] = "CHARA";
  static char missingIns[] = "MIRC";
  g_hash_table_insert(ds->arrayHash, missingArray, nullptr);
  g_hash_table_insert(ds->wavelengthHash, missingIns, nullptr);
  EXPECT_EQ(oi_fits_lookup_array(ds.get(), "CHARA"), nullptr);
  EXPECT_EQ(oi_fits_lookup_element(ds.get(), "CHARA", 1), nullptr);
  EXPECT_EQ(oi_fits_lookup_wavelength(ds.get(), "MIRC"), nullptr);
}

TEST_F(Container, LookupElementFindsTheFirstElementOfTheStation) {
  Dataset ds;
  oi_array *pArray = builders::make_array("VLTI", 4);
  // Stations 1, 2, 3, 2: the second element with station 2 must not win.
  pArray->elem[3].sta_index = 2;
  pArray->elem[0].sta_index = -5;
  ds.add(pArray).index();

  struct Case {
    const char *arrname;
    int staIndex;
    int element; // row, -1 for none
  };
  const Case cases[] = {
      {"VLTI", 2, 1},  {"VLTI", 3, 2},   {"VLTI", -5, 0}, {"VLTI", 1, -1},
      {"VLTI", 4, -1}, {"VLTI", 0, -1},  {"vlti", 2, -1}, {"", 2, -1},
      {"VLTI ", 2, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.arrname) + " station " +
                 std::to_string(c.staIndex));
    EXPECT_EQ(oi_fits_lookup_element(ds.get(), c.arrname, c.staIndex),
              c.element < 0 ? nullptr : &pArray->elem[c.element]);
  }
}

TEST_F(Container, LookupElementInAnArrayWithoutElements) {
  Dataset ds;
  ds.add(builders::make_array("EMPTY", 0)).index();
  EXPECT_NE(oi_fits_lookup_array(ds.get(), "EMPTY"), nullptr);
  EXPECT_EQ(oi_fits_lookup_element(ds.get(), "EMPTY", 0), nullptr);
  EXPECT_EQ(oi_fits_lookup_element(ds.get(), "EMPTY", 1), nullptr);
}

TEST_F(Container, LookupTargetFindsTheFirstRowWithTheId) {
  Dataset ds;
  ds.targets({"alpha", "beta", "gamma", "delta", "eps"}, {3, 7, 3, -2, 0});
  struct Case {
    int targetId;
    int row; // -1 for none
  };
  const Case cases[] = {{3, 0}, {7, 1}, {-2, 3}, {0, 4},
                        {1, -1}, {4, -1}, {8, -1}};
  for (const Case &c : cases) {
    SCOPED_TRACE("target_id " + std::to_string(c.targetId));
    EXPECT_EQ(oi_fits_lookup_target(ds.get(), c.targetId),
              c.row < 0 ? nullptr : &ds->targets.targ[c.row]);
  }
}

TEST_F(Container, FreeOnAnInitialisedContainerNeverFilled) {
  oi_fits *pOi = static_cast<oi_fits *>(g_malloc(sizeof(oi_fits)));
  init_oi_fits(pOi);
  free_oi_fits(pOi);
  g_free(pOi);
}

// A failed file read leaves the container zeroed: no indexes, no lists, no
// target rows. Releasing it must be harmless, and it looks empty.
TEST_F(Container, ZeroedContainerIsEmptyAndReleasable) {
  oi_fits oi;
  std::memset(&oi, 0, sizeof oi);
  EXPECT_EQ(oi_fits_lookup_array(&oi, "VLTI"), nullptr);
  EXPECT_EQ(oi_fits_lookup_element(&oi, "VLTI", 1), nullptr);
  EXPECT_EQ(oi_fits_lookup_wavelength(&oi, "AMBER"), nullptr);
  EXPECT_EQ(oi_fits_lookup_target(&oi, 0), nullptr);
  free_oi_fits(&oi);
}

// A full container releases every table of every list with everything the
// tables own (the sanitizer build tells a leak or a double release), also
// with rows, channels or both empty.
TEST_F(Container, FreeReleasesEveryTableOfEveryList) {
  oi_fits *pOi = static_cast<oi_fits *>(g_malloc(sizeof(oi_fits)));
  init_oi_fits(pOi);
  builders::fill_targets(&pOi->targets, {"alpha", "beta"});
  auto add = [](GList *&list, int &count, void *table) {
    list = g_list_append(list, table);
    ++count;
  };
  add(pOi->arrayList, pOi->numArray, builders::make_array("VLTI", 4));
  add(pOi->arrayList, pOi->numArray, builders::make_array("EMPTY", 0));
  add(pOi->wavelengthList, pOi->numWavelength,
      builders::make_wavelength("AMBER", 3));
  add(pOi->wavelengthList, pOi->numWavelength,
      builders::make_wavelength("NONE", 0));
  add(pOi->visList, pOi->numVis, builders::make_vis("AMBER", "VLTI", 3, 3));
  add(pOi->visList, pOi->numVis, builders::make_vis("NONE", "", 2, 0));
  add(pOi->vis2List, pOi->numVis2, builders::make_vis2("AMBER", "VLTI", 0, 3));
  add(pOi->vis2List, pOi->numVis2, builders::make_vis2("AMBER", "VLTI", 4, 3));
  add(pOi->t3List, pOi->numT3, builders::make_t3("AMBER", "VLTI", 2, 3));
  for (GList *l = pOi->arrayList; l; l = l->next)
    g_hash_table_insert(pOi->arrayHash, static_cast<oi_array *>(l->data)->arrname,
                        l->data);
  for (GList *l = pOi->wavelengthList; l; l = l->next)
    g_hash_table_insert(pOi->wavelengthHash,
                        static_cast<oi_wavelength *>(l->data)->insname, l->data);
  free_oi_fits(pOi);
  g_free(pOi);
}

} // namespace
