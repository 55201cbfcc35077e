// The streaming merge writes, byte for byte, the file that reading every
// input, selecting, merging and writing gives.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>

#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "builders.h"
#include "fixture.h"
#include "streamahead.h"
#include "tolvane.h"

namespace {

using builders::Dataset;
using builders::nth;

// Counts the GLib warnings logged while it lives, and keeps them quiet.
class QuietWarnings {
public:
  QuietWarnings() {
    previous_ = g_log_set_default_handler(
        [](const gchar *, GLogLevelFlags, const gchar *message, gpointer self) {
          static_cast<QuietWarnings *>(self)->messages.emplace_back(message);
        },
        this);
  }
  ~QuietWarnings() { g_log_set_default_handler(previous_, nullptr); }
  std::vector<std::string> messages;

private:
  GLogFunc previous_;
};

struct Selection {
  std::vector<const char *> targets, insnames;
  double mjdMin = -HUGE_VAL, mjdMax = HUGE_VAL;
  bool any() const {
    return !targets.empty() || !insnames.empty() || mjdMin != -HUGE_VAL ||
           mjdMax != HUGE_VAL;
  }
};

// Holds the GLists an oi_selection points to.
struct SelectionLists {
  explicit SelectionLists(const Selection &s) {
    init_oi_selection(&selection);
    for (const char *name : s.targets)
      targets = g_list_append(targets, const_cast<char *>(name));
    for (const char *name : s.insnames)
      insnames = g_list_append(insnames, const_cast<char *>(name));
    selection.targetList = targets;
    selection.insnameList = insnames;
    selection.mjdMin = s.mjdMin;
    selection.mjdMax = s.mjdMax;
  }
  ~SelectionLists() {
    g_list_free(targets);
    g_list_free(insnames);
  }
  GList *targets = nullptr, *insnames = nullptr;
  oi_selection selection;
};

struct Outcome {
  int result = OI_MERGE_OK;
  STATUS status = 0;
  std::vector<unsigned char> bytes;
  std::size_t warnings = 0;
};

Outcome in_memory(const std::vector<std::string> &files, const Selection &sel,
                  const std::string &out) {
  Outcome o;
  QuietWarnings quiet;
  SelectionLists lists(sel);
  std::vector<oi_fits> inputs(files.size());
  GList *inList = nullptr;
  for (std::size_t i = 0; i < files.size(); ++i) {
    read_oi_fits(files[i].c_str(), &inputs[i], &o.status);
    if (sel.any())
      select_oi_fits(&inputs[i], &lists.selection);
    inList = g_list_append(inList, &inputs[i]);
  }
  oi_fits merged;
  o.result = merge_oi_fits_list(inList, &merged);
  if (o.result == OI_MERGE_OK)
    write_oi_fits(out.c_str(), merged, &o.status);
  free_oi_fits(&merged);
  g_list_free(inList);
  for (oi_fits &in : inputs)
    free_oi_fits(&in);
  if (o.status == 0 && o.result == OI_MERGE_OK)
    o.bytes = fixture::file_bytes(out);
  o.warnings = quiet.messages.size();
  return o;
}

Outcome streamed(const std::vector<std::string> &files, const Selection &sel,
                 const std::string &out) {
  Outcome o;
  QuietWarnings quiet;
  oi_merge_stream *stream;
  {
    // The stream copies its selection: the lists may go at once.
    SelectionLists lists(sel);
    stream = new_oi_merge_stream(sel.any() ? &lists.selection : nullptr);
  }
  for (const std::string &file : files)
    add_oi_merge_input(stream, file.c_str(), &o.status);
  write_oi_merge(stream, out.c_str(), &o.result, &o.status);
  free_oi_merge_stream(stream);
  if (o.status == 0 && o.result == OI_MERGE_OK)
    o.bytes = fixture::file_bytes(out);
  o.warnings = quiet.messages.size();
  return o;
}

// What a streaming merge said and wrote, call by call: the standard output
// of each add_oi_merge_input call, and CFITSIO's messages after the first
// that failed (after which nothing more is added).
struct Calls {
  Outcome outcome;
  std::vector<std::string> printed;
  std::vector<std::string> messages;
  std::vector<std::string> logged; // GLib's warnings, in order
};

// The streaming merge of adds, with announced read ahead on `threads`
// threads first (none when announced is null).
Calls streamed_ahead(const std::vector<std::string> *announced, int threads,
                     const std::vector<std::string> &adds, const Selection &sel,
                     const std::string &out) {
  Calls c;
  Outcome &o = c.outcome;
  QuietWarnings quiet;
  SelectionLists lists(sel);
  oi_merge_stream *stream =
      new_oi_merge_stream(sel.any() ? &lists.selection : nullptr);
  fits_clear_errmsg();
  // The caller's own message, below what the merge says, stays.
  fits_write_errmsg("the caller's own message");
  if (announced != nullptr) {
    const std::vector<const char *> names = fixture::c_names(*announced);
    oi_merge_ahead_options options;
    init_oi_merge_ahead_options(&options);
    options.threads = threads;
    read_oi_merge_inputs_ahead(stream, names.data(),
                               static_cast<int>(names.size()), &options,
                               &o.status);
  }
  const int hushed = oi_hush_errors;
  oi_hush_errors = 1;
  for (const std::string &file : adds) {
    testing::internal::CaptureStdout();
    add_oi_merge_input(stream, file.c_str(), &o.status);
    c.printed.push_back(testing::internal::GetCapturedStdout());
    if (o.status != 0)
      break;
  }
  oi_hush_errors = hushed;
  char message[FLEN_ERRMSG];
  while (o.status != 0 && fits_read_errmsg(message) != 0)
    c.messages.emplace_back(message);
  if (o.status == 0) {
    std::filesystem::remove(out);
    testing::internal::CaptureStdout();
    write_oi_merge(stream, out.c_str(), &o.result, &o.status);
    testing::internal::GetCapturedStdout();
  }
  free_oi_merge_stream(stream);
  fits_clear_errmsg();
  if (o.status == 0 && o.result == OI_MERGE_OK)
    o.bytes = fixture::file_bytes(out);
  o.warnings = quiet.messages.size();
  c.logged = quiet.messages;
  return c;
}

// Three nights: two instruments of which two tables share their channels,
// one sharing a name with different channels, dangling target IDs, a
// revision 2 table, tables of every kind.
std::vector<std::string> three_nights(const fixture::TempDir &dir) {
  std::vector<std::string> files;
  for (int night = 0; night < 3; ++night) {
    Dataset ds;
    if (night == 0)
      ds.targets({"HD 1", "HD 2"}, {1, 2});
    else if (night == 1)
      ds.targets({"HD 2", "HD 3", "HD 2"}, {7, 8, 9});
    else
      ds.targets({"HD 3", "HD 4"}, {1, 2});
    ds.add(builders::make_array("VLTI", 4, night))
        .add(builders::make_wavelength("NIR", 8, night == 2 ? 2.0e-6f : 1.5e-6f))
        .add(builders::make_wavelength("VIS", 5, 6e-7f));
    ds.add(builders::make_vis("NIR", "VLTI", 30, 8, {1, 2, 9, 7, 8}, night))
        .add(builders::make_vis2("VIS", "VLTI", 25, 5, {2, 8, 1}, night))
        .add(builders::make_vis2("NIR", "", 12, 8, {1}, night))
        .add(builders::make_t3("NIR", "NOWHERE", 10, 8, {2, 7, 1}, night));
    nth<oi_vis2>(ds->vis2List, 0)->revision = 2;
    for (long r = 0; r < 30; ++r)
      nth<oi_vis>(ds->visList, 0)->record[r].mjd = 60000.0 + night + r / 30.0;
    const std::string path = dir.path("night" + std::to_string(night) + ".fits");
    STATUS status = 0;
    testing::internal::CaptureStdout();
    write_oi_fits(path.c_str(), *ds.get(), &status);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(0, status);
    files.push_back(path);
  }
  return files;
}

struct StreamCase {
  const char *name;
  Selection selection;
};

class Streaming : public ::testing::TestWithParam<StreamCase> {};

TEST_P(Streaming, WritesTheFileTheInMemoryMergeWrites) {
  fixture::TempDir dir;
  const std::vector<std::string> files = three_nights(dir);
  testing::internal::CaptureStdout();
  const Outcome a = in_memory(files, GetParam().selection, dir.path("a.fits"));
  const std::string stdoutA = testing::internal::GetCapturedStdout();
  testing::internal::CaptureStdout();
  const Outcome b = streamed(files, GetParam().selection, dir.path("b.fits"));
  const std::string stdoutB = testing::internal::GetCapturedStdout();
  ASSERT_EQ(0, a.status);
  ASSERT_EQ(0, b.status);
  ASSERT_EQ(OI_MERGE_OK, a.result);
  ASSERT_EQ(OI_MERGE_OK, b.result);
  EXPECT_FALSE(a.bytes.empty());
  EXPECT_TRUE(a.bytes == b.bytes) << "the streamed file differs";
  // The same warnings, the revision ones on standard output included.
  EXPECT_EQ(a.warnings, b.warnings);
  EXPECT_EQ(stdoutA.size(), stdoutB.size()) << stdoutA << "---\n" << stdoutB;
}

INSTANTIATE_TEST_SUITE_P(
    Selections, Streaming,
    ::testing::Values(
        StreamCase{"everything", {}},
        StreamCase{"instrument", {{}, {"NIR"}}},
        StreamCase{"targets", {{"HD 2", "HD 3"}, {}}},
        StreamCase{"dates", {{}, {}, 60001.2, 60002.5}},
        StreamCase{"nothing_of_one_kind", {{}, {"VIS"}, 60000.0, 60000.5}}),
    [](const ::testing::TestParamInfo<StreamCase> &info) {
      return std::string(info.param.name);
    });

// Tables stored otherwise than the writer stores them take the slow road;
// logical bytes CFITSIO reads its own way are normalised on the raw one.
TEST(Streaming, OtherStorageAndOddFlagsGiveTheSameFile) {
  fixture::TempDir dir;
  fixture::Table converted = fixture::oi_vis2("AMBER", "", 40, 6);
  converted.set_tform("VIS2DATA", "6E").set_tform("TARGET_ID", "1J");
  fixture::File file;
  file.add(fixture::oi_target(3))
      .add(fixture::oi_wavelength("AMBER", 6))
      .add(converted)
      .add(fixture::oi_vis2("AMBER", "", 50, 6));
  const std::string path = dir.path("stored.fits");
  ASSERT_EQ(0, file.write(path));
  // Odd bytes in the FLAG cells of the table stored as written.
  fitsfile *f = nullptr;
  int status = 0, colnum = 0;
  fits_open_file(&f, path.c_str(), READWRITE, &status);
  fits_movabs_hdu(f, 5, nullptr, &status);
  fits_get_colnum(f, CASEINSEN, const_cast<char *>("FLAG"), &colnum, &status);
  ASSERT_EQ(0, status);
  unsigned char odd[6] = {0, 'X', 1, 'T', 0x80, 'F'};
  fits_write_tblbytes(f, 3, f->Fptr->tableptr[colnum - 1].tbcol + 1, 6, odd,
                      &status);
  fits_close_file(f, &status);
  ASSERT_EQ(0, status);

  const std::vector<std::string> files = {path, path};
  const Outcome a = in_memory(files, {}, dir.path("a.fits"));
  const Outcome b = streamed(files, {}, dir.path("b.fits"));
  ASSERT_EQ(0, a.status);
  ASSERT_EQ(0, b.status);
  EXPECT_TRUE(a.bytes == b.bytes) << "the streamed file differs";
}

TEST(Streaming, TooManyTargetsWriteNothing) {
  fixture::TempDir dir;
  std::vector<std::string> files;
  for (int f = 0; f < 2; ++f) {
    fixture::File file;
    fixture::Table targets = fixture::oi_target(60);
    for (auto &name : targets.column("TARGET")->strings)
      name += f == 0 ? "a" : "b";
    file.add(targets);
    files.push_back(dir.path("t" + std::to_string(f) + ".fits"));
    ASSERT_EQ(0, file.write(files.back()));
  }
  const Outcome b = streamed(files, {}, dir.path("b.fits"));
  EXPECT_EQ(OI_MERGE_TOO_MANY_TARGETS, b.result);
  EXPECT_EQ(0, b.status);
  EXPECT_FALSE(std::filesystem::exists(dir.path("b.fits")));
}

TEST(Streaming, AFailingInputFailsAndNamesTheFile) {
  fixture::TempDir dir;
  fixture::File file;
  file.add(fixture::oi_target(2))
      .add(fixture::oi_vis("X", "", 5, 3).drop_column("VISPHI"));
  const std::string bad = dir.path("bad.fits");
  ASSERT_EQ(0, file.write(bad));
  oi_merge_stream *stream = new_oi_merge_stream(nullptr);
  STATUS status = 0;
  oi_hush_errors = 1;
  fits_clear_errmsg();
  add_oi_merge_input(stream, bad.c_str(), &status);
  oi_hush_errors = 0;
  EXPECT_EQ(COL_NOT_FOUND, status);
  EXPECT_EQ(0, oi_merge_stream_inputs(stream));
  fits_clear_errmsg();
  free_oi_merge_stream(stream);
}

} // namespace

namespace {

// Beyond a few hundred inputs the stream stops keeping them open and opens
// each again for its data tables; the file is the same.
TEST(Streaming, ManyInputsGiveTheSameFile) {
  fixture::TempDir dir;
  Dataset ds;
  ds.targets({"HD 1", "HD 2"})
      .add(builders::make_wavelength("NIR", 3))
      .add(builders::make_vis("NIR", "", 2, 3, {1, 2}))
      .add(builders::make_t3("NIR", "", 1, 3, {2}));
  const std::string path = dir.path("small.fits");
  STATUS status = 0;
  write_oi_fits(path.c_str(), *ds.get(), &status);
  ASSERT_EQ(0, status);
  const std::vector<std::string> files(300, path);
  const Outcome a = in_memory(files, {}, dir.path("a.fits"));
  const Outcome b = streamed(files, {}, dir.path("b.fits"));
  ASSERT_EQ(0, a.status);
  ASSERT_EQ(0, b.status);
  EXPECT_TRUE(a.bytes == b.bytes) << "the streamed file differs";

  // With a low limit on open files, most inputs' descriptors are closed
  // after the first pass and opened again for the copy of their rows.
  struct rlimit saved {};
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
  struct rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 200);
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
  const Outcome c = streamed(files, {}, dir.path("c.fits"));
  setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_EQ(0, c.status);
  EXPECT_TRUE(a.bytes == c.bytes) << "the streamed file differs";
}

// The rows copied raw are read at the offsets of the first pass: an input
// cut short between the passes fails the merge and names the file, whether
// its descriptor stayed open or is opened again.
TEST(Streaming, AnInputCutShortBeforeTheCopyFailsAndNamesIt) {
  for (const bool reopened : {false, true}) {
    fixture::TempDir dir;
    const std::vector<std::string> files = three_nights(dir);
    struct rlimit saved {};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
    struct rlimit low = saved;
    // No descriptor is kept open beyond the margin the stream leaves.
    if (reopened)
      low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 100);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
    oi_merge_stream *stream = new_oi_merge_stream(nullptr);
    setrlimit(RLIMIT_NOFILE, &saved);
    STATUS status = 0;
    QuietWarnings quiet;
    testing::internal::CaptureStdout();
    for (const std::string &file : files)
      add_oi_merge_input(stream, file.c_str(), &status);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(0, status);
    std::filesystem::resize_file(files[1],
                                 std::filesystem::file_size(files[1]) - 5000);
    int result = OI_MERGE_OK;
    oi_hush_errors = 1;
    fits_clear_errmsg();
    testing::internal::CaptureStdout();
    write_oi_merge(stream, dir.path("out.fits").c_str(), &result, &status);
    testing::internal::GetCapturedStdout();
    oi_hush_errors = 0;
    EXPECT_EQ(READ_ERROR, status) << (reopened ? "reopened" : "kept open");
    std::string messages;
    for (char text[FLEN_ERRMSG]; fits_read_errmsg(text) != 0;)
      messages += std::string(text) + "\n";
    EXPECT_NE(std::string::npos, messages.find(files[1])) << messages;
    free_oi_merge_stream(stream);
  }
}

} // namespace

namespace {

// The first pass reads the target table where its walk meets it: wherever
// it lies, and when a file holds two, the file is the one read_oi_fits
// reads (which takes the first).
TEST(Streaming, TargetTablesAnywhereGiveTheSameFile) {
  struct Case {
    const char *name;
    std::vector<fixture::Hdu> hdus;
  };
  const Case cases[] = {
      {"target last",
       {fixture::oi_wavelength("X", 3), fixture::oi_vis("X", "", 4, 3),
        fixture::oi_t3("X", "", 2, 3), fixture::oi_target(3)}},
      {"two targets",
       {fixture::oi_wavelength("X", 3), fixture::oi_target(2),
        fixture::oi_vis("X", "", 4, 3), fixture::oi_target(3)}},
  };
  for (const Case &c : cases) {
    fixture::TempDir dir;
    fixture::File file;
    for (const fixture::Hdu &hdu : c.hdus)
      file.add(hdu);
    const std::string path = dir.path("in.fits");
    ASSERT_EQ(0, file.write(path));
    const std::vector<std::string> files = {path, path};
    const Outcome a = in_memory(files, {}, dir.path("a.fits"));
    const Outcome b = streamed(files, {}, dir.path("b.fits"));
    EXPECT_EQ(0, a.status) << c.name;
    EXPECT_EQ(a.status, b.status) << c.name;
    EXPECT_EQ(a.warnings, b.warnings) << c.name;
    EXPECT_TRUE(!a.bytes.empty() && a.bytes == b.bytes) << c.name;
  }
}

} // namespace

namespace {

// Rows whose standard columns are stored as the writer stores them, but
// beside columns of no standard or in another order, have those columns'
// cells gathered raw into the writer's rows: the file is the one the
// in-memory road writes.
TEST(Streaming, ExtraAndReorderedColumnsGiveTheSameFile) {
  auto extra = [](fixture::Table t) {
    t.add_column({"NS_SNR", "6E", "", {{1, 2, 3, 4, 5, 6}}, {}});
    t.add_column({"NS_VISDATA", "6M", "", {{1, 2, 3, 4, 5, 6, 7, 8}}, {}});
    return t;
  };
  auto reordered = [](fixture::Table t) {
    std::rotate(t.cols.begin(), t.cols.begin() + 3, t.cols.end());
    return t;
  };
  struct Case {
    const char *name;
    fixture::Table vis, t3;
  };
  const Case cases[] = {
      {"extra columns", extra(fixture::oi_vis("X", "", 7, 6)),
       extra(fixture::oi_t3("X", "", 5, 6))},
      {"columns in another order", reordered(fixture::oi_vis("X", "", 7, 6)),
       reordered(fixture::oi_t3("X", "", 5, 6))},
      {"both", reordered(extra(fixture::oi_vis("X", "", 7, 6))),
       extra(reordered(fixture::oi_t3("X", "", 5, 6)))},
  };
  for (const Case &c : cases) {
    fixture::TempDir dir;
    fixture::File file;
    file.add(fixture::oi_target(3))
        .add(fixture::oi_wavelength("X", 6))
        .add(c.vis)
        .add(c.t3)
        .add(fixture::oi_vis2("X", "", 4, 6));
    const std::string path = dir.path("in.fits");
    ASSERT_EQ(0, file.write(path)) << c.name;
    const std::vector<std::string> files = {path, path};
    const Outcome a = in_memory(files, {}, dir.path("a.fits"));
    const Outcome b = streamed(files, {}, dir.path("b.fits"));
    EXPECT_EQ(0, a.status) << c.name;
    EXPECT_EQ(0, b.status) << c.name;
    EXPECT_TRUE(!a.bytes.empty() && a.bytes == b.bytes) << c.name;
  }
}

} // namespace

namespace {

// Many inputs read ahead on worker threads give, call by call, what the
// calls give alone: the file, the revision warnings each call prints and
// the GLib warnings in their order, with a selection too.
TEST(StreamingAhead, GivesTheFileAndOutputOfOneThread) {
  fixture::TempDir dir;
  const std::vector<std::string> nights = three_nights(dir);
  // A revision 2 OI_VIS2 table: a warning printed while its file is added.
  ASSERT_EQ(0, fixture::patch_key(nights[1], 7, "OI_REVN", 2LL));
  std::vector<std::string> files;
  for (int i = 0; i < 24; ++i)
    files.push_back(nights[static_cast<std::size_t>(i % 3)]);
  const Selection selections[] = {{}, {{"HD 2", "HD 3"}, {"NIR"}}};
  for (const Selection &sel : selections) {
    const Calls alone =
        streamed_ahead(nullptr, 0, files, sel, dir.path("alone.fits"));
    ASSERT_EQ(0, alone.outcome.status);
    ASSERT_FALSE(alone.outcome.bytes.empty());
    ASSERT_NE(std::string(), alone.printed[1]) << "no revision warning";
    ASSERT_FALSE(alone.logged.empty()) << "no missing OI_ARRAY warning";
    for (int threads : {0, 2, 4, 7}) {
      SCOPED_TRACE(threads);
      const Calls ahead =
          streamed_ahead(&files, threads, files, sel, dir.path("ahead.fits"));
      ASSERT_EQ(0, ahead.outcome.status);
      EXPECT_TRUE(ahead.outcome.bytes == alone.outcome.bytes);
      EXPECT_EQ(ahead.printed, alone.printed);
      EXPECT_EQ(ahead.logged, alone.logged);
    }
  }
}

// A file that fails, wherever it stands, fails its call with the status and
// messages of a run without workers, below the caller's own.
TEST(StreamingAhead, AFailingFileIsReadAgainAlone) {
  fixture::TempDir dir;
  const std::vector<std::string> nights = three_nights(dir);
  fixture::File noColumn;
  noColumn.add(fixture::oi_target(2))
      .add(fixture::oi_vis("X", "", 5, 3).drop_column("VISPHI"));
  const std::string bad = dir.path("bad.fits");
  ASSERT_EQ(0, noColumn.write(bad));
  const std::string cut = dir.path("cut.fits");
  std::filesystem::copy_file(nights[0], cut);
  fixture::truncate_file(cut, 2880 * 2);
  std::vector<std::string> files;
  for (int i = 0; i < 20; ++i)
    files.push_back(nights[static_cast<std::size_t>(i % 3)]);
  struct Case {
    std::size_t at;
    std::string file;
    STATUS status;
  } cases[] = {{0, bad, COL_NOT_FOUND}, {13, bad, COL_NOT_FOUND},
               {19, cut, 0}, {9, dir.path("missing.fits"), 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file + " at " + std::to_string(c.at));
    std::vector<std::string> these = files;
    these[c.at] = c.file;
    const Calls alone = streamed_ahead(nullptr, 0, these, {}, dir.path("o"));
    const Calls ahead = streamed_ahead(&these, 4, these, {}, dir.path("o"));
    ASSERT_NE(0, alone.outcome.status);
    if (c.status != 0) {
      EXPECT_EQ(c.status, alone.outcome.status);
    }
    EXPECT_EQ(ahead.outcome.status, alone.outcome.status);
    EXPECT_EQ(ahead.printed, alone.printed);
    ASSERT_FALSE(ahead.messages.empty());
    EXPECT_EQ("the caller's own message", ahead.messages.front());
    EXPECT_EQ(ahead.messages, alone.messages);
  }
}

// Calls that leave the announced order (another file, fewer files, none)
// read as without it; bad options are refused.
TEST(StreamingAhead, CallsOutOfTheAnnouncedOrderReadAsBefore) {
  fixture::TempDir dir;
  const std::vector<std::string> nights = three_nights(dir);
  std::vector<std::string> announced;
  for (int i = 0; i < 16; ++i)
    announced.push_back(nights[static_cast<std::size_t>(i % 3)]);
  // Five in turn, then one that is not the sixth (nights[2]), then more.
  std::vector<std::string> other(announced.begin(), announced.begin() + 5);
  other.push_back(nights[1]);
  other.push_back(nights[2]);
  const std::vector<std::vector<std::string>> addsCases = {
      other, {announced.begin(), announced.begin() + 3}, {}};
  for (const auto &adds : addsCases) {
    SCOPED_TRACE(adds.size());
    const Calls alone = streamed_ahead(nullptr, 0, adds, {}, dir.path("a"));
    const Calls ahead = streamed_ahead(&announced, 4, adds, {}, dir.path("b"));
    EXPECT_EQ(0, ahead.outcome.status);
    EXPECT_EQ(alone.outcome.result, ahead.outcome.result);
    EXPECT_TRUE(ahead.outcome.bytes == alone.outcome.bytes);
    EXPECT_EQ(ahead.printed, alone.printed);
  }

  oi_merge_stream *stream = new_oi_merge_stream(nullptr);
  oi_merge_ahead_options options;
  init_oi_merge_ahead_options(&options);
  const char *names[] = {"a.fits"};
  struct Bad {
    int version, threads, n;
  } bad[] = {{OI_MERGE_AHEAD_OPTIONS_VERSION + 1, 0, 1},
             {OI_MERGE_AHEAD_OPTIONS_VERSION, -1, 1},
             {OI_MERGE_AHEAD_OPTIONS_VERSION, 0, -1}};
  oi_hush_errors = 1;
  for (const Bad &b : bad) {
    options.version = b.version;
    options.threads = b.threads;
    STATUS status = 0;
    EXPECT_EQ(BAD_OPTION, read_oi_merge_inputs_ahead(stream, names, b.n,
                                                     &options, &status));
  }
  oi_hush_errors = 0;
  fits_clear_errmsg();
  free_oi_merge_stream(stream);
}

} // namespace
