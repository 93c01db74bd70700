#include "internal/logutils/rotating_file.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>

#include "internal/fsutil/fsutil.h"
#include "internal/logutils/backup_cleanup.h"
#include "internal/logutils/backup_names.h"
#include "internal/logutils/utf8_path.h"
#include "internal/strutil/strutil.h"
#include "internal/threads/threads.h"

namespace corvane::logutils {
using std::chrono::system_clock;

namespace {

corvane::error Wrapped(std::string_view format, const corvane::error& cause) {
  return corvane::error::Plain(strutil::Sprintf(format, cause.Text()));
}

corvane::error NotRegular(const std::string& filename) {
  return Wrapped("can't open log file: %s",
                 fsutil::PathError("open", filename, fsutil::NotRegularFile()));
}

}  // namespace

// The clean-up thread's state, shared with the writer. The thread holds its
// own reference, so neither the writer's end nor the process's exit pulls the
// state away from under it.
struct RotatingFileWriter::Cleaner {
  explicit Cleaner(RotatingFileOptions o) : options(std::move(o)) {}
  const RotatingFileOptions options;
  std::mutex mu;
  std::condition_variable cv;
  bool pending = false;  // the one-slot trigger queue
  bool stop = false;

  // self is taken by value, and this reference keeps the state alive for as long as the detached
  // thread runs. The lock covers just the wait and the flag, so a writer raising a trigger does
  // not wait for a directory scan.
  static void Run(std::shared_ptr<Cleaner> self) {
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(self->mu);
        self->cv.wait(lock, [&] { return self->pending || self->stop; });
        // pending decides, not stop, so a trigger raised before the writer ended still gets its
        // clean-up; the next turn then finds stop set and returns.
        if (!self->pending) return;  // stopped, with no trigger left to serve
        // Cleared before the scan starts, so a rotation during the scan queues another one instead
        // of being lost.
        self->pending = false;
      }
      const auto now = self->options.now ? self->options.now() : system_clock::now();
      // Failures are dropped, an allocation failure among them: a clean-up
      // is never worth ending the run for.
      try {
        (void)RemoveOldBackups(self->options, now);
      } catch (const std::exception&) {
      }
    }
  }
};

RotatingFileWriter::RotatingFileWriter(RotatingFileOptions options)
    : options_(std::move(options)) {}

RotatingFileWriter::~RotatingFileWriter() {
  (void)Close();
  if (cleaner_) {
    std::lock_guard<std::mutex> lock(cleaner_->mu);
    cleaner_->stop = true;
    cleaner_->cv.notify_one();
  }
}

system_clock::time_point RotatingFileWriter::now() const {
  return options_.now ? options_.now() : system_clock::now();
}

bool RotatingFileWriter::Write(std::string_view data, std::string* err) {
  corvane::error e;
  const size_t n = Write(data, &e);
  if (e) {
    *err = e.Text();
    return false;
  }
  if (n != data.size()) {
    *err = "short write";
    return false;
  }
  return true;
}

size_t RotatingFileWriter::Write(std::string_view data, corvane::error* err) {
  std::lock_guard<std::mutex> lock(mu_);
  size_t written = 0;
  *err = writeLocked(data, &written);
  return written;
}

corvane::error RotatingFileWriter::writeLocked(std::string_view data, size_t* written) {
  const int64_t len = static_cast<int64_t>(data.size());
  if (len > options_.max_size) {
    return corvane::error::Plain(
        strutil::Sprintf("write length %d exceeds maximum file size %d", len, options_.max_size));
  }
  if (!file_.is_open()) {
    if (auto err = openExistingOrNew(data.size())) return err;
  } else if (size_ + len > options_.max_size) {
    if (auto err = rotate()) return err;
  }
  const size_t before = *written;
  const std::error_code err = file_.WriteAll(data, written);
  size_ += static_cast<int64_t>(*written - before);
  if (err) return fsutil::PathError("write", options_.filename, err);
  return {};
}

corvane::error RotatingFileWriter::openExistingOrNew(size_t write_len) {
  triggerCleanup();
  fsutil::FileInfo st;
  if (std::error_code err = fsutil::Stat(options_.filename, &st)) {
    // Another process starting at the same moment may create it first: that
    // file is then appended to, not moved aside.
    if (fsutil::IsNotExist(err)) return openNew(/*backup_existing=*/false);
    return Wrapped("error getting log file info: %s",
                   fsutil::PathError("stat", options_.filename, err));
  }
  // A FIFO or device under the name would stall the run or take the lines
  // elsewhere: it is left as it is, and the write fails.
  if (!st.regular) return NotRegular(options_.filename);
  if (st.size + static_cast<int64_t>(write_len) >= options_.max_size) return rotate();
  std::error_code open_err;
  fsutil::File file = fsutil::OpenRegular(options_.filename, O_APPEND | O_WRONLY, 0644, &open_err);
  if (!file.is_open() && open_err == fsutil::NotRegularFile()) return NotRegular(options_.filename);
  if (!file.is_open()) return openNew(true);  // e.g. not writable: start a fresh file instead
  file_ = std::move(file);
  size_ = st.size;
  return {};
}

corvane::error RotatingFileWriter::openNew(bool backup_existing) {
  if (auto err = fsutil::MkdirAll(DirOf(options_.filename), 0744))
    return Wrapped("can't make directories for new logfile: %s", err);
  int mode = 0644;
  fsutil::FileInfo st;
  if (backup_existing && !fsutil::Stat(options_.filename, &st)) {
    mode = static_cast<int>(st.permissions);
    const std::string backup = BackupName(options_.filename, now());
    if (std::error_code err = fsutil::Rename(options_.filename, backup)) {
      return Wrapped("can't rename log file: %s",
                     corvane::error::Plain("rename " + options_.filename + " " + backup + ": " +
                                           fsutil::Reason(err)));
    }
  }
  // Append mode, and no truncation: a process sharing the file may have
  // made it, and written to it, since the name was free.
  std::error_code open_err;
  fsutil::File file =
      fsutil::OpenRegular(options_.filename, O_CREAT | O_APPEND | O_WRONLY, mode, &open_err);
  if (!file.is_open())
    return Wrapped("can't open new logfile: %s",
                   fsutil::PathError("open", options_.filename, open_err));
  file_ = std::move(file);
  size_ = file_.Stat(&st) ? 0 : st.size;
  return {};
}

corvane::error RotatingFileWriter::rotate() {
  if (std::error_code err = file_.Close())
    return fsutil::PathError("close", options_.filename, err);
  if (auto err = openNew(true)) return err;
  triggerCleanup();
  return {};
}

void RotatingFileWriter::triggerCleanup() {
  if (!cleaner_) {
    cleaner_ = std::make_shared<Cleaner>(options_);
    threads::StartQuiet([cleaner = cleaner_] { Cleaner::Run(cleaner); }).detach();
  }
  std::lock_guard<std::mutex> lock(cleaner_->mu);
  if (!cleaner_->pending) {  // a trigger already waiting covers this one
    cleaner_->pending = true;
    cleaner_->cv.notify_one();
  }
}

corvane::error RotatingFileWriter::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (std::error_code err = file_.Close())
    return fsutil::PathError("close", options_.filename, err);
  return {};
}

std::shared_ptr<RotatingFileWriter> SetupLogFile() {
  return std::make_shared<RotatingFileWriter>(RotatingFileOptions{});
}

}  // namespace corvane::logutils
