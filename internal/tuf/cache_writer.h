// Writes verified metadata to the cache on a thread of its own, so that a
// lookup does not wait for each file's creation, flush and rename as it
// walks. What queued up while the thread wrote is written next as one batch,
// flushed together (MetadataCache::WriteAll): the file system commits the
// flushes of a batch in one go, where one file after another each pays for
// its own.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/Errors/errors.h"
#include "internal/tuf/cache.h"

namespace corvane::tuf {

class CacheWriter {
 public:
  // At most this many files in one batch: each is open until the batch ends.
  static constexpr size_t kMaxBatch = 64;

  explicit CacheWriter(const MetadataCache* cache) : cache_(cache) {}
  // Writes what is still queued, then returns.
  ~CacheWriter();
  CacheWriter(const CacheWriter&) = delete;
  CacheWriter& operator=(const CacheWriter&) = delete;

  // Queues bytes to be written as role's cache file (the writer keeps them
  // alive). Of a role queued twice the later bytes stay. Where no thread can
  // be started, writes at once.
  void Write(std::string role, std::shared_ptr<const std::string> bytes);

  // Waits until everything queued is written; the roles that could not be,
  // each with its error, in the order they were queued.
  std::vector<std::pair<std::string, corvane::error>> Finish();

 private:
  using Job = std::pair<std::string, std::shared_ptr<const std::string>>;
  void Run();
  // Writes the jobs as one batch and records their failures (mu_ held by the
  // caller, released while writing).
  void WriteBatch(std::unique_lock<std::mutex>& lock, std::vector<Job> batch);

  const MetadataCache* cache_;
  std::mutex mu_;
  std::condition_variable queued_cv_;
  std::condition_variable done_cv_;
  std::deque<Job> queue_;
  size_t in_hand_ = 0;  // taken off the queue, not yet written
  bool closing_ = false;
  bool no_thread_ = false;  // none could be started: Write writes at once
  std::vector<std::pair<std::string, corvane::error>> failures_;
  std::thread thread_;
};

}  // namespace corvane::tuf
