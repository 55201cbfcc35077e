// The index that finds a table's equal among the output tables of its name
// and the names given to tables that have none: every table that may be
// one with another is among its candidates, wherever their values fall
// against the index's cells, and a generated name is the first free one.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "merge/table_index.h"

namespace {

using tolvane::lossless::Coarse;
using tolvane::lossless::ContentIndex;
using tolvane::lossless::FreeNames;

TEST(TableIndex, TablesWithinTheirSpreadAreCandidates) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char *what;
    Coarse stored, looked;
    bool candidate;
  };
  const std::vector<Case> cases = {
      {"equal", {5.0, 0.1}, {5.0, 0.1}, true},
      {"either side of a cell's edge", {0.3999, 0.1}, {0.4001, 0.1}, true},
      {"one spread apart, across an edge", {0.35, 0.1}, {0.45, 0.1}, true},
      {"below zero", {-0.4001, 0.1}, {-0.3999, 0.1}, true},
      {"far apart", {5.0, 0.1}, {6.0, 0.1}, false},
      {"no spread: equal values", {1e-6, 0}, {1e-6, 0}, true},
      {"beyond the cells: equal values", {1e300, 0.1}, {1e300, 0.1}, true},
      {"beyond the cells: other values", {1e300, 0.1}, {2e300, 0.1}, false},
      {"not finite with not finite", {NAN, 0}, {inf, 0}, true},
      {"not finite with a number", {NAN, 0}, {5.0, 0.1}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ContentIndex index;
    index.add("ARR", c.stored, 0);
    EXPECT_EQ(index.candidates("ARR", c.looked).size(), c.candidate ? 1u : 0u);
    EXPECT_TRUE(index.candidates("OTHER", c.looked).empty());
  }
}

TEST(TableIndex, CandidatesComeInTheOrderTheyWereMadeEachOnce) {
  ContentIndex index;
  index.add("INS", {1.05, 0.1}, 3);
  index.add("INS", {0.95, 0.1}, 1);
  index.add("INS", {1.0, 0.1}, 2);
  index.add("INS", {1.02, 0.1}, 1); // output 1 again, replaced
  index.add("INS", {9.0, 0.1}, 0);
  EXPECT_EQ(index.candidates("INS", {1.0, 0.1}),
            (std::vector<std::size_t>{1, 2, 3}));
}

TEST(TableIndex, FreeNamesSkipWhatInputsAndOutputsHave) {
  const std::set<std::string> inputs = {"ARR", "ARR_2", "ARR_4"};
  FreeNames names(inputs);
  names.take("ARR");
  std::vector<std::string> given;
  for (int k = 0; k < 3; ++k) {
    given.push_back(names.next("ARR"));
    names.take(given.back());
  }
  names.take("ARR_6"); // an output named so by its own input
  given.push_back(names.next("ARR"));
  EXPECT_EQ(given, (std::vector<std::string>{"ARR_3", "ARR_5", "ARR_6",
                                             "ARR_7"}));
  EXPECT_TRUE(names.taken("ARR_5"));
  EXPECT_FALSE(names.taken("ARR_2"));
}

} // namespace
