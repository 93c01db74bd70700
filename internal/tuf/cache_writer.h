// Writes verified metadata to the cache on a thread of its own, so that a
// lookup does not wait for each file's creation, flush and rename as it
// walks. What queued up while the thread wrote is written next as one batch,
// flushed together (MetadataCache::WriteAll): the file system commits the
// flushes of a batch in one go, where one file after another each pays for
// its own. Every file it writes is flushed before its rename and its folder
// after it; nothing is left unflushed.
//
// Write and Finish are called from one thread (the lookup's). The writer's
// thread touches only the queue and the bytes handed to it.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/Errors/errors.h"
#include "internal/threads/threads.h"
#include "internal/tuf/cache.h"
#include "internal/tuf/shared_text.h"

namespace corvane::tuf {

class CacheWriter {
 public:
  // At most this many files in one batch: each is open until the batch ends.
  static constexpr size_t kMaxBatch = 64;
  using Failures = std::vector<std::pair<std::string, corvane::error>>;

  // start: how the thread is started (tests give one that fails).
  explicit CacheWriter(const MetadataCache* cache, threads::Starter start = threads::StartQuiet)
      : cache_(cache), start_(std::move(start)) {}
  // Writes what is still queued, then returns.
  // Waits for what is queued. What Finish would throw (out of memory) is
  // dropped here: a destructor cannot report it.
  ~CacheWriter() {
    try {
      (void)Finish();
    } catch (...) {
    }
  }
  CacheWriter(const CacheWriter&) = delete;
  CacheWriter& operator=(const CacheWriter&) = delete;

  // Queues bytes to be written as role's cache file (the writer keeps them
  // alive). Of a role queued twice the later bytes stay. The first Write
  // after a Finish starts the thread; where none can be started, the writes
  // wait for Finish.
  void Write(std::string role, SharedText bytes);

  // Waits until everything queued is written and the thread ended; the roles
  // that could not be written, each with its error, in the order they were
  // queued.
  Failures Finish();

 private:
  using Job = std::pair<std::string, SharedText>;
  // The writing: batches until closing_ finds the queue empty.
  Failures Run();

  const MetadataCache* cache_;
  const threads::Starter start_;
  std::mutex mu_;
  std::condition_variable queued_cv_;
  std::deque<Job> queue_;
  bool closing_ = false;
  // Last: its run uses the members above.
  std::optional<threads::Task<Failures>> writing_;
};

}  // namespace corvane::tuf
