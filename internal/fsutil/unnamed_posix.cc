#include "internal/fsutil/unnamed_posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <random>

#include "internal/fsutil/fsutil.h"

namespace corvane::fsutil {
namespace {

constexpr time_t kAbandonedAfterSeconds = 60;

std::string ProcPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

constexpr std::string_view kReplaceMark = ".tmp-";

// Exactly what ReplaceFileContents names a temporary file: anything ending
// in ".tmp-" and six letters or digits (a cached file itself ends in its
// own suffix).
bool IsReplaceLeftover(std::string_view name) {
  constexpr size_t kRandom = 6;
  if (name.size() < kReplaceMark.size() + kRandom + 1) return false;
  const std::string_view tail = name.substr(name.size() - kRandom);
  return name.substr(name.size() - kRandom - kReplaceMark.size(), kReplaceMark.size()) ==
             kReplaceMark &&
         std::all_of(tail.begin(), tail.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

// `prefix` and six random characters, as mkstemp makes them.
std::string RandomName(const std::string& prefix) {
  static thread_local std::mt19937 random{std::random_device{}()};
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::uniform_int_distribution<size_t> pick(0, sizeof kChars - 2);
  std::string name = prefix;
  for (int i = 0; i < 6; ++i) name.push_back(kChars[pick(random)]);
  return name;
}

// ReplaceFileContents with a named temporary file, locked by this run.
std::error_code ReplaceThroughNamed(const std::string& path, std::string_view bytes) {
  std::string tmp = path + std::string(kReplaceMark);
  std::error_code err;
  const int fd = CreateTemp(&tmp, &err);
  if (fd < 0) return err;
  LockAsOwner(fd);
  err = std::error_code(WriteAll(fd, bytes), std::generic_category());
  if (!err) err = Sync(fd);
  if (!err) err = Rename(tmp, path);
  if (err) (void)Remove(tmp);
  ::close(fd);
  return err;
}

}  // namespace

TerminatingSignalsBlocked::TerminatingSignalsBlocked() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kTerminatingSignals) sigaddset(&set, sig);
  ::pthread_sigmask(SIG_BLOCK, &set, &old_);
}

TerminatingSignalsBlocked::~TerminatingSignalsBlocked() {
  ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

int OpenUnnamed(int dir_fd, mode_t mode) {
#ifdef O_TMPFILE
  const int fd = ::openat(dir_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  if (::access(ProcPath(fd).c_str(), F_OK) != 0) {
    ::close(fd);
    return -1;
  }
  LockAsOwner(fd);
  return fd;
#else
  (void)dir_fd;
  (void)mode;
  return -1;
#endif
}

int PublishUnnamed(int fd, int dir_fd, const std::function<std::string()>& temp_name,
                   const std::string& final_name) {
  TerminatingSignalsBlocked blocked;
  std::string name;
  for (int attempt = 0;; ++attempt) {
    name = temp_name();
    if (::linkat(AT_FDCWD, ProcPath(fd).c_str(), dir_fd, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      break;
    }
    if (errno != EEXIST || attempt >= 100) return errno;
  }
  if (::renameat(dir_fd, name.c_str(), dir_fd, final_name.c_str()) != 0) {
    const int saved = errno;
    ::unlinkat(dir_fd, name.c_str(), 0);
    return saved;
  }
  return 0;
}

std::error_code ReplaceFileContents(const std::string& path, std::string_view bytes) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return LastErrno();
  std::error_code err;
  const int fd = OpenUnnamed(dir_fd, 0600);
  if (fd < 0) {
    err = ReplaceThroughNamed(path, bytes);
  } else {
    err = std::error_code(WriteAll(fd, bytes), std::generic_category());
    if (!err) err = Sync(fd);
    if (!err) {
      const auto temp_name = [&leaf] { return RandomName(leaf + std::string(kReplaceMark)); };
      err = std::error_code(PublishUnnamed(fd, dir_fd, temp_name, leaf), std::generic_category());
    }
    ::close(fd);
  }
  // Make the move itself durable.
  if (!err) ::fsync(dir_fd);
  ::close(dir_fd);
  return err;
}

void SweepReplaceLeftovers(const std::string& dir) {
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return;
  SweepAbandoned(dir_fd, IsReplaceLeftover);
  ::close(dir_fd);
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
    const int sub = ::open(it->path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) continue;
    SweepAbandoned(sub, IsReplaceLeftover);
    ::close(sub);
  }
}

void LockAsOwner(int fd) { (void)::flock(fd, LOCK_EX | LOCK_NB); }

void SweepAbandoned(int dir_fd, const std::function<bool(std::string_view)>& is_temporary) {
  const int list_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return;
  DIR* dir = ::fdopendir(list_fd);
  if (dir == nullptr) {
    ::close(list_fd);
    return;
  }
  const time_t now = ::time(nullptr);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (!is_temporary(name)) continue;
    const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        now - st.st_mtime >= kAbandonedAfterSeconds && ::flock(fd, LOCK_SH | LOCK_NB) == 0) {
      ::unlinkat(dir_fd, name.c_str(), 0);
    }
    ::close(fd);
  }
  ::closedir(dir);
}

}  // namespace corvane::fsutil
