// Writes verified metadata to the cache on a thread of its own, so that a
// lookup that loads a thousand delegated roles does not wait for a thousand
// file creations, flushes and renames as it walks them.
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
  explicit CacheWriter(const MetadataCache* cache) : cache_(cache) {}
  // Writes what is still queued, then returns.
  ~CacheWriter();
  CacheWriter(const CacheWriter&) = delete;
  CacheWriter& operator=(const CacheWriter&) = delete;

  // Queues bytes to be written as role's cache file (the writer keeps them
  // alive). Where no thread can be started, writes at once.
  void Write(std::string role, std::shared_ptr<const std::string> bytes);

  // Waits until everything queued is written; the roles that could not be,
  // each with its error, in the order they were queued.
  std::vector<std::pair<std::string, corvane::error>> Finish();

 private:
  void Run();

  const MetadataCache* cache_;
  std::mutex mu_;
  std::condition_variable queued_cv_;
  std::condition_variable done_cv_;
  std::deque<std::pair<std::string, std::shared_ptr<const std::string>>> queue_;
  size_t in_hand_ = 0;  // taken off the queue, not yet written
  bool closing_ = false;
  bool no_thread_ = false;  // none could be started: Write writes at once
  std::vector<std::pair<std::string, corvane::error>> failures_;
  std::thread thread_;
};

}  // namespace corvane::tuf
