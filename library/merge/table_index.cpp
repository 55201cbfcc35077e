// Finding a table's equal and naming clashes, in constant time a table.
#include "merge/table_index.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace tolvane::lossless {

std::string FreeNames::next(const std::string &name) {
  int &n = suffix_.emplace(name, 2).first->second;
  for (;; ++n) {
    std::string candidate = name + "_" + std::to_string(n);
    if (inputNames_.count(candidate) == 0 && outputs_.count(candidate) == 0)
      return candidate;
  }
}

namespace {

// Beyond this many cells from zero, two doubles within a cell of each
// other are the same double, and the value's bits are its cell.
constexpr double kExactBeyond = 9.0e15;

} // namespace

std::string ContentIndex::cell_key(const std::string &name,
                                   const Coarse &where, long long offset,
                                   bool *pNeighbours) {
  std::string key = name;
  key += '\0';
  *pNeighbours = false;
  if (!std::isfinite(where.value)) {
    key += 'n';
    return key;
  }
  // Cells twice the spread wide: two values within it lie in one cell or
  // in two neighbouring ones.
  const double width = where.spread > 0 ? 2 * where.spread : 1.0;
  const double cell = std::floor(where.value / width);
  if (!std::isfinite(cell) || std::fabs(cell) > kExactBeyond) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &where.value, sizeof bits);
    key += 'b';
    key += std::to_string(bits);
    return key;
  }
  *pNeighbours = true;
  key += 'c';
  key += std::to_string(static_cast<long long>(cell) + offset);
  return key;
}

void ContentIndex::add(const std::string &name, const Coarse &where,
                       std::size_t output) {
  bool neighbours = false;
  std::vector<std::size_t> &cell = cells_[cell_key(name, where, 0, &neighbours)];
  if (std::find(cell.begin(), cell.end(), output) == cell.end())
    cell.push_back(output);
}

std::vector<std::size_t> ContentIndex::candidates(const std::string &name,
                                                  const Coarse &where) const {
  std::vector<std::size_t> found;
  bool neighbours = false;
  const std::string own = cell_key(name, where, 0, &neighbours);
  auto gather = [&](const std::string &key) {
    auto cell = cells_.find(key);
    if (cell != cells_.end())
      found.insert(found.end(), cell->second.begin(), cell->second.end());
  };
  gather(own);
  if (neighbours) {
    gather(cell_key(name, where, -1, &neighbours));
    gather(cell_key(name, where, 1, &neighbours));
  }
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

} // namespace tolvane::lossless
