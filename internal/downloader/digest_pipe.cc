/*
 * Hashes a stream with two algorithms at once through a shared ring of slots. Feed fills a slot
 * and Publish hands it over by raising published_; each worker in Run follows with its own
 * consumed count, and a slot is reused once both have passed it. Changes to the counters are made
 * under mu_, while the slot bytes are written and hashed outside it. Finish closes the ring and
 * gathers the digests.
 */
#include "internal/downloader/digest_pipe.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "internal/digest/digest.h"

namespace corvane::downloader {

struct DigestPipe::Worker {
  const char* name;
  digest::Running digest;
  uint64_t consumed = 0;  // slots done; guarded by mu_
  // Gives the digest once the pipe is closed; none when never fed, or when
  // the pipe hashes in Feed.
  std::optional<threads::Task<std::string>> task;

  Worker(const char* n, digest::Algorithm algorithm) : name(n), digest(algorithm) {}
  void Update(const unsigned char* data, size_t n) {
    digest.Update(std::string_view(reinterpret_cast<const char*>(data), n));
  }
};

DigestPipe::DigestPipe(threads::Starter start) : start_(std::move(start)) {
  workers_.push_back(std::make_unique<Worker>("sha256", digest::Algorithm::kSha256));
  workers_.push_back(std::make_unique<Worker>("sha512", digest::Algorithm::kSha512));
}

DigestPipe::~DigestPipe() { Cancel(); }

void DigestPipe::Cancel() {
  {
    // Set under the lock so that a worker between testing its condition and going to sleep cannot
    // miss the wakeup.
    std::lock_guard<std::mutex> lock(mu_);
    cancelled_ = true;
  }
  data_cv_.notify_all();
  for (auto& w : workers_) w->task.reset();
}

void DigestPipe::Start() {
  started_ = true;
  for (size_t i = 0; i < kSlots; ++i)
    slots_.push_back(std::make_unique_for_overwrite<unsigned char[]>(kSlotSize));
  bool all_on_threads = true;
  for (auto& w : workers_) {
    w->task.emplace([this, w = w.get()] { return Run(w); }, start_);
    all_on_threads = all_on_threads && w->task->on_thread();
  }
  if (all_on_threads) return;
  // A worker without a thread would never free its slots: Feed hashes
  // instead, and the workers that started end unfed.
  Cancel();
  // Cancel has reset the tasks, so Finish will take the digests from the workers directly; nothing
  // has been hashed yet at this point.
  inline_ = true;
}

void DigestPipe::Feed(std::string_view bytes) {
  length_ += static_cast<int64_t>(bytes.size());
  if (!started_) Start();
  if (inline_) {
    for (auto& w : workers_) {
      w->Update(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    }
    return;
  }
  while (!bytes.empty()) {
    if (fill_ == 0) {
      // The next slot is free once every worker is done with what it held.
      std::unique_lock<std::mutex> lock(mu_);
      feed_waiting_ = true;
      space_cv_.wait(lock, [&] {
        for (auto& w : workers_) {
          // With 4 slots, published_ at 4 and a worker at 0, slot 4 % 4 = 0 is still in use, so
          // Feed waits until that worker reaches 1.
          if (published_ - w->consumed >= kSlots) return false;
        }
        return true;
      });
      feed_waiting_ = false;
    }
    const size_t n = std::min(bytes.size(), kSlotSize - fill_);
    std::memcpy(slots_[published_ % kSlots].get() + fill_, bytes.data(), n);
    fill_ += n;
    bytes.remove_prefix(n);
    if (fill_ == kSlotSize) Publish();
  }
}

void DigestPipe::Publish() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    sizes_[published_ % kSlots] = fill_;
    ++published_;
  }
  fill_ = 0;
  data_cv_.notify_all();
}

std::string DigestPipe::Run(Worker* worker) {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    data_cv_.wait(lock, [&] { return cancelled_ || closed_ || worker->consumed < published_; });
    if (cancelled_) return {};
    if (worker->consumed == published_) break;  // closed and all done
    const size_t slot = worker->consumed % kSlots;
    const size_t size = sizes_[slot];
    // Hashing runs unlocked so that Feed and the other worker can go on. The slot cannot be
    // overwritten meanwhile, as consumed rises only afterwards.
    lock.unlock();
    worker->Update(slots_[slot].get(), size);
    lock.lock();
    ++worker->consumed;
    if (feed_waiting_) space_cv_.notify_one();
  }
  lock.unlock();
  return worker->digest.Finish();
}

std::map<std::string, std::string> DigestPipe::Finish() {
  if (started_ && !inline_) {
    // A partly filled last slot must be published before closed_ is set, or a worker could end
    // without it.
    if (fill_ > 0) Publish();
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
    }
    data_cv_.notify_all();
  }
  std::map<std::string, std::string> out;
  for (auto& w : workers_) {
    // Without a task the digest is finished here: after inline hashing, or for a pipe never fed,
    // which gives the digests of empty input.
    std::string value = w->task ? w->task->Wait() : w->digest.Finish();
    if (!value.empty()) out[w->name] = std::move(value);
  }
  return out;
}

}  // namespace corvane::downloader
