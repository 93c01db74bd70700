/*
 * Implements the reader's file access and path handling with Win32 calls, turning UTF-8 paths into
 * wide text on the way in. Handles are owned by a small guard that closes them on every return.
 * The path functions report failure as an empty string, and no state is kept between calls.
 */
#include <windows.h>

#include <cstdint>

#include "internal/fsutil/fsutil.h"
#include "internal/fsutil/fsutil_windows.h"
#include "internal/service/config/files.h"
#include "internal/service/config/reader.h"
#include "internal/strutil/wide_windows.h"

namespace corvane::config {
namespace {

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (valid()) CloseHandle(h_);
  }
  // A copy would close the same handle twice.
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

// Opens the file or folder behind `path`, links followed, for reading its
// attributes only. Shares everything, so that nobody's write, rename or
// removal is refused meanwhile.
Handle OpenForQuery(const std::string& path) {
  // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder at all; without it only
  // files could be resolved.
  return Handle(CreateFileW(strutil::Widen(path).c_str(), 0,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

}  // namespace

bool IsFileCandidate(const std::string& path) {
  fsutil::FileInfo info;
  return !fsutil::Stat(path, &info) && !info.directory;
}

error ReadWholeFile(const std::string& path, std::string* out) {
  Handle h(CreateFileW(strutil::Widen(path).c_str(), GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return fsutil::PathError("open", path, fsutil::Reason(fsutil::LastSystemError()));
  std::string content;
  char buf[64 * 1024];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) {
      return fsutil::PathError("read", path, fsutil::Reason(fsutil::LastSystemError()));
    }
    if (n == 0) break;
    // Checked before the append, so content never grows past the limit, even if the file grows
    // while it is read.
    if (static_cast<int64_t>(content.size()) + n > kMaxConfigFileBytes) {
      return fsutil::PathError(
          "read", path, "file larger than " + std::to_string(kMaxConfigFileBytes) + " bytes");
    }
    content.append(buf, n);
  }
  *out = std::move(content);
  return {};
}

std::string RealPath(const std::string& path) {
  Handle h = OpenForQuery(path);
  if (!h.valid()) return "";
  std::string full;
  if (!fsutil::FinalPath(h.get(), &full)) return "";
  // The system answers in its long-path form: \\?\C:\... or \\?\UNC\server\...
  std::string_view p = full;
  // Tested before the shorter prefix, which also matches a UNC path. \\?\UNC\server\share loses 8
  // characters and gains two backslashes, giving \\server\share; \\?\C:\conf loses 4 and becomes
  // C:\conf.
  if (p.starts_with("\\\\?\\UNC\\")) return "\\\\" + std::string(p.substr(8));
  if (p.starts_with("\\\\?\\")) return std::string(p.substr(4));
  return full;
}

std::string AbsClean(std::string_view path) {
  // GetFullPathNameW fails on an empty name, so "." stands for the working directory.
  const std::wstring wide = strutil::Widen(path.empty() ? std::string_view(".") : path);
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n =
        GetFullPathNameW(wide.c_str(), static_cast<DWORD>(buf.size()), buf.data(), nullptr);
    if (n == 0) return "";
    // On success n is the length without the terminating null, hence smaller than the buffer. If
    // the buffer is too small, n is the size needed including the null, so the buffer grows to n
    // and the call is repeated.
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(n);
  }
  // Made absolute, "." and ".." resolved and "/" turned into "\"; only a
  // trailing separator of a folder other than a drive's root is left to drop.
  if (buf.size() > 3 && (buf.back() == L'\\')) buf.pop_back();
  return strutil::Narrow(buf);
}

void WriteToStderr(std::string_view line) {
  const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  while (!line.empty()) {
    DWORD n = 0;
    // A write that succeeds with no bytes would otherwise loop forever. Errors are dropped, as
    // there is nowhere left to report them.
    if (!WriteFile(err, line.data(), static_cast<DWORD>(line.size()), &n, nullptr) || n == 0) {
      return;
    }
    line.remove_prefix(n);
  }
}

}  // namespace corvane::config
