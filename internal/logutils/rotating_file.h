// A size- and age-rotating log file.
//
// The file is opened by the first write, appended to when it already exists.
// A write that would make it larger than the maximum first renames it to a
// backup <stem>-<UTC yyyy-mm-ddThh-mm-ss.mmm><ext> beside it and starts an
// empty file. After every open and rotation a background thread removes old
// backups: all but the newest max_backups, and any older than max_age. Files
// whose names do not carry such a time are never touched. Each line reaches
// the system in the Write that brings it, nothing held back; none is flushed
// to the disk.
//
// Thread safety: Write and Close may be called from any thread; the writer
// holds a lock around each. Several processes may share the file: it is
// always written in append mode, one line per write, and never truncated. The clean-up thread is
// never waited for: it keeps its own copy of the options and outlives the writer if it must.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/Errors/errors.h"
#include "internal/clock/clock.h"
#include "internal/fsutil/fsutil.h"
#include "internal/log/log.h"

namespace corvane::logutils {

struct RotatingFileOptions {
  std::string filename = "./cvn-cli.log";
  int64_t max_size = 10 * 1024 * 1024;  // bytes
  int max_backups = 3;                  // 0: no count limit
  std::chrono::hours max_age{3 * 24};   // 0: no age limit
  // Time source for backup names and the age limit; the system clock when
  // empty. The clean-up thread calls it too, so it must stay valid on its own.
  clock::Now now;
};

class RotatingFileWriter : public log::Writer {
 public:
  explicit RotatingFileWriter(RotatingFileOptions options = {});
  ~RotatingFileWriter() override;
  RotatingFileWriter(const RotatingFileWriter&) = delete;
  RotatingFileWriter& operator=(const RotatingFileWriter&) = delete;

  // Writes all of data, or nothing and an error text in *err.
  bool Write(std::string_view data, std::string* err) override;
  // Writes data; returns the count of bytes written, with *err set on failure.
  size_t Write(std::string_view data, corvane::error* err);
  // Closes the file; a later write opens it again as the first write did.
  corvane::error Close();

 private:
  struct Cleaner;

  corvane::error writeLocked(std::string_view data, size_t* written);
  corvane::error openExistingOrNew(size_t write_len);
  // Opens a new file for appending; with backup_existing, a file at the
  // name is first renamed to a backup.
  corvane::error openNew(bool backup_existing);
  corvane::error rotate();
  void triggerCleanup();
  std::chrono::system_clock::time_point now() const;

  const RotatingFileOptions options_;
  std::mutex mu_;
  fsutil::File file_;  // closed until the first write, and again by Close
  int64_t size_ = 0;
  std::shared_ptr<Cleaner> cleaner_;  // started at the first open
};

// The writer for ./cvn-cli.log: 10 MiB, 3 backups, 3 days, no compression.
std::shared_ptr<RotatingFileWriter> SetupLogFile();

}  // namespace corvane::logutils
