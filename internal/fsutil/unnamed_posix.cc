#include "internal/fsutil/unnamed_posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace corvane::fsutil {
namespace {

constexpr time_t kAbandonedAfterSeconds = 60;

std::string ProcPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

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
        now - st.st_mtime >= kAbandonedAfterSeconds && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      ::unlinkat(dir_fd, name.c_str(), 0);
    }
    ::close(fd);
  }
  ::closedir(dir);
}

}  // namespace corvane::fsutil
