// A few threads that run independent jobs handed to them, in any order,
// beside the thread that hands them over; wait() returns once every job
// handed over has run. A job must not throw.
//
// At most `backlog` jobs wait at once: handing one over beyond that waits
// for a place, so that whatever a waiting job holds (an input file in
// memory) stays bounded however many jobs there are. An idle thread is
// woken when half the backlog waits, not for every job: a wake-up costs
// the thread that hands jobs over about as much as a small job, and a
// thread woken runs every job waiting before it sleeps again.
#ifndef TOLVANE_TASK_POOL_H
#define TOLVANE_TASK_POOL_H

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tolvane {

class TaskPool {
public:
  // Starts `threads` threads (none when threads < 1, or when none can be
  // started: running() then says so, and the caller does the work itself).
  TaskPool(int threads, std::size_t backlog)
      : backlog_(backlog < 1 ? 1 : backlog), wakeAt_((backlog_ + 1) / 2) {
    try {
      workers_.reserve(static_cast<std::size_t>(threads > 0 ? threads : 0));
      for (int t = 0; t < threads; ++t)
        workers_.emplace_back([this] { work(); });
    } catch (const std::exception &) {
      // Fewer threads, or none.
    }
  }
  ~TaskPool() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread &t : workers_)
      t.join();
  }
  TaskPool(const TaskPool &) = delete;
  TaskPool &operator=(const TaskPool &) = delete;

  bool running() const { return !workers_.empty(); }

  // Hands job over; may throw std::bad_alloc, and the job is then not run.
  void run(std::function<void()> job) {
    std::unique_lock<std::mutex> hold(lock_);
    if (jobs_.size() >= backlog_) {
      wake_.notify_all();
      room_.wait(hold, [this] { return jobs_.size() < backlog_; });
    }
    jobs_.push_back(std::move(job));
    ++unfinished_;
    if (sleeping_ > 0 && jobs_.size() >= wakeAt_)
      wake_.notify_one();
  }

  // Returns once every job handed over has run.
  void wait() {
    std::unique_lock<std::mutex> hold(lock_);
    if (sleeping_ > 0 && !jobs_.empty())
      wake_.notify_all();
    done_.wait(hold, [this] { return unfinished_ == 0; });
  }

private:
  void work() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      if (!stopping_ && jobs_.empty()) {
        ++sleeping_;
        wake_.wait(hold, [this] { return stopping_ || !jobs_.empty(); });
        --sleeping_;
      }
      if (jobs_.empty())
        return; // stopping, and nothing left to run
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      room_.notify_one();
      hold.unlock();
      job();
      job = nullptr; // what the job holds goes before it is counted done
      hold.lock();
      if (--unfinished_ == 0)
        done_.notify_all();
    }
  }

  const std::size_t backlog_, wakeAt_;
  std::mutex lock_;
  std::condition_variable wake_, room_, done_;
  int sleeping_ = 0; // threads waiting on wake_
  std::deque<std::function<void()>> jobs_;
  std::size_t unfinished_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

} // namespace tolvane

#endif
