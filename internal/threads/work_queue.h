// Independent pieces of work done on a few helper threads ahead of the
// thread that needs their results.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/Errors/errors.h"
#include "internal/threads/threads.h"

namespace corvane::threads {

// Work posted runs on at most `threads` helpers (started through StartQuiet
// as work comes, so a queue that is never used costs no thread), or on the
// caller's thread when it waits for work no helper has begun: a queue whose
// helpers cannot start still does all its work, one piece after the other.
//
// Contract: work may read only what stays unchanged until the caller waits
// for it or settles it, and must not parse metadata or log. Results are
// read in whatever order the caller chooses, so verdicts are used in the
// order the caller's own rules say. The destructor drops work not begun and
// joins the helpers; the caller settles every piece whose inputs it is
// about to change or free.
class WorkQueue {
 public:
  class Piece;
  using Handle = std::shared_ptr<Piece>;

  // start: how a helper is started (StartQuiet; tests give one that fails).
  explicit WorkQueue(size_t threads, Starter start = StartQuiet);
  ~WorkQueue();
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  Handle Post(std::function<corvane::error()> work);
  // The piece's result, running it here when no helper has begun it; what
  // the work threw is thrown here, on the waiting thread.
  corvane::error Wait(const Handle& piece);
  // Drops the piece when no helper has begun it, else waits for its end.
  void Settle(const Handle& piece);

  // The helpers started so far (for tests).
  size_t started() const;

  // How many helpers a queue of checks should have on this machine: one
  // fewer than its cores, at most `most`, none on a single core.
  static size_t HelpersFor(size_t most);

 private:
  void Serve();
  // Runs a piece taken off the queue, the lock released meanwhile.
  void RunLocked(Piece& piece, std::unique_lock<std::mutex>& lock);
  void StartHelperLocked();

  const size_t max_threads_;
  const Starter start_;
  mutable std::mutex mu_;
  std::condition_variable work_ready_;
  std::condition_variable piece_done_;
  std::deque<Handle> queue_;
  std::vector<std::thread> helpers_;
  size_t idle_ = 0;
  bool stopping_ = false;
  bool cannot_start_ = false;
};

}  // namespace corvane::threads
