/*
 * Moves cache writes onto one background thread, started by the first Write. Write queues an
 * entry, Run writes entries one at a time in queue order, and Finish waits for both the queue and
 * the write in progress. mu_ guards the queue, in_hand_ and failures_, and is released around
 * cache_->Write.
 */
#include "internal/tuf/cache_writer.h"

#include <exception>
#include <system_error>

#include "internal/threads/threads.h"

namespace corvane::tuf {

CacheWriter::~CacheWriter() {
  {
    // Set under mu_, or Run could test closing_, miss the notify and sleep on, leaving join()
    // waiting.
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  queued_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void CacheWriter::Write(std::string role, std::shared_ptr<const std::string> bytes) {
  std::unique_lock lock(mu_);
  if (!thread_.joinable() && !no_thread_) {
    try {
      thread_ = threads::StartQuiet([this] { Run(); });
    } catch (const std::system_error&) {
      no_thread_ = true;
    }
  }
  if (no_thread_) {
    lock.unlock();
    corvane::error err = cache_->Write(role, *bytes);
    lock.lock();
    if (err) failures_.emplace_back(std::move(role), std::move(err));
    return;
  }
  queue_.emplace_back(std::move(role), std::move(bytes));
  lock.unlock();
  queued_cv_.notify_one();
}

std::vector<std::pair<std::string, corvane::error>> CacheWriter::Finish() {
  std::unique_lock lock(mu_);
  done_cv_.wait(lock, [&] { return queue_.empty() && in_hand_ == 0; });
  std::vector<std::pair<std::string, corvane::error>> failures;
  // The swap empties failures_, so a later Finish reports only newer failures.
  failures.swap(failures_);
  return failures;
}

void CacheWriter::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    queued_cv_.wait(lock, [&] { return closing_ || !queue_.empty(); });
    if (queue_.empty()) return;  // closing, and all written
    auto [role, bytes] = std::move(queue_.front());
    queue_.pop_front();
    // With one entry queued, the queue is now empty but in_hand_ is 1, which keeps Finish waiting.
    ++in_hand_;
    lock.unlock();
    corvane::error err;
    try {
      err = cache_->Write(role, *bytes);
    } catch (const std::exception& e) {  // out of memory: nothing escapes this thread
      err = corvane::error::Plain(e.what());
    }
    lock.lock();
    --in_hand_;
    if (err) failures_.emplace_back(std::move(role), std::move(err));
    if (queue_.empty() && in_hand_ == 0) done_cv_.notify_all();
  }
}

}  // namespace corvane::tuf
