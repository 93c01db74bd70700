/*
 * Runs posted pieces on helper threads that are started on demand, with the waiting thread as a
 * fallback. One mutex guards the queue, the counters and each piece's state. Post queues a piece
 * and may start a helper; Serve takes pieces from the front, while Wait and Settle pull a still
 * queued piece out themselves, so that it runs at most once.
 */
#include "internal/threads/work_queue.h"

#include <algorithm>
#include <exception>
#include <system_error>

namespace corvane::threads {

class WorkQueue::Piece {
 public:
  // Goes from kQueued to kRunning to kDone, or from kQueued straight to kDropped; the last two are
  // final.
  enum class State { kQueued, kRunning, kDone, kDropped };
  std::function<corvane::error()> work;
  State state = State::kQueued;
  corvane::error result;
  std::exception_ptr thrown;  // what work threw, for Wait to rethrow
};

WorkQueue::WorkQueue(size_t threads, Starter start)
    : max_threads_(threads), start_(std::move(start)) {}

WorkQueue::~WorkQueue() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    for (auto& piece : queue_) piece->state = Piece::State::kDropped;
    queue_.clear();
  }
  work_ready_.notify_all();
  // Joined without the lock, since a helper needs it to wake up and leave.
  for (auto& t : helpers_) t.join();
}

size_t WorkQueue::HelpersFor(size_t most) {
  // Read once: each call reads a file of /sys.
  static const size_t cores = std::thread::hardware_concurrency();
  // An unknown core count reads as 0 and gives no helpers, instead of wrapping at cores - 1. With
  // 8 cores, most = 4 gives 4; with 2 cores it gives 1.
  return cores <= 1 ? 0 : std::min(most, cores - 1);
}

WorkQueue::Handle WorkQueue::Post(std::function<corvane::error()> work) {
  auto piece = std::make_shared<Piece>();
  piece->work = std::move(work);
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(piece);
    // A helper already notified counts as idle until it wakes, hence the comparison with the
    // queue's length: one idle helper and two queued pieces start another.
    if (idle_ < queue_.size()) StartHelperLocked();
  }
  work_ready_.notify_one();
  return piece;
}

void WorkQueue::StartHelperLocked() {
  if (cannot_start_ || helpers_.size() >= max_threads_) return;
  try {
    helpers_.push_back(start_([this] { Serve(); }));
  } catch (const std::system_error&) {
    cannot_start_ = true;  // the callers' threads do the work
  }
}

// Called and left with the lock held. The outcome stays in locals until the lock is back, so other
// threads see it only together with kDone.
void WorkQueue::RunLocked(Piece& piece, std::unique_lock<std::mutex>& lock) {
  piece.state = Piece::State::kRunning;
  lock.unlock();
  corvane::error result;
  std::exception_ptr thrown;
  try {
    result = piece.work();
  } catch (...) {
    thrown = std::current_exception();
  }
  lock.lock();
  piece.result = std::move(result);
  piece.thrown = std::move(thrown);
  piece.work = nullptr;
  piece.state = Piece::State::kDone;
}

void WorkQueue::Serve() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    ++idle_;
    work_ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (stopping_) return;
    // The helper's own handle keeps the piece alive even if the caller has let go of its handle.
    Handle piece = std::move(queue_.front());
    queue_.pop_front();
    RunLocked(*piece, lock);
    piece_done_.notify_all();
  }
}

corvane::error WorkQueue::Wait(const Handle& piece) {
  std::unique_lock<std::mutex> lock(mu_);
  if (piece->state == Piece::State::kQueued) {
    std::erase(queue_, piece);
    RunLocked(*piece, lock);
  }
  piece_done_.wait(lock, [&] { return piece->state != Piece::State::kRunning; });
  // Never success for work that did not run.
  if (piece->state == Piece::State::kDropped) {
    return corvane::error::Plain("internal error: waited for work that was dropped");
  }
  if (piece->thrown) std::rethrow_exception(piece->thrown);
  return piece->result;
}

void WorkQueue::Settle(const Handle& piece) {
  std::unique_lock<std::mutex> lock(mu_);
  if (piece->state == Piece::State::kQueued) {
    std::erase(queue_, piece);
    piece->state = Piece::State::kDropped;
    // Frees what the work captured now, not when the last handle goes.
    piece->work = nullptr;
    return;
  }
  piece_done_.wait(lock, [&] { return piece->state != Piece::State::kRunning; });
}

size_t WorkQueue::started() const {
  std::lock_guard<std::mutex> lock(mu_);
  return helpers_.size();
}

}  // namespace corvane::threads
