// The inputs of a merge opened and described on worker threads, a few
// ahead of the thread that plans the merge.
//
// Describing an input is CFITSIO's parse of every header: most of what a
// merge of many small files costs before it writes. The workers only open
// and describe; everything that decides anything stays on the planning
// thread, in input order, so that the plan and every byte written are
// those of a run on one thread.
//
// CFITSIO's message stack is one for all threads: a worker's messages
// cannot be told from another's. A worker that fails therefore hands back
// nothing, and the planner opens that input again itself, alone, for the
// failure and its messages; whatever the workers left on the stack lies
// above the mark the planner put there before they started.
#ifndef TOLVANE_INPUT_PREFETCH_H
#define TOLVANE_INPUT_PREFETCH_H

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "file_model.h"

namespace tolvane::file {

class InputPrefetch {
public:
  // Starts `threads` workers (none when threads < 2) over paths, in order,
  // at most `ahead` inputs beyond the last one taken.
  InputPrefetch(std::vector<std::string> paths, const OpenOptions &options,
                int threads, std::size_t ahead);
  ~InputPrefetch();
  InputPrefetch(const InputPrefetch &) = delete;
  InputPrefetch &operator=(const InputPrefetch &) = delete;

  // Input i (taken in order: 0, 1, ...), opened and described; null when
  // the workers could not, or are not running.
  std::unique_ptr<InputFile> take(std::size_t i);
  // Stops the workers and lets go of what they opened and nobody took.
  void stop();
  bool running() const { return !workers_.empty(); }

  // The workers a merge of n inputs uses: none for a few inputs, where
  // starting threads costs more than it saves; `wanted` caps them (0: as
  // many as the machine has processors, up to 8).
  static int threads_for(std::size_t n, int wanted);

private:
  void work();

  enum class State { Waiting, Opening, Done };
  const std::vector<std::string> paths_;
  const OpenOptions options_;
  const std::size_t ahead_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<State> state_;
  std::vector<std::unique_ptr<InputFile>> files_;
  std::size_t next_ = 0;  // the next input a worker takes up
  std::size_t taken_ = 0; // inputs the planner has taken
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

} // namespace tolvane::file

#endif
