// A staged file appears at its path only at the commit, never replaces a
// file it may not, leaves nothing when it is not committed, and its
// staging removes the staging names of owners that are gone, and only
// those.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "fits/staged_file.h"

namespace {

class StagedFileTest : public ::testing::Test {
protected:
  void SetUp() override {
    char templ[] = "/tmp/tolvane-staged-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
  }
  void TearDown() override {
    for (const std::string &name : names())
      std::remove((dir_ + "/" + name).c_str());
    rmdir(dir_.c_str());
  }

  std::set<std::string> names() const {
    std::set<std::string> found;
    for (const auto &entry : std::filesystem::directory_iterator(dir_))
      found.insert(entry.path().filename().string());
    return found;
  }

  void touch(const std::string &name) const {
    std::ofstream(dir_ + "/" + name) << "left";
  }

  std::string dir_;
};

std::string host() {
  char text[256] = "";
  gethostname(text, sizeof text - 1);
  return text;
}

unsigned long long own_start() {
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const char *p = std::strrchr(text.c_str(), ')') + 1;
  for (int field = 3; field < 22; ++field) {
    while (*p == ' ')
      ++p;
    while (*p != ' ')
      ++p;
  }
  return std::strtoull(p, nullptr, 10);
}

TEST_F(StagedFileTest, AppearsOnlyAtTheCommitAndNeverOverAFileItMayNotReplace) {
  const std::string path = dir_ + "/out.fits";
  {
    tolvane::StagedFile staged;
    STATUS status = 0;
    ASSERT_EQ(staged.create(path, false, &status), 0);
    ASSERT_EQ(write(staged.fd(), "new", 3), 3);
    EXPECT_EQ(staged.size(), 3);
    // Nothing to see until the commit, not even a staging name (where the
    // file system makes files without one).
    EXPECT_EQ(names(), std::set<std::string>{});
    // A file that appeared meanwhile stays.
    touch("out.fits");
    int why = 0;
    EXPECT_FALSE(staged.commit(&why));
    EXPECT_EQ(why, EEXIST);
  }
  EXPECT_EQ(names(), std::set<std::string>{"out.fits"});
  {
    tolvane::StagedFile staged;
    STATUS status = 0;
    EXPECT_NE(staged.create(path, false, &status), 0);
    EXPECT_EQ(staged.create_error(), EEXIST);
  }
  {
    tolvane::StagedFile staged;
    STATUS status = 0;
    ASSERT_EQ(staged.create(path, true, &status), 0);
    ASSERT_EQ(write(staged.fd(), "new", 3), 3);
    int why = 0;
    ASSERT_TRUE(staged.commit(&why)) << std::strerror(why);
  }
  std::ifstream in(path);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "new");
  EXPECT_EQ(names(), std::set<std::string>{"out.fits"});
  fits_clear_errmsg();
}

TEST_F(StagedFileTest, RemovesTheNamesOfOwnersThatAreGone) {
  const pid_t child = fork();
  if (child == 0)
    _exit(0);
  waitpid(child, nullptr, 0);
  const std::string me = std::to_string(getpid());
  const std::string start = std::to_string(own_start());
  const std::string later = std::to_string(own_start() + 1);
  const std::string prefix = ".tolvane-staging-";
  const std::set<std::string> kept = {
      prefix + me + "-" + start + "-900@" + host(), // this process's
      prefix + "1-" + "0-1@" + host() + "x",        // another host's
      prefix + "junk",                              // not one of ours
      "ordinary.fits",
  };
  const std::set<std::string> gone = {
      prefix + std::to_string(child) + "-" + start + "-1@" + host(), // dead
      prefix + me + "-" + later + "-2@" + host(), // its pid, reused
  };
  for (const auto &name : kept)
    touch(name);
  for (const auto &name : gone)
    touch(name);
  tolvane::StagedFile staged;
  STATUS status = 0;
  ASSERT_EQ(staged.create(dir_ + "/out.fits", false, &status), 0);
  EXPECT_EQ(names(), kept);
}

} // namespace
