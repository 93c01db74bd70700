/*
 * Implements the reader's file access and path handling with POSIX calls, through fsutil where it
 * opens, reads, writes or cleans paths. The functions keep no state between calls, and the path
 * functions report failure as an empty string.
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

// stat follows links, so a link to a folder is refused and a dangling link counts as absent.
bool IsFileCandidate(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode);
}

// Non-blocking keeps a FIFO without writer from blocking the start of the
// program; it has no effect on regular files.
error ReadWholeFile(const std::string& path, std::string* out) {
  std::error_code err;
  const fsutil::File file = fsutil::Open(path, O_RDONLY | fsutil::kOpenNonBlocking, 0, &err);
  if (!file.is_open()) return fsutil::PathError("open", path, fsutil::SystemText(err.value()));
  // Filled locally and moved out at the end, so *out keeps its old content on every error return.
  std::string content;
  err = file.ReadAll(&content, kMaxConfigFileBytes);
  if (err == std::errc::file_too_large) {
    return fsutil::PathError("read", path,
                             "file larger than " + std::to_string(kMaxConfigFileBytes) + " bytes");
  }
  // A FIFO without data: nothing more to read.
  if (err && err != std::errc::resource_unavailable_try_again) {
    return fsutil::PathError("read", path, fsutil::SystemText(err.value()));
  }
  *out = std::move(content);
  return {};
}

std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return "";
  return buf;
}

std::string AbsClean(std::string_view path) {
  if (!path.empty() && path.front() == '/') return fsutil::CleanPath(path);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return "";
  // With the working directory /srv, "conf/../x" becomes "/srv/conf/../x" and is cleaned to
  // "/srv/x".
  return fsutil::CleanPath(std::string(buf) + "/" + std::string(path));
}

void WriteToStderr(std::string_view line) { (void)fsutil::WriteAll(STDERR_FILENO, line); }

}  // namespace corvane::config
