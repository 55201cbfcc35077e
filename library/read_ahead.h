// Files read on worker threads ahead of the calls that take them, in
// order, each call getting what a read of its own would give: the result,
// what reading said (printed text and GLib warnings, said when the call
// takes it), and on failure nothing, the workers stopped, so that the
// caller reads that file again alone, for the messages of a run without
// them.
//
// CFITSIO's message stack is one for all threads. A mark goes on it before
// the workers start; a read that fails leaves its own marks, with its
// messages above them, and those marks are counted (put_error_mark), so
// that stopping takes off the stack exactly what was put above the first
// mark.
#ifndef TOLVANE_READ_AHEAD_H
#define TOLVANE_READ_AHEAD_H

#include <atomic>
#include <functional>
#include <memory>
#include <new>
#include <thread>

#include "input_prefetch.h"
#include "status.h"

namespace tolvane {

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
      workers_ = std::make_unique<Prefetch<Done>>(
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
  std::unique_ptr<Prefetch<Done>> workers_;
};

} // namespace tolvane

#endif
