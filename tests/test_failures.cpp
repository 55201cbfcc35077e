// How the file functions behave when the system lets them down: a disk that
// fills up while a file is written, a file cut short at any block, inputs
// that cannot be read and folders that cannot be written. Each must end in
// a status and the error report, never in a crash or a quiet success.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "builders.h"
#include "fixture.h"
#include "inspect.h"
#include "same_records.h"

namespace {

using builders::Dataset;

// A dataset of every kind whose file spans many blocks.
void fill(Dataset &ds) {
  ds.targets({"ALPHA", "BETA", "GAMMA"})
      .add(builders::make_array("A", 4))
      .add(builders::make_wavelength("W", 40))
      .add(builders::make_vis("W", "A", 60, 40, {1, 2}))
      .add(builders::make_vis2("W", "A", 50, 40, {2, 3}))
      .add(builders::make_t3("W", "A", 40, 40, {3}))
      .index();
}

// What a child process reported: its status and what it wrote on standard
// error, or skipped when it could not set itself up.
struct ChildResult {
  bool ran = false;
  STATUS status = 0;
  std::string err;
};

// Runs body in a child process, after setup (false: the child cannot run
// the case). Its standard error and body's STATUS come back through pipes,
// which no file-size limit of the child's applies to.
ChildResult in_child(const std::function<bool()> &setup,
                     const std::function<STATUS()> &body) {
  int err[2], result[2];
  EXPECT_EQ(0, pipe(err));
  EXPECT_EQ(0, pipe(result));
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(err[0]);
    close(result[0]);
    dup2(err[1], STDERR_FILENO);
    if (!setup())
      _exit(77);
    const STATUS status = body();
    std::fflush(nullptr);
    if (write(result[1], &status, sizeof status) != sizeof status)
      _exit(1);
    _exit(0);
  }
  close(err[1]);
  close(result[1]);
  ChildResult r;
  char buffer[4096];
  for (ssize_t n; (n = read(err[0], buffer, sizeof buffer)) > 0;)
    r.err.append(buffer, static_cast<std::size_t>(n));
  STATUS status = 0;
  const bool got = read(result[0], &status, sizeof status) == sizeof status;
  close(err[0]);
  close(result[0]);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  EXPECT_TRUE(WIFEXITED(wstatus)) << "the child died of signal "
                                  << WTERMSIG(wstatus);
  if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 77)
    return r;
  EXPECT_TRUE(got);
  r.ran = true;
  r.status = status;
  return r;
}

// --- a disk that fills up ------------------------------------------------------

// The file-size limit makes every write past `bytes` fail as a full disk
// does (with SIGXFSZ ignored, write() returns EFBIG instead of killing the
// process). Both writers of whole files must fail at every limit below the
// file's size, the last byte included, and succeed at its size.
TEST(DiskFull, WriteFailsWithStatusAndReport) {
  Dataset ds;
  fill(ds);
  fixture::TempDir dir;
  const std::string input = dir.path("input.fits");
  STATUS status = 0;
  ASSERT_EQ(0, write_oi_fits(input.c_str(), *ds.get(), &status));

  struct Writer {
    const char *name;
    std::function<STATUS(const std::string &path)> write;
  };
  const std::vector<Writer> writers = {
      {"write_oi_fits",
       [&](const std::string &path) {
         STATUS s = 0;
         return write_oi_fits(path.c_str(), *ds.get(), &s);
       }},
      {"write_oi_merge",
       [&](const std::string &path) {
         STATUS s = 0;
         int result = OI_MERGE_OK;
         oi_merge_stream *pStream = new_oi_merge_stream(nullptr);
         add_oi_merge_input(pStream, input.c_str(), &s);
         write_oi_merge(pStream, path.c_str(), &result, &s);
         free_oi_merge_stream(pStream);
         return result == OI_MERGE_OK ? s : -1;
       }},
  };
  for (const Writer &w : writers) {
    const std::string whole = dir.path(std::string(w.name) + ".fits");
    ASSERT_EQ(0, w.write(whole));
    const long long size = fixture::file_size(whole);
    ASSERT_GT(size, 10 * 2880);
    const std::string report = std::string("CFITSIO error in ") + w.name + ":";
    for (const long long limit : {0LL, 2880LL, 5000LL, size / 2, size - 2880,
                                  size - 1, size}) {
      SCOPED_TRACE(std::string(w.name) + ", file size limit " +
                   std::to_string(limit));
      const std::string path = dir.path("limited.fits");
      std::remove(path.c_str());
      const ChildResult r = in_child(
          [limit] {
            std::signal(SIGXFSZ, SIG_IGN);
            const rlimit small = {static_cast<rlim_t>(limit),
                                  static_cast<rlim_t>(limit)};
            return setrlimit(RLIMIT_FSIZE, &small) == 0;
          },
          [&] { return w.write(path); });
      ASSERT_TRUE(r.ran);
      if (limit >= size) {
        EXPECT_EQ(0, r.status);
        EXPECT_EQ("", r.err);
        EXPECT_EQ(fixture::file_bytes(whole), fixture::file_bytes(path));
      } else {
        EXPECT_NE(0, r.status);
        EXPECT_NE(std::string::npos, r.err.find(report)) << r.err;
        EXPECT_LE(fixture::file_size(path), limit);
      }
    }
  }
}

// --- a file cut short at a block ------------------------------------------------

// A file the library wrote, cut at every multiple of 2880 bytes. A cut
// between two HDUs leaves a valid file of the HDUs before it, read as such;
// any other cut is inside a header or a table's data, and fails the read.
TEST(Truncated, EveryBlockOfAWrittenFile) {
  Dataset ds;
  fill(ds);
  fixture::TempDir dir;
  const std::string whole = dir.path("whole.fits");
  STATUS status = 0;
  ASSERT_EQ(0, write_oi_fits(whole.c_str(), *ds.get(), &status));
  const std::vector<fixture::Extent> hdus = fixture::extents(whole);
  ASSERT_EQ(7u, hdus.size());
  const std::vector<unsigned char> bytes = fixture::file_bytes(whole);
  // The count of each kind among the first n HDUs.
  auto counts = [](std::size_t n) {
    const int arrays = n > 2, waves = n > 3, vis = n > 4, vis2 = n > 5,
              t3 = n > 6;
    return std::vector<int>{arrays, waves, vis, vis2, t3};
  };

  const std::string cut = dir.path("cut.fits");
  oi_hush_errors = 1;
  int successes = 0;
  for (std::size_t at = 0; at < bytes.size(); at += 2880) {
    SCOPED_TRACE("cut at " + std::to_string(at));
    {
      std::FILE *f = std::fopen(cut.c_str(), "wb");
      std::fwrite(bytes.data(), 1, at, f);
      std::fclose(f);
    }
    std::size_t before = 0; // HDUs wholly before the cut
    bool boundary = false;
    for (std::size_t i = 0; i < hdus.size(); ++i) {
      if (hdus[i].next <= static_cast<long long>(at))
        before = i + 1;
      boundary |= hdus[i].next == static_cast<long long>(at);
    }
    oi_fits oi;
    status = 0;
    read_oi_fits(cut.c_str(), &oi, &status);
    fits_clear_errmsg();
    if (boundary && before >= 2) {
      ++successes;
      EXPECT_EQ(0, status);
      EXPECT_EQ(counts(before), (std::vector<int>{oi.numArray, oi.numWavelength,
                                                  oi.numVis, oi.numVis2,
                                                  oi.numT3}));
    } else {
      EXPECT_NE(0, status);
      EXPECT_TRUE(same::zeroed(oi));
    }
    free_oi_fits(&oi);
  }
  oi_hush_errors = 0;
  EXPECT_EQ(5, successes); // after OI_TARGET, OI_ARRAY, OI_WAVELENGTH, OI_VIS, OI_VIS2
}

// --- inputs and folders that cannot be used ------------------------------------

// Runs body as a user whom permission bits bind. Root passes every check
// of the bits, so as root the child takes the identity of "nobody"; a child
// that cannot is skipped.
ChildResult unprivileged(const std::function<STATUS()> &body) {
  return in_child(
      [] {
        if (geteuid() != 0)
          return true;
        const gid_t nogroup = 65534;
        return setgroups(1, &nogroup) == 0 && setgid(65534) == 0 &&
               setuid(65534) == 0 && geteuid() != 0;
      },
      body);
}

TEST(Permissions, UnreadableInputAndReadOnlyFolder) {
  Dataset ds;
  fill(ds);
  fixture::TempDir dir;
  // The test's folder must be open to the unprivileged user.
  ASSERT_EQ(0, chmod(dir.path().c_str(), 0755));
  const std::string input = dir.path("input.fits");
  STATUS status = 0;
  ASSERT_EQ(0, write_oi_fits(input.c_str(), *ds.get(), &status));
  const std::string secret = dir.path("secret.fits");
  ASSERT_EQ(0, write_oi_fits(secret.c_str(), *ds.get(), &status));
  ASSERT_EQ(0, chmod(secret.c_str(), 0));
  const std::string readOnly = dir.path("read-only");
  ASSERT_EQ(0, mkdir(readOnly.c_str(), 0555));

  struct Case {
    const char *what;
    std::function<STATUS()> body;
    STATUS expected;
    const char *report;
  };
  const std::vector<Case> cases = {
      {"a readable input, the control",
       [&] {
         oi_fits oi;
         STATUS s = 0;
         read_oi_fits(input.c_str(), &oi, &s);
         if (s == 0)
           free_oi_fits(&oi);
         return s;
       },
       0, nullptr},
      {"an input without read permission",
       [&] {
         oi_fits oi;
         STATUS s = 0;
         read_oi_fits(secret.c_str(), &oi, &s);
         return same::zeroed(oi) ? s : -1;
       },
       FILE_NOT_OPENED, "CFITSIO error in read_oi_fits:"},
      {"an output in a read-only folder",
       [&] {
         STATUS s = 0;
         write_oi_fits((readOnly + "/out.fits").c_str(), *ds.get(), &s);
         return access((readOnly + "/out.fits").c_str(), F_OK) == 0 ? -1 : s;
       },
       FILE_NOT_CREATED, "CFITSIO error in write_oi_fits:"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const ChildResult r = unprivileged(c.body);
    if (!r.ran)
      GTEST_SKIP() << "running as root, and cannot become another user";
    EXPECT_EQ(c.expected, r.status);
    if (c.report != nullptr) {
      EXPECT_EQ(1u, inspect::reports(r.err).size()) << r.err;
      EXPECT_NE(std::string::npos, r.err.find(c.report)) << r.err;
    }
  }
  chmod(readOnly.c_str(), 0755);
}

} // namespace
