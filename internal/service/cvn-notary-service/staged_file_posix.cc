#include "internal/service/cvn-notary-service/staged_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/fsutil/fsutil.h"

namespace corvane::service {
namespace {

constexpr int kTerminating[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr size_t kSignals = sizeof kTerminating / sizeof kTerminating[0];

// What the signal handler removes: the hidden name in the folder open as
// g_staged_dir; g_has_staged is 0 when nothing is staged. Written only while
// the terminating signals are blocked.
char g_staged_name[64];
int g_staged_dir = -1;
volatile sig_atomic_t g_has_staged = 0;
struct sigaction g_old[kSignals];

extern "C" void OnTerminatingSignal(int sig) {
  if (g_has_staged) ::unlinkat(g_staged_dir, g_staged_name, 0);
  // End by the signal itself, so the caller sees 128 + its number.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Blocks the terminating signals for its lifetime.
class SignalsBlocked {
 public:
  SignalsBlocked() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kTerminating) sigaddset(&set, sig);
    ::pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~SignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

 private:
  sigset_t old_;
};

void Register(int dir, const std::string& name) {
  std::memcpy(g_staged_name, name.c_str(), name.size() + 1);
  g_staged_dir = dir;
  g_has_staged = 1;
  struct sigaction sa {};
  sa.sa_handler = OnTerminatingSignal;
  sigemptyset(&sa.sa_mask);
  for (size_t i = 0; i < kSignals; ++i) sigaction(kTerminating[i], &sa, &g_old[i]);
}

void Unregister() {
  g_has_staged = 0;
  g_staged_name[0] = '\0';
  g_staged_dir = -1;
  for (size_t i = 0; i < kSignals; ++i) sigaction(kTerminating[i], &g_old[i], nullptr);
}

}  // namespace

corvane::error StagedFile::Create(const TargetDir& dir, const std::string& name_in_errors,
                                  int* fd) {
  Discard();
  for (int attempt = 0;; ++attempt) {
    const std::string candidate = NewName();
    static_assert(sizeof g_staged_name > sizeof ".corvane-0123456789abcdef.part");
    SignalsBlocked blocked;
    const int f =
        ::openat(dir.fd(), candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (f >= 0) {
      dir_ = dir.fd();
      name_ = candidate;
      Register(dir_, name_);
      *fd = f;
      return {};
    }
    if (errno != EEXIST || attempt >= 100) {
      return fsutil::PathError("open", name_in_errors, errno);
    }
  }
}

corvane::error StagedFile::Commit(const std::string& leaf, const std::string& name_in_errors) {
  if (name_.empty()) return fsutil::PathError("rename", name_in_errors, ENOENT);
  const int f = ::openat(dir_, name_.c_str(), O_RDONLY | O_CLOEXEC);
  if (f < 0) return fsutil::PathError("open", name_in_errors, errno);
  // Replacing a file keeps its permission bits, as rewriting it in place would.
  struct stat old;
  if (::fstatat(dir_, leaf.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode) &&
      ::fchmod(f, old.st_mode & 0777) != 0) {
    const int saved = errno;
    ::close(f);
    return fsutil::PathError("chmod", name_in_errors, saved);
  }
  // Flush the content before the name points at it.
  ::fsync(f);
  ::close(f);
  SignalsBlocked blocked;
  if (::renameat(dir_, name_.c_str(), dir_, leaf.c_str()) != 0) {
    return fsutil::PathError("rename", name_in_errors, errno);
  }
  name_.clear();
  Unregister();
  return {};
}

void StagedFile::Discard() {
  if (name_.empty()) return;
  SignalsBlocked blocked;
  ::unlinkat(dir_, name_.c_str(), 0);
  name_.clear();
  Unregister();
}

}  // namespace corvane::service
