// The bytes of a merge of generated files, pinned by checksums taken with
// the library as it was before its reader, writer and merge were made
// faster: both merge roads must still write exactly those files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "builders.h"
#include "fixture.h"

namespace {

// Gives the digest as 64 lowercase hex digits, the form of the pinned constants. GLib allocates
// the string, so it is copied before g_free.
std::string sha256(const std::string &path) {
  const std::vector<unsigned char> bytes = fixture::file_bytes(path);
  gchar *sum = g_compute_checksum_for_data(G_CHECKSUM_SHA256, bytes.data(),
                                           bytes.size());
  std::string text(sum);
  g_free(sum);
  return text;
}

// Four nights of every kind of table: shared and clashing instrument
// names, channels shared or not, no channels, no rows, duplicate target
// names, TARGET_IDs their night lacks, a table of revision 2.
std::vector<std::string> write_inputs(const fixture::TempDir &dir) {
  std::vector<std::string> files;
  for (int night = 0; night < 4; ++night) {
    builders::Dataset ds;
    // The same name has different ids across nights: "HD 3" is TARGET_ID 2 on nights 0 and 2, but
    // both 1 and 9 on nights 1 and 3.
    if (night % 2 == 0)
      ds.targets({"HD 1", "HD 2", "HD 3"}, {3, 1, 2});
    else
      ds.targets({"HD 3", "HD 4", "HD 3"}, {1, 2, 9});
    ds.add(builders::make_array("VLTI", 4, night))
        .add(builders::make_array("CHARA", 6, night))
        .add(builders::make_wavelength("NIR", 12,
                                       night == 3 ? 2.0e-6f : 1.5e-6f))
        .add(builders::make_wavelength("VIS", 5, 6e-7f, 1e-8f))
        .add(builders::make_wavelength("NONE", 0));
    // The row count differs by night: 700, 711, 722, 733. Of the ids used here, 7 is in no night's
    // target table, 3 is missing on odd nights and 9 on even ones.
    ds.add(builders::make_vis("NIR", "VLTI", 700 + 11 * night, 12,
                              {1, 2, 3, 9, 7}, night))
        .add(builders::make_vis("VIS", "CHARA", 40, 5, {2}, night))
        .add(builders::make_vis2("NIR", "", 900, 12, {3, 1}, night))
        .add(builders::make_vis2("NONE", "VLTI", 7, 0, {1, 2}, night))
        .add(builders::make_t3("VIS", "CHARA", 333, 5, {1, 2, 3}, night))
        .add(builders::make_t3("NIR", "VLTI", 0, 12, {1}, night));
    // Position 0 is the "NIR" table, the first OI_VIS2 added. The change must come before the
    // write to reach the file.
    builders::nth<oi_vis2>(ds->vis2List, 0)->revision = 2;
    files.push_back(dir.path("golden" + std::to_string(night) + ".fits"));
    STATUS status = 0;
    write_oi_fits(files.back().c_str(), *ds.get(), &status);
    // EXPECT rather than ASSERT, because a fatal assertion returns void and this function returns
    // a vector.
    EXPECT_EQ(0, status);
  }
  return files;
}

// Indexed by night, in the order write_inputs returns the files.
const char *const kInputs[] = {
    "733939c9f45030e80dacbe9d18f43c7010006caa0b8002deae5dfd0d9207dbbe",
    "02655390763a4f53704b0bfa40f540c99f388612f77b3f00cc21eb6f0311fde1",
    "a078e67ffb7e094472edbf3098f8cdb3f5b767941a821b5eed748c2abcf190a7",
    "108321c6898bcdcbe8c9e1f1f545ad7f5b6288c6109e9d16f93efbf83b90a44e"};
// One checksum serves both merge tests, so the two roads must also agree with each other byte for
// byte.
const char *const kMerged =
    "d15b374b270af21713a2f85e8af9145dc0ac140a24747b2463381f5341b1753c";

class Golden : public ::testing::Test {
protected:
  void SetUp() override {
    g_log_set_default_handler([](const gchar *, GLogLevelFlags, const gchar *,
                                 gpointer) {},
                              nullptr);
    ::testing::internal::CaptureStdout(); // the revision warnings
    // Runs after the capture starts, since writing the inputs already prints warnings. Each test
    // gets its own folder and writes its inputs anew.
    files = write_inputs(dir);
  }
  void TearDown() override {
    ::testing::internal::GetCapturedStdout();
    // The handler is global to the process; left in place it would silence GLib messages in later
    // tests.
    g_log_set_default_handler(g_log_default_handler, nullptr);
  }
  fixture::TempDir dir;
  std::vector<std::string> files;
};

TEST_F(Golden, InputsAreWrittenAsBefore) {
  // Guards the indexing of kInputs, which has four entries.
  ASSERT_EQ(4u, files.size());
  for (std::size_t i = 0; i < files.size(); ++i)
    EXPECT_EQ(kInputs[i], sha256(files[i])) << files[i];
}

TEST_F(Golden, TheMergeHeldInMemoryIsWrittenAsBefore) {
  // Sized up front because the list keeps pointers to the elements, which a growing vector would
  // move.
  std::vector<oi_fits> inputs(files.size());
  GList *inList = nullptr;
  STATUS status = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    read_oi_fits(files[i].c_str(), &inputs[i], &status);
    inList = g_list_append(inList, &inputs[i]);
  }
  oi_fits merged;
  ASSERT_EQ(OI_MERGE_OK, merge_oi_fits_list(inList, &merged));
  const std::string out = dir.path("merged.fits");
  write_oi_fits(out.c_str(), merged, &status);
  free_oi_fits(&merged);
  // Frees only the list nodes; the datasets belong to the vector and are released one by one
  // below.
  g_list_free(inList);
  for (oi_fits &in : inputs)
    free_oi_fits(&in);
  ASSERT_EQ(0, status);
  EXPECT_EQ(kMerged, sha256(out));
}

TEST_F(Golden, TheStreamedMergeIsWrittenAsBefore) {
  oi_merge_stream *stream = new_oi_merge_stream(nullptr);
  STATUS status = 0;
  int result = -1;
  // Added in night order, as in the in-memory test, so that both merges start from the same
  // sequence.
  for (const std::string &file : files)
    add_oi_merge_input(stream, file.c_str(), &status);
  const std::string out = dir.path("streamed.fits");
  write_oi_merge(stream, out.c_str(), &result, &status);
  free_oi_merge_stream(stream);
  ASSERT_EQ(0, status);
  ASSERT_EQ(OI_MERGE_OK, result);
  EXPECT_EQ(kMerged, sha256(out));
}

} // namespace
