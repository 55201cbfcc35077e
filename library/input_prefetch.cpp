// Workers that read a merge's inputs ahead of its planner.
#include "input_prefetch.h"

namespace tolvane {

int prefetch_threads(std::size_t n, int wanted) {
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

namespace file {

namespace {

// Opens and describes one input; null when that fails, the planner then
// opening it alone for its messages.
std::unique_ptr<InputFile> open_described(const std::string &path,
                                          const OpenOptions &options) {
  auto file = std::make_unique<InputFile>();
  STATUS status = 0;
  file->open(path, options, &status);
  return status == 0 ? std::move(file) : nullptr;
}

} // namespace

InputPrefetch::InputPrefetch(std::vector<std::string> paths,
                             const OpenOptions &options, int threads,
                             std::size_t ahead)
    : InputPrefetch(std::make_shared<const std::vector<std::string>>(
                        std::move(paths)),
                    options, threads, ahead) {}

// The paths are shared by the reader and the count: an argument moved into
// the one could otherwise be counted after the move.
InputPrefetch::InputPrefetch(
    std::shared_ptr<const std::vector<std::string>> paths,
    const OpenOptions &options, int threads, std::size_t ahead)
    : Prefetch<InputFile>(
          paths->size(),
          [paths, options](std::size_t i) {
            try {
              return open_described((*paths)[i], options);
            } catch (const std::bad_alloc &) {
              return std::unique_ptr<InputFile>();
            }
          },
          threads, ahead) {}

} // namespace file

} // namespace tolvane
