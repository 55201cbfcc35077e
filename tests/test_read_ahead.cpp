// The pool that reads a merge's inputs ahead: its workers read, in order,
// at most `ahead` beyond the last input taken, and each input reaches the
// planner once, from them or from its own read.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "fits/file_model.h"
#include "common/task_pool.h"
#include "fits/read_ahead.h"

namespace {

using namespace std::chrono_literals;

// Waits up to ten seconds for pred, polling.
template <class Pred> bool eventually(Pred pred) {
  for (int i = 0; i < 1000 && !pred(); ++i)
    std::this_thread::sleep_for(10ms);
  return pred();
}

TEST(ReadAhead, WorkersReadAheadAndHandOverEachInputOnce) {
  constexpr std::size_t kInputs = 40, kAhead = 6, kFailing = 13;
  std::mutex lock;
  std::vector<int> reads(kInputs, 0);
  std::atomic<std::size_t> furthest{0};
  tolvane::ReadAheadPool<std::size_t> pool(
      kInputs,
      [&](std::size_t i) -> std::unique_ptr<std::size_t> {
        {
          std::lock_guard<std::mutex> hold(lock);
          ++reads[i];
          furthest = std::max(furthest.load(), i + 1);
        }
        if (i == kFailing)
          return nullptr;
        return std::make_unique<std::size_t>(i);
      },
      4, kAhead);
  ASSERT_TRUE(pool.running());
  // Before anything is taken the workers go `ahead` inputs, no further.
  ASSERT_TRUE(eventually([&] { return furthest == kAhead; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(kAhead, furthest);
  std::size_t fromWorkers = 0;
  for (std::size_t i = 0; i < kInputs; ++i) {
    std::unique_ptr<std::size_t> got = pool.take(i);
    if (got != nullptr) {
      EXPECT_EQ(i, *got);
      ++fromWorkers;
    }
    // Taking lets the workers go further, ahead of the planner.
    if (i + 1 + kAhead <= kInputs) {
      EXPECT_TRUE(eventually([&] { return furthest >= i + 1 + kAhead; }));
    }
  }
  pool.stop();
  EXPECT_EQ(kInputs - 1, fromWorkers); // all but the one that failed
  for (std::size_t i = 0; i < kInputs; ++i)
    EXPECT_EQ(1, reads[i]) << i;
  EXPECT_EQ(nullptr, pool.take(0));
}

TEST(ReadAhead, WithoutWorkersThePlannerReadsEverything) {
  int reads = 0;
  tolvane::ReadAheadPool<int> pool(
      5, [&](std::size_t) { return std::make_unique<int>(++reads); }, 1, 2);
  EXPECT_FALSE(pool.running());
  for (std::size_t i = 0; i < 5; ++i)
    EXPECT_EQ(nullptr, pool.take(i));
  EXPECT_EQ(0, reads);
  EXPECT_EQ(0, tolvane::read_ahead_threads(7, 0)); // a few inputs: none
  EXPECT_EQ(0, tolvane::read_ahead_threads(100, 1));
  EXPECT_EQ(3, tolvane::read_ahead_threads(3 * 8, 3));
}

// Files are read on the workers, ahead of the calls that take them; a
// read that fails stops them, and the caller reads the rest alone.
TEST(ReadAhead, FilesAreReadAheadOnTheWorkers) {
  fixture::TempDir dir;
  fixture::File file;
  file.add(fixture::oi_target(2)).add(fixture::oi_wavelength("INS", 3));
  std::vector<std::string> paths;
  for (int i = 0; i < 12; ++i) {
    paths.push_back(dir.path("f" + std::to_string(i) + ".fits"));
    ASSERT_EQ(0, file.write(paths.back()));
  }
  paths.push_back(dir.path("missing.fits"));
  paths.push_back(paths[0]);
  const std::thread::id planner = std::this_thread::get_id();
  std::atomic<int> onWorkers{0};
  tolvane::ReadAhead<tolvane::file::InputFile> ahead(
      paths.size(),
      [&](std::size_t i, STATUS *pStatus) {
        onWorkers += std::this_thread::get_id() != planner;
        auto in = std::make_unique<tolvane::file::InputFile>();
        in->open(paths[i], tolvane::file::OpenOptions{}, pStatus);
        return in;
      },
      2);
  ASSERT_TRUE(ahead.running());
  ASSERT_TRUE(eventually([&] { return onWorkers >= 4; }));
  fits_write_errmark();
  for (std::size_t i = 0; i + 2 < paths.size(); ++i) {
    std::unique_ptr<tolvane::file::InputFile> in = ahead.take(i);
    ASSERT_NE(nullptr, in) << i;
    EXPECT_EQ(3u, in->hdus().size());
  }
  EXPECT_EQ(nullptr, ahead.take(paths.size() - 2));
  EXPECT_FALSE(ahead.running());
  EXPECT_EQ(nullptr, ahead.take(paths.size() - 1));
  fits_clear_errmark();
}

// Stopping takes off CFITSIO's stack what failed reads left, on the workers
// and here, and the caller's own failed work it names, with this thread's
// count of marks: error_marks_left() says afterwards what it said before.
TEST(ReadAhead, StoppingTakesOffTheMarksOfFailedReadsAndTheirCount) {
  constexpr std::size_t kInputs = 12, kFailing = 7;
  fits_clear_errmsg();
  const int before = tolvane::error_marks_left();
  tolvane::ReadAhead<int> ahead(
      kInputs,
      [](std::size_t i, STATUS *pStatus) {
        if (i == kFailing) { // as a failed read leaves it, for its caller
          tolvane::put_error_mark();
          ffpmsg("a failed read");
          *pStatus = READ_ERROR;
        }
        return std::make_unique<int>(static_cast<int>(i));
      },
      2);
  ASSERT_TRUE(ahead.running());
  std::size_t taken = 0;
  while (ahead.take(taken) != nullptr)
    ++taken;
  EXPECT_EQ(kFailing, taken);
  EXPECT_FALSE(ahead.running());
  // Work of the caller's own that failed before the workers were stopped.
  tolvane::ReadAhead<int> again(
      kInputs, [](std::size_t i, STATUS *) {
        return std::make_unique<int>(static_cast<int>(i));
      },
      2);
  ASSERT_TRUE(again.running());
  ASSERT_NE(nullptr, again.take(0));
  tolvane::put_error_mark();
  ffpmsg("the caller's own failure");
  again.stop(1);
  EXPECT_EQ(before, tolvane::error_marks_left());
  char message[FLEN_ERRMSG];
  EXPECT_EQ(0, fits_read_errmsg(message)) << message;
}

// The pool that decides rows beside the planner: every job handed over has
// run when wait() returns, however many wait at once, and no more than the
// backlog wait.
TEST(TaskPool, RunsEveryJobWithinItsBacklogBeforeWaitReturns) {
  for (int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    constexpr std::size_t kBacklog = 2;
    tolvane::TaskPool pool(threads, kBacklog);
    ASSERT_TRUE(pool.running());
    std::atomic<int> ran{0}, started{0};
    std::atomic<bool> release{false};
    // The first jobs hold every thread; what is handed over then waits.
    for (int t = 0; t < threads; ++t)
      pool.run([&] {
        ++started;
        while (!release)
          std::this_thread::sleep_for(1ms);
        ++ran;
      });
    ASSERT_TRUE(eventually([&] { return started == threads; }));
    for (std::size_t k = 0; k < kBacklog; ++k)
      pool.run([&] { ++ran; });
    std::atomic<bool> handedOver{false};
    std::thread beyond([&] {
      pool.run([&] { ++ran; });
      handedOver = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(handedOver); // beyond the backlog: it waits for a place
    release = true;
    beyond.join();
    for (int k = 0; k < 100; ++k)
      pool.run([&] { ++ran; });
    pool.wait();
    EXPECT_EQ(ran, threads + static_cast<int>(kBacklog) + 1 + 100);
  }
  tolvane::TaskPool none(0, 4);
  EXPECT_FALSE(none.running());
}

} // namespace
