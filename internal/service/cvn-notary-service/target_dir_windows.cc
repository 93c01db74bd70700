#include "internal/service/cvn-notary-service/target_dir_windows.h"

#include <windows.h>

#include <cerrno>

#include "internal/fsutil/fsutil.h"
#include "internal/fsutil/fsutil_windows.h"
#include "internal/service/cvn-notary-service/paths.h"
#include "internal/service/cvn-notary-service/target_dir.h"
#include "internal/strutil/wide_windows.h"

namespace corvane::service {
namespace {

// Opens a folder to hold it as a working directory is held: whoever asks
// for the right to delete it (which renaming it needs too) is refused, while
// files in it come and go freely. With `follow` false a reparse point is
// opened itself rather than what it points at.
HANDLE HoldFolder(const std::string& path, bool follow) {
  return ::CreateFileW(
      strutil::Widen(path).c_str(), FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
}

// The directory entry that `path` names, as its folder lists it: 0, or the
// system's error (ERROR_FILE_NOT_FOUND when there is none). Its cFileName is
// the entry's own long name, which may differ from the last element of
// `path`: the system matches names in any case and answers to 8.3 short
// names too. (No wildcard can reach here: a plain name holds none of
// "*?<>\"".)
DWORD FindEntry(const std::wstring& path, WIN32_FIND_DATAW* found) {
  HANDLE h = ::FindFirstFileW(path.c_str(), found);
  if (h == INVALID_HANDLE_VALUE) return ::GetLastError();
  ::FindClose(h);
  return 0;
}

// Whether the folder entry at `path` is a link: a reparse point that stands
// for another name (a junction, a symbolic link), as opposed to one that is
// the folder itself (a synced folder's placeholder, say). Asked by name, as
// the entry's directory listing has it: some systems (Wine) show a link only
// there, with no tag, which counts as a link too.
bool IsLink(const WIN32_FIND_DATAW& entry) {
  return (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
         (entry.dwReserved0 == 0 || IsReparseTagNameSurrogate(entry.dwReserved0));
}

}  // namespace

TargetDir::Held::~Held() {
  for (void* h : folders) ::CloseHandle(h);
}

TargetDir::TargetDir() = default;

TargetDir::~TargetDir() = default;

corvane::error TargetDir::Open(const std::string& download_folder, const std::string& name) {
  held_.reset();
  open_error_.clear();
  const std::vector<std::string> folders = Split(name, &leaf_);

  auto held = std::make_unique<Held>();
  std::string path = download_folder;
  for (size_t i = 0; i <= folders.size(); ++i) {
    if (i > 0) path = fsutil::JoinPath(path, folders[i - 1]);
    // The download folder itself may be a link: the user chose it.
    HANDLE h = HoldFolder(path, /*follow=*/i == 0);
    if (h == INVALID_HANDLE_VALUE) {
      open_error_ = fsutil::LastSystemError();
      return {};
    }
    held->folders.push_back(h);
    // Held, the entry can no longer be swapped: asking by name is safe now.
    WIN32_FIND_DATAW entry;
    if (i > 0) {
      // A folder held open is there: one its parent will not list cannot be
      // told from a link or another spelling, and is refused.
      if (const DWORD err = FindEntry(strutil::Widen(path), &entry)) {
        return fsutil::PathError("open", name,
                                 std::error_code(static_cast<int>(err), std::system_category()));
      }
      if (IsLink(entry)) {
        return errors::E(errors::KindInvalid,
                         errors::Message{"Refusing target outside the download folder: " + name});
      }
      // "REL" or "REL~1" would open the folder "rel".
      if (strutil::Widen(folders[i - 1]) != entry.cFileName) return NotPlainError(name);
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(h, &info)) {
      open_error_ = fsutil::LastSystemError();
      return {};
    }
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
      open_error_ = std::error_code(ENOTDIR, std::generic_category());
      return {};
    }
  }
  if (!fsutil::FinalPath(held->folders.back(), &held->path)) {
    open_error_ = fsutil::LastSystemError();
    return {};
  }
  held_ = std::move(held);
  if (corvane::error err = CheckLeafSpelling(name)) {
    held_.reset();
    return err;
  }
  return {};
}

corvane::error TargetDir::CheckLeafSpelling(const std::string& name) const {
  if (!held_ || leaf_.empty()) return {};
  const std::wstring leaf = strutil::Widen(leaf_);
  WIN32_FIND_DATAW entry;
  const DWORD err = FindEntry(strutil::Widen(held_->path) + L'\\' + leaf, &entry);
  if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return {};
  if (err != 0) {
    return fsutil::PathError("open", name,
                             std::error_code(static_cast<int>(err), std::system_category()));
  }
  return leaf == entry.cFileName ? corvane::error{} : NotPlainError(name);
}

corvane::error TargetDir::Ready(const std::string& name_in_errors) const {
  if (!held_) {
    return fsutil::PathError(
        "open", name_in_errors,
        open_error_ ? open_error_ : std::error_code(EBADF, std::generic_category()));
  }
  if (leaf_.empty()) return fsutil::PathError("open", name_in_errors, EISDIR);
  const DWORD attributes = ::GetFileAttributesW(strutil::Widen(held_->path + '\\' + leaf_).c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return fsutil::PathError("open", name_in_errors, EISDIR);
  }
  return {};
}

}  // namespace corvane::service
