// SHA-256 and SHA-512 of a byte stream, computed on worker threads while the
// stream is written elsewhere, so that checking a download never reads the
// file again and the hashing overlaps the transfer.
//
// Feed copies each piece into a fixed ring of buffers and returns at once,
// unless the workers are a whole ring behind (then it waits for them: memory
// stays flat whatever the length). One worker per algorithm, started on the
// first Feed. Finish waits for both and returns the digests; destroying the
// pipe without Finish stops the workers without finishing the work. Where
// no thread can be started, Feed hashes each piece itself.
//
// Feed and Finish are called from one thread. The workers touch only the
// ring and their own digest, and block every signal, so signal handling
// stays with the threads the program had.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/threads/threads.h"

namespace corvane::downloader {

class DigestPipe {
 public:
  // Ring of kSlots buffers of kSlotSize bytes each.
  static constexpr size_t kSlots = 4;
  static constexpr size_t kSlotSize = 1024 * 1024;

  // start: how the workers are started (tests give one that fails).
  explicit DigestPipe(threads::Starter start = threads::StartQuiet);
  ~DigestPipe();
  DigestPipe(const DigestPipe&) = delete;
  DigestPipe& operator=(const DigestPipe&) = delete;

  void Feed(std::string_view bytes);

  // Waits for the workers; "sha256" and "sha512" to their raw digests. An
  // algorithm OpenSSL failed on is missing from the answer. Call once.
  std::map<std::string, std::string> Finish();

  // Bytes fed so far.
  int64_t length() const { return length_; }

 private:
  struct Worker;
  void Start();
  void Publish();
  // A worker's thread: hashes the slots as they come; the digest once closed.
  std::string Run(Worker* worker);
  // Ends the workers without their digests.
  void Cancel();

  const threads::Starter start_;
  std::vector<std::unique_ptr<unsigned char[]>> slots_;
  size_t sizes_[kSlots] = {};
  size_t fill_ = 0;  // bytes in the slot being filled
  int64_t length_ = 0;
  bool started_ = false;
  bool inline_ = false;  // no threads could be started: hash in Feed

  std::mutex mu_;
  std::condition_variable data_cv_;   // workers wait for slots (or the end)
  std::condition_variable space_cv_;  // Feed waits for a free slot
  bool feed_waiting_ = false;
  uint64_t published_ = 0;  // slots handed to the workers
  bool closed_ = false;     // no more slots will come
  bool cancelled_ = false;  // stop now
  std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace corvane::downloader
