#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>

#include "internal/fsutil/fsutil.h"
#include "internal/fsutil/fsutil_windows.h"
#include "internal/service/cvn-notary-service/staged_file.h"
#include "internal/service/cvn-notary-service/target_dir_windows.h"
#include "internal/strutil/wide_windows.h"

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
    // A file still marked for deletion goes with the process; one whose
    // mark was cleared for the move is removed here.
    if (!g_staged.empty()) ::DeleteFileW(g_staged.c_str());
    g_staged.clear();
  }
  // The ending the system gives an interrupted program, at once: left to
  // the next handler, Wine's ends the process with status 0.
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(STATUS_CONTROL_C_EXIT));
  return TRUE;
}

}  // namespace

struct StagedFile::Held {
  Held() = default;
  // Closing the file's own handle removes a file still marked for deletion.
  ~Held() {
    if (kept != nullptr) ::CloseHandle(kept);
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

  std::string folder;     // the path of the folder
  HANDLE kept = nullptr;  // the file's own handle, until Commit closes it
  bool marked = false;    // marked for deletion when its last handle closes
};

StagedFile::StagedFile() { ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE); }

StagedFile::~StagedFile() {
  Discard();
  ::SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
}

corvane::error StagedFile::Create(const TargetDir& dir, const std::string& name_in_errors,
                                  fsutil::File* file) {
  Discard();
  if (dir.held() == nullptr) return fsutil::PathError("open", name_in_errors, EBADF);
  const std::string& folder = dir.held()->path;
  for (int attempt = 0;; ++attempt) {
    const std::string candidate = NewName();
    const std::string path = folder + '\\' + candidate;
    const std::wstring wide = strutil::Widen(path);
    Locked locked;
    // Nobody else may write to it while it is written and checked.
    HANDLE h = ::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                             FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      const std::error_code err = fsutil::LastSystemError();
      if (err != std::error_code(ERROR_FILE_EXISTS, std::system_category()) || attempt >= 100) {
        return fsutil::PathError("open", name_in_errors, err);
      }
      continue;
    }
    // Gone with the process, whatever ends it. Where the file system cannot
    // mark it, the console handler still removes it on an interruption.
    const bool marked = fsutil::MarkForDeletion(h, true);
    HANDLE given = nullptr;
    fsutil::File f;
    if (::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &given, 0, FALSE,
                          DUPLICATE_SAME_ACCESS)) {
      f = fsutil::File(::_open_osfhandle(reinterpret_cast<intptr_t>(given), _O_RDWR | _O_BINARY));
      if (!f.is_open()) ::CloseHandle(given);
    }
    if (!f.is_open()) {
      const std::error_code err = fsutil::LastSystemError();
      ::CloseHandle(h);
      ::DeleteFileW(wide.c_str());
      return fsutil::PathError("open", name_in_errors, err);
    }
    held_ = std::make_unique<Held>();
    held_->folder = folder;
    held_->kept = h;
    held_->marked = marked;
    name_ = candidate;
    g_staged = wide;
    *file = std::move(f);
    return {};
  }
}

corvane::error StagedFile::Commit(const std::string& leaf, const std::string& name_in_errors) {
  if (!held_ || held_->kept == nullptr) return fsutil::PathError("rename", name_in_errors, ENOENT);
  const std::string& folder = held_->folder;
  const std::string staged = folder + '\\' + name_;
  // Flush the content before the name points at it; the mark comes off just
  // before the move (a file marked for deletion cannot be moved).
  if (!::FlushFileBuffers(held_->kept)) {
    return fsutil::PathError("flush", name_in_errors, fsutil::LastSystemError());
  }
  Locked locked;
  if (held_->marked && !fsutil::MarkForDeletion(held_->kept, false)) {
    return fsutil::PathError("rename", name_in_errors, fsutil::LastSystemError());
  }
  held_->marked = false;
  ::CloseHandle(held_->kept);
  held_->kept = nullptr;
  if (std::error_code moved = fsutil::Rename(staged, folder + '\\' + leaf)) {
    return fsutil::PathError("rename", name_in_errors, moved);
  }
  held_.reset();
  name_.clear();
  g_staged.clear();
  return {};
}

void StagedFile::Discard() {
  if (!held_) return;
  Locked locked;
  const std::string path = held_->folder + '\\' + name_;
  // Still marked: closing its last handle removes it.
  held_.reset();
  if (!name_.empty()) ::DeleteFileW(strutil::Widen(path).c_str());
  name_.clear();
  g_staged.clear();
}

}  // namespace corvane::service
