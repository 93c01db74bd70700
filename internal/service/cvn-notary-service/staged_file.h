// A download staged beside its final name.
//
// The file is created new in the folder of the final name, a folder held open
// by a TargetDir, so that moving it into place is atomic, never crosses a
// file system and never goes through a link. Until Commit succeeds nothing
// of it outlives the run, however the run ends:
// - On Linux it has no name at all (O_TMPFILE) until Commit links it in and
//   moves it onto the final name, the terminating signals blocked.
// - On Windows it has a random hidden name and is marked for deletion, so
//   the system removes it when the process ends, whatever ends it; Commit
//   clears the mark just before the move.
// - Where neither is possible it has a random hidden name, removed by Discard,
//   by the destructor and when the process is interrupted, and the next run
//   that stages a file in the folder removes one left by a run that was
//   killed outright.
// An interrupted process ends as it would have without the staged file. On
// POSIX systems that is SIGINT, SIGTERM, SIGHUP or SIGQUIT, and the process
// ends by that signal (status 128 + its number). On Windows it is Ctrl-C,
// Ctrl-Break, the console window closing, logoff or shutdown, for as long as
// the StagedFile exists, and the process ends with status 0xC000013A
// (STATUS_CONTROL_C_EXIT).
//
// One staged file at a time per process (the download command stages one).
//
// Platform files: staged_file_posix.cc, staged_file_windows.cc; what a
// StagedFile holds (StagedFile::Held) is theirs alone.
#pragma once

#include <memory>
#include <string>

#include "internal/Errors/errors.h"
#include "internal/fsutil/fsutil.h"
#include "internal/service/cvn-notary-service/target_dir.h"

namespace corvane::service {

class StagedFile {
 public:
  StagedFile();
  ~StagedFile();
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  // Creates the file with mode 0666 before the umask (the user's default
  // security on Windows) in the folder of `dir`, which must stay open until
  // Commit or Discard, and opens it for reading and writing into *file: the
  // caller's descriptor, to close before Commit. The StagedFile keeps a
  // descriptor of its own until Commit or Discard. On failure, the
  // platform's error naming `name_in_errors` (the final path the user knows),
  // not the hidden name.
  corvane::error Create(const TargetDir& dir, const std::string& name_in_errors,
                        fsutil::File* file);

  // Flushes the file's content to the disk, then moves the file onto `leaf`
  // in the same folder. A file already there is replaced (on POSIX systems
  // its permission bits carry over to the new one). The platform's error,
  // naming `name_in_errors`, on failure, in which case the staged file is
  // still in place (Discard it).
  corvane::error Commit(const std::string& leaf, const std::string& name_in_errors);

  // Removes the staged file, if any.
  void Discard();

  // The hidden name in the folder; empty when nothing is staged or the file
  // has no name.
  const std::string& name() const { return name_; }

 private:
  struct Held;

  // A new random hidden name, ".corvane-<16 hex digits>.part".
  static std::string NewName();

  std::string name_;
  // The file's own descriptor or handle and its folder, until Commit or
  // Discard; null when nothing is staged.
  std::unique_ptr<Held> held_;
};

}  // namespace corvane::service
