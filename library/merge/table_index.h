// Finding a table's equal among the output tables of its name, and naming
// the tables that have none, at a cost that does not grow with how many
// tables share a name: a thousand inputs whose arrays are all called 'ARR'
// and all differ must not be a million comparisons.
#ifndef TOLVANE_LOSSLESS_TABLE_INDEX_H
#define TOLVANE_LOSSLESS_TABLE_INDEX_H

#include <cstddef>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tolvane::lossless {

// Names for tables whose name is taken: NAME_2, NAME_3, ... the first that
// no input uses and no output table has. The names taken only grow, so a
// suffix found taken stays taken, and each name's search goes on from
// where the last one for it stopped.
class FreeNames {
public:
  explicit FreeNames(const std::set<std::string> &inputNames)
      : inputNames_(inputNames) {}
  // An output table has this name.
  bool taken(const std::string &name) const { return outputs_.count(name) != 0; }
  void take(const std::string &name) { outputs_.insert(name); }
  // The free name for a table called name; not yet taken.
  std::string next(const std::string &name);

private:
  const std::set<std::string> &inputNames_;
  std::unordered_set<std::string> outputs_;
  std::unordered_map<std::string, int> suffix_;
};

// Where a table's content lies, coarsely: one number that two tables the
// merge can take for one lie within `spread` of (a sum of the values
// compared within a tolerance, the tolerances summed), or NaN where the
// table has none to give (such tables are found among themselves).
struct Coarse {
  double value = 0;
  double spread = 0;
};

// The output tables of a kind by name and coarse content. Every output
// table that could be one with a table is among its candidates; a
// candidate still has to be compared in full.
class ContentIndex {
public:
  // Output `output`, named name, whose content lies at where. An output
  // may be added again with other content (a table that replaces it).
  void add(const std::string &name, const Coarse &where, std::size_t output);
  // The outputs named name whose content may be where's, in the order
  // they were made, each once.
  std::vector<std::size_t> candidates(const std::string &name,
                                      const Coarse &where) const;

private:
  // The cell of where's value, and whether its neighbours are to be
  // looked at too.
  static std::string cell_key(const std::string &name, const Coarse &where,
                              long long offset, bool *pNeighbours);
  std::unordered_map<std::string, std::vector<std::size_t>> cells_;
};

} // namespace tolvane::lossless

#endif
