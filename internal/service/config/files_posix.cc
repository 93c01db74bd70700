/*
 * Gives the configuration reader its file access through POSIX calls: testing candidates, reading
 * content, resolving names and writing messages. Failures come back as an error value, false or an
 * empty string, except in WriteToStderr, which drops them. Content is gathered locally and handed
 * out only after a complete read.
 */
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "internal/fsutil/fsutil.h"
#include "internal/service/config/files.h"
#include "internal/service/config/reader.h"

namespace corvane::config {

bool IsFileCandidate(const std::string& path) {
  struct stat st;
  // stat follows links, so a link to a file qualifies and a dangling one does not.
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode);
}

// O_NONBLOCK keeps a FIFO without writer from blocking the start of the
// program; it has no effect on regular files.
error ReadWholeFile(const std::string& path, std::string* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fsutil::PathError("open", path, fsutil::SystemText(errno));
  std::string content;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;  // a FIFO without data: nothing more to read
      // Saved first because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return fsutil::PathError("read", path, fsutil::SystemText(err));
    }
    if (n == 0) break;
    // Checked before appending, so content stays within the limit; a file of exactly
    // kMaxConfigFileBytes still passes.
    if (static_cast<int64_t>(content.size()) + n > kMaxConfigFileBytes) {
      ::close(fd);
      return fsutil::PathError(
          "read", path, "file larger than " + std::to_string(kMaxConfigFileBytes) + " bytes");
    }
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  *out = std::move(content);
  return {};
}

std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return "";
  return buf;
}

std::string AbsClean(std::string_view path) {
  if (!path.empty() && path.front() == '/') return CleanPath(path);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return "";
  // An empty path therefore gives the working directory itself.
  return CleanPath(std::string(buf) + "/" + std::string(path));
}

void WriteToStderr(std::string_view line) { (void)fsutil::WriteAll(STDERR_FILENO, line); }

}  // namespace corvane::config
