#include "internal/service/cvn-notary-service/target_dir_posix.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "internal/fsutil/fsutil.h"
#include "internal/fsutil/fsutil_posix.h"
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
  const fsutil::DirList dir = fsutil::ListFolder(dir_fd);
  if (!dir) return true;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (name == entry->d_name) return true;
  }
  return false;
}

}  // namespace

TargetDir::TargetDir() = default;

TargetDir::~TargetDir() = default;

corvane::error TargetDir::Open(const std::string& download_folder, const std::string& name) {
  held_.reset();
  open_error_.clear();
  const std::vector<std::string> folders = Split(name, &leaf_);

  fsutil::File at(::open(download_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!at.is_open()) {
    open_error_ = fsutil::LastErrno();
    return {};
  }
  for (const std::string& folder : folders) {
    fsutil::File next(
        ::openat(at.fd(), folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.is_open()) {
      const std::error_code saved = fsutil::LastErrno();
      struct stat st;
      if (::fstatat(at.fd(), folder.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        return errors::E(errors::KindInvalid,
                         errors::Message{"Refusing target outside the download folder: " + name});
      }
      open_error_ = saved;
      return {};
    }
    if (!ListsExactly(at.fd(), folder)) return NotPlainError(name);
    at = std::move(next);
  }
  held_ = std::make_unique<Held>(Held{std::move(at)});
  if (corvane::error err = CheckLeafSpelling(name)) {
    held_.reset();
    return err;
  }
  return {};
}

corvane::error TargetDir::CheckLeafSpelling(const std::string& name) const {
  struct stat st;
  if (!held_ || leaf_.empty() ||
      ::fstatat(held_->folder.fd(), leaf_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return {};
  }
  return ListsExactly(held_->folder.fd(), leaf_) ? corvane::error{} : NotPlainError(name);
}

corvane::error TargetDir::Ready(const std::string& name_in_errors) const {
  if (!held_) {
    return fsutil::PathError(
        "open", name_in_errors,
        open_error_ ? open_error_ : std::error_code(EBADF, std::generic_category()));
  }
  struct stat st;
  if (leaf_.empty() ||
      (::fstatat(held_->folder.fd(), leaf_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
       S_ISDIR(st.st_mode))) {
    return fsutil::PathError("open", name_in_errors, EISDIR);
  }
  return {};
}

}  // namespace corvane::service
