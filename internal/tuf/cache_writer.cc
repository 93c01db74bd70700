#include "internal/tuf/cache_writer.h"

#include <algorithm>
#include <exception>
#include <system_error>

#include "internal/threads/threads.h"

namespace corvane::tuf {

CacheWriter::~CacheWriter() {
  {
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
    std::vector<Job> batch;
    batch.emplace_back(std::move(role), std::move(bytes));
    WriteBatch(lock, std::move(batch));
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
  failures.swap(failures_);
  return failures;
}

void CacheWriter::WriteBatch(std::unique_lock<std::mutex>& lock, std::vector<Job> batch) {
  in_hand_ += batch.size();
  lock.unlock();
  std::vector<corvane::error> errs;
  try {
    std::vector<std::pair<std::string, const std::string*>> roles;
    roles.reserve(batch.size());
    for (const auto& [role, bytes] : batch) roles.emplace_back(role, bytes.get());
    errs = cache_->WriteAll(roles);
  } catch (const std::exception& e) {  // out of memory: nothing escapes the writer's thread
    errs.assign(batch.size(), corvane::error::Plain(e.what()));
  }
  lock.lock();
  in_hand_ -= batch.size();
  for (size_t i = 0; i < batch.size(); ++i) {
    if (errs[i]) failures_.emplace_back(std::move(batch[i].first), std::move(errs[i]));
  }
}

void CacheWriter::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    queued_cv_.wait(lock, [&] { return closing_ || !queue_.empty(); });
    if (queue_.empty()) return;  // closing, and all written
    const size_t n = std::min(queue_.size(), kMaxBatch);
    std::vector<Job> batch(std::make_move_iterator(queue_.begin()),
                           std::make_move_iterator(queue_.begin() + static_cast<long>(n)));
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<long>(n));
    WriteBatch(lock, std::move(batch));
    if (queue_.empty() && in_hand_ == 0) done_cv_.notify_all();
  }
}

}  // namespace corvane::tuf
