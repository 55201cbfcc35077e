// The merge: target table, wavelength tables, data tables, and the driver.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "builders.h"

namespace {

using builders::Dataset;
using builders::nth;

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------

// Replaces a dataset's target table by rows with the names and ids given
// (ids 1, 2, 3, ... when none are given). The n-th row gets seed n, so rows
// of different positions differ in every field but their names.
void set_targets(Dataset &ds, const std::vector<std::string> &names,
                 std::vector<int> ids = {}, int revision = 1, int seed = 0) {
  // The old rows go first, since the pointer to them is overwritten below and nothing else here
  // would release them.
  free_oi_target(&ds->targets);
  ds->targets.revision = revision;
  ds->targets.ntarget = static_cast<int>(names.size());
  // With no names the pointer is set to null directly, because malloc(0) may return either null or
  // a unique pointer. The dataset then has ntarget 0 and no block.
  ds->targets.targ =
      names.empty()
          ? nullptr
          : static_cast<target *>(std::malloc(names.size() * sizeof(target)));
  // Ids, when given, must be at least as many as the names, since ids[i] is read unchecked. For
  // names {"beta", "alpha", "beta"} and ids {4, 9, 2} the rows get those ids and seeds 0, 1, 2;
  // without ids they would be 1, 2, 3.
  for (std::size_t i = 0; i < names.size(); ++i)
    ds->targets.targ[i] = builders::make_target(
        names[i].c_str(), ids.empty() ? static_cast<int>(i) + 1 : ids[i],
        seed + static_cast<int>(i));
}

// The range is half open: numbered("s", 50, 49) runs i from 50 to 98 and gives s50 to s98, which
// continues numbered("s", 0, 50) without gap or overlap.
std::vector<std::string> numbered(const char *prefix, int first, int count) {
  std::vector<std::string> names;
  for (int i = first; i < first + count; ++i)
    names.push_back(prefix + std::to_string(i));
  return names;
}

// Every field of a table, doubles in hex so that equal means bit-equal
// (a NaN prints as nan, and compares equal to itself here).
struct Dump {
  // Switched off to compare a copy with its source, since the merge rewrites these names. It
  // governs data table headers and the INSNAME of a wavelength table; an OI_ARRAY prints its name
  // regardless.
  bool names = true;   // arrname and insname
  // Affects the records of data tables. The rows of a target table print their target_id whatever
  // this says, so a test that compares rows must set the expected number first.
  bool targets = true; // the records' target_id
  std::string s;

  // %a writes the exact binary value, so two doubles one bit apart give different text, where a
  // rounded decimal form could hide the difference. It also tells 0 from -0.
  void num(const char *name, double v) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, " %s=%a", name, v);
    s += buffer;
  }
  void num(const char *name, long v) {
    s += std::string(" ") + name + "=" + std::to_string(v);
  }
  // Without this overload an int argument would be ambiguous, because its conversions to long and
  // to double rank equally.
  void num(const char *name, int v) { num(name, static_cast<long>(v)); }
  // The quotes make trailing blanks visible, so "Vega" and "Vega " differ in the dump. Reading
  // stops at the terminator, so bytes behind it in a fixed-size field play no part.
  void str(const char *name, const char *v) {
    s += std::string(" ") + name + "='" + v + "'";
  }
  // One form serves float, double, integer and flag arrays. Widening a float to double is exact,
  // so bit equality survives it. The sta_index pair 1, 2 prints as " sta_index[ =0x1p+0 =0x1p+1]";
  // with n = 0 the array is not read, so it may be null.
  template <class T> void values(const char *name, const T *v, int n) {
    s += std::string(" ") + name + "[";
    for (int i = 0; i < n; ++i)
      num("", static_cast<double>(v[i]));
    s += "]";
  }
  // Shared by the three data table kinds, which have these fields in common. Printing numrec and
  // nwave ahead of the records makes a difference in size show at the start of the text.
  template <class T> void header(const T &t) {
    num("revision", t.revision);
    str("date_obs", t.date_obs);
    if (names) {
      str("arrname", t.arrname);
      str("insname", t.insname);
    }
    num("numrec", t.numrec);
    num("nwave", t.nwave);
    s += "\n";
  }
  // The target_id can be left out because a merged copy carries new numbers; tests check those
  // separately through target_ids.
  template <class R> void common(const R &r) {
    if (targets)
      num("target_id", r.target_id);
    num("time", r.time);
    num("mjd", r.mjd);
    num("int_time", r.int_time);
  }

  // The overloads named table let list<T> and the tests print a row or a table of any kind through
  // one name, chosen by the argument's type.
  void table(const target &t) {
    num("target_id", t.target_id);
    str("target", t.target);
    num("raep0", t.raep0);
    num("decep0", t.decep0);
    num("equinox", static_cast<double>(t.equinox));
    num("ra_err", t.ra_err);
    num("dec_err", t.dec_err);
    num("sysvel", t.sysvel);
    str("veltyp", t.veltyp);
    str("veldef", t.veldef);
    num("pmra", t.pmra);
    num("pmdec", t.pmdec);
    num("pmra_err", t.pmra_err);
    num("pmdec_err", t.pmdec_err);
    num("parallax", static_cast<double>(t.parallax));
    num("para_err", static_cast<double>(t.para_err));
    str("spectyp", t.spectyp);
    s += "\n";
  }
  void table(const oi_target &t) {
    num("OI_TARGET revision", t.revision);
    num("ntarget", t.ntarget);
    s += "\n";
    for (int i = 0; i < t.ntarget; ++i)
      table(t.targ[i]);
  }
  // A merged dataset has no OI_ARRAY, so this matters for dumps of inputs, where it shows whether
  // the merge altered their arrays.
  void table(const oi_array &t) {
    num("OI_ARRAY revision", t.revision);
    str("arrname", t.arrname);
    str("frame", t.frame);
    num("x", t.arrayx);
    num("y", t.arrayy);
    num("z", t.arrayz);
    num("nelement", t.nelement);
    for (int i = 0; i < t.nelement; ++i) {
      str("tel", t.elem[i].tel_name);
      str("sta", t.elem[i].sta_name);
      num("sta_index", t.elem[i].sta_index);
      num("diameter", static_cast<double>(t.elem[i].diameter));
      values("staxyz", t.elem[i].staxyz, 3);
    }
    s += "\n";
  }
  void table(const oi_wavelength &t) {
    num("OI_WAVELENGTH revision", t.revision);
    if (names)
      str("insname", t.insname);
    num("nwave", t.nwave);
    values("eff_wave", t.eff_wave, t.nwave);
    values("eff_band", t.eff_band, t.nwave);
    s += "\n";
  }
  // The records do not carry a length for their arrays, so the table's nwave bounds each of them,
  // here and in the two overloads that follow.
  void table(const oi_vis &t) {
    s += "OI_VIS";
    header(t);
    for (long r = 0; r < t.numrec; ++r) {
      const oi_vis_record &x = t.record[r];
      common(x);
      values("visamp", x.visamp, t.nwave);
      values("visamperr", x.visamperr, t.nwave);
      values("visphi", x.visphi, t.nwave);
      values("visphierr", x.visphierr, t.nwave);
      num("u", x.ucoord);
      num("v", x.vcoord);
      values("sta_index", x.sta_index, 2);
      values("flag", x.flag, t.nwave);
      s += "\n";
    }
  }
  void table(const oi_vis2 &t) {
    s += "OI_VIS2";
    header(t);
    for (long r = 0; r < t.numrec; ++r) {
      const oi_vis2_record &x = t.record[r];
      common(x);
      values("vis2data", x.vis2data, t.nwave);
      values("vis2err", x.vis2err, t.nwave);
      num("u", x.ucoord);
      num("v", x.vcoord);
      values("sta_index", x.sta_index, 2);
      values("flag", x.flag, t.nwave);
      s += "\n";
    }
  }
  void table(const oi_t3 &t) {
    s += "OI_T3";
    header(t);
    for (long r = 0; r < t.numrec; ++r) {
      const oi_t3_record &x = t.record[r];
      common(x);
      values("t3amp", x.t3amp, t.nwave);
      values("t3amperr", x.t3amperr, t.nwave);
      values("t3phi", x.t3phi, t.nwave);
      values("t3phierr", x.t3phierr, t.nwave);
      num("u1", x.u1coord);
      num("v1", x.v1coord);
      num("u2", x.u2coord);
      num("v2", x.v2coord);
      values("sta_index", x.sta_index, 3);
      values("flag", x.flag, t.nwave);
      s += "\n";
    }
  }
  // The stored count is printed beside the walked list, so a counter that has drifted from its
  // list shows up in a comparison. T must be the type the list really holds, since the cast is
  // unchecked.
  template <class T> void list(const char *name, int count, GList *l) {
    num(name, count);
    s += "\n";
    for (; l != nullptr; l = l->next)
      table(*static_cast<const T *>(l->data));
  }
  // Covers tables and counts but not the hash tables, which a test has to check on its own, as
  // InputsAreOnlyRead does by comparing their sizes.
  void dataset(const oi_fits &oi) {
    table(oi.targets);
    list<oi_array>("numArray", oi.numArray, oi.arrayList);
    list<oi_wavelength>("numWavelength", oi.numWavelength, oi.wavelengthList);
    list<oi_vis>("numVis", oi.numVis, oi.visList);
    list<oi_vis2>("numVis2", oi.numVis2, oi.vis2List);
    list<oi_t3>("numT3", oi.numT3, oi.t3List);
  }
};

std::string dump(const oi_fits &oi) {
  Dump d;
  d.dataset(oi);
  return d.s;
}

// Leaves out just what the merge may rewrite in a data table, so a copy and its source must give
// equal text in everything else. For a wavelength table it leaves out only the INSNAME.
template <class T> std::string dump_without_names_and_targets(const T &t) {
  Dump d;
  d.names = false;
  d.targets = false;
  d.table(t);
  return d.s;
}

// Ids are widened to long so that expected values can be written as one vector type for all table
// kinds.
template <class T> std::vector<long> target_ids(const T &t) {
  std::vector<long> ids;
  for (long r = 0; r < t.numrec; ++r)
    ids.push_back(t.record[r].target_id);
  return ids;
}

// Every block the dataset owns, and every table header.
std::set<const void *> blocks_of(const oi_fits &oi) {
  std::set<const void *> b;
  // Nulls are left out because two datasets may each have an empty table; a null in both sets
  // would look like a shared block.
  auto add = [&b](const void *p) {
    if (p != nullptr)
      b.insert(p);
  };
  add(oi.targets.targ);
  for (GList *l = oi.arrayList; l; l = l->next) {
    add(l->data);
    add(static_cast<oi_array *>(l->data)->elem);
  }
  for (GList *l = oi.wavelengthList; l; l = l->next) {
    auto *w = static_cast<oi_wavelength *>(l->data);
    add(w);
    add(w->eff_wave);
    add(w->eff_band);
  }
  for (GList *l = oi.visList; l; l = l->next) {
    auto *t = static_cast<oi_vis *>(l->data);
    add(t);
    add(t->record);
    // The casts give the braced list one element type, which a range-for over such a list needs;
    // the value arrays and the flags may point to different types.
    for (long r = 0; r < t->numrec; ++r)
      for (const void *p : {(const void *)t->record[r].visamp,
                            (const void *)t->record[r].visamperr,
                            (const void *)t->record[r].visphi,
                            (const void *)t->record[r].visphierr,
                            (const void *)t->record[r].flag})
        add(p);
  }
  for (GList *l = oi.vis2List; l; l = l->next) {
    auto *t = static_cast<oi_vis2 *>(l->data);
    add(t);
    add(t->record);
    for (long r = 0; r < t->numrec; ++r)
      for (const void *p : {(const void *)t->record[r].vis2data,
                            (const void *)t->record[r].vis2err,
                            (const void *)t->record[r].flag})
        add(p);
  }
  for (GList *l = oi.t3List; l; l = l->next) {
    auto *t = static_cast<oi_t3 *>(l->data);
    add(t);
    add(t->record);
    for (long r = 0; r < t->numrec; ++r)
      for (const void *p : {(const void *)t->record[r].t3amp,
                            (const void *)t->record[r].t3amperr,
                            (const void *)t->record[r].t3phi,
                            (const void *)t->record[r].t3phierr,
                            (const void *)t->record[r].flag})
        add(p);
  }
  return b;
}

// What every merged dataset is: no OI_ARRAY, counts that agree with the
// lists, targets numbered by position, each wavelength table indexed under
// its own name inside itself, every copied table detached from its array
// and naming a target of the output or none (0).
void expect_merged_shape(const oi_fits &out) {
  // The assertions in this helper that are fatal return from the helper alone, so a test that
  // calls it carries on after such a failure.
  EXPECT_EQ(out.numArray, 0);
  EXPECT_EQ(out.arrayList, nullptr);
  // Fatal, because the next line hands the table to GLib, which needs a real one. A merge without
  // arrays must still create the index, only empty.
  ASSERT_NE(out.arrayHash, nullptr);
  EXPECT_EQ(g_hash_table_size(out.arrayHash), 0u);
  EXPECT_EQ(out.numWavelength,
            static_cast<int>(g_list_length(out.wavelengthList)));
  EXPECT_EQ(out.numVis, static_cast<int>(g_list_length(out.visList)));
  EXPECT_EQ(out.numVis2, static_cast<int>(g_list_length(out.vis2List)));
  EXPECT_EQ(out.numT3, static_cast<int>(g_list_length(out.t3List)));
  EXPECT_GE(out.targets.revision, 1);
  EXPECT_LE(out.targets.ntarget, OI_MERGE_MAX_TARGETS);
  // With ids equal to position plus one, any id from 1 to ntarget names an existing row, which is
  // what makes the plain range check on the records below sufficient.
  for (int i = 0; i < out.targets.ntarget; ++i)
    EXPECT_EQ(out.targets.targ[i].target_id, i + 1);

  ASSERT_NE(out.wavelengthHash, nullptr);
  // Equal sizes mean that no two output tables share a name: a second table under the same name
  // would replace the first entry and leave the index one short.
  EXPECT_EQ(g_hash_table_size(out.wavelengthHash),
            static_cast<guint>(out.numWavelength));
  for (GList *l = out.wavelengthList; l; l = l->next) {
    auto *w = static_cast<oi_wavelength *>(l->data);
    // The lookup is given a temporary copy of the name, so it succeeds only if keys are matched by
    // their characters. Passing w->insname itself would also succeed in an index that compares
    // addresses.
    EXPECT_EQ(oi_fits_lookup_wavelength(&out, std::string(w->insname).c_str()), w)
        << w->insname;
  }
  GHashTableIter iter;
  gpointer key, value;
  g_hash_table_iter_init(&iter, out.wavelengthHash);
  // This compares addresses, not text. A key that pointed into an input's table would read the
  // same now but dangle once that input is released.
  while (g_hash_table_iter_next(&iter, &key, &value))
    EXPECT_EQ(key, static_cast<oi_wavelength *>(value)->insname)
        << "index keys live inside the output's own tables";

  // Generic over the three table kinds. Its checks are non-fatal, so one bad record does not hide
  // problems in later ones.
  auto data = [&out](auto *t) {
    EXPECT_STREQ(t->arrname, "");
    for (long r = 0; r < t->numrec; ++r) {
      EXPECT_GE(t->record[r].target_id, 0);
      EXPECT_LE(t->record[r].target_id, out.targets.ntarget);
    }
  };
  for (GList *l = out.visList; l; l = l->next)
    data(static_cast<oi_vis *>(l->data));
  for (GList *l = out.vis2List; l; l = l->next)
    data(static_cast<oi_vis2 *>(l->data));
  for (GList *l = out.t3List; l; l = l->next)
    data(static_cast<oi_t3 *>(l->data));
}

// Names come back as strings in row order, which is also the order of the ids, so comparing the
// vector checks membership and numbering at once.
std::vector<std::string> target_names(const oi_fits &oi) {
  std::vector<std::string> names;
  for (int i = 0; i < oi.targets.ntarget; ++i)
    names.push_back(oi.targets.targ[i].target);
  return names;
}

std::vector<std::string> wavelength_names(const oi_fits &oi) {
  std::vector<std::string> names;
  for (GList *l = oi.wavelengthList; l; l = l->next)
    names.push_back(static_cast<oi_wavelength *>(l->data)->insname);
  return names;
}

// For data tables of type T, in list order. As strings they compare by content, and they stay
// valid after the dataset is released.
template <class T> std::vector<std::string> insnames(GList *list) {
  std::vector<std::string> names;
  for (; list != nullptr; list = list->next)
    names.push_back(static_cast<T *>(list->data)->insname);
  return names;
}

// A merged dataset that releases itself. The storage starts as garbage:
// the merge must initialise it.
struct Merged {
  oi_fits oi;
  // The value -1 marks storage that no merge has filled yet, so it must differ from every result
  // code the merge returns.
  int result = -1;
  Merged() { std::memset(&oi, 0xA5, sizeof oi); }
  ~Merged() {
    // Without the check, a test that ended before merging would release pointers made of the 0xA5
    // fill. Any other result, a refusal for too many targets included, leaves a dataset that has
    // to be released.
    if (result != -1)
      free_oi_fits(&oi);
  }
  // A copy would hold the same pointers, and both destructors would release them.
  Merged(const Merged &) = delete;
  Merged &operator=(const Merged &) = delete;
  // Gives read access alone; a test that wants to change the output goes through oi.
  const oi_fits *operator->() const { return &oi; }
};

// Every GLib message of a test is kept; a test that expects some takes
// them, and any left over fails it.
class Merge : public ::testing::Test {
protected:
  void SetUp() override {
    // The former handler is kept for TearDown. A lambda without captures converts to the C
    // function pointer GLib takes, so the fixture travels as the user data instead.
    previous_ = g_log_set_default_handler(
        [](const gchar *, GLogLevelFlags level, const gchar *message,
           gpointer self) {
          auto *test = static_cast<Merge *>(self);
          // The level is a bit mask that can carry further flags beside the severity, hence the
          // test with & rather than ==. Criticals go to others_, which no test can take, so they
          // always fail the test.
          if (level & G_LOG_LEVEL_WARNING)
            test->warnings_.push_back(message);
          else
            test->others_.push_back(message);
        },
        this);
  }
  void TearDown() override {
    // Restored before anything else, since the handler holds a pointer to this fixture, which is
    // destroyed after TearDown. The test body's locals are gone by now, so messages raised while
    // releasing them have been collected too.
    g_log_set_default_handler(previous_, nullptr);
    for (const std::string &w : warnings_)
      ADD_FAILURE() << "unexpected warning: " << w;
    for (const std::string &m : others_)
      ADD_FAILURE() << "unexpected message: " << m;
  }
  std::vector<std::string> take_warnings() {
    std::vector<std::string> w;
    // The swap empties the member, so in a test that loops over cases each round sees its own
    // warnings, and TearDown finds none that were expected.
    w.swap(warnings_);
    return w;
  }

  // Inputs are merged in the order written. The result is stored but not checked, which is left to
  // the test.
  void merge(Merged &out, std::initializer_list<Dataset *> inputs) {
    GList *inList = nullptr;
    for (Dataset *ds : inputs)
      inList = g_list_append(inList, ds->get());
    out.result = merge_oi_fits_list(inList, &out.oi);
    // Releases the list cells alone; the datasets stay with the test, and the output must not
    // depend on the list.
    g_list_free(inList);
  }

private:
  GLogFunc previous_ = nullptr;
  std::vector<std::string> warnings_, others_;
};

// ---------------------------------------------------------------------------
// Driver
// ---------------------------------------------------------------------------

TEST_F(Merge, EmptyInputListGivesAnEmptyDataset) {
  Merged out;
  // A null GList pointer is GLib's empty list, so this is a valid call with no inputs and not an
  // error case.
  out.result = merge_oi_fits_list(nullptr, &out.oi);
  EXPECT_EQ(out.result, OI_MERGE_OK);
  expect_merged_shape(out.oi);
  EXPECT_EQ(out->targets.revision, 1);
  EXPECT_EQ(out->targets.ntarget, 0);
  EXPECT_EQ(out->numWavelength + out->numVis + out->numVis2 + out->numT3, 0);
  EXPECT_EQ(out->wavelengthList, nullptr);
  EXPECT_EQ(out->visList, nullptr);
  EXPECT_EQ(out->vis2List, nullptr);
  EXPECT_EQ(out->t3List, nullptr);
}

// One input comes out as itself less its arrays, with its targets numbered
// 1 to n by first appearance, duplicate names dropped and identical channel
// sets collapsed; also when given to merge_oi_fits alone before its null.
TEST_F(Merge, SingleInput) {
  Dataset in;
  // Id 4 becomes 1 and id 9 becomes 2. The third row repeats "beta", so its id 2 also leads to 1.
  // None of the new numbers equals its old id, so an id copied through unchanged would be noticed.
  set_targets(in, {"beta", "alpha", "beta"}, {4, 9, 2});
  in.add(builders::make_array("VLTI", 4));
  // W1 and W2 have equal channels and W3 starts elsewhere, so W2 disappears and the OI_VIS that
  // names it must come out naming W1.
  in.add(builders::make_wavelength("W1", 3))
      .add(builders::make_wavelength("W2", 3))
      .add(builders::make_wavelength("W3", 3, 2.0e-6f));
  in.add(builders::make_vis("W2", "VLTI", 3, 3, {2, 9, 4}));
  // One id for two records: the builder repeats the ids given over the records, so both name 9,
  // "alpha", and both come out as 2.
  in.add(builders::make_vis2("W1", "VLTI", 2, 3, {9}));
  in.add(builders::make_t3("W3", "VLTI", 1, 3, {4}));
  in.index();

  Merged viaList, viaVarargs;
  merge(viaList, {&in});
  // Arguments of a variadic call are not converted to a parameter type, so the end marker is
  // passed explicitly as an oi_fits pointer.
  viaVarargs.result =
      merge_oi_fits(&viaVarargs.oi, in.get(), static_cast<oi_fits *>(nullptr));
  for (Merged *out : {&viaList, &viaVarargs}) {
    ASSERT_EQ(out->result, OI_MERGE_OK);
    expect_merged_shape(out->oi);
    EXPECT_EQ(target_names(out->oi), (std::vector<std::string>{"beta", "alpha"}));
    EXPECT_EQ(wavelength_names(out->oi), (std::vector<std::string>{"W1", "W3"}));
    ASSERT_EQ(out->oi.numVis, 1);
    ASSERT_EQ(out->oi.numVis2, 1);
    ASSERT_EQ(out->oi.numT3, 1);
    EXPECT_STREQ(nth<oi_vis>(out->oi.visList, 0)->insname, "W1");
    EXPECT_EQ(target_ids(*nth<oi_vis>(out->oi.visList, 0)),
              (std::vector<long>{1, 2, 1}));
    EXPECT_EQ(target_ids(*nth<oi_vis2>(out->oi.vis2List, 0)),
              (std::vector<long>{2, 2}));
    EXPECT_EQ(target_ids(*nth<oi_t3>(out->oi.t3List, 0)), (std::vector<long>{1}));
  }
  // Both entry points must agree bit for bit in every table, beyond the details picked out above.
  EXPECT_EQ(dump(viaList.oi), dump(viaVarargs.oi));
}

// merge_oi_fits takes its inputs up to the null, in argument order.
TEST_F(Merge, VarargsEndAtTheNullPointer) {
  Dataset d[4];
  for (int i = 0; i < 4; ++i) {
    // The input's own name has id 2 in every dataset but a different number in the output, own0
    // getting 2 and own3 getting 5, so a single id map shared by all inputs would fail.
    set_targets(d[i], {"common", "own" + std::to_string(i)});
    d[i].add(builders::make_wavelength("W", 2));
    oi_vis *pVis = builders::make_vis("W", "", 1, 2, {2}, i);
    // The date serves as a label that the merge copies unchanged, so the output shows which input
    // a table came from.
    std::snprintf(pVis->date_obs, sizeof pVis->date_obs, "input %d", i);
    d[i].add(pVis);
  }
  oi_fits *const end = nullptr;
  for (int n = 1; n <= 4; ++n) {
    SCOPED_TRACE(std::to_string(n) + " inputs");
    Merged out;
    // The number of arguments in a variadic call is fixed at compile time, so each count needs a
    // call of its own.
    switch (n) {
    case 1:
      out.result = merge_oi_fits(&out.oi, d[0].get(), end);
      break;
    case 2:
      out.result = merge_oi_fits(&out.oi, d[0].get(), d[1].get(), end);
      break;
    case 3:
      out.result =
          merge_oi_fits(&out.oi, d[0].get(), d[1].get(), d[2].get(), end);
      break;
    default:
      out.result = merge_oi_fits(&out.oi, d[0].get(), d[1].get(), d[2].get(),
                                 d[3].get(), end);
    }
    ASSERT_EQ(out.result, OI_MERGE_OK);
    expect_merged_shape(out.oi);
    ASSERT_EQ(out->numVis, n);
    // One row for "common", shared by the inputs, and one for each input's own name.
    ASSERT_EQ(out->targets.ntarget, n + 1);
    EXPECT_EQ(out->numWavelength, 1);
    for (int i = 0; i < n; ++i) {
      const oi_vis *pVis = nth<oi_vis>(out->visList, i);
      EXPECT_EQ(std::string(pVis->date_obs), "input " + std::to_string(i));
      // Each input's own target is the (i + 2)-th name seen.
      EXPECT_EQ(target_ids(*pVis), (std::vector<long>{i + 2}));
    }
  }
}

// The same dataset given twice: its names once, its data twice.
TEST_F(Merge, SameInputTwice) {
  Dataset in;
  set_targets(in, {"a", "b"});
  in.add(builders::make_wavelength("W", 3));
  in.add(builders::make_vis2("W", "", 2, 3, {2, 1}));
  Merged out;
  out.result = merge_oi_fits(&out.oi, in.get(), in.get(),
                             static_cast<oi_fits *>(nullptr));
  ASSERT_EQ(out.result, OI_MERGE_OK);
  expect_merged_shape(out.oi);
  EXPECT_EQ(target_names(out.oi), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(out->numWavelength, 1);
  // Data tables are never compared with one another, so an input given twice contributes its
  // measurements twice, while its names and channels match what its first pass put there.
  ASSERT_EQ(out->numVis2, 2);
  EXPECT_EQ(dump_without_names_and_targets(*nth<oi_vis2>(out->vis2List, 0)),
            dump_without_names_and_targets(*nth<oi_vis2>(out->vis2List, 1)));
}

// ---------------------------------------------------------------------------
// Target merge
// ---------------------------------------------------------------------------

struct TargetInput {
  std::vector<std::string> names;
  // Runs parallel to names; both are empty for an input without targets.
  std::vector<int> ids;
  std::vector<int> records; // TARGET_ID of each record of the input's OI_VIS
  std::vector<long> renumbered; // expected TARGET_ID of the copy's records
};

struct TargetCase {
  const char *what;
  std::vector<TargetInput> inputs;
  // The expected names in output row order, so the position of a name here, counted from 1, is its
  // new id.
  std::vector<std::string> merged;
};

TEST_F(Merge, TargetsAreNumberedByFirstAppearanceOfTheirName) {
  // In the first case Vega and Altair become 1 and 2. The second input's Deneb is new and becomes
  // 3, while its Vega, id 5 there, is known as 1, so records {5, 1} come out as {1, 3}. With ids
  // {7, 7} a record naming 7 goes to P, yet Q still gets its row.
  const TargetCase cases[] = {
      {"one name in two inputs under different ids",
       {{{"Vega", "Altair"}, {1, 2}, {1, 2, 1}, {1, 2, 1}},
        {{"Deneb", "Vega"}, {1, 5}, {5, 1}, {1, 3}}},
       {"Vega", "Altair", "Deneb"}},
      {"one name twice in one input",
       {{{"X", "Y", "X"}, {1, 2, 3}, {1, 2, 3}, {1, 2, 1}}},
       {"X", "Y"}},
      {"case and trailing blanks make different names",
       {{{"vega", "Vega", "Vega "}, {1, 2, 3}, {3, 2, 1}, {3, 2, 1}},
        {{"VEGA", "Vega"}, {1, 2}, {2, 1}, {2, 4}}},
       {"vega", "Vega", "Vega ", "VEGA"}},
      {"input ids play no part",
       {{{"B", "A"}, {100, -3}, {-3, 100}, {2, 1}},
        {{"A", "B"}, {100, -3}, {-3, 100}, {1, 2}}},
       {"B", "A"}},
      {"a repeated id names the first row's target",
       {{{"P", "Q"}, {7, 7}, {7}, {1}}},
       {"P", "Q"}},
      {"an input without targets",
       {{{}, {}, {}, {}}, {{"Z"}, {1}, {1}, {1}}, {{}, {}, {}, {}}},
       {"Z"}},
      {"the empty name is a name",
       {{{"", "A"}, {1, 2}, {2, 1}, {2, 1}}, {{"A", ""}, {1, 2}, {2}, {1}}},
       {"", "A"}},
  };
  for (const TargetCase &c : cases) {
    SCOPED_TRACE(c.what);
    // The datasets sit on the heap because inList keeps pointers obtained from them while the
    // vector grows; storing them by value would move them.
    std::vector<std::unique_ptr<Dataset>> inputs;
    GList *inList = nullptr;
    for (const TargetInput &ti : c.inputs) {
      inputs.push_back(std::make_unique<Dataset>());
      Dataset &ds = *inputs.back();
      set_targets(ds, ti.names, ti.ids);
      ds.add(builders::make_wavelength("W", 1));
      // For an input without targets this makes a table with no records. It is still copied, which
      // is why numVis is expected to equal the number of inputs.
      ds.add(builders::make_vis("W", "", static_cast<long>(ti.records.size()),
                                1, ti.records));
      inList = g_list_append(inList, ds.get());
    }
    Merged out;
    out.result = merge_oi_fits_list(inList, &out.oi);
    g_list_free(inList);
    ASSERT_EQ(out.result, OI_MERGE_OK);
    expect_merged_shape(out.oi);
    EXPECT_EQ(target_names(out.oi), c.merged);
    ASSERT_EQ(out->numVis, static_cast<int>(c.inputs.size()));
    // Tables come out in input order with one OI_VIS per input, so the i-th copy belongs to the
    // i-th input.
    for (std::size_t i = 0; i < c.inputs.size(); ++i)
      EXPECT_EQ(target_ids(*nth<oi_vis>(out->visList, static_cast<int>(i))),
                c.inputs[i].renumbered)
          << "input " << i;
  }
}

// The first row seen with a name gives every field of the output row but
// its number; later rows of that name are dropped unread.
TEST_F(Merge, FirstRowOfANameGivesItsFields) {
  Dataset a, b;
  // Seeds 0 and 1 here against 50 to 52 in b give the two Altair rows, and the two Vega rows,
  // different fields. A merge that took the later row would therefore be seen.
  set_targets(a, {"Altair", "Vega"}, {10, 20}, 1, 0);
  set_targets(b, {"Vega", "Deneb", "Altair"}, {1, 2, 3}, 1, 50);
  Merged out;
  merge(out, {&a, &b});
  ASSERT_EQ(out.result, OI_MERGE_OK);
  ASSERT_EQ(out->targets.ntarget, 3);
  // Expected sources in output order: Altair and Vega from a, then Deneb, the only row of b whose
  // name is new.
  const target *sources[] = {&a->targets.targ[0], &a->targets.targ[1],
                             &b->targets.targ[1]};
  for (int i = 0; i < 3; ++i) {
    // A struct copy with its number replaced, so the dump comparison covers every field and not
    // just a selection.
    target expected = *sources[i];
    expected.target_id = i + 1;
    Dump want, got;
    want.table(expected);
    got.table(out->targets.targ[i]);
    EXPECT_EQ(got.s, want.s);
  }
}

TEST_F(Merge, TargetRevisionIsTheLargestOfTheInputsAndAtLeastOne) {
  struct Case {
    std::vector<int> revisions;
    int merged;
  };
  // The floor of 1 shows in {0, 0}, {-4} and the case without inputs. {2, 1} and {3, 1, 2} rule
  // out taking the last revision, {1, 2} rules out taking the first.
  const Case cases[] = {{{1, 2}, 2}, {{2, 1}, 2}, {{0, 0}, 1}, {{}, 1},
                        {{3, 1, 2}, 3}, {{-4}, 1}, {{1}, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.revisions));
    std::vector<std::unique_ptr<Dataset>> inputs;
    GList *inList = nullptr;
    int n = 0;
    for (int revision : c.revisions) {
      inputs.push_back(std::make_unique<Dataset>());
      // A fresh name for each input keeps all rows distinct, so the revision is the only thing the
      // inputs compete on.
      set_targets(*inputs.back(), {"t" + std::to_string(n++)}, {}, revision);
      inList = g_list_append(inList, inputs.back()->get());
    }
    Merged out;
    out.result = merge_oi_fits_list(inList, &out.oi);
    g_list_free(inList);
    ASSERT_EQ(out.result, OI_MERGE_OK);
    EXPECT_EQ(out->targets.revision, c.merged);
  }
}

// merge_oi_target by itself: the map from name to new id, keyed by the
// inputs' own strings.
TEST_F(Merge, TargetMergeReturnsTheMapFromNameToNewId) {
  Dataset a, b;
  set_targets(a, {"x", "y"}, {8, 9});
  set_targets(b, {"y", "z"}, {1, 2});
  GList *inList = g_list_append(g_list_append(nullptr, a.get()), b.get());
  oi_fits out;
  // Called on its own, merge_oi_target adds to a dataset that must already be initialised; the
  // full merge, by contrast, is handed raw storage.
  init_oi_fits(&out);
  GHashTable *ids = merge_oi_target(inList, &out);
  ASSERT_NE(ids, nullptr);
  // Four rows but three names, since "y" occurs in both inputs.
  EXPECT_EQ(g_hash_table_size(ids), 3u);
  const struct {
    const char *name;
    int id;
  } expected[] = {{"x", 1}, {"y", 2}, {"z", 3}};
  for (const auto &e : expected) {
    // The values are pointers to int, not integers packed into the pointer, so a missing name
    // gives null and cannot be mistaken for an id.
    auto *id = static_cast<int *>(g_hash_table_lookup(ids, e.name));
    ASSERT_NE(id, nullptr) << e.name;
    EXPECT_EQ(*id, e.id) << e.name;
  }
  EXPECT_EQ(target_names(out), (std::vector<std::string>{"x", "y", "z"}));
  // The map belongs to the caller. Since its keys lie in the inputs, it can be used only as long
  // as they live; here it goes while a and b still exist.
  g_hash_table_destroy(ids);
  free_oi_fits(&out);
  g_list_free(inList);
}

// At most 99 distinct names; the 100th is refused with one warning, and the
// output keeps the first 99 rows and nothing else.
TEST_F(Merge, NinetyNineTargetsMerge) {
  struct Case {
    const char *what;
    std::vector<std::string> first, second;
  };
  // s0 to s59 followed by s30 to s98 makes 129 rows with 99 distinct names, so a limit that
  // counted rows rather than names would refuse this input.
  std::vector<std::string> repeated = numbered("s", 0, 60);
  const std::vector<std::string> more = numbered("s", 30, 69);
  repeated.insert(repeated.end(), more.begin(), more.end()); // s0..s98, twice over
  const Case cases[] = {
      {"all in one input", numbered("s", 0, 99), {}},
      {"split over two", numbered("s", 0, 50), numbered("s", 50, 49)},
      {"with repeats", repeated, numbered("s", 0, 99)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Dataset a, b;
    set_targets(a, c.first);
    set_targets(b, c.second);
    a.add(builders::make_wavelength("W", 1));
    // The records name the first and the last row of a. In the case with repeats the last row is
    // number 129, holds s98 and must come out as 99.
    a.add(builders::make_vis("W", "", 2, 1, {1, static_cast<int>(c.first.size())}));
    // b has no wavelength table, so the name W is not in its map and passes through unchanged.
    if (!c.second.empty())
      b.add(builders::make_vis2("W", "", 1, 1, {1}));
    Merged out;
    merge(out, {&a, &b});
    ASSERT_EQ(out.result, OI_MERGE_OK);
    expect_merged_shape(out.oi);
    EXPECT_EQ(target_names(out.oi), numbered("s", 0, 99));
    // Names are numbered sN, and sN is the (N + 1)-th name seen.
    EXPECT_EQ(target_ids(*nth<oi_vis>(out->visList, 0)),
              (std::vector<long>{1, std::stol(c.first.back().substr(1)) + 1}));
    // The second input's table is expected only where one was added.
    EXPECT_EQ(out->numVis2, c.second.empty() ? 0 : 1);
  }
}

TEST_F(Merge, TheHundredthTargetFails) {
  struct Case {
    const char *what;
    std::vector<std::string> first, second;
  };
  // In the second case s5 is already known and s99 is the 100th name, so the refusal comes in the
  // middle of the second input, after a has been taken in completely.
  const Case cases[] = {
      {"100 in one input", numbered("s", 0, 100), {}},
      {"the 100th in the second input", numbered("s", 0, 99),
       {"s5", "s99", "s100"}},
      {"far too many", numbered("s", 0, 150), numbered("t", 0, 10)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Dataset a, b;
    set_targets(a, c.first);
    set_targets(b, c.second);
    a.add(builders::make_wavelength("W", 1));
    a.add(builders::make_vis("W", "", 3, 1, {1, 99, 100}));
    b.add(builders::make_wavelength("V", 2));
    b.add(builders::make_t3("V", "", 1, 2, {1}));
    Merged out;
    merge(out, {&a, &b});
    EXPECT_EQ(out.result, OI_MERGE_TOO_MANY_TARGETS);
    const std::vector<std::string> warnings = take_warnings();
    // A single warning even when 51 names of the first input and 10 of the second are over the
    // limit: the merge stops at the first name it cannot take.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("99"), std::string::npos) << warnings[0];
    // A refused merge still has to leave a well-formed dataset, with both indexes present and
    // empty, so that the caller can inspect and release it as usual.
    expect_merged_shape(out.oi);
    EXPECT_EQ(target_names(out.oi), numbered("s", 0, 99));
    // Wavelength and data tables are not merged after a refusal, even those whose targets did fit.
    // That is also why the records naming id 100 bring no warning of their own.
    EXPECT_EQ(out->numWavelength, 0);
    EXPECT_EQ(out->numVis, 0);
    EXPECT_EQ(out->numVis2, 0);
    EXPECT_EQ(out->numT3, 0);
    EXPECT_EQ(out->wavelengthList, nullptr);
    EXPECT_EQ(out->visList, nullptr);
    EXPECT_EQ(out->t3List, nullptr);
  }
}

TEST_F(Merge, TargetMergeAloneRefusesTheHundredthName) {
  Dataset a;
  set_targets(a, numbered("n", 1, 100));
  GList *inList = g_list_append(nullptr, a.get());
  oi_fits out;
  init_oi_fits(&out);
  // The null return means there is no map to destroy. The output still holds n1 to n99 and is
  // released by the caller.
  EXPECT_EQ(merge_oi_target(inList, &out), nullptr);
  EXPECT_EQ(take_warnings().size(), 1u);
  EXPECT_EQ(target_names(out), numbered("n", 1, 99));
  free_oi_fits(&out);
  g_list_free(inList);
}

// A record whose TARGET_ID names no row of its own input has no target: it
// gets 0, never the new number of some other target, and each table
// holding such records says so once.
TEST_F(Merge, RecordsNamingNoTargetOfTheirInputGetZero) {
  Dataset a, b;
  // "A" was 2 in its input and is 1 in the output: a record that named the
  // missing 1 must not come to name it.
  set_targets(a, {"A"}, {2});
  a.add(builders::make_wavelength("W", 2));
  a.add(builders::make_vis("W", "", 4, 2, {1, 2, 1, 3}));
  a.add(builders::make_vis2("W", "", 2, 2, {2}));
  a.add(builders::make_t3("W", "", 1, 2, {5}));
  // No target table at all.
  b.add(builders::make_vis2("W", "", 2, 2, {1, 0}));
  // Expected from this: a's OI_VIS {1, 2, 1, 3} becomes {0, 1, 0, 0}, its OI_VIS2 has both records
  // on "A", and b's OI_VIS2 {1, 0} becomes {0, 0}.
  Merged out;
  merge(out, {&a, &b});
  EXPECT_EQ(out.result, OI_MERGE_OK);
  expect_merged_shape(out.oi);
  EXPECT_EQ(target_names(out.oi), (std::vector<std::string>{"A"}));
  EXPECT_EQ(target_ids(*nth<oi_vis>(out->visList, 0)),
            (std::vector<long>{0, 1, 0, 0}));
  EXPECT_EQ(target_ids(*nth<oi_vis2>(out->vis2List, 0)), (std::vector<long>{1, 1}));
  EXPECT_EQ(target_ids(*nth<oi_vis2>(out->vis2List, 1)), (std::vector<long>{0, 0}));
  EXPECT_EQ(target_ids(*nth<oi_t3>(out->t3List, 0)), (std::vector<long>{0}));
  const std::vector<std::string> warnings = take_warnings();
  // Three bad records in one OI_VIS still make one warning, and a's OI_VIS2 makes none. The order
  // is by table kind before input, so b's OI_VIS2 is reported ahead of a's OI_T3.
  ASSERT_EQ(warnings.size(), 3u) << "one per table with such records";
  EXPECT_NE(warnings[0].find("OI_VIS"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[1].find("OI_VIS2"), std::string::npos) << warnings[1];
  EXPECT_NE(warnings[2].find("OI_T3"), std::string::npos) << warnings[2];
}

// ---------------------------------------------------------------------------
// Wavelength merge
// ---------------------------------------------------------------------------

// Channels by a letter, so that a case reads as a few lines: equal letters
// are equal channels.
oi_wavelength *channels(const char *insname, char set) {
  switch (set) {
  case 'a':
    return builders::make_wavelength(insname, 3, 1.5e-6f);
  case 'b':
    return builders::make_wavelength(insname, 3, 2.0e-6f);
  case 'c':
    return builders::make_wavelength(insname, 3, 1.1e-6f);
  case 'd':
    return builders::make_wavelength(insname, 3, 1.0e-5f);
  case 'l': // 'a' and one more channel
    return builders::make_wavelength(insname, 4, 1.5e-6f);
  case '0':
    return builders::make_wavelength(insname, 0);
  }
  return nullptr;
}

struct WaveTable {
  const char *insname;
  char set;
};
struct WaveInput {
  std::vector<WaveTable> tables;
  std::vector<const char *> data;        // INSNAME of each OI_VIS2
  // Runs parallel to data: the i-th name here is what the copy of the i-th table must carry.
  std::vector<const char *> mappedData;  // INSNAME of each copy
};
struct WaveOut {
  const char *insname;
  char set;
};
struct WaveCase {
  const char *what;
  std::vector<WaveInput> inputs;
  std::vector<WaveOut> merged;
};

TEST_F(Merge, WavelengthTablesOnePerChannelSet) {
  // A new table whose name is taken gets "ins" and its position in three digits. With A and ins003
  // in the output, the second input's A would be table 3; ins003 is in use, so the number goes up
  // to ins004. In the next case table 4 finds ins004 in use and becomes ins005.
  const WaveCase cases[] = {
      {"same name, same channels",
       {{{{"AMBER", 'a'}}, {"AMBER"}, {"AMBER"}},
        {{{"AMBER", 'a'}}, {"AMBER"}, {"AMBER"}}},
       {{"AMBER", 'a'}}},
      {"same name, other channels: the copy is named by its position",
       {{{{"AMBER", 'a'}}, {"AMBER"}, {"AMBER"}},
        {{{"AMBER", 'b'}}, {"AMBER"}, {"ins002"}}},
       {{"AMBER", 'a'}, {"ins002", 'b'}}},
      {"other name, same channels: the first name stands",
       {{{{"AMBER", 'a'}}, {"AMBER"}, {"AMBER"}},
        {{{"GRAVITY", 'a'}}, {"GRAVITY"}, {"AMBER"}}},
       {{"AMBER", 'a'}}},
      {"a different channel count never matches",
       {{{{"AMBER", 'a'}}, {"AMBER"}, {"AMBER"}},
        {{{"AMBER", 'l'}, {"X", 'a'}}, {"X", "AMBER"}, {"AMBER", "ins002"}}},
       {{"AMBER", 'a'}, {"ins002", 'l'}}},
      {"two tables without channels always match",
       {{{{"E1", '0'}}, {"E1"}, {"E1"}}, {{{"E2", '0'}}, {"E2"}, {"E1"}}},
       {{"E1", '0'}}},
      {"tables of one input match each other",
       {{{{"X", 'a'}, {"Y", 'a'}, {"Z", 'b'}}, {"Y", "Z", "X"}, {"X", "Z", "X"}}},
       {{"X", 'a'}, {"Z", 'b'}}},
      {"one name twice in one input: the later table's name wins",
       {{{{"X", 'a'}, {"X", 'b'}}, {"X", "X"}, {"ins002", "ins002"}}},
       {{"X", 'a'}, {"ins002", 'b'}}},
      {"a generated name already taken: the next free number",
       {{{{"A", 'a'}, {"ins003", 'b'}}, {"A", "ins003"}, {"A", "ins003"}},
        {{{"A", 'c'}}, {"A"}, {"ins004"}}},
       {{"A", 'a'}, {"ins003", 'b'}, {"ins004", 'c'}}},
      {"a taken name taken again",
       {{{{"A", 'a'}, {"ins003", 'b'}}, {"ins003"}, {"ins003"}},
        {{{"A", 'c'}}, {"A"}, {"ins004"}},
        {{{"ins004", 'd'}, {"A", 'a'}}, {"ins004", "A"}, {"ins005", "A"}}},
       {{"A", 'a'}, {"ins003", 'b'}, {"ins004", 'c'}, {"ins005", 'd'}}},
      {"a data table naming a table its input lacks keeps the name",
       {{{{"A", 'a'}}, {"A", "MISSING"}, {"A", "MISSING"}},
        {{}, {"A"}, {"A"}}},
       {{"A", 'a'}}},
  };
  for (const WaveCase &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::unique_ptr<Dataset>> inputs;
    GList *inList = nullptr;
    std::vector<const char *> expectedData;
    for (const WaveInput &wi : c.inputs) {
      inputs.push_back(std::make_unique<Dataset>());
      Dataset &ds = *inputs.back();
      // Every record needs a target in its own input; without this row each data table would raise
      // the warning about missing targets, and TearDown would fail the test.
      set_targets(ds, {"star"});
      for (const WaveTable &t : wi.tables)
        ds.add(channels(t.insname, t.set));
      // These tables have three channels whatever the wavelength table they name holds, since this
      // test looks at their names and not at their values.
      for (const char *insname : wi.data)
        ds.add(builders::make_vis2(insname, "ARR", 1, 3));
      ds.index();
      inList = g_list_append(inList, ds.get());
      // The output lists the OI_VIS2 tables input after input, so the expected names are simply
      // joined in that order.
      expectedData.insert(expectedData.end(), wi.mappedData.begin(),
                          wi.mappedData.end());
    }
    Merged out;
    out.result = merge_oi_fits_list(inList, &out.oi);
    g_list_free(inList);
    ASSERT_EQ(out.result, OI_MERGE_OK);
    expect_merged_shape(out.oi);

    ASSERT_EQ(out->numWavelength, static_cast<int>(c.merged.size()));
    for (std::size_t i = 0; i < c.merged.size(); ++i) {
      const oi_wavelength *pOut =
          nth<oi_wavelength>(out->wavelengthList, static_cast<int>(i));
      EXPECT_STREQ(pOut->insname, c.merged[i].insname);
      // Builds the expected channels afresh from the letter. The empty name does not matter
      // because the comparison leaves names out.
      oi_wavelength *pWant = channels("", c.merged[i].set);
      EXPECT_EQ(dump_without_names_and_targets(*pOut),
                dump_without_names_and_targets(*pWant))
          << "output table " << i;
      // free_oi_wavelength releases what the table holds, not the struct itself, so a table
      // outside any dataset also needs the free that follows.
      free_oi_wavelength(pWant);
      std::free(pWant);
    }
    EXPECT_EQ(insnames<oi_vis2>(out->vis2List),
              std::vector<std::string>(expectedData.begin(), expectedData.end()));
  }
}

// merge_all_oi_wavelength by itself: one map per input, from the input's
// names to the names inside the output's tables.
TEST_F(Merge, WavelengthMergeReturnsOneMapPerInput) {
  // AMBER is first with channels 'a', so b's MIRC maps to it. b's own AMBER has other channels and
  // becomes the third output table. c is left empty to check that it still gets a map, which keeps
  // the maps aligned with the inputs.
  Dataset a, b, c;
  a.add(channels("AMBER", 'a')).add(channels("PIONIER", 'b'));
  b.add(channels("AMBER", 'c')).add(channels("MIRC", 'a'));
  GList *inList = g_list_append(
      g_list_append(g_list_append(nullptr, a.get()), b.get()), c.get());
  oi_fits out;
  init_oi_fits(&out);
  GList *maps = merge_all_oi_wavelength(inList, &out);
  ASSERT_EQ(g_list_length(maps), 3u);
  EXPECT_EQ(wavelength_names(out),
            (std::vector<std::string>{"AMBER", "PIONIER", "ins003"}));
  const struct {
    int input;
    const char *from;
    int to; // output table
  } entries[] = {{0, "AMBER", 0}, {0, "PIONIER", 1}, {1, "AMBER", 2},
                 {1, "MIRC", 0}};
  for (const auto &e : entries) {
    auto *map = static_cast<GHashTable *>(g_list_nth_data(maps, e.input));
    // Compares addresses: the value must be the insname inside the output table itself, not an
    // equal string elsewhere. The maps are therefore usable only as long as the output lives.
    EXPECT_EQ(g_hash_table_lookup(map, e.from),
              nth<oi_wavelength>(out.wavelengthList, e.to)->insname)
        << "input " << e.input << " " << e.from;
  }
  EXPECT_EQ(g_hash_table_size(static_cast<GHashTable *>(g_list_nth_data(maps, 0))), 2u);
  EXPECT_EQ(g_hash_table_size(static_cast<GHashTable *>(g_list_nth_data(maps, 1))), 2u);
  EXPECT_EQ(g_hash_table_size(static_cast<GHashTable *>(g_list_nth_data(maps, 2))), 0u);
  // The list and its maps belong to the caller, and g_list_free would release the cells alone, so
  // the maps go first.
  for (GList *l = maps; l; l = l->next)
    g_hash_table_destroy(static_cast<GHashTable *>(l->data));
  g_list_free(maps);
  free_oi_fits(&out);
  g_list_free(inList);
}

// v moved by `steps` representable floats, up when positive, down when
// negative.
float step_float(float v, int steps) {
  // The infinity only gives nextafter a direction that v cannot reach or pass within a few steps.
  // With steps 0 the loop does not run and v comes back unchanged.
  const float toward = steps > 0 ? std::numeric_limits<float>::infinity()
                                 : -std::numeric_limits<float>::infinity();
  for (int i = 0; i < std::abs(steps); ++i)
    v = std::nextafter(v, toward);
  return v;
}

// The tolerance is 1e-10 m on the single-precision difference of each
// EFF_WAVE and each EFF_BAND; a NaN difference never counts.
TEST_F(Merge, ChannelsMatchWithinTheTolerance) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Near 1.5e-6 m one float step is 2^-43 m: 879 steps stay below 1e-10,
  // 880 reach beyond it.
  ASSERT_LT(static_cast<double>(step_float(1.5e-6f, 879) - 1.5e-6f), 1e-10);
  // Guards for the test's own arithmetic: 879 steps are about 9.993e-11 and 880 about 1.0004e-10.
  // If the base wavelength were changed, these would fail rather than leave cases that no longer
  // sit on the boundary.
  ASSERT_GE(static_cast<double>(step_float(1.5e-6f, 880) - 1.5e-6f), 1e-10);
  // The limit is compared as a double, and 1e-10f lies at or above it once widened. The float just
  // below is thus the largest difference that still matches, while 1e-10f itself does not.
  const float belowTol = std::nextafter(1e-10f, 0.0f); // < 1e-10 as a double
  ASSERT_LT(static_cast<double>(belowTol), 1e-10);
  ASSERT_GE(static_cast<double>(1e-10f), 1e-10);

  struct Case {
    const char *what;
    int channel;
    bool band;                      // change eff_band, else eff_wave
    // Receives the present value of the channel; the band and NaN cases ignore it and return a
    // constant.
    std::function<float(float)> to; // the compared table's new value
    // The comparison must not depend on which side is larger or which table is sought, so a few
    // cases change the other table.
    bool inSought;                  // change the table sought, not the list's
    bool match;
  };
  const Case cases[] = {
      {"identical", 0, false, [](float v) { return v; }, false, true},
      {"879 steps up", 0, false, [](float v) { return step_float(v, 879); }, false, true},
      {"880 steps up", 0, false, [](float v) { return step_float(v, 880); }, false, false},
      {"879 steps down, last channel", 2, false,
       [](float v) { return step_float(v, -879); }, false, true},
      {"880 steps down, last channel", 2, false,
       [](float v) { return step_float(v, -880); }, false, false},
      {"880 steps, in the table sought", 1, false,
       [](float v) { return step_float(v, 880); }, true, false},
      {"band just below", 1, true, [belowTol](float) { return belowTol; }, false, true},
      {"band at the tolerance", 1, true, [](float) { return 1e-10f; }, false, false},
      {"band far off", 1, true, [](float) { return 1e-6f; }, false, false},
      {"NaN wavelength", 1, false, [nan](float) { return nan; }, false, true},
      {"NaN wavelength in the table sought", 1, false,
       [nan](float) { return nan; }, true, true},
      {"NaN band", 2, true, [nan](float) { return nan; }, false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    oi_wavelength *pWave = builders::make_wavelength("ONE", 3, 1.5e-6f);
    oi_wavelength *pCmp = builders::make_wavelength("TWO", 3, 1.5e-6f);
    // Starting from zero, the difference equals the new band exactly. With a nonzero start the
    // subtraction could round and miss the boundary value.
    for (oi_wavelength *p : {pWave, pCmp})
      p->eff_band[1] = 0.0f; // where the band cases start
    oi_wavelength *pChanged = c.inSought ? pWave : pCmp;
    float *values = c.band ? pChanged->eff_band : pChanged->eff_wave;
    values[c.channel] = c.to(values[c.channel]);
    GList *list = g_list_append(nullptr, pCmp);
    // The list holds the one table, so the answer is that very pointer or null.
    EXPECT_EQ(match_oi_wavelength(pWave, list), c.match ? pCmp : nullptr);
    g_list_free(list);
    for (oi_wavelength *p : {pWave, pCmp}) {
      free_oi_wavelength(p);
      std::free(p);
    }
  }
}

TEST_F(Merge, MatchIsTheFirstTableWithTheSameChannels) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  oi_wavelength *pWave = channels("SOUGHT", 'a');
  oi_wavelength *pOther = channels("OTHER", 'b');
  oi_wavelength *pLonger = channels("SOUGHT", 'l');
  oi_wavelength *pFirst = channels("FIRST", 'a');
  oi_wavelength *pSecond = channels("SECOND", 'a');
  oi_wavelength *pEmpty = channels("EMPTY", '0');
  oi_wavelength *pEmpty2 = channels("EMPTY2", '0');
  // A NaN in one channel does not hide a difference in a later one.
  oi_wavelength *pNanThenOff = channels("NAN", 'a');
  pNanThenOff->eff_wave[0] = nan;
  // Channel 0 alone would let this table match 'a', because a NaN difference is passed over.
  // Channel 2 is far beyond the tolerance, so the comparison has to go on to the end.
  pNanThenOff->eff_wave[2] = 9e-6f;

  struct Case {
    const char *what;
    const oi_wavelength *sought;
    std::vector<oi_wavelength *> list;
    const oi_wavelength *found;
  };
  // pLonger has the same name as pWave but four channels, so neither the name nor the shared
  // beginning may make it match. With two candidates alike, list order decides.
  const Case cases[] = {
      {"empty list", pWave, {}, nullptr},
      {"no table alike", pWave, {pOther, pLonger, pNanThenOff}, nullptr},
      {"the first of two alike", pWave, {pOther, pFirst, pSecond}, pFirst},
      {"names are not compared", pFirst, {pWave}, pWave},
      {"no channels", pEmpty, {pWave, pEmpty2}, pEmpty2},
      {"no channels against channels", pEmpty, {pWave, pOther}, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    GList *list = nullptr;
    for (oi_wavelength *p : c.list)
      list = g_list_append(list, p);
    EXPECT_EQ(match_oi_wavelength(c.sought, list), c.found);
    g_list_free(list);
  }
  // The cases share these tables and build lists only of pointers to them, so the tables are
  // released once, after the last case.
  for (oi_wavelength *p :
       {pWave, pOther, pLonger, pFirst, pSecond, pEmpty, pEmpty2, pNanThenOff}) {
    free_oi_wavelength(p);
    std::free(p);
  }
}

// Within the tolerance two tables are one, with the values of the first.
TEST_F(Merge, MatchedChannelsKeepTheFirstTablesValues) {
  // a has a wavelength table and nothing else; it comes first so that its values are the ones to
  // be kept. The target goes to b, which holds the data.
  Dataset a, b;
  set_targets(b, {"star"});
  a.add(builders::make_wavelength("W", 3));
  oi_wavelength *pNear = builders::make_wavelength("W", 3);
  // 800 steps stay under the 879 allowed near 1.5e-6 m but change the bits, so the hex dump can
  // tell whose values the output has.
  for (int i = 0; i < 3; ++i)
    pNear->eff_wave[i] = step_float(pNear->eff_wave[i], 800);
  b.add(pNear);
  b.add(builders::make_vis("W", "", 1, 3));
  Merged out;
  merge(out, {&a, &b});
  ASSERT_EQ(out.result, OI_MERGE_OK);
  ASSERT_EQ(out->numWavelength, 1);
  const oi_wavelength *pOut = nth<oi_wavelength>(out->wavelengthList, 0);
  EXPECT_EQ(dump_without_names_and_targets(*pOut),
            dump_without_names_and_targets(
                *nth<oi_wavelength>(a->wavelengthList, 0)));
  EXPECT_STREQ(nth<oi_vis>(out->visList, 0)->insname, "W");
}

// ---------------------------------------------------------------------------
// Data tables, and what the merge leaves of its inputs
// ---------------------------------------------------------------------------

struct TwoInputs {
  Dataset a, b;
  TwoInputs() {
    // The ids start at 5 so that none equals its new number: 5 becomes 1 and 6 becomes 2. Three
    // records given {5, 6} name 5, 6, 5 and come out as 1, 2, 1.
    set_targets(a, {"alpha", "beta"}, {5, 6});
    a.add(builders::make_array("VLTI", 4));
    a.add(builders::make_wavelength("AMBER", 3))
        .add(builders::make_wavelength("PIONIER", 2, 1.6e-6f));
    a.add(named(builders::make_vis("AMBER", "VLTI", 3, 3, {5, 6}, 1), "a vis 1"));
    a.add(named(builders::make_vis("PIONIER", "VLTI", 1, 2, {6}, 2), "a vis 2"));
    a.add(named(builders::make_vis2("AMBER", "VLTI", 2, 3, {6, 5}, 3), "a vis2 1"));
    a.index();
    // "alpha" comes second here under another id, and seed 10 gives its row fields unlike those in
    // a. After the merge gamma is 3 and alpha is 1, so b's records {2, 1} become {1, 3}.
    set_targets(b, {"gamma", "alpha"}, {1, 2}, 1, 10);
    b.add(builders::make_array("CHARA", 6));
    // Both names are chosen to cross over: AMBER repeats a name from a with a different channel
    // count, while MIRC is a new name for channels that a already has.
    b.add(builders::make_wavelength("AMBER", 4))
        .add(builders::make_wavelength("MIRC", 3));
    b.add(named(builders::make_vis("MIRC", "CHARA", 2, 3, {2, 1}, 4), "b vis 1"));
    b.add(named(builders::make_vis2("AMBER", "CHARA", 1, 4, {1}, 5), "b vis2 1"));
    b.add(named(builders::make_vis2("MIRC", "", 2, 3, {2}, 6), "b vis2 2"));
    b.add(named(builders::make_t3("AMBER", "CHARA", 2, 4, {1, 2}, 7), "b t3 1"));
    b.index();
  }
  // Returns its argument so that it can wrap a builder call inside add. g_strlcpy cuts the label
  // to the field and always terminates it.
  template <class T> static T *named(T *t, const char *date) {
    g_strlcpy(t->date_obs, date, sizeof t->date_obs);
    return t;
  }
};

// Every data table of every input, grouped by kind, in input order and
// then table order; each unchanged but for its ARRNAME (emptied), INSNAME
// (mapped) and TARGET_IDs (renumbered).
TEST_F(Merge, DataTablesAreCopiedInOrder) {
  TwoInputs in;
  Merged out;
  merge(out, {&in.a, &in.b});
  ASSERT_EQ(out.result, OI_MERGE_OK);
  expect_merged_shape(out.oi);
  EXPECT_EQ(target_names(out.oi),
            (std::vector<std::string>{"alpha", "beta", "gamma"}));
  // b's MIRC has a's AMBER channels; b's AMBER has four.
  EXPECT_EQ(wavelength_names(out.oi),
            (std::vector<std::string>{"AMBER", "PIONIER", "ins003"}));

  ASSERT_EQ(out->numVis, 3);
  ASSERT_EQ(out->numVis2, 3);
  ASSERT_EQ(out->numT3, 1);
  // The three rewritten parts are checked against explicit values, everything else by comparing
  // dumps with the source. The source's label in the trace tells which table failed.
  auto check = [](const auto *copy, const auto *source, const char *insname,
                  const std::vector<long> &ids) {
    SCOPED_TRACE(source->date_obs);
    EXPECT_STREQ(copy->arrname, "");
    EXPECT_STREQ(copy->insname, insname);
    EXPECT_EQ(target_ids(*copy), ids);
    EXPECT_EQ(dump_without_names_and_targets(*copy),
              dump_without_names_and_targets(*source));
  };
  check(nth<oi_vis>(out->visList, 0), nth<oi_vis>(in.a->visList, 0), "AMBER",
        {1, 2, 1});
  check(nth<oi_vis>(out->visList, 1), nth<oi_vis>(in.a->visList, 1), "PIONIER",
        {2});
  check(nth<oi_vis>(out->visList, 2), nth<oi_vis>(in.b->visList, 0), "AMBER",
        {1, 3});
  check(nth<oi_vis2>(out->vis2List, 0), nth<oi_vis2>(in.a->vis2List, 0), "AMBER",
        {2, 1});
  // AMBER in b is the four-channel table that became ins003, so the copy must not keep its old
  // name, which now stands for a's three channels. Its id 1 is gamma, number 3.
  check(nth<oi_vis2>(out->vis2List, 1), nth<oi_vis2>(in.b->vis2List, 0),
        "ins003", {3});
  check(nth<oi_vis2>(out->vis2List, 2), nth<oi_vis2>(in.b->vis2List, 1), "AMBER",
        {1, 1});
  check(nth<oi_t3>(out->t3List, 0), nth<oi_t3>(in.b->t3List, 0), "ins003",
        {3, 1});
}

TEST_F(Merge, InputsAreOnlyRead) {
  TwoInputs in;
  const std::string a = dump(*in.a.get()), b = dump(*in.b.get());
  // The dump does not show the hash tables, so entries added to or removed from an input's index
  // are looked for by size.
  const guint aArrays = g_hash_table_size(in.a->arrayHash);
  const guint bWaves = g_hash_table_size(in.b->wavelengthHash);
  Merged out;
  merge(out, {&in.a, &in.b});
  ASSERT_EQ(out.result, OI_MERGE_OK);
  EXPECT_EQ(dump(*in.a.get()), a);
  EXPECT_EQ(dump(*in.b.get()), b);
  EXPECT_EQ(g_hash_table_size(in.a->arrayHash), aArrays);
  EXPECT_EQ(g_hash_table_size(in.b->wavelengthHash), bWaves);
}

// The output holds no block of an input: released at once after the merge,
// the inputs take nothing of it with them (the sanitizer build tells any
// read of what they held), and a change to the output reaches no input.
TEST_F(Merge, OutputSharesNoMemoryWithItsInputs) {
  // Held by pointer so that the inputs can be destroyed in the middle of the test, while the
  // output is still in use.
  auto in = std::make_unique<TwoInputs>();
  Merged out;
  merge(out, {&in->a, &in->b});
  ASSERT_EQ(out.result, OI_MERGE_OK);

  std::set<const void *> inputs = blocks_of(*in->a.get());
  for (const void *p : blocks_of(*in->b.get()))
    inputs.insert(p);
  // A direct check by address: a table copied as a struct with its array pointers left as they
  // were would put an input's block into this set.
  for (const void *p : blocks_of(out.oi))
    EXPECT_EQ(inputs.count(p), 0u) << "a block of an input is in the output";

  // Taken while the inputs still exist, so that the same dump after their release shows whether
  // anything it reads has changed.
  const std::string before = dump(out.oi);
  in.reset();
  EXPECT_EQ(dump(out.oi), before);
  expect_merged_shape(out.oi);
  // Lookups follow the keys of the index, which the dump does not touch; a key left in an input's
  // memory would be read here.
  for (const char *insname : {"AMBER", "PIONIER", "ins003"})
    EXPECT_NE(oi_fits_lookup_wavelength(&out.oi, insname), nullptr) << insname;
  EXPECT_NE(std::string(format_oi_fits_summary(&out.oi)).find("ins003"),
            std::string::npos);

  // And the other way round.
  TwoInputs again;
  // A fresh pair is needed because the first inputs are gone. The dump is taken before the merge
  // and holds the values the input must still have at the end.
  const std::string a = dump(*again.a.get());
  Merged second;
  merge(second, {&again.a});
  ASSERT_EQ(second.result, OI_MERGE_OK);
  auto *pVis = nth<oi_vis>(second->visList, 0);
  // The writes cover different kinds of block: a value array, the flags, a target row and a
  // wavelength array. Were any of these shared, the input's dump would change with it.
  pVis->record[0].visamp[0] = -123.0;
  pVis->record[0].flag[0] = 99;
  std::strcpy(second.oi.targets.targ[0].target, "changed");
  nth<oi_wavelength>(second->wavelengthList, 0)->eff_wave[0] = -1.0f;
  EXPECT_EQ(dump(*again.a.get()), a);
}

} // namespace
