#include <windows.h>

#include <cerrno>

#include "internal/fsutil/fsutil.h"
#include "internal/service/cvn-notary-service/target_dir.h"
#include "internal/strutil/wide.h"

namespace corvane::service {

const bool kWindowsFileNames = true;
namespace {

// Opens a folder to hold it as a working directory is held: whoever asks
// for the right to delete it (which renaming it needs too) is refused, while
// files in it come and go freely. With `follow` false a reparse point is
// opened itself rather than what it points at.
HANDLE HoldFolder(const std::string& path, bool follow) {
  return ::CreateFileW(strutil::Widen(path).c_str(),
                       FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT),
                       nullptr);
}

// Whether the folder entry at `path` is a link: a reparse point that stands
// for another name (a junction, a symbolic link), as opposed to one that is
// the folder itself (a synced folder's placeholder, say). Asked by name, as
// the entry's directory listing has it: some systems (Wine) show a link only
// there, with no tag, which counts as a link too.
bool IsLink(const std::string& path) {
  WIN32_FIND_DATAW found;
  HANDLE h = ::FindFirstFileW(strutil::Widen(path).c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return false;
  ::FindClose(h);
  return (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
         (found.dwReserved0 == 0 || IsReparseTagNameSurrogate(found.dwReserved0));
}

}  // namespace

void TargetDir::Close() {
  for (void* h : held_) ::CloseHandle(h);
  held_.clear();
  path_.clear();
}

corvane::error TargetDir::Open(const std::string& download_folder, const std::string& name) {
  Close();
  open_error_.clear();
  const std::vector<std::string> folders = Split(name, &leaf_);

  std::string path = download_folder;
  for (size_t i = 0; i <= folders.size(); ++i) {
    if (i > 0) path = fsutil::JoinPath(path, folders[i - 1]);
    // The download folder itself may be a link: the user chose it.
    HANDLE h = HoldFolder(path, /*follow=*/i == 0);
    if (h == INVALID_HANDLE_VALUE) {
      open_error_ = fsutil::LastSystemError();
      Close();
      return {};
    }
    held_.push_back(h);
    // Held, the entry can no longer be swapped: asking by name is safe now.
    if (i > 0 && IsLink(path)) {
      Close();
      return errors::E(errors::KindInvalid,
                       errors::Message{"Refusing target outside the download folder: " + name});
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(h, &info)) {
      open_error_ = fsutil::LastSystemError();
      Close();
      return {};
    }
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
      open_error_ = std::error_code(ENOTDIR, std::generic_category());
      Close();
      return {};
    }
  }
  path_ = path;
  return {};
}

corvane::error TargetDir::Ready(const std::string& name_in_errors) const {
  if (held_.empty()) {
    return fsutil::PathError("open", name_in_errors,
                             open_error_ ? open_error_ : std::error_code(EBADF, std::generic_category()));
  }
  if (leaf_.empty()) return fsutil::PathError("open", name_in_errors, EISDIR);
  const DWORD attributes =
      ::GetFileAttributesW(strutil::Widen(fsutil::JoinPath(path_, leaf_)).c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return fsutil::PathError("open", name_in_errors, EISDIR);
  }
  return {};
}

}  // namespace corvane::service
