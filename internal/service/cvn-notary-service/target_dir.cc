#include "internal/service/cvn-notary-service/target_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "internal/fsutil/fsutil.h"

namespace corvane::service {

TargetDir::~TargetDir() {
  if (fd_ >= 0) ::close(fd_);
}

corvane::error TargetDir::Open(const std::string& download_folder, const std::string& name) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  open_errno_ = 0;
  leaf_.clear();

  // The name's elements below the folder, as JoinPath places it.
  std::string_view rest(name);
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  const std::string cleaned = fsutil::CleanPath(rest);
  std::vector<std::string> folders;
  if (cleaned != ".") {
    size_t at = 0;
    for (size_t slash; (slash = cleaned.find('/', at)) != std::string::npos; at = slash + 1) {
      folders.push_back(cleaned.substr(at, slash - at));
    }
    leaf_ = cleaned.substr(at);
  }

  fd_ = ::open(download_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) {
    open_errno_ = errno;
    return {};
  }
  for (const std::string& folder : folders) {
    const int next = ::openat(fd_, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      const int saved = errno;
      struct stat st;
      const bool link =
          ::fstatat(fd_, folder.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
      ::close(fd_);
      fd_ = -1;
      if (link) {
        return errors::E(errors::KindInvalid,
                         errors::Message{"Refusing target outside the download folder: " + name});
      }
      open_errno_ = saved;
      return {};
    }
    ::close(fd_);
    fd_ = next;
  }
  return {};
}

corvane::error TargetDir::Ready(const std::string& name_in_errors) const {
  if (fd_ < 0) return fsutil::PathError("open", name_in_errors, open_errno_ ? open_errno_ : EBADF);
  struct stat st;
  if (leaf_.empty() ||
      (::fstatat(fd_, leaf_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))) {
    return fsutil::PathError("open", name_in_errors, EISDIR);
  }
  return {};
}

}  // namespace corvane::service
