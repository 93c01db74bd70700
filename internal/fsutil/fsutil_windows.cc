// fsutil on Windows: UTF-16 names, Win32 files behind the C runtime's
// descriptors, and the system's own messages.
#include "internal/fsutil/fsutil_windows.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <random>
#include <utility>

#include "internal/fsutil/fsutil.h"
#include "internal/strutil/wide_windows.h"

namespace corvane::fsutil {
namespace {

// FormatMessageW's text for a system error code, without its line break and
// final period.
std::string MessageText(DWORD code) {
  wchar_t buf[512];
  // FORMAT_MESSAGE_IGNORE_INSERTS leaves placeholders such as %1 as they are; expanding them would
  // need arguments that are not at hand. The result is the length without the terminating zero, 0
  // on failure.
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             code, 0, buf, sizeof buf / sizeof buf[0], nullptr);
  // The system's texts end like "Access is denied.\r\n"; trimming from the back leaves "Access is
  // denied", which fits inside a longer error line.
  while (n > 0 &&
         (buf[n - 1] == L'\r' || buf[n - 1] == L'\n' || buf[n - 1] == L' ' || buf[n - 1] == L'.')) {
    --n;
  }
  if (n == 0) return "system error " + std::to_string(code);
  return strutil::Narrow(std::wstring_view(buf, n));
}

// The errno value CreateFileW's failure stands for, where POSIX names it
// more plainly than the system does: a folder opened as a file.
bool OpenedFolder(const std::wstring& path, DWORD error) {
  // CreateFileW, as Open calls it, reports a folder with the same code as a refused permission.
  // Only the attributes tell the two apart, so they are looked up for this code alone.
  if (error != ERROR_ACCESS_DENIED) return false;
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Shared by the Stat on a path and the one on an open File, so both judge a file alike. The handle
// stays the caller's.
std::error_code StatHandle(HANDLE h, FileInfo* info) {
  BY_HANDLE_FILE_INFORMATION fi;
  if (!::GetFileInformationByHandle(h, &fi)) return LastSystemError();
  info->directory = (fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // Pipes and character devices such as consoles have another file type and do not count as
  // regular.
  info->regular = !info->directory && ::GetFileType(h) == FILE_TYPE_DISK;
  // The size comes in two 32-bit halves: high 1 and low 5 make 4294967301. The high half is
  // widened first, since shifting a 32-bit value by 32 is undefined.
  info->size = static_cast<int64_t>((uint64_t{fi.nFileSizeHigh} << 32) | fi.nFileSizeLow);
  info->permissions = (fi.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  return {};
}

std::string RandomName(size_t n) {
  static std::random_device rd;
  static const char kChars[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string s;
  // The -1 leaves out the terminating zero, so the index runs from 0 to 35. A name may still be
  // taken: callers rely on CREATE_NEW to notice and then draw another.
  for (size_t i = 0; i < n; ++i) s.push_back(kChars[rd() % (sizeof kChars - 1)]);
  return s;
}

}  // namespace

const int kOpenNonBlocking = 0;
const char kSeparator = '\\';
const PathStyle kNativeStyle = PathStyle::kWindows;

// Must be called right after the failed call: the value is per thread, and a later system call may
// overwrite it.
std::error_code LastSystemError() {
  return std::error_code(static_cast<int>(::GetLastError()), std::system_category());
}

std::string SystemText(int errnum) {
  char buf[256];
  if (strerror_s(buf, sizeof buf, errnum) != 0) return "errno " + std::to_string(errnum);
  return buf;
}

std::string Reason(const std::error_code& err) {
  // The category decides how the number is read: 5 is EIO as an errno value but
  // ERROR_ACCESS_DENIED as a system code.
  if (err.category() == std::generic_category()) return SystemReason(err.value());
  if (err.category() == std::system_category()) return MessageText(static_cast<DWORD>(err.value()));
  return err.message();
}

// Both kinds of code reach this function: errno values from the C runtime's calls and system codes
// from Win32 calls.
bool IsNotExist(const std::error_code& err) {
  if (err.category() == std::generic_category()) return err.value() == ENOENT;
  if (err.category() != std::system_category()) return false;
  // Where POSIX has the single ENOENT, Windows has separate codes for a missing file, a missing
  // folder on the way, a missing drive, and a network host or share that is not found.
  switch (err.value()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return true;
    default:
      return false;
  }
}

std::error_code WriteAll(int fd, std::string_view data, size_t* written) {
  while (!data.empty()) {
    // _write reports its count as an int, so INT_MAX is the most one call can report. Longer data
    // takes more rounds.
    const unsigned chunk = static_cast<unsigned>(std::min<size_t>(data.size(), INT_MAX));
    const int n = ::_write(fd, data.data(), chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return LastErrno();
    if (n == 0) return std::error_code(EIO, std::generic_category());
    data.remove_prefix(static_cast<size_t>(n));
    if (written != nullptr) *written += static_cast<size_t>(n);
  }
  return {};
}

bool IsTerminal(int fd) {
  // Only a console: _isatty also holds for other character devices (NUL).
  DWORD mode;
  const auto h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  // GetConsoleMode succeeds only for console handles; the mode it stores is not used.
  return h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode) != 0;
}

corvane::error MkdirAll(const std::string& path, mode_t /*mode*/) {
  const std::wstring wide = strutil::Widen(path);
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return {};
    return PathError("mkdir", path, ENOTDIR);
  }
  // Why the path was not found, taken before other calls can overwrite it. It becomes the reported
  // reason when the path turns out to be the root itself.
  const std::error_code missing = LastSystemError();
  // The root: a share ("\\host\share", with or without a separator after
  // it), a drive's root folder ("C:\"), or a drive's current folder ("C:").
  // It is never made, and nothing above it either: a missing one is the
  // failure.
  const size_t volume = VolumeNameLength(path);
  // A separator after a drive belongs to the root: "C:\a" has volume 2 and root 3, while "C:a" has
  // root 2. For "\\host\share\x" the root is the volume alone, 12. A path without a volume that
  // starts with a separator has root 1.
  const size_t root =
      volume > 2 || volume >= path.size() || !IsSeparator(path[volume]) ? volume : volume + 1;
  // Strip trailing separators, then make the parent first.
  size_t end = path.size();
  while (end > std::max<size_t>(root, 1) && IsSeparator(path[end - 1])) --end;
  // Only the root is left, so there is nothing to create. This also ends the recursion for a
  // missing drive or share.
  if (volume > 0 && end <= root) return PathError("mkdir", path, missing);
  // Finds where the last element starts. For "C:\a\b\" end is 6 and sep stops at 5, so parent_end
  // becomes 4 and the parent is "C:\a"; that one's parent is then the root "C:\".
  size_t sep = end;
  while (sep > root && !IsSeparator(path[sep - 1])) --sep;
  size_t parent_end = sep > root ? sep - 1 : root;
  while (parent_end > std::max<size_t>(root, 1) && IsSeparator(path[parent_end - 1])) --parent_end;
  // 0 means a relative path of one element, whose parent is the current folder. Requiring
  // parent_end < end makes the path shorter on each recursion, so "\" does not recurse on itself.
  if (parent_end > 0 && parent_end < end) {
    if (corvane::error err = MkdirAll(path.substr(0, parent_end), 0)) return err;
  }
  if (!::CreateDirectoryW(wide.c_str(), nullptr)) {
    // Taken before the attribute lookup below, which may replace the last error.
    const std::error_code saved = LastSystemError();
    // Lost a race with another creator, or "." / ".." elements: fine if a
    // folder is there now.
    const DWORD now = ::GetFileAttributesW(wide.c_str());
    if (now != INVALID_FILE_ATTRIBUTES && (now & FILE_ATTRIBUTE_DIRECTORY)) return {};
    return PathError("mkdir", path, saved);
  }
  return {};
}

File Open(const std::string& path, int flags, int /*mode*/, std::error_code* err) {
  // O_RDONLY is 0 and cannot be tested as a flag, so reading is the default when neither write
  // flag is set.
  DWORD access = GENERIC_READ;
  if (flags & O_RDWR) {
    access = GENERIC_READ | GENERIC_WRITE;
  } else if (flags & O_WRONLY) {
    // GENERIC_WRITE does not include the right to read attributes, which File::Stat needs on this
    // handle, for instance in OpenRegular.
    access = GENERIC_WRITE | FILE_READ_ATTRIBUTES;
  }
  // Without FILE_WRITE_DATA every write goes to the end, also against
  // other processes appending to the same file, as O_APPEND does.
  if ((flags & O_APPEND) && !(flags & O_TRUNC)) {
    // Not done with O_TRUNC, because truncating an existing file needs GENERIC_WRITE in full. Such
    // a file appends through _O_APPEND on the descriptor instead.
    access =
        (access & GENERIC_READ) | FILE_READ_ATTRIBUTES | (FILE_GENERIC_WRITE & ~FILE_WRITE_DATA);
  }
  DWORD disposition = OPEN_EXISTING;
  // The order matters: O_EXCL goes before O_TRUNC, since an exclusive create must fail on an
  // existing file and not empty it. O_EXCL without O_CREAT has no effect here.
  if ((flags & O_CREAT) && (flags & O_EXCL)) {
    disposition = CREATE_NEW;
  } else if ((flags & O_CREAT) && (flags & O_TRUNC)) {
    disposition = CREATE_ALWAYS;
  } else if (flags & O_CREAT) {
    disposition = OPEN_ALWAYS;
  } else if (flags & O_TRUNC) {
    disposition = TRUNCATE_EXISTING;
  }
  const std::wstring wide = strutil::Widen(path);
  // FILE_SHARE_DELETE is what lets others rename or remove the file while it is open. Without
  // security attributes the handle is not inherited by child processes.
  HANDLE h =
      ::CreateFileW(wide.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    // Read first, because OpenedFolder makes a system call of its own.
    const DWORD error = ::GetLastError();
    *err = OpenedFolder(wide, error)
               ? std::error_code(EISDIR, std::generic_category())
               : std::error_code(static_cast<int>(error), std::system_category());
    return File();
  }
  // Creation and truncation were already done by CreateFileW, so only the append and read-only
  // flags are passed on.
  const int crt_flags =
      (flags & O_APPEND ? _O_APPEND : 0) | ((flags & (O_WRONLY | O_RDWR)) ? 0 : _O_RDONLY);
  // On success the descriptor owns the handle and closing it closes both. Only when this call
  // fails must the handle be closed separately.
  File file(::_open_osfhandle(reinterpret_cast<intptr_t>(h), crt_flags));
  if (!file.is_open()) {
    *err = LastErrno();
    ::CloseHandle(h);
  }
  return file;
}

File OpenRegular(const std::string& path, int flags, int mode, std::error_code* err) {
  File file = Open(path, flags, mode, err);
  if (!file.is_open()) return file;
  FileInfo info;
  // Returning an empty File lets the opened one close itself. A failed Stat gives its own reason,
  // any other refusal NotRegularFile().
  if (const std::error_code e = file.Stat(&info); e || !info.regular) {
    *err = e ? e : NotRegularFile();
    return File();
  }
  return file;
}

std::error_code File::Close() {
  if (fd_ < 0) return {};
  // Emptied before the close, so a failed close is not tried again by the destructor on a number
  // that may be in use by then.
  return ::_close(std::exchange(fd_, -1)) == 0 ? std::error_code() : LastErrno();
}

int64_t File::ReadSome(char* buf, size_t n, std::error_code* err) const {
  // The cap only makes a very large read come back short; ReadFull and ReadAll keep reading after
  // a short count.
  const int got = ::_read(fd_, buf, static_cast<unsigned>(std::min<size_t>(n, INT_MAX)));
  if (got < 0) *err = LastErrno();
  return got;
}

File CreateTemp(std::string* path, std::error_code* err) {
  const std::string prefix = *path;
  // Only a name already taken is worth another try, at most 100 more; other failures return at
  // once. After a success *err may still hold an earlier collision, so callers go by the returned
  // File.
  for (int attempt = 0;; ++attempt) {
    *path = prefix + RandomName(6);
    File file = Open(*path, O_RDWR | O_CREAT | O_EXCL, 0600, err);
    if (file.is_open() || attempt >= 100 ||
        *err != std::error_code(ERROR_FILE_EXISTS, std::system_category())) {
      return file;
    }
  }
}

// On success *out is a full path with links resolved, in the "\\?\" form that VOLUME_NAME_DOS
// gives. On failure *out is left alone and the reason is in the last error.
bool FinalPath(void* handle, std::string* out) {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetFinalPathNameByHandleW(handle, buf.data(), static_cast<DWORD>(buf.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return false;
    // On success n leaves out the terminating zero and is below the buffer size. A larger n is the
    // size needed, and the loop asks again.
    if (n < buf.size()) {
      *out = strutil::Narrow(std::wstring_view(buf.data(), n));
      return true;
    }
    buf.resize(n);  // n counts the terminating zero when the buffer was too small
  }
}

// The handle needs DELETE access. A marked file disappears when its last handle closes, and `gone`
// false takes the mark off again.
bool MarkForDeletion(void* handle, bool gone) {
  FILE_DISPOSITION_INFO info{};
  info.DeleteFile = gone ? TRUE : FALSE;
  return ::SetFileInformationByHandle(handle, FileDispositionInfo, &info, sizeof info) != 0;
}

std::error_code ReplaceFileContents(const std::string& path, std::string_view bytes) {
  // Marked for deletion while it is written, so that a run ended midway
  // (Ctrl-C, or killed) leaves no temporary file; the mark comes off just
  // before the move.
  HANDLE h = INVALID_HANDLE_VALUE;
  std::wstring tmp;
  for (int attempt = 0; h == INVALID_HANDLE_VALUE; ++attempt) {
    // The temporary name sits beside the target, so the move at the end is a rename within one
    // folder. Each attempt draws a new name.
    tmp = strutil::Widen(path + ".tmp-" + RandomName(6));
    // DELETE access is needed for the mark. Writing is not shared, so no other process can open
    // the file to change it meanwhile.
    h = ::CreateFileW(tmp.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                      nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE && (::GetLastError() != ERROR_FILE_EXISTS || attempt >= 100)) {
      return LastSystemError();
    }
  }
  // A refused mark is not an error: writing goes on, and the deletion at the end still cleans up
  // after a failure.
  const bool marked = MarkForDeletion(h, true);
  std::error_code err;
  for (std::string_view rest = bytes; !err && !rest.empty();) {
    DWORD wrote = 0;
    // WriteFile takes a 32-bit count, so the data goes in pieces of at most 1 GiB; 2.5 GiB takes
    // three writes.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(rest.size(), 1 << 30));
    if (!::WriteFile(h, rest.data(), chunk, &wrote, nullptr) || wrote == 0) {
      err = LastSystemError();
    }
    rest.remove_prefix(wrote);
  }
  // Flushed before the move, so that the target name does not come to stand for content that is
  // not on disk yet.
  if (!err && !::FlushFileBuffers(h)) err = LastSystemError();
  // Must come before CloseHandle, which would otherwise delete the finished file. Skipped after an
  // error, so that the close removes the incomplete one.
  if (!err && marked && !MarkForDeletion(h, false)) err = LastSystemError();
  ::CloseHandle(h);  // still marked on failure: it goes now
  if (!err && ::MoveFileExW(tmp.c_str(), strutil::Widen(path).c_str(),
                            MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
    // Taken before DeleteFileW, which could replace the last error.
    err = LastSystemError();
  }
  if (err) ::DeleteFileW(tmp.c_str());  // unmarked, or its move failed
  return err;
}

std::vector<std::error_code> ReplaceFilesContents(const std::vector<FileReplacement>& files) {
  // FlushFileBuffers waits for its own file alone: nothing to share.
  std::vector<std::error_code> errs;
  errs.reserve(files.size());
  // A failure does not stop the rest: each file is tried, and errs[i] belongs to files[i].
  for (const FileReplacement& f : files) errs.push_back(ReplaceFileContents(f.path, f.bytes));
  return errs;
}

void SweepReplaceLeftovers(const std::string& /*dir*/) {}

bool HoldsUnnamedFiles(const std::string& /*dir*/) { return false; }

// FILE_FLAG_BACKUP_SEMANTICS is what allows CreateFileW to open a folder; without it this would
// fail for folders.
std::error_code Stat(const std::string& path, FileInfo* info) {
  // Opened without any access to the content, and following links, as
  // stat(2) does.
  HANDLE h = ::CreateFileW(strutil::Widen(path).c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastSystemError();
  // Held as a value, so closing the handle cannot change the reason.
  const std::error_code err = StatHandle(h, info);
  ::CloseHandle(h);
  return err;
}

std::error_code File::Stat(FileInfo* info) const {
  const intptr_t h = ::_get_osfhandle(fd_);
  // No handle belongs to the descriptor, as when the File is empty; reported as POSIX does for a
  // bad descriptor.
  if (h == -1) return std::error_code(EBADF, std::generic_category());
  return StatHandle(reinterpret_cast<HANDLE>(h), info);
}

std::error_code File::Sync() const {
  const intptr_t h = ::_get_osfhandle(fd_);
  if (h == -1) return std::error_code(EBADF, std::generic_category());
  // FlushFileBuffers needs write access, so Sync fails on a File opened for reading only.
  return ::FlushFileBuffers(reinterpret_cast<HANDLE>(h)) ? std::error_code() : LastSystemError();
}

void SyncFolder(const std::string& /*path*/) {}

std::error_code Rename(const std::string& from, const std::string& to) {
  // MOVEFILE_COPY_ALLOWED is left out: a move to another volume fails instead of turning into a
  // copy, which would not be one step.
  if (::MoveFileExW(strutil::Widen(from).c_str(), strutil::Widen(to).c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return {};
  }
  return LastSystemError();
}

std::error_code Remove(const std::string& path) {
  // DeleteFileW takes files only; a folder under the name gives an error.
  return ::DeleteFileW(strutil::Widen(path).c_str()) ? std::error_code() : LastSystemError();
}

}  // namespace corvane::fsutil
