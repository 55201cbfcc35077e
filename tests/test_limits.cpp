// Sizes far beyond the small fixtures: a table of a million rows and tables
// of 10 000 channels are written and read back exactly, and a header that
// claims more than its file holds fails before the reader allocates for
// the claim.
#include <cstdio>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "builders.h"
#include "fixture.h"
#include "inspect.h"
#include "same_records.h"

namespace {

using builders::Dataset;

// Writes ds, reads the file back and compares every table, value by value.
void round_trip(const Dataset &ds, const std::string &path) {
  STATUS status = 0;
  ASSERT_EQ(0, write_oi_fits(path.c_str(), *ds.get(), &status));
  oi_fits back;
  ASSERT_EQ(0, read_oi_fits(path.c_str(), &back, &status));
  EXPECT_TRUE(same::dataset(*ds.get(), back));
  free_oi_fits(&back);
}

TEST(Limits, MillionRows) {
  constexpr long kRows = 1000000;
  Dataset ds;
  ds.targets({"ALPHA", "BETA", "GAMMA"})
      .add(builders::make_wavelength("W", 1))
      .add(builders::make_vis2("W", "", kRows, 1, {1, 2, 3}))
      .index();
  fixture::TempDir dir;
  const std::string path = dir.path("million.fits");
  round_trip(ds, path);
  const std::vector<inspect::Card> cards = inspect::cards(path, 4);
  EXPECT_EQ(std::to_string(kRows), inspect::find(cards, "NAXIS2").value);
}

TEST(Limits, TenThousandChannels) {
  constexpr int kChannels = 10000;
  Dataset ds;
  ds.targets({"ALPHA", "BETA"})
      .add(builders::make_array("A", 3))
      .add(builders::make_wavelength("W", kChannels, 1.0e-6f, 1e-10f))
      .add(builders::make_vis("W", "A", 4, kChannels, {1, 2}))
      .add(builders::make_vis2("W", "A", 3, kChannels, {2}))
      .add(builders::make_t3("W", "A", 2, kChannels, {1}))
      .index();
  fixture::TempDir dir;
  const std::string path = dir.path("channels.fits");
  round_trip(ds, path);
  // HDUs: primary, OI_TARGET, OI_ARRAY, OI_WAVELENGTH, OI_VIS, ...
  EXPECT_EQ(std::to_string(kChannels),
            inspect::find(inspect::cards(path, 4), "NAXIS2").value);
  EXPECT_EQ("'10000D  '", inspect::find(inspect::cards(path, 5), "TFORM5").value);
}

// The address space of a child is limited to what it uses plus 64 MiB, and
// a header claims rows that would take far more: the read must fail as any
// file too short for its rows does, not run out of memory first. (An
// AddressSanitizer build reserves terabytes of address space for itself,
// so the limit cannot be set there.)
TEST(Limits, ClaimFailsBeforeAllocating) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an address-space limit cannot be set under AddressSanitizer";
#else
  fixture::TempDir dir;
  const std::string path = dir.path("claims.fits");
  ASSERT_EQ(0, fixture::File()
                   .add(fixture::oi_target(1))
                   .add(fixture::oi_wavelength("W", 100))
                   .add(fixture::oi_vis("W", "", 2, 100))
                   .write(path));
  // 200 000 rows of 100 channels: about 800 MiB of records and arrays.
  ASSERT_EQ(0, fixture::patch_key(path, 4, "NAXIS2", 200000LL));

  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    long pages = 0;
    if (std::FILE *statm = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(statm, "%ld", &pages) != 1)
        pages = 0;
      std::fclose(statm);
    }
    if (pages <= 0)
      _exit(77);
    const rlim_t limit =
        static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (64 << 20);
    const rlimit space = {limit, limit};
    if (setrlimit(RLIMIT_AS, &space) != 0)
      _exit(77);
    oi_hush_errors = 1;
    oi_fits oi;
    STATUS status = 0;
    read_oi_fits(path.c_str(), &oi, &status);
    _exit(status == READ_ERROR ? 0 : status == MEMORY_ALLOCATION ? 2 : 3);
  }
  int wstatus = 0;
  ASSERT_EQ(pid, waitpid(pid, &wstatus, 0));
  ASSERT_TRUE(WIFEXITED(wstatus));
  if (WEXITSTATUS(wstatus) == 77)
    GTEST_SKIP() << "cannot limit the address space";
  EXPECT_NE(2, WEXITSTATUS(wstatus)) << "the claim was allocated first";
  EXPECT_EQ(0, WEXITSTATUS(wstatus));
#endif
}

} // namespace
