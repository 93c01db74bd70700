// File-system helpers shared by every package: lexical path cleaning, folder
// creation, whole writes, files by descriptor on every platform, the system's
// text for a failure and the one form of a failed system call on a path.
//
// Names are UTF-8 everywhere in the program; on Windows these helpers hand
// them to the system as UTF-16 (strutil::Widen).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "internal/Errors/errors.h"

namespace corvane::fsutil {

// The system's text for `errnum` as the C library words it ("No such file or
// directory").
std::string SystemText(int errnum);

// The same, starting in lower case unless it starts with an acronym ("no such
// file or directory").
std::string SystemReason(int errnum);

// The reason of a failed call: SystemReason for an errno value; on Windows,
// the system's own message for one of its error codes ("Access is denied",
// without the final period, like the errno texts).
std::string Reason(const std::error_code& err);

// "<op> <path>: <reason>", e.g. "open /a/b: no such file or directory", with
// SystemReason(errnum).
corvane::error PathError(std::string_view op, const std::string& path, int errnum);
// The same with Reason(err).
corvane::error PathError(std::string_view op, const std::string& path, const std::error_code& err);
// The same with the reason as given (the configuration reader's errors word
// it as SystemText does).
corvane::error PathError(std::string_view op, const std::string& path, std::string_view reason);

// The errno value of the current thread as an error code.
std::error_code LastErrno();

// Whether `err` says the file or a folder on its way does not exist.
bool IsNotExist(const std::error_code& err);

// Writes all of `data` to `fd`, again after EINTR and short writes. 0, or the
// errno of the write that failed (EIO for one that wrote nothing).
int WriteAll(int fd, std::string_view data);

// Creates `path` and every missing parent with `mode` (which has no effect on
// Windows: folders get the user's default security there); an existing
// folder (also one made meanwhile by another process) is fine.
corvane::error MkdirAll(const std::string& path, mode_t mode);

// Files by descriptor. The descriptors are the C library's int descriptors
// on every platform (read, write and close them as usual; binary on
// Windows), never inherited by child processes. As on POSIX systems, a file
// open here can meanwhile be renamed or removed by anyone.

// An open(2) flag that keeps a FIFO or device under the name from stalling
// the open or the reads; 0 on Windows, which has no such files.
extern const int kOpenNonBlocking;

// Opens `path` as open(2) does with `flags` (O_RDONLY, O_WRONLY, O_RDWR,
// O_CREAT, O_EXCL, O_TRUNC, O_APPEND, kOpenNonBlocking) and, for a new file,
// `mode` before the umask (no effect on Windows). -1 and the reason in *err
// on failure.
int Open(const std::string& path, int flags, int mode, std::error_code* err);

// Opens `path` as Open does, but only a regular file (links followed): a
// FIFO or device under the name neither stalls the open nor is taken, and
// the reason is then NotRegularFile(). The descriptor blocks as usual.
int OpenRegular(const std::string& path, int flags, int mode, std::error_code* err);

// The reason OpenRegular gives for anything but a regular file ("not a
// regular file").
std::error_code NotRegularFile();

// Closes `fd`; the reason when that failed.
std::error_code Close(int fd);

// Reads up to `n` bytes from `fd` into `buf`, again after EINTR: the count
// read (0 at the end), or -1 and the reason in *err.
int64_t ReadSome(int fd, char* buf, size_t n, std::error_code* err);

// Reads the whole regular file `path` (opened as OpenRegular does) into *out,
// refusing one larger than `max_bytes` (EFBIG).
std::error_code ReadFileContents(const std::string& path, int64_t max_bytes, std::string* out);

// Creates a new file named `*path` followed by six random characters, open
// for reading and writing with mode 0600 (on Windows the user's default
// security), and sets *path to its name. -1 and the reason in *err on failure.
int CreateTemp(std::string* path, std::error_code* err);

// Replaces the file `path` with one holding `bytes` in one step, so that a
// reader sees the old file or the new one and never a part of either; the
// new file is flushed to disk before the move, and the move after it. It is
// written in the same folder: on Linux without a name until the move, so that
// a run ended any way leaves nothing; elsewhere, or where the file system has
// no unnamed files, as `path` + ".tmp-" and six random characters, removed
// again on failure (on Windows marked for deletion until the move, so the
// system removes it when the process ends), and by SweepReplaceLeftovers
// should a run killed outright leave it on a POSIX system. New files get mode
// 0600 (the user's default security on Windows).
std::error_code ReplaceFileContents(const std::string& path, std::string_view bytes);

// One file for ReplaceFilesContents.
struct FileReplacement {
  std::string path;
  std::string_view bytes;
};

// Replaces each file as ReplaceFileContents does, each new file flushed before
// its move, but the files together: all written, then flushed at once (on
// several threads, so that the file system can commit them in one go), then
// moved in the order given, and each folder flushed once after its moves.
// Windows replaces them one after another. One result per file, in the order
// given.
std::vector<std::error_code> ReplaceFilesContents(const std::vector<FileReplacement>& files);

// Removes, in the folder `dir` and every folder below it, the temporary files
// of ReplaceFileContents calls whose runs were killed outright (old enough, and no
// living run's: POSIX systems only, where the run holds a lock on it).
void SweepReplaceLeftovers(const std::string& dir);

// What Stat tells of a file.
struct FileInfo {
  bool regular = false;
  bool directory = false;
  int64_t size = 0;
  // The permission bits (0777). On Windows 0666, or 0444 for a read-only file.
  unsigned permissions = 0;
};

// The file at `path` (links followed), or the open file `fd`.
std::error_code Stat(const std::string& path, FileInfo* info);
std::error_code Stat(int fd, FileInfo* info);

// Flushes the file's content to the disk.
std::error_code Sync(int fd);

// Flushes a folder's entries to the disk, as far as the platform can (not at
// all on Windows, where the rename's own write-through stands for it).
void SyncFolder(const std::string& path);

// Moves `from` onto `to` in one step, replacing a file already there.
std::error_code Rename(const std::string& from, const std::string& to);

// Removes the file `path`.
std::error_code Remove(const std::string& path);

#ifdef _WIN32
// GetLastError() as an error code of the system's category.
std::error_code LastSystemError();
// The full path of the open file or folder `handle` in the system's long
// form ("\\?\C:\...", "\\?\UNC\host\share\..."), which the system takes
// as it is; false when it cannot be had.
bool FinalPath(void* handle, std::string* out);
// Marks the open file `handle` (opened with DELETE access) to be deleted
// when its last handle closes, the process's end included (`gone`), or
// clears that mark. False where the file system cannot.
bool MarkForDeletion(void* handle, bool gone);
#endif

// Lexical paths. The platform's separator is '/', and '\' on Windows, where
// both are taken as separators and a volume name ("C:", "\\host\share")
// stays at the front as the root.
#ifdef _WIN32
inline constexpr char kSeparator = '\\';
#else
inline constexpr char kSeparator = '/';
#endif

// Whether `c` separates path elements on this platform.
bool IsSeparator(char c);

// The rules of one platform, for tests that check both on either.
enum class PathStyle { kPosix, kWindows };
#ifdef _WIN32
inline constexpr PathStyle kNativeStyle = PathStyle::kWindows;
#else
inline constexpr PathStyle kNativeStyle = PathStyle::kPosix;
#endif

// The shortest path lexically equal to `path`: repeated separators, "."
// elements and ".." elements with their parent removed; ".." at the start of
// a rooted path dropped; "." for an empty result. Written with the style's
// separator.
std::string CleanPath(std::string_view path, PathStyle style = kNativeStyle);

// `folder` and `name` joined with one separator and cleaned. An absolute
// name lands below the folder.
std::string JoinPath(std::string_view folder, std::string_view name,
                     PathStyle style = kNativeStyle);

// The directory part of a path, cleaned ("." when there is none).
std::string DirName(std::string_view path, PathStyle style = kNativeStyle);

// The length of the volume name that starts a Windows path: 2 for a drive
// ("C:"), that of "\\host\share" for a network share; 0 when there is none,
// and always in the POSIX style.
size_t VolumeNameLength(std::string_view path, PathStyle style = kNativeStyle);

}  // namespace corvane::fsutil
