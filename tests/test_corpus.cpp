// Real files written by instruments, pipelines and other software. Every
// revision-1 OIFITS file among them must read without error, and what is
// read, written again and read back must be equal; every other file must
// give a clear status or a consistent dataset, never a crash. The corpus
// lives outside the project: without it these tests skip.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corpus.h"
#include "fixture.h"
#include "inspect.h"
#include "same_records.h"

namespace {

namespace fs = std::filesystem;

using fixture::corpus_dir;

struct Entry {
  std::string file;     // relative to the corpus folder
  std::string revision; // the OI_REVN values, e.g. "1", "1,2", "-"
  std::string hdus;     // HDU order, TGT ARR WL VIS VIS2 T3 or other names
};

std::string trim(const std::string &s) {
  const auto first = s.find_first_not_of(' ');
  if (first == std::string::npos)
    return "";
  return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

// The rows of the manifest's table: | file | from | bytes | revision | HDU
// order | notes |
std::vector<Entry> manifest(const std::string &dir) {
  std::vector<Entry> entries;
  std::ifstream in(dir + "/MANIFEST.md");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("| ", 0) != 0)
      continue;
    std::vector<std::string> cells;
    std::stringstream row(line.substr(1));
    std::string cell;
    while (std::getline(row, cell, '|'))
      cells.push_back(trim(cell));
    if (cells.size() < 5 || cells[0] == "file" || cells[0].rfind("---", 0) == 0)
      continue;
    entries.push_back({cells[0], cells[3], cells[4]});
  }
  return entries;
}

bool has_target(const Entry &e) {
  std::stringstream hdus(e.hdus);
  std::string name;
  while (hdus >> name)
    if (name == "TGT")
      return true;
  return false;
}

class Corpus : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = corpus_dir();
    if (dir_.empty())
      GTEST_SKIP() << "no corpus folder";
    entries_ = manifest(dir_);
    ASSERT_FALSE(entries_.empty()) << "MANIFEST.md lists no files";
  }
  std::string dir_;
  std::vector<Entry> entries_;
};

TEST_F(Corpus, RevisionOneFilesReadAndRewriteEqual) {
  fixture::TempDir tmp;
  int checked = 0;
  for (const Entry &e : entries_) {
    if (e.revision != "1" || !has_target(e))
      continue;
    SCOPED_TRACE(e.file);
    const std::string path = dir_ + "/" + e.file;
    if (!fs::exists(path)) {
      ADD_FAILURE() << "listed but missing";
      continue;
    }
    oi_fits first;
    STATUS status = 0;
    const inspect::Output o =
        inspect::capture([&] { read_oi_fits(path.c_str(), &first, &status); });
    EXPECT_EQ(0, status) << o.err;
    EXPECT_EQ("", o.out) << "a revision-1 file warns";
    if (status != 0)
      continue;
    ++checked;
    const std::string copy = tmp.path("copy.fits");
    STATUS writeStatus = 0;
    write_oi_fits(("!" + copy).c_str(), first, &writeStatus);
    EXPECT_EQ(0, writeStatus);
    oi_fits second;
    STATUS readStatus = 0;
    read_oi_fits(copy.c_str(), &second, &readStatus);
    EXPECT_EQ(0, readStatus);
    if (readStatus == 0) {
      EXPECT_TRUE(same::dataset(first, second));
      free_oi_fits(&second);
    }
    free_oi_fits(&first);
  }
  EXPECT_GT(checked, 0) << "no revision-1 file in the manifest";
}

// Not OIFITS, another revision, a compressed file, a file with no target
// table: each gives a clear status (and an empty container) or a dataset
// whose counts match its lists.
TEST_F(Corpus, EveryFileGivesAStatusOrAConsistentDataset) {
  oi_hush_errors = 1;
  for (const Entry &e : entries_) {
    SCOPED_TRACE(e.file);
    const std::string path = dir_ + "/" + e.file;
    oi_fits oi;
    STATUS status = 0;
    inspect::capture([&] { read_oi_fits(path.c_str(), &oi, &status); });
    fits_clear_errmsg();
    if (status != 0) {
      EXPECT_TRUE(same::zeroed(oi));
    } else {
      EXPECT_EQ(g_list_length(oi.arrayList), static_cast<guint>(oi.numArray));
      EXPECT_EQ(g_list_length(oi.visList), static_cast<guint>(oi.numVis));
      EXPECT_EQ(g_list_length(oi.vis2List), static_cast<guint>(oi.numVis2));
      EXPECT_EQ(g_list_length(oi.t3List), static_cast<guint>(oi.numT3));
    }
    // A file the manifest shows without OI_TARGET cannot be read.
    if (e.revision == "1" && !has_target(e)) {
      EXPECT_EQ(BAD_HDU_NUM, status);
    }
    free_oi_fits(&oi);
  }
  oi_hush_errors = 0;
}

} // namespace
