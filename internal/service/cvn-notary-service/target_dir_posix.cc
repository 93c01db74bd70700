#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/fsutil/fsutil.h"
#include "internal/service/cvn-notary-service/paths.h"
#include "internal/service/cvn-notary-service/target_dir.h"

namespace corvane::service {
namespace {

// Whether the folder `dir_fd` lists an entry named exactly `name`. Most
// Linux file systems match names byte for byte, but a case-folding folder
// (ext4 or f2fs casefold), vfat, exFAT or a CIFS mount also opens "App.bin"
// or "app.bin." as "app.bin": there the entry found must carry the name
// asked for. A folder that cannot be listed counts as matching.
bool ListsExactly(int dir_fd, const std::string& name) {
  const int list_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return true;
  DIR* dir = ::fdopendir(list_fd);
  if (dir == nullptr) {
    ::close(list_fd);
    return true;
  }
  bool found = false;
  while (const dirent* entry = ::readdir(dir)) {
    if (name == entry->d_name) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

}  // namespace

void TargetDir::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

corvane::error TargetDir::Open(const std::string& download_folder, const std::string& name) {
  Close();
  open_error_.clear();
  const std::vector<std::string> folders = Split(name, &leaf_);

  fd_ = ::open(download_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) {
    open_error_ = fsutil::LastErrno();
    return {};
  }
  for (const std::string& folder : folders) {
    const int next = ::openat(fd_, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      const std::error_code saved = fsutil::LastErrno();
      struct stat st;
      const bool link =
          ::fstatat(fd_, folder.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
      Close();
      if (link) {
        return errors::E(errors::KindInvalid,
                         errors::Message{"Refusing target outside the download folder: " + name});
      }
      open_error_ = saved;
      return {};
    }
    if (!ListsExactly(fd_, folder)) {
      ::close(next);
      Close();
      return NotPlainError(name);
    }
    ::close(fd_);
    fd_ = next;
  }
  if (corvane::error err = CheckLeafSpelling(name)) {
    Close();
    return err;
  }
  return {};
}

corvane::error TargetDir::CheckLeafSpelling(const std::string& name) const {
  struct stat st;
  if (fd_ < 0 || leaf_.empty() || ::fstatat(fd_, leaf_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return {};
  }
  return ListsExactly(fd_, leaf_) ? corvane::error{} : NotPlainError(name);
}

corvane::error TargetDir::Ready(const std::string& name_in_errors) const {
  if (fd_ < 0) {
    return fsutil::PathError("open", name_in_errors,
                             open_error_ ? open_error_ : std::error_code(EBADF, std::generic_category()));
  }
  struct stat st;
  if (leaf_.empty() ||
      (::fstatat(fd_, leaf_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))) {
    return fsutil::PathError("open", name_in_errors, EISDIR);
  }
  return {};
}

}  // namespace corvane::service
