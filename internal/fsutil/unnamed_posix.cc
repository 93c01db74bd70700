/*
 * Replaces whole files so that a reader finds either the old contents or the new ones, and clears
 * away temporary files that earlier runs left. A batch passes through fixed stages: write each
 * file without a name, flush them together, link and rename each one, then flush the folders that
 * received a move. A file that cannot be made unnamed goes through a named, locked temporary
 * instead. The sweep recognises those names by their pattern and takes age and lock as signs of
 * whether an owner remains, so the naming, locking and sweeping code must change together.
 */
#include "internal/fsutil/unnamed_posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <map>
#include <random>
#include <vector>

#include "internal/fsutil/fsutil.h"
#include "internal/fsutil/fsutil_posix.h"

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
  // The extra 1 demands a character before the mark: "a.tmp-Ab12Cd" has 12 characters and passes,
  // ".tmp-Ab12Cd" has 11 and does not.
  if (name.size() < kReplaceMark.size() + kRandom + 1) return false;
  const std::string_view tail = name.substr(name.size() - kRandom);
  return name.substr(name.size() - kRandom - kReplaceMark.size(), kReplaceMark.size()) ==
             kReplaceMark &&
         std::all_of(tail.begin(), tail.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

// `prefix` and six random characters, as mkstemp makes them.
std::string RandomName(const std::string& prefix) {
  // One generator per thread, seeded on first use, so concurrent callers need no lock.
  static thread_local std::mt19937 random{std::random_device{}()};
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Both bounds are inclusive and sizeof counts the closing NUL: 63 - 2 = 61 is the index of the
  // last usable character.
  std::uniform_int_distribution<size_t> pick(0, sizeof kChars - 2);
  std::string name = prefix;
  for (int i = 0; i < 6; ++i) name.push_back(kChars[pick(random)]);
  return name;
}

// Flushes the descriptors at once, on up to kFlushers threads (the caller's
// one of them): the file system commits flushes that wait together in one go,
// where one after another each pays for its own commit. The helpers allocate
// nothing (a thread that touches the heap gets an arena of its own, 64 MiB of
// address space), have small stacks and take no signals; files whose helper
// cannot be started are flushed on the caller's thread. The errno of each
// flush, 0 when it succeeded.
std::vector<int> SyncTogether(const std::vector<int>& fds) {
  constexpr size_t kFlushers = 8;
  struct Share {
    const int* fds;
    int* errs;
    size_t n;
    size_t first;  // this share flushes first, first + kFlushers, ...
  };
  std::vector<int> errs(fds.size(), 0);
  const size_t shares = std::min(fds.size(), kFlushers);
  std::vector<Share> share(shares);
  std::vector<pthread_t> threads(shares);
  std::vector<char> started(shares, 0);
  const auto flush = [](void* arg) -> void* {
    const Share* sh = static_cast<const Share*>(arg);
    // With 19 descriptors, share 2 flushes 2, 10 and 18. No index belongs to two shares, so the
    // threads write to errs without a lock.
    for (size_t i = sh->first; i < sh->n; i += kFlushers) {
      sh->errs[i] = ::fsync(sh->fds[i]) == 0 ? 0 : errno;
    }
    return nullptr;
  };
  for (size_t k = 0; k < shares; ++k) share[k] = {fds.data(), errs.data(), fds.size(), k};
  if (shares > 1) {
    pthread_attr_t attr;
    ::pthread_attr_init(&attr);
    ::pthread_attr_setstacksize(&attr, std::max<size_t>(PTHREAD_STACK_MIN, 256 * 1024));
    sigset_t all, old;
    // A new thread inherits its creator's mask, so signals are blocked before the helpers start
    // and the caller's mask is put back afterwards.
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &old);
    for (size_t k = 1; k < shares; ++k) {
      started[k] = ::pthread_create(&threads[k], &attr, flush, &share[k]) == 0;
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::pthread_attr_destroy(&attr);
  }
  if (shares > 0) flush(&share[0]);
  // Every started helper must be joined before returning, because it works on this function's
  // local vectors.
  for (size_t k = 1; k < shares; ++k) {
    if (started[k]) {
      ::pthread_join(threads[k], nullptr);
    } else {
      flush(&share[k]);
    }
  }
  return errs;
}

// ReplaceFileContents with a named temporary file, locked by this run.
std::error_code ReplaceThroughNamed(const std::string& path, std::string_view bytes) {
  std::string tmp = path + std::string(kReplaceMark);
  std::error_code err;
  const File file = CreateTemp(&tmp, &err);
  if (!file.is_open()) return err;
  LockAsOwner(file.fd());
  err = file.WriteAll(bytes);
  // The flush comes before the rename, so that a power loss cannot leave the final name on
  // contents that never reached the disk.
  if (!err) err = file.Sync();
  if (!err) err = Rename(tmp, path);
  if (err) (void)Remove(tmp);
  return err;
}

}  // namespace

TerminatingSignalsBlocked::TerminatingSignalsBlocked() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kTerminatingSignals) sigaddset(&set, sig);
  ::pthread_sigmask(SIG_BLOCK, &set, &old_);
}

// Puts back the saved mask rather than unblocking the signals, so a signal the caller had already
// blocked stays blocked and nested use works.
TerminatingSignalsBlocked::~TerminatingSignalsBlocked() {
  ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

File OpenUnnamed(int dir_fd, mode_t mode) {
#ifdef O_TMPFILE
  // O_EXCL is left out on purpose: with O_TMPFILE it would forbid linking the file in later.
  File file(::openat(dir_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode));
  if (!file.is_open() || ::access(ProcPath(file.fd()).c_str(), F_OK) != 0) return File();
  LockAsOwner(file.fd());
  return file;
#else
  (void)dir_fd;
  (void)mode;
  return File();
#endif
}

int PublishUnnamed(int fd, int dir_fd, const std::function<std::string()>& temp_name,
                   const std::string& final_name) {
  TerminatingSignalsBlocked blocked;
  std::string name;
  for (int attempt = 0;; ++attempt) {
    name = temp_name();
    // The /proc entry is a symbolic link, so AT_SYMLINK_FOLLOW is needed to link the open file
    // behind it. linkat never replaces an existing name, which is why a temporary name and a
    // rename are used.
    if (::linkat(AT_FDCWD, ProcPath(fd).c_str(), dir_fd, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      break;
    }
    // Only a taken name is retried, and attempts 0 to 100 allow 101 names before EEXIST is
    // returned.
    if (errno != EEXIST || attempt >= 100) return errno;
  }
  if (::renameat(dir_fd, name.c_str(), dir_fd, final_name.c_str()) != 0) {
    // Saved first, since unlinkat may overwrite errno.
    const int saved = errno;
    ::unlinkat(dir_fd, name.c_str(), 0);
    return saved;
  }
  return 0;
}

std::error_code ReplaceFileContents(const std::string& path, std::string_view bytes) {
  return ReplaceFilesContents({{path, bytes}}).front();
}

// Results stand in the order of the input, and one file's failure does not stop the others. The
// batch is not atomic: some files may be replaced while others keep their old contents.
std::vector<std::error_code> ReplaceFilesContents(const std::vector<FileReplacement>& files) {
  std::vector<std::error_code> errs(files.size());
  struct Folder {
    File file;
    std::error_code open_err;
    bool moved = false;  // a move into it to make durable
  };
  // A map keeps its elements in place as it grows, so the Folder pointers held in staged stay
  // valid.
  std::map<std::string, Folder> folders;
  struct Staged {
    size_t index;
    Folder* folder;
    File file;
    std::string leaf;
  };
  std::vector<Staged> staged;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string& path = files[i].path;
    // "a.txt" gives the folder ".", "/a.txt" gives "/", and "d/a.txt" gives "d".
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : path.substr(0, slash);
    Folder& folder = folders[dir];
    // Each folder is opened once; a failed open is remembered and reported for every file in it
    // without another try.
    if (!folder.file.is_open() && !folder.open_err) {
      folder.file = File(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!folder.file.is_open()) folder.open_err = LastErrno();
    }
    if (!folder.file.is_open()) {
      errs[i] = folder.open_err;
      continue;
    }
    File file = OpenUnnamed(folder.file.fd(), 0600);
    if (!file.is_open()) {
      // This path writes, flushes and renames at once, ahead of the staged files.
      errs[i] = ReplaceThroughNamed(path, files[i].bytes);
      folder.moved = folder.moved || !errs[i];
      continue;
    }
    if ((errs[i] = file.WriteAll(files[i].bytes))) continue;
    staged.push_back(
        {i, &folder, std::move(file), slash == std::string::npos ? path : path.substr(slash + 1)});
  }
  std::vector<int> fds;
  for (const Staged& s : staged) fds.push_back(s.file.fd());
  const std::vector<int> synced = SyncTogether(fds);
  for (size_t k = 0; k < staged.size(); ++k) {
    errs[staged[k].index] = std::error_code(synced[k], std::generic_category());
  }
  for (Staged& s : staged) {
    // A file whose flush failed is not published, so the old file stays under its name.
    if (!errs[s.index]) {
      const auto temp_name = [&s] { return RandomName(s.leaf + std::string(kReplaceMark)); };
      errs[s.index] =
          std::error_code(PublishUnnamed(s.file.fd(), s.folder->file.fd(), temp_name, s.leaf),
                          std::generic_category());
      s.folder->moved = s.folder->moved || !errs[s.index];
    }
    (void)s.file.Close();
  }
  // Make the moves themselves durable.
  std::vector<int> moved_into;
  // A rename is durable only once its folder is flushed; one flush per folder covers all the moves
  // into it.
  for (const auto& [dir, folder] : folders) {
    if (folder.moved) moved_into.push_back(folder.file.fd());
  }
  (void)SyncTogether(moved_into);
  return errs;
}

void SweepReplaceLeftovers(const std::string& dir) {
  const File top(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top.is_open()) return;
  // The iterator below yields only what lies under dir, so dir itself is swept here.
  SweepAbandoned(top.fd(), IsReplaceLeftover);
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code type_ec;
    // is_directory follows links, hence the second test. The separate error code makes a failed
    // lookup skip one entry instead of ending the walk.
    if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
    const File sub(::open(it->path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.is_open()) SweepAbandoned(sub.fd(), IsReplaceLeftover);
  }
}

bool HoldsUnnamedFiles(const std::string& dir) {
  const File folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The probe file never gets a name, so nothing has to be deleted afterwards.
  return folder.is_open() && OpenUnnamed(folder.fd(), 0600).is_open();
}

void LockAsOwner(int fd) { (void)::flock(fd, LOCK_EX | LOCK_NB); }

void SweepAbandoned(int dir_fd, const std::function<bool(std::string_view)>& is_temporary) {
  const DirList dir = ListFolder(dir_fd);
  if (!dir) return;
  const time_t now = ::time(nullptr);
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (!is_temporary(name)) continue;
    // O_NONBLOCK keeps a FIFO with a matching name from hanging the open, and O_NOFOLLOW refuses a
    // symbolic link.
    const File file(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.is_open()) continue;
    struct stat st;
    // With now at 1000, a file written at 940 is old enough and one written at 941 is kept. If
    // flock fails for whatever reason, the file stays.
    if (::fstat(file.fd(), &st) == 0 && S_ISREG(st.st_mode) &&
        now - st.st_mtime >= kAbandonedAfterSeconds && ::flock(file.fd(), LOCK_SH | LOCK_NB) == 0) {
      ::unlinkat(dir_fd, name.c_str(), 0);
    }
  }
}

}  // namespace corvane::fsutil
