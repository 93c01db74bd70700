// fsutil on POSIX systems.
#include "internal/fsutil/fsutil_posix.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "internal/fsutil/fsutil.h"

namespace corvane::fsutil {
namespace {

void Fill(const struct stat& st, FileInfo* info) {
  info->regular = S_ISREG(st.st_mode);
  info->directory = S_ISDIR(st.st_mode);
  info->size = static_cast<int64_t>(st.st_size);
  info->permissions = st.st_mode & 0777;
}

}  // namespace

const int kOpenNonBlocking = O_NONBLOCK;
const char kSeparator = '/';
const PathStyle kNativeStyle = PathStyle::kPosix;

std::string SystemText(int errnum) {
  char buf[256];
  // GNU strerror_r: returns the text, in buf or a static string.
  return strerror_r(errnum, buf, sizeof buf);
}

std::string Reason(const std::error_code& err) {
  // Both categories carry errno values here. A code of another category, such as NotRegularFile's,
  // has a number that means nothing as an errno, so its own message is used.
  if (err.category() == std::generic_category() || err.category() == std::system_category()) {
    return SystemReason(err.value());
  }
  return err.message();
}

bool IsNotExist(const std::error_code& err) { return err == std::errc::no_such_file_or_directory; }

std::error_code WriteAll(int fd, std::string_view data, size_t* written) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return LastErrno();
    // Treated as a failure, since retrying a write that takes nothing could loop forever.
    if (n == 0) return std::error_code(EIO, std::generic_category());
    data.remove_prefix(static_cast<size_t>(n));
    if (written != nullptr) *written += static_cast<size_t>(n);
  }
  return {};
}

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

corvane::error MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  // stat follows links, so a link to a folder counts as an existing folder.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", path, ENOTDIR);
  }
  // Strip trailing separators, then make the parent first.
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  // The last separator before the final element. For "/a/b//" end is 4, the search from index 3
  // finds the one at 2, and the parent is "/a".
  const size_t slash = end == 0 ? std::string::npos : path.rfind('/', end - 1);
  // No separator means the parent is the current folder, and one at index 0 means it is the root;
  // neither needs making.
  if (slash != std::string::npos && slash > 0) {
    size_t parent_end = slash;
    while (parent_end > 1 && path[parent_end - 1] == '/') --parent_end;
    if (corvane::error err = MkdirAll(path.substr(0, parent_end), mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Kept because the stat below may overwrite errno.
    const int saved = errno;
    // Lost a race with another creator, or "." / ".." elements: fine if a
    // folder is there now.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", path, saved);
  }
  return {};
}

File Open(const std::string& path, int flags, int mode, std::error_code* err) {
  File file(::open(path.c_str(), flags | O_CLOEXEC, mode));
  // *err is written only on failure, so callers go by the returned File.
  if (!file.is_open()) *err = LastErrno();
  return file;
}

File OpenRegular(const std::string& path, int flags, int mode, std::error_code* err) {
  // Opening a FIFO for reading would otherwise wait for a writer before its kind could be checked.
  File file = Open(path, flags | O_NONBLOCK, mode, err);
  if (!file.is_open()) {
    // A FIFO without a reader, a socket, a device without its driver.
    if (*err == std::errc::no_such_device_or_address) *err = NotRegularFile();
    return file;
  }
  // Returns an empty File; the opened one is closed as the function returns. The reason is
  // evaluated before that close, so the close cannot change it.
  auto fail = [err](std::error_code e) {
    *err = e;
    return File();
  };
  struct stat st;
  if (::fstat(file.fd(), &st) != 0) return fail(LastErrno());
  if (!S_ISREG(st.st_mode)) return fail(NotRegularFile());
  // The current flags are read back first so that clearing O_NONBLOCK keeps the others, such as
  // O_APPEND.
  const int fl = ::fcntl(file.fd(), F_GETFL);
  if (fl < 0 || ::fcntl(file.fd(), F_SETFL, fl & ~O_NONBLOCK) != 0) return fail(LastErrno());
  return file;
}

std::error_code File::Close() {
  if (fd_ < 0) return {};
  // fd_ is emptied before the close and stays empty even if the close fails. A second Close could
  // otherwise hit a descriptor number that another open has since been given.
  return ::close(std::exchange(fd_, -1)) == 0 ? std::error_code() : LastErrno();
}

int64_t File::ReadSome(char* buf, size_t n, std::error_code* err) const {
  for (;;) {
    const ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return got;
    // An interrupted read is simply repeated; any other failure ends the call.
    if (errno != EINTR) {
      *err = LastErrno();
      return -1;
    }
  }
}

File CreateTemp(std::string* path, std::error_code* err) {
  *path += "XXXXXX";
  // mkostemp replaces the six X's in the string's own buffer, so *path holds the final name
  // afterwards. It creates the file with mode 0600.
  File file(::mkostemp(path->data(), O_CLOEXEC));
  if (!file.is_open()) *err = LastErrno();
  return file;
}

std::error_code Stat(const std::string& path, FileInfo* info) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return LastErrno();
  Fill(st, info);
  return {};
}

std::error_code File::Stat(FileInfo* info) const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return LastErrno();
  Fill(st, info);
  return {};
}

std::error_code File::Sync() const { return ::fsync(fd_) == 0 ? std::error_code() : LastErrno(); }

void SyncFolder(const std::string& path) {
  const File folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.is_open()) (void)folder.Sync();
}

DirList ListFolder(int dir_fd) {
  // Opening "." anew gives the listing its own read position; a duplicated descriptor would share
  // the position of dir_fd and might start midway.
  File own(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!own.is_open()) return nullptr;
  DirList dir(::fdopendir(own.fd()));
  // fdopendir takes the descriptor over only on success. When it fails, `own` still holds the
  // descriptor and closes it.
  if (dir) (void)own.Release();  // closedir closes it
  return dir;
}

std::error_code Rename(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? std::error_code() : LastErrno();
}

std::error_code Remove(const std::string& path) {
  // unlink removes a symbolic link itself, not the file it points to.
  return ::unlink(path.c_str()) == 0 ? std::error_code() : LastErrno();
}

}  // namespace corvane::fsutil
