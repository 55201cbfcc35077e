// Reading a merge's inputs ahead on worker threads, a few inputs ahead of
// the thread that plans the merge: the pool of workers (ReadAheadPool), the
// rule of how many there are (read_ahead_threads), and the reader of files
// built on them (ReadAhead).
//
// Reading an input is mostly CFITSIO's parse of every header: most of what
// a merge of many small files costs before it writes. The workers only
// read; everything that decides anything stays on the planning thread, in
// input order, so that the plan and every byte written are those of a run
// on one thread.
//
// ReadAhead gives each call that takes a file what a read of its own would
// give: the result, what reading said (printed text and GLib warnings, said
// when the call takes it), and on failure nothing, the workers stopped, so
// that the caller reads that file again alone, for the messages of a run
// without them. CFITSIO's message stack is one for all threads. A mark goes
// on it before the workers start; a read that fails leaves its own marks,
// with its messages above them, and those marks are counted
// (put_error_mark), so that stopping takes off the stack exactly what was
// put above the first mark.
#ifndef TOLVANE_READ_AHEAD_H
#define TOLVANE_READ_AHEAD_H

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "common/status.h"

namespace tolvane {

// The workers a merge of n inputs uses: none for a few inputs, where
// starting threads costs more than it saves; `wanted` caps them (0: as
// many as the machine has processors, up to 4, beyond which CFITSIO's one
// global lock makes them slower).
int read_ahead_threads(std::size_t n, int wanted);

// Workers that run read(i) for i = 0, 1, ... in order, at most `ahead`
// inputs beyond the last one taken. read gives null for an input it could
// not read; it must not throw.
template <class T> class ReadAheadPool {
public:
  using Reader = std::function<std::unique_ptr<T>(std::size_t)>;

  // Starts `threads` workers (none when threads < 2) over n inputs.
  ReadAheadPool(std::size_t n, Reader read, int threads, std::size_t ahead)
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
  ~ReadAheadPool() { stop(); }
  ReadAheadPool(const ReadAheadPool &) = delete;
  ReadAheadPool &operator=(const ReadAheadPool &) = delete;

  // Input i (taken in order: 0, 1, ...), as read gave it; null when the
  // workers could not read it, or are not running.
  std::unique_ptr<T> take(std::size_t i) {
    std::unique_lock<std::mutex> hold(lock_);
    if (workers_.empty() || i >= state_.size())
      return nullptr;
    taken_ = std::max(taken_, i + 1);
    // An input no worker has taken up yet is the planner's own to read
    // (inputs are taken up in order: it is the next one).
    if (state_[i] == State::Waiting) {
      next_ = std::max(next_, i + 1);
      wake_worker();
      return nullptr;
    }
    // Taking an input opens one place in the window: one idle worker is
    // woken for it, not all of them. A planner slower than its workers
    // otherwise pays a wake-up of every worker at every input, most of
    // which find nothing to do and sleep again. (Waking one only once half
    // the window is free saves wake-ups but lets a quick planner overtake
    // the worker woken late, and read inputs itself.)
    wake_worker();
    if (state_[i] != State::Done) {
      plannerWaiting_ = true;
      ready_.wait(hold, [this, i] { return state_[i] == State::Done; });
      plannerWaiting_ = false;
    }
    return std::move(done_[i]);
  }

  // Stops the workers and lets go of what they read and nobody took.
  void stop() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      stopping_ = true;
    }
    work_.notify_all();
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
      if (!stopping_ && !has_work()) {
        ++idle_;
        work_.wait(hold, [this] { return stopping_ || has_work(); });
        --idle_;
      }
      if (stopping_)
        return;
      const std::size_t i = next_++;
      state_[i] = State::Reading;
      hold.unlock();
      std::unique_ptr<T> result = read_(i);
      hold.lock();
      done_[i] = std::move(result);
      state_[i] = State::Done;
      if (plannerWaiting_)
        ready_.notify_one();
    }
  }

  bool has_work() const {
    return next_ < state_.size() && next_ < taken_ + ahead_;
  }
  // Called with the lock held.
  void wake_worker() {
    if (idle_ > 0 && has_work())
      work_.notify_one();
  }

  enum class State { Waiting, Reading, Done };
  const Reader read_;
  const std::size_t ahead_;
  std::mutex lock_;
  std::condition_variable work_;  // idle workers wait here for a place
  std::condition_variable ready_; // the planner waits here for an input
  int idle_ = 0;                  // workers waiting on work_
  bool plannerWaiting_ = false;
  std::vector<State> state_;
  std::vector<std::unique_ptr<T>> done_;
  std::size_t next_ = 0;  // the next input a worker takes up
  std::size_t taken_ = 0; // inputs the planner has taken
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};


template <class T> class ReadAhead {
public:
  // read(i, pStatus) reads input i; a non-zero status is a failure.
  using Read = std::function<std::unique_ptr<T>(std::size_t, STATUS *)>;

  // Starts `threads` workers (none when threads < 2, or when they cannot
  // start) over inputs 0 to n - 1.
  ReadAhead(std::size_t n, Read read, int threads) : read_(std::move(read)) {
    if (threads < 2)
      return;
    fits_write_errmark();
    try {
      workers_ = std::make_unique<ReadAheadPool<Done>>(
          n,
          [this](std::size_t i) {
            try {
              return read_held(i);
            } catch (const std::bad_alloc &) {
              return std::unique_ptr<Done>(); // the caller reads it
            }
          },
          threads, 2 * static_cast<std::size_t>(threads));
    } catch (const std::bad_alloc &) {
      workers_.reset();
    }
    if (workers_ == nullptr || !workers_->running()) {
      workers_.reset();
      fits_clear_errmark();
    }
  }
  ~ReadAhead() { stop(); }
  ReadAhead(const ReadAhead &) = delete;
  ReadAhead &operator=(const ReadAhead &) = delete;

  bool running() const { return workers_ != nullptr; }

  // Input i (taken in order: 0, 1, ...), what reading it said said now; an
  // input no worker took up is read here, held as theirs are. Null when
  // the workers are not running, or the read failed: they are then
  // stopped, and the caller reads it alone.
  std::unique_ptr<T> take(std::size_t i) {
    if (workers_ == nullptr)
      return nullptr;
    std::unique_ptr<Done> done;
    try {
      done = workers_->take(i);
      if (done == nullptr)
        done = read_held(i);
    } catch (const std::bad_alloc &) {
      done.reset();
    }
    if (done == nullptr || done->item == nullptr) {
      stop();
      return nullptr;
    }
    done->said.replay();
    return std::move(done->item);
  }

  // Stops the workers; what they and the reads that failed left on
  // CFITSIO's message stack goes with the mark put before them, and with
  // the callerMarks marks that failed work of the caller's own (on what it
  // took) left since. The marks of this thread are taken off its count
  // too, so that what error_marks_left() says stays true.
  void stop(int callerMarks = 0) {
    if (workers_ == nullptr)
      return;
    workers_->stop();
    workers_.reset();
    const bool owner = std::this_thread::get_id() == owner_;
    for (int k = ownMarks_ + callerMarks; k > 0; --k) {
      if (owner)
        clear_error_mark();
      else
        fits_clear_errmark();
    }
    for (int k = marksLeft_; k > 0; --k)
      fits_clear_errmark();
    fits_clear_errmark();
    marksLeft_ = 0;
    ownMarks_ = 0;
  }

private:
  struct Done {
    std::unique_ptr<T> item; // null when the read failed
    Said said;
  };

  std::unique_ptr<Done> read_held(std::size_t i) {
    auto done = std::make_unique<Done>();
    HeldOutput held;
    const int marks = error_marks_left();
    STATUS status = 0;
    try {
      done->item = read_(i, &status);
    } catch (const std::bad_alloc &) {
      status = MEMORY_ALLOCATION;
    }
    if (status != 0) {
      done->item.reset();
      // A worker's marks die with its count; this thread's stay counted
      // until stop() takes them off.
      const int left = error_marks_left() - marks;
      if (std::this_thread::get_id() == owner_)
        ownMarks_ += left;
      else
        marksLeft_ += left;
    }
    done->said = std::move(held.said);
    return done;
  }

  const Read read_;
  const std::thread::id owner_ = std::this_thread::get_id();
  std::atomic<int> marksLeft_{0}; // the workers'
  int ownMarks_ = 0;              // this thread's, read here in take()
  std::unique_ptr<ReadAheadPool<Done>> workers_;
};

} // namespace tolvane

#endif
