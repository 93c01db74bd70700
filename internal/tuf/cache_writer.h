// Writes verified metadata to the cache on threads of its own, so that a
// lookup does not wait for each file's creation, flush and rename as it
// walks, and so that the flushes of several files run at once: the file
// system commits flushes that wait together in one go (one journal commit on
// ext4), where one after another each pays for its own.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/Errors/errors.h"
#include "internal/tuf/cache.h"

namespace corvane::tuf {

class CacheWriter {
 public:
  // At most this many files are written at once.
  static constexpr size_t kMaxThreads = 4;

  explicit CacheWriter(const MetadataCache* cache) : cache_(cache) {}
  // Writes what is still queued, then returns.
  ~CacheWriter();
  CacheWriter(const CacheWriter&) = delete;
  CacheWriter& operator=(const CacheWriter&) = delete;

  // Queues bytes to be written as role's cache file (the writer keeps them
  // alive). Writes of one role are done one at a time, in the order queued,
  // so the last queued is the one that stays. Where no thread can be
  // started, writes at once.
  void Write(std::string role, std::shared_ptr<const std::string> bytes);

  // Waits until everything queued is written; the roles that could not be,
  // each with its error, in the order they were queued.
  std::vector<std::pair<std::string, corvane::error>> Finish();

 private:
  struct Job {
    uint64_t seq;
    std::string role;
    std::shared_ptr<const std::string> bytes;
  };
  void Run();
  // The first queued job whose role no thread has in hand, or queue_.end().
  std::deque<Job>::iterator NextJob();
  corvane::error WriteJob(const Job& job) const;

  const MetadataCache* cache_;
  std::mutex mu_;
  std::condition_variable queued_cv_;
  std::condition_variable done_cv_;
  std::deque<Job> queue_;
  std::set<std::string> in_hand_;  // roles taken off the queue, not yet written
  uint64_t next_seq_ = 0;
  size_t idle_ = 0;  // threads waiting for a job
  bool closing_ = false;
  bool no_thread_ = false;  // none could be started: Write writes at once
  std::vector<std::pair<uint64_t, std::pair<std::string, corvane::error>>> failures_;
  std::vector<std::thread> threads_;
};

}  // namespace corvane::tuf
