// The pool of worker threads that work on a merge's inputs, a few inputs
// ahead of the thread that plans the merge.
//
// Reading an input is mostly CFITSIO's parse of every header: most of what
// a merge of many small files costs before it writes. The workers only
// read; everything that decides anything stays on the planning thread, in
// input order, so that the plan and every byte written are those of a run
// on one thread. read_ahead.h builds on this pool what a reader of files
// needs besides: what reading says held for the planner, and CFITSIO's
// shared message stack kept as a run on one thread leaves it.
#ifndef TOLVANE_INPUT_PREFETCH_H
#define TOLVANE_INPUT_PREFETCH_H

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "exchange.h"

namespace tolvane {

// The workers a merge of n inputs uses: none for a few inputs, where
// starting threads costs more than it saves; `wanted` caps them (0: as
// many as the machine has processors, up to 4, beyond which CFITSIO's one
// global lock makes them slower).
int prefetch_threads(std::size_t n, int wanted);

// Workers that run read(i) for i = 0, 1, ... in order, at most `ahead`
// inputs beyond the last one taken. read gives null for an input it could
// not read; it must not throw.
template <class T> class Prefetch {
public:
  using Reader = std::function<std::unique_ptr<T>(std::size_t)>;

  // Starts `threads` workers (none when threads < 2) over n inputs.
  Prefetch(std::size_t n, Reader read, int threads, std::size_t ahead)
      : read_(std::move(read)), ahead_(std::max<std::size_t>(ahead, 1)),
        state_(n, State::Waiting), done_(n) {
    if (threads < 2)
      return;
    // CFITSIO makes its global lock recursive the first time it is used;
    // a thread that takes it before then takes a lock that is about to be
    // made anew under it.
    fits_init_cfitsio();
    try {
      // Reserved first: a thread started is never lost to a failed
      // growth of the list that joins it.
      workers_.reserve(static_cast<std::size_t>(threads));
      for (int t = 0; t < threads; ++t)
        workers_.emplace_back([this] { work(); });
    } catch (const std::exception &) {
      // A thread that could not start (std::system_error), or no memory
      // for the list: fewer workers, or none, and the planner reads what
      // they do not.
    }
  }
  ~Prefetch() { stop(); }
  Prefetch(const Prefetch &) = delete;
  Prefetch &operator=(const Prefetch &) = delete;

  // Input i (taken in order: 0, 1, ...), as read gave it; null when the
  // workers could not read it, or are not running.
  std::unique_ptr<T> take(std::size_t i) {
    std::unique_lock<std::mutex> hold(lock_);
    if (workers_.empty() || i >= state_.size())
      return nullptr;
    taken_ = std::max(taken_, i + 1);
    changed_.notify_all();
    // An input no worker has taken up yet is the planner's own to read
    // (inputs are taken up in order: it is the next one).
    if (state_[i] == State::Waiting) {
      next_ = std::max(next_, i + 1);
      return nullptr;
    }
    changed_.wait(hold, [this, i] { return state_[i] == State::Done; });
    return std::move(done_[i]);
  }

  // Stops the workers and lets go of what they read and nobody took.
  void stop() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      stopping_ = true;
    }
    changed_.notify_all();
    for (std::thread &t : workers_)
      t.join();
    workers_.clear();
    done_.clear();
  }
  bool running() const { return !workers_.empty(); }

private:
  void work() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      changed_.wait(hold, [this] {
        return stopping_ ||
               (next_ < state_.size() && next_ < taken_ + ahead_);
      });
      if (stopping_)
        return;
      const std::size_t i = next_++;
      state_[i] = State::Reading;
      hold.unlock();
      std::unique_ptr<T> result = read_(i);
      hold.lock();
      done_[i] = std::move(result);
      state_[i] = State::Done;
      changed_.notify_all();
    }
  }

  enum class State { Waiting, Reading, Done };
  const Reader read_;
  const std::size_t ahead_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<State> state_;
  std::vector<std::unique_ptr<T>> done_;
  std::size_t next_ = 0;  // the next input a worker takes up
  std::size_t taken_ = 0; // inputs the planner has taken
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

} // namespace tolvane

#endif
