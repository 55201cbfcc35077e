// How many workers read a merge's inputs ahead of its planner.
#include "fits/read_ahead.h"

namespace tolvane {

int read_ahead_threads(std::size_t n, int wanted) {
  constexpr std::size_t kFewInputs = 8;
  constexpr int kMostThreads = 4;
  if (n < kFewInputs || wanted == 1)
    return 0;
  const int processors =
      static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  int threads = wanted > 0 ? wanted : std::min(processors, kMostThreads);
  return static_cast<std::size_t>(threads) > n ? static_cast<int>(n)
                                                : threads;
}

} // namespace tolvane
