// File-system helpers shared by every package: lexical path cleaning, folder
// creation, whole writes, files by descriptor on every platform, the system's
// text for a failure and the one form of a failed system call on a path.
//
// Names are UTF-8 everywhere in the program; on Windows these helpers hand
// them to the system as UTF-16 (strutil::Widen).
//
// Platform files, chosen by CMake: fsutil_posix.cc and unnamed_posix.cc on
// POSIX systems, fsutil_windows.cc on Windows; fsutil_posix.h,
// unnamed_posix.h and fsutil_windows.h declare what only that platform's
// files may call. Calls
// on descriptors (read, write, close) and <unistd.h> live there and in other
// packages' platform files (*_posix.cc, *_linux.cc, *_windows.cc); shared
// code reads and writes through a File.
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

// Creates `path` and every missing parent with `mode` (which has no effect on
// Windows: folders get the user's default security there); an existing
// folder (also one made meanwhile by another process) is fine.
corvane::error MkdirAll(const std::string& path, mode_t mode);

// Files by descriptor. The descriptors are the C library's int descriptors
// on every platform (binary on Windows); those fsutil opens are never
// inherited by child processes. As on POSIX systems, a file open here can
// meanwhile be renamed or removed by anyone. An int descriptor passed to a
// call stays its owner's: only a File closes.

// What Stat tells of a file.
struct FileInfo {
  bool regular = false;
  bool directory = false;
  int64_t size = 0;
  // The permission bits (0777). On Windows 0666, or 0444 for a read-only file.
  unsigned permissions = 0;
};

// An open descriptor and its one owner: it is closed when the File ends or is
// assigned another. Reads and writes go straight to the system, nothing is
// buffered, so there is nothing to flush before a close; Sync makes the
// content durable. The destructor cannot report a failed close: a writer
// whose close may be the first word of a failed write (a network file
// system) calls Close and checks it.
class File {
 public:
  File() = default;
  // Takes over `fd` (-1 for none).
  explicit File(int fd) : fd_(fd) {}
  File(File&& other) noexcept : fd_(other.Release()) {}
  File& operator=(File&& other) noexcept;
  ~File() { (void)Close(); }

  bool is_open() const { return fd_ >= 0; }
  // The descriptor, still this File's to close; -1 when none is open.
  int fd() const { return fd_; }
  // Hands the descriptor to the caller, who closes it; the File is left empty.
  int Release();
  // Closes the descriptor now (nothing when none is open): the reason when
  // that failed.
  std::error_code Close();

  // Reads up to `n` bytes into `buf`, again after EINTR: the count read (0 at
  // the end), or -1 and the reason in *err.
  int64_t ReadSome(char* buf, size_t n, std::error_code* err) const;
  // Fills `buf` with `n` bytes; EIO when the file ends first.
  std::error_code ReadFull(char* buf, size_t n) const;
  // Appends the rest of the file to *out, refusing to let *out grow past
  // `max_bytes` (EFBIG); what was read before a failure stays in *out.
  std::error_code ReadAll(std::string* out, int64_t max_bytes) const;
  // Writes all of `data`, again after EINTR and short writes; EIO for a
  // write that wrote nothing. *written, when given, grows by each byte
  // written, also those before a failure.
  std::error_code WriteAll(std::string_view data, size_t* written = nullptr) const;

  // What Stat tells of the open file.
  std::error_code Stat(FileInfo* info) const;
  // Flushes the file's content to the disk.
  std::error_code Sync() const;

 private:
  int fd_ = -1;
};

// WriteAll for a descriptor the program does not own (standard error).
std::error_code WriteAll(int fd, std::string_view data, size_t* written = nullptr);

// Whether the descriptor `fd` is a terminal; on Windows only a console
// (_isatty also holds for other character devices, NUL among them).
bool IsTerminal(int fd);

// An open(2) flag that keeps a FIFO or device under the name from stalling
// the open or the reads; 0 on Windows, which has no such files.
extern const int kOpenNonBlocking;

// Opens `path` as open(2) does with `flags` (O_RDONLY, O_WRONLY, O_RDWR,
// O_CREAT, O_EXCL, O_TRUNC, O_APPEND, kOpenNonBlocking) and, for a new file,
// `mode` before the umask (no effect on Windows). On failure no file, and the
// reason in *err.
File Open(const std::string& path, int flags, int mode, std::error_code* err);

// Opens `path` as Open does, but only a regular file (links followed): a
// FIFO or device under the name neither stalls the open nor is taken, and
// the reason is then NotRegularFile(). The descriptor blocks as usual.
File OpenRegular(const std::string& path, int flags, int mode, std::error_code* err);

// The reason OpenRegular gives for anything but a regular file ("not a
// regular file").
std::error_code NotRegularFile();

// Reads the whole regular file `path` (opened as OpenRegular does) into *out,
// refusing one larger than `max_bytes` (EFBIG).
std::error_code ReadFileContents(const std::string& path, int64_t max_bytes, std::string* out);

// Creates a new file named `*path` followed by six random characters, open
// for reading and writing with mode 0600 (on Windows the user's default
// security), and sets *path to its name. On failure no file, and the reason
// in *err.
File CreateTemp(std::string* path, std::error_code* err);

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
// Whether files can be made without a name in `dir` (Linux's O_TMPFILE):
// there ReplaceFileContents names none, so no sweep is needed.
bool HoldsUnnamedFiles(const std::string& dir);

// The file at `path` (links followed).
std::error_code Stat(const std::string& path, FileInfo* info);

// Flushes a folder's entries to the disk, as far as the platform can (not at
// all on Windows, where the rename's own write-through stands for it).
void SyncFolder(const std::string& path);

// Moves `from` onto `to` in one step, replacing a file already there.
std::error_code Rename(const std::string& from, const std::string& to);

// Removes the file `path`.
std::error_code Remove(const std::string& path);

// Lexical paths. The platform's separator is '/', and '\' on Windows, where
// both are taken as separators and a volume name ("C:", "\\host\share")
// stays at the front as the root.
extern const char kSeparator;

// Whether `c` separates path elements on this platform.
bool IsSeparator(char c);

// The rules of one platform, for tests that check both on either.
enum class PathStyle { kPosix, kWindows };
// The program's own platform's.
extern const PathStyle kNativeStyle;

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
