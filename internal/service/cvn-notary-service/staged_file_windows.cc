#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>

#include "internal/fsutil/fsutil.h"
#include "internal/service/cvn-notary-service/staged_file.h"
#include "internal/strutil/wide.h"

namespace corvane::service {
namespace {

// What the console handler removes: the staged file's path, empty when
// nothing is staged. The handler runs on a thread of its own, which the
// lock keeps from racing a Create, Commit or Discard.
SRWLOCK g_lock = SRWLOCK_INIT;
std::wstring g_staged;

class Locked {
 public:
  Locked() { ::AcquireSRWLockExclusive(&g_lock); }
  ~Locked() { ::ReleaseSRWLockExclusive(&g_lock); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
};

BOOL WINAPI OnConsoleEvent(DWORD /*event*/) {
  {
    Locked locked;
    // The file is open sharing the right to delete: it goes now, or when a
    // descriptor still open on it closes, at the process's end at the latest.
    if (!g_staged.empty()) ::DeleteFileW(g_staged.c_str());
    g_staged.clear();
  }
  // Not handled: the next handler, at last the system's, ends the process
  // as it would have without this one.
  return FALSE;
}

void Register(const std::string& path) {
  g_staged = strutil::Widen(path);
  ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

void Unregister() {
  g_staged.clear();
  ::SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
}

}  // namespace

corvane::error StagedFile::Create(const TargetDir& dir, const std::string& name_in_errors,
                                  int* fd) {
  Discard();
  if (dir.path().empty()) return fsutil::PathError("open", name_in_errors, EBADF);
  for (int attempt = 0;; ++attempt) {
    const std::string candidate = NewName();
    const std::string path = dir.path() + '\\' + candidate;
    Locked locked;
    std::error_code err;
    const int f = fsutil::Open(path, O_RDWR | O_CREAT | O_EXCL, 0666, &err);
    if (f >= 0) {
      folder_ = dir.path();
      name_ = candidate;
      Register(path);
      *fd = f;
      return {};
    }
    if (err != std::error_code(ERROR_FILE_EXISTS, std::system_category()) || attempt >= 100) {
      return fsutil::PathError("open", name_in_errors, err);
    }
  }
}

corvane::error StagedFile::Commit(const std::string& leaf, const std::string& name_in_errors) {
  if (name_.empty()) return fsutil::PathError("rename", name_in_errors, ENOENT);
  const std::string staged = folder_ + '\\' + name_;
  // Flush the content before the name points at it.
  std::error_code err;
  const int f = fsutil::Open(staged, O_WRONLY, 0, &err);
  if (f < 0) return fsutil::PathError("open", name_in_errors, err);
  (void)fsutil::Sync(f);
  ::_close(f);
  Locked locked;
  if (std::error_code moved = fsutil::Rename(staged, folder_ + '\\' + leaf)) {
    return fsutil::PathError("rename", name_in_errors, moved);
  }
  name_.clear();
  Unregister();
  return {};
}

void StagedFile::Discard() {
  if (name_.empty()) return;
  Locked locked;
  ::DeleteFileW(strutil::Widen(folder_ + '\\' + name_).c_str());
  name_.clear();
  Unregister();
}

}  // namespace corvane::service
