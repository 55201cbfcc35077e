// Workers that open and describe a merge's inputs ahead of its planner.
#include "input_prefetch.h"

#include <algorithm>
#include <system_error>

namespace tolvane::file {

InputPrefetch::InputPrefetch(std::vector<std::string> paths,
                             const OpenOptions &options, int threads,
                             std::size_t ahead)
    : paths_(std::move(paths)), options_(options),
      ahead_(std::max<std::size_t>(ahead, 1)),
      state_(paths_.size(), State::Waiting), files_(paths_.size()) {
  if (threads < 2)
    return;
  // CFITSIO makes its global lock recursive the first time it is used; a
  // thread that takes it before then takes a lock that is about to be
  // made anew under it.
  fits_init_cfitsio();
  try {
    for (int t = 0; t < threads; ++t)
      workers_.emplace_back([this] { work(); });
  } catch (const std::system_error &) {
    // Fewer workers, or none: the planner opens what they do not.
  }
}

InputPrefetch::~InputPrefetch() { stop(); }

int InputPrefetch::threads_for(std::size_t n, int wanted) {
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

void InputPrefetch::work() {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    changed_.wait(hold, [this] {
      return stopping_ ||
             (next_ < paths_.size() && next_ < taken_ + ahead_);
    });
    if (stopping_)
      return;
    const std::size_t i = next_++;
    state_[i] = State::Opening;
    hold.unlock();
    auto file = std::make_unique<InputFile>();
    STATUS status = 0;
    try {
      file->open(paths_[i], options_, &status);
    } catch (const std::bad_alloc &) {
      status = MEMORY_ALLOCATION;
    }
    if (status != 0)
      file.reset();
    hold.lock();
    files_[i] = std::move(file);
    state_[i] = State::Done;
    changed_.notify_all();
  }
}

std::unique_ptr<InputFile> InputPrefetch::take(std::size_t i) {
  std::unique_lock<std::mutex> hold(lock_);
  if (workers_.empty() || i >= paths_.size())
    return nullptr;
  taken_ = std::max(taken_, i + 1);
  changed_.notify_all();
  // An input no worker has taken up yet is the planner's own to open
  // (inputs are taken up in order: it is the next one).
  if (state_[i] == State::Waiting) {
    next_ = std::max(next_, i + 1);
    return nullptr;
  }
  changed_.wait(hold, [this, i] { return state_[i] == State::Done; });
  return std::move(files_[i]);
}

void InputPrefetch::stop() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (std::thread &t : workers_)
    t.join();
  workers_.clear();
  files_.clear();
}

} // namespace tolvane::file
