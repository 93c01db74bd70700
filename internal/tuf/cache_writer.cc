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
  for (auto& t : threads_) t.join();
}

void CacheWriter::Write(std::string role, std::shared_ptr<const std::string> bytes) {
  std::unique_lock lock(mu_);
  Job job{next_seq_++, std::move(role), std::move(bytes)};
  // A thread more while the jobs waiting outnumber the free ones, so that
  // files queued together are flushed together.
  if (!no_thread_ && idle_ <= queue_.size() && threads_.size() < kMaxThreads) {
    try {
      threads_.reserve(kMaxThreads);
      threads_.push_back(threads::StartQuiet([this] { Run(); }));
    } catch (const std::system_error&) {
      no_thread_ = threads_.empty();
    }
  }
  if (no_thread_) {
    lock.unlock();
    corvane::error err = WriteJob(job);
    lock.lock();
    if (err) failures_.push_back({job.seq, {std::move(job.role), std::move(err)}});
    return;
  }
  queue_.push_back(std::move(job));
  lock.unlock();
  queued_cv_.notify_one();
}

std::vector<std::pair<std::string, corvane::error>> CacheWriter::Finish() {
  std::unique_lock lock(mu_);
  done_cv_.wait(lock, [&] { return queue_.empty() && in_hand_.empty(); });
  std::sort(failures_.begin(), failures_.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<std::string, corvane::error>> failures;
  failures.reserve(failures_.size());
  for (auto& f : failures_) failures.push_back(std::move(f.second));
  failures_.clear();
  return failures;
}

std::deque<CacheWriter::Job>::iterator CacheWriter::NextJob() {
  return std::find_if(queue_.begin(), queue_.end(),
                      [&](const Job& job) { return !in_hand_.contains(job.role); });
}

corvane::error CacheWriter::WriteJob(const Job& job) const {
  try {
    return cache_->Write(job.role, *job.bytes);
  } catch (const std::exception& e) {  // out of memory: nothing escapes a writer's thread
    return corvane::error::Plain(e.what());
  }
}

void CacheWriter::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    auto next = queue_.end();
    ++idle_;
    queued_cv_.wait(lock, [&] {
      next = NextJob();
      return next != queue_.end() || (closing_ && queue_.empty());
    });
    --idle_;
    if (next == queue_.end()) return;  // closing, and all written
    Job job = std::move(*next);
    queue_.erase(next);
    in_hand_.insert(job.role);
    lock.unlock();
    corvane::error err = WriteJob(job);
    lock.lock();
    in_hand_.erase(job.role);
    if (err) failures_.push_back({job.seq, {std::move(job.role), std::move(err)}});
    if (queue_.empty() && in_hand_.empty()) done_cv_.notify_all();
    // A later write of the same role may have waited for this one.
    if (!queue_.empty()) queued_cv_.notify_all();
  }
}

}  // namespace corvane::tuf
