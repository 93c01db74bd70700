/*
 * Hands metadata from the caller to a background run through a queue guarded by mu_. Write appends
 * a job and starts the run if there is none. Run takes jobs off in batches and writes them
 * unlocked, so Write can queue more meanwhile. Finish sets closing_, wakes the run and collects
 * its failures.
 */
#include "internal/tuf/cache_writer.h"

#include <algorithm>
#include <exception>

namespace corvane::tuf {

void CacheWriter::Write(std::string role, SharedText bytes) {
  {
    std::lock_guard lock(mu_);
    queue_.emplace_back(std::move(role), std::move(bytes));
  }
  // A new run needs no notify: it tests the queue before it sleeps.
  if (!writing_) {
    writing_.emplace([this] { return Run(); }, start_);
  } else {
    queued_cv_.notify_one();
  }
}

CacheWriter::Failures CacheWriter::Finish() {
  if (!writing_) return {};
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  queued_cv_.notify_one();
  // Gone on every path, also when Wait rethrows: it is waited for once.
  struct Reset {
    CacheWriter* w;
    ~Reset() {
      w->writing_.reset();
      w->closing_ = false;
    }
  } reset{this};
  return writing_->Wait();
}

CacheWriter::Failures CacheWriter::Run() {
  Failures failures;
  std::unique_lock lock(mu_);
  for (;;) {
    queued_cv_.wait(lock, [&] { return closing_ || !queue_.empty(); });
    if (queue_.empty()) return failures;  // closing, and all written
    // With 100 jobs queued, 64 go out first, then 36.
    const size_t n = std::min(queue_.size(), kMaxBatch);
    // The views passed to WriteAll point into batch, so it must outlive that call.
    std::vector<Job> batch(std::make_move_iterator(queue_.begin()),
                           std::make_move_iterator(queue_.begin() + static_cast<long>(n)));
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<long>(n));
    lock.unlock();
    std::vector<corvane::error> errs;
    try {
      std::vector<std::pair<std::string, std::string_view>> roles;
      roles.reserve(batch.size());
      for (const auto& [role, bytes] : batch) roles.emplace_back(role, bytes.view());
      errs = cache_->WriteAll(roles);
    } catch (const std::exception& e) {  // out of memory: the rest is still written
      // One error per job, because the loop below indexes errs by batch position.
      errs.assign(batch.size(), corvane::error::Plain(e.what()));
    }
    for (size_t i = 0; i < batch.size(); ++i) {
      if (errs[i]) failures.emplace_back(std::move(batch[i].first), std::move(errs[i]));
    }
    lock.lock();
  }
}

}  // namespace corvane::tuf
