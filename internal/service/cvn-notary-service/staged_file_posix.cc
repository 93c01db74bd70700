#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/fsutil/fsutil.h"
#include "internal/fsutil/unnamed_posix.h"
#include "internal/service/cvn-notary-service/staged_file.h"
#include "internal/service/cvn-notary-service/target_dir_posix.h"
#include "internal/strutil/strutil.h"

namespace corvane::service {
namespace {

constexpr size_t kSignals =
    sizeof fsutil::kTerminatingSignals / sizeof fsutil::kTerminatingSignals[0];

// What the signal handler removes: the hidden name in the folder open as
// g_staged_dir; g_has_staged is 0 when nothing is staged under a name. Written
// only while the terminating signals are blocked.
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

void Register(int dir, const std::string& name) {
  std::memcpy(g_staged_name, name.c_str(), name.size() + 1);
  g_staged_dir = dir;
  g_has_staged = 1;
  struct sigaction sa {};
  sa.sa_handler = OnTerminatingSignal;
  sigemptyset(&sa.sa_mask);
  for (size_t i = 0; i < kSignals; ++i) sigaction(fsutil::kTerminatingSignals[i], &sa, &g_old[i]);
}

void Unregister() {
  g_has_staged = 0;
  g_staged_name[0] = '\0';
  g_staged_dir = -1;
  for (size_t i = 0; i < kSignals; ++i)
    sigaction(fsutil::kTerminatingSignals[i], &g_old[i], nullptr);
}

// Exactly what NewName makes: ".corvane-", 16 hex digits, ".part".
bool IsStagedName(std::string_view name) {
  constexpr std::string_view kPrefix = ".corvane-", kSuffix = ".part";
  if (name.size() != kPrefix.size() + 16 + kSuffix.size() || !name.starts_with(kPrefix) ||
      !name.ends_with(kSuffix)) {
    return false;
  }
  const std::string_view hex = name.substr(kPrefix.size(), 16);
  return hex.find_first_not_of(strutil::kHexDigits) == std::string_view::npos;
}

}  // namespace

struct StagedFile::Held {
  int dir;            // the TargetDir's folder, borrowed
  fsutil::File kept;  // a descriptor of the file's own
};

StagedFile::StagedFile() = default;

StagedFile::~StagedFile() { Discard(); }

corvane::error StagedFile::Create(const TargetDir& dir, const std::string& name_in_errors,
                                  fsutil::File* file) {
  Discard();
  const int folder = dir.held() != nullptr ? dir.held()->folder.fd() : -1;
  fsutil::File unnamed = fsutil::OpenUnnamed(folder, 0666);
  if (unnamed.is_open()) {
    // The caller closes its descriptor; this one keeps the file until it is
    // committed (an unnamed file goes with its last descriptor).
    fsutil::File kept(::fcntl(unnamed.fd(), F_DUPFD_CLOEXEC, 0));
    if (!kept.is_open()) return fsutil::PathError("open", name_in_errors, errno);
    held_ = std::make_unique<Held>(Held{folder, std::move(kept)});
    *file = std::move(unnamed);
    return {};
  }
  // No unnamed files here: a hidden name, removed on every way out but a
  // hard kill, after which the next run's sweep removes it. Only a folder
  // without unnamed files can hold such leftovers, so only here is it swept.
  if (folder >= 0) fsutil::SweepAbandoned(folder, IsStagedName);
  for (int attempt = 0;; ++attempt) {
    const std::string candidate = NewName();
    static_assert(sizeof g_staged_name > sizeof ".corvane-0123456789abcdef.part");
    fsutil::TerminatingSignalsBlocked blocked;
    fsutil::File named(
        ::openat(folder, candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (named.is_open()) {
      fsutil::LockAsOwner(named.fd());
      fsutil::File kept(::fcntl(named.fd(), F_DUPFD_CLOEXEC, 0));
      if (!kept.is_open()) {
        const int saved = errno;
        ::unlinkat(folder, candidate.c_str(), 0);
        return fsutil::PathError("open", name_in_errors, saved);
      }
      name_ = candidate;
      Register(folder, name_);
      held_ = std::make_unique<Held>(Held{folder, std::move(kept)});
      *file = std::move(named);
      return {};
    }
    if (errno != EEXIST || attempt >= 100) {
      return fsutil::PathError("open", name_in_errors, errno);
    }
  }
}

corvane::error StagedFile::Commit(const std::string& leaf, const std::string& name_in_errors) {
  if (!held_) return fsutil::PathError("rename", name_in_errors, ENOENT);
  const int dir = held_->dir;
  const fsutil::File& kept = held_->kept;
  // Replacing a file keeps its permission bits, as rewriting it in place would.
  struct stat old;
  if (::fstatat(dir, leaf.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode) &&
      ::fchmod(kept.fd(), old.st_mode & 0777) != 0) {
    return fsutil::PathError("chmod", name_in_errors, errno);
  }
  // Flush the content before the name points at it: a write that failed late
  // (a full disk, a network file system) is told here, and then nothing is
  // placed.
  if (std::error_code err = kept.Sync()) return fsutil::PathError("fsync", name_in_errors, err);
  if (name_.empty()) {
    if (const int err = fsutil::PublishUnnamed(kept.fd(), dir, NewName, leaf)) {
      return fsutil::PathError("rename", name_in_errors, err);
    }
  } else {
    fsutil::TerminatingSignalsBlocked blocked;
    if (::renameat(dir, name_.c_str(), dir, leaf.c_str()) != 0) {
      return fsutil::PathError("rename", name_in_errors, errno);
    }
    name_.clear();
    Unregister();
  }
  held_.reset();
  return {};
}

void StagedFile::Discard() {
  if (!name_.empty()) {
    fsutil::TerminatingSignalsBlocked blocked;
    ::unlinkat(held_->dir, name_.c_str(), 0);
    name_.clear();
    Unregister();
  }
  held_.reset();
}

}  // namespace corvane::service
