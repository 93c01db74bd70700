#include "internal/logutils/rotating_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <set>

#include "internal/fsutil/fsutil.h"
#include "internal/strutil/strutil.h"
#include "internal/threads/threads.h"

namespace corvane::logutils {
namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

corvane::error Wrapped(std::string_view format, const corvane::error& cause) {
  return corvane::error::Plain(strutil::Sprintf(format, cause.Text()));
}

// std::filesystem takes a plain string in the system's code page on
// Windows; the names here are UTF-8.
fs::path FsPath(std::string_view utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

std::string Utf8(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

corvane::error NotRegular(const std::string& filename) {
  return Wrapped("can't open log file: %s",
                 fsutil::PathError("open", filename, fsutil::NotRegularFile()));
}

std::string DirOf(const std::string& filename) {
  std::string dir = Utf8(FsPath(filename).parent_path());
  return dir.empty() ? "." : dir;
}

// Reads exactly n digits at s[*i].
bool Digits(std::string_view s, size_t* i, size_t n, int* v) {
  if (*i + n > s.size()) return false;
  int x = 0;
  for (size_t k = 0; k < n; ++k) {
    const char c = s[*i + k];
    if (c < '0' || c > '9') return false;
    x = x * 10 + (c - '0');
  }
  *i += n;
  *v = x;
  return true;
}

bool Literal(std::string_view s, size_t* i, char c) {
  if (*i >= s.size() || s[*i] != c) return false;
  ++*i;
  return true;
}

// Parses yyyy-mm-ddThh-mm-ss.mmm as UTC. The hour may have one digit, every
// other part has a fixed width; the date must exist.
bool ParseStamp(std::string_view s, system_clock::time_point* t) {
  size_t i = 0;
  int year, month, day, hour, minute, second, milli;
  if (!Digits(s, &i, 4, &year) || !Literal(s, &i, '-') || !Digits(s, &i, 2, &month) ||
      !Literal(s, &i, '-') || !Digits(s, &i, 2, &day) || !Literal(s, &i, 'T'))
    return false;
  if (!Digits(s, &i, 2, &hour) && !Digits(s, &i, 1, &hour)) return false;
  if (!Literal(s, &i, '-') || !Digits(s, &i, 2, &minute) || !Literal(s, &i, '-') ||
      !Digits(s, &i, 2, &second) || !Literal(s, &i, '.') || !Digits(s, &i, 3, &milli) ||
      i != s.size())
    return false;
  if (hour > 23 || minute > 59 || second > 59) return false;
  const std::chrono::year_month_day ymd{std::chrono::year(year),
                                        std::chrono::month(static_cast<unsigned>(month)),
                                        std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok()) return false;
  *t = std::chrono::sys_days(ymd) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
       std::chrono::seconds(second) + std::chrono::milliseconds(milli);
  return true;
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

  static void Run(std::shared_ptr<Cleaner> self) {
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(self->mu);
        self->cv.wait(lock, [&] { return self->pending || self->stop; });
        if (!self->pending) return;  // stopped, with no trigger left to serve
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
  if (fd_ < 0) {
    if (auto err = openExistingOrNew(data.size())) return err;
  } else if (size_ + len > options_.max_size) {
    if (auto err = rotate()) return err;
  }
  while (*written < data.size()) {
    const ssize_t n = ::write(fd_, data.data() + *written, data.size() - *written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fsutil::PathError("write", options_.filename, errno);
    }
    *written += static_cast<size_t>(n);
    size_ += n;
  }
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
  const int fd = fsutil::OpenRegular(options_.filename, O_APPEND | O_WRONLY, 0644, &open_err);
  if (fd < 0 && open_err == fsutil::NotRegularFile()) return NotRegular(options_.filename);
  if (fd < 0) return openNew(true);  // e.g. not writable: start a fresh file instead
  fd_ = fd;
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
  const int fd =
      fsutil::OpenRegular(options_.filename, O_CREAT | O_APPEND | O_WRONLY, mode, &open_err);
  if (fd < 0)
    return Wrapped("can't open new logfile: %s",
                   fsutil::PathError("open", options_.filename, open_err));
  fd_ = fd;
  size_ = fsutil::Stat(fd, &st) ? 0 : st.size;
  return {};
}

corvane::error RotatingFileWriter::rotate() {
  if (fd_ >= 0) {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return fsutil::PathError("close", options_.filename, errno);
  }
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
  if (fd_ < 0) return {};
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return fsutil::PathError("close", options_.filename, errno);
  return {};
}

std::shared_ptr<RotatingFileWriter> SetupLogFile() {
  return std::make_shared<RotatingFileWriter>(RotatingFileOptions{});
}

std::string BackupName(const std::string& filename, system_clock::time_point t) {
  const fs::path p = FsPath(filename);
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(t);
  const auto day = std::chrono::floor<std::chrono::days>(ms);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss<std::chrono::milliseconds> hms(ms - day);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02u-%02uT%02ld-%02ld-%02ld.%03ld",
                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<long>(hms.hours().count()),
                static_cast<long>(hms.minutes().count()), static_cast<long>(hms.seconds().count()),
                static_cast<long>(hms.subseconds().count()));
  const std::string name = Utf8(p.stem()) + "-" + stamp + Utf8(p.extension());
  // In the file's folder as written, separators included.
  return Utf8(fs::path(p).replace_filename(FsPath(name)));
}

bool TimeFromBackupName(std::string_view name, std::string_view stem, std::string_view ext,
                        system_clock::time_point* t) {
  const std::string prefix = std::string(stem) + "-";
  if (!name.starts_with(prefix)) return false;
  for (const std::string& suffix : {std::string(ext), std::string(ext) + ".gz"}) {
    if (name.size() < prefix.size() + suffix.size() || !name.ends_with(suffix)) continue;
    if (ParseStamp(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()), t))
      return true;
  }
  return false;
}

corvane::error RemoveOldBackups(const RotatingFileOptions& options, system_clock::time_point now) {
  if (options.max_backups == 0 && options.max_age.count() == 0) return {};
  const std::string dir = DirOf(options.filename);
  const fs::path p = FsPath(options.filename);
  const std::string stem = Utf8(p.stem());
  const std::string ext = Utf8(p.extension());

  struct Backup {
    std::string name;
    system_clock::time_point time;
  };
  std::vector<Backup> backups;
  std::error_code ec;
  fs::directory_iterator it(FsPath(dir), ec);
  if (ec) {
    return corvane::error::Plain("can't read log file directory: " +
                                 fsutil::PathError("open", dir, ec).Text());
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    if (it->symlink_status(sec).type() == fs::file_type::directory) continue;
    const std::string name = Utf8(it->path().filename());
    system_clock::time_point t;
    if (TimeFromBackupName(name, stem, ext, &t)) backups.push_back({name, t});
  }
  std::stable_sort(backups.begin(), backups.end(),
                   [](const Backup& a, const Backup& b) { return a.time > b.time; });

  std::vector<std::string> remove;
  std::vector<Backup> kept;
  if (options.max_backups > 0 && static_cast<size_t>(options.max_backups) < backups.size()) {
    std::set<std::string> seen;  // a name and its .gz form count once
    for (const auto& b : backups) {
      std::string base = b.name;
      if (base.ends_with(".gz")) base.resize(base.size() - 3);
      seen.insert(base);
      if (seen.size() > static_cast<size_t>(options.max_backups)) {
        remove.push_back(b.name);
      } else {
        kept.push_back(b);
      }
    }
  } else {
    kept = backups;
  }
  if (options.max_age.count() > 0) {
    const auto cutoff = now - options.max_age;
    for (const auto& b : kept)
      if (b.time < cutoff) remove.push_back(b.name);
  }
  for (const auto& name : remove) {
    std::error_code rec;
    fs::remove(FsPath(dir) / FsPath(name), rec);
  }
  return {};
}

}  // namespace corvane::logutils
