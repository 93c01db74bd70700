#include "internal/service/cvn-notary-service/staged_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <random>

namespace corvane::service {
namespace {

// The path the signal handler removes; empty when nothing is staged. Written
// only while SIGINT and SIGTERM are blocked.
char g_staged[8192];
volatile sig_atomic_t g_has_staged = 0;
struct sigaction g_old_int, g_old_term;

extern "C" void OnTerminatingSignal(int sig) {
  if (g_has_staged) ::unlink(g_staged);
  // End by the signal itself, so the caller sees 128 + its number.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Blocks SIGINT and SIGTERM for its lifetime.
class SignalsBlocked {
 public:
  SignalsBlocked() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~SignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

 private:
  sigset_t old_;
};

void Register(const std::string& path) {
  std::memcpy(g_staged, path.c_str(), path.size() + 1);
  g_has_staged = 1;
  struct sigaction sa {};
  sa.sa_handler = OnTerminatingSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, &g_old_int);
  sigaction(SIGTERM, &sa, &g_old_term);
}

void Unregister() {
  g_has_staged = 0;
  g_staged[0] = '\0';
  sigaction(SIGINT, &g_old_int, nullptr);
  sigaction(SIGTERM, &g_old_term, nullptr);
}

std::string RandomSuffix() {
  static std::random_device rd;
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 4; ++i) {
    uint32_t v = rd();
    for (int j = 0; j < 4; ++j, v >>= 4) s.push_back(kHex[v & 15]);
  }
  return s;
}

// The system's reason for errno `err`, starting in lower case like the
// other path errors the program shows ("no such file or directory").
std::string Reason(int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) {
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  return reason;
}

corvane::error PathError(const std::string& op, const std::string& path, int err) {
  return corvane::error::Plain(op + " " + path + ": " + Reason(err), "*fs.PathError");
}

}  // namespace

corvane::error StagedFile::Create(const std::string& dir, const std::string& name_in_errors,
                                  int* fd) {
  Discard();
  const std::string prefix = (dir.empty() ? std::string(".") : dir) + "/.corvane-";
  for (int attempt = 0;; ++attempt) {
    const std::string candidate = prefix + RandomSuffix() + ".part";
    if (candidate.size() >= sizeof g_staged) {
      return PathError("open", name_in_errors, ENAMETOOLONG);
    }
    SignalsBlocked blocked;
    int f = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (f >= 0) {
      path_ = candidate;
      Register(path_);
      *fd = f;
      return {};
    }
    if (errno != EEXIST || attempt >= 100) return PathError("open", name_in_errors, errno);
  }
}

corvane::error StagedFile::Commit(const std::string& final_path) {
  if (path_.empty()) return PathError("rename", final_path, ENOENT);
  // Replacing a file keeps its permission bits, as rewriting it in place would.
  struct stat old;
  if (::stat(final_path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
    if (::chmod(path_.c_str(), old.st_mode & 0777) != 0) {
      return PathError("chmod", final_path, errno);
    }
  }
  // Flush the content before the name points at it.
  if (int f = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC); f >= 0) {
    ::fsync(f);
    ::close(f);
  }
  SignalsBlocked blocked;
  if (::rename(path_.c_str(), final_path.c_str()) != 0) {
    return PathError("rename", final_path, errno);
  }
  path_.clear();
  Unregister();
  return {};
}

void StagedFile::Discard() {
  if (path_.empty()) return;
  SignalsBlocked blocked;
  ::unlink(path_.c_str());
  path_.clear();
  Unregister();
}

}  // namespace corvane::service
