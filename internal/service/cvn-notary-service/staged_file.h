// A download staged beside its final name.
//
// The file is created new under a random hidden name in the folder of the
// final name, a folder held open by a TargetDir, so that moving it into
// place is atomic, never crosses a file system and never goes through a
// link. Until Commit succeeds the file is removed on every way out: by
// Discard, by the destructor, and when the process is interrupted, after
// which it ends as it would have without the staged file. On POSIX systems
// that is SIGINT, SIGTERM, SIGHUP or SIGQUIT, and the process ends by that
// signal (status 128 + its number). On Windows it is Ctrl-C, Ctrl-Break, the
// console window closing, logoff or shutdown, and the process ends as the
// system ends it then (status 0xC000013A, STATUS_CONTROL_C_EXIT).
//
// One staged file at a time per process (the download command stages one).
#pragma once

#include <string>

#include "internal/Errors/errors.h"
#include "internal/service/cvn-notary-service/target_dir.h"

namespace corvane::service {

class StagedFile {
 public:
  StagedFile() = default;
  ~StagedFile() { Discard(); }
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  // Creates the file with mode 0666 before the umask (the user's default
  // security on Windows) in the folder of `dir`, which must stay open until
  // Commit or Discard, and returns its descriptor, open for reading and
  // writing, in *fd (the caller closes it, before Commit). On failure, the
  // platform's error naming `name_in_errors` (the final path the user knows),
  // not the hidden name.
  corvane::error Create(const TargetDir& dir, const std::string& name_in_errors, int* fd);

  // Moves the file onto `leaf` in the same folder. A file already there is
  // replaced (on POSIX systems its permission bits carry over to the new
  // one). The platform's error, naming `name_in_errors`, on failure, in which
  // case the staged file is still in place (Discard it).
  corvane::error Commit(const std::string& leaf, const std::string& name_in_errors);

  // Removes the staged file, if any.
  void Discard();

  // The hidden name in the folder; empty when nothing is staged.
  const std::string& name() const { return name_; }
  bool active() const { return !name_.empty(); }

 private:
  // A new random hidden name, ".corvane-<16 hex digits>.part".
  static std::string NewName();

  std::string name_;
#ifdef _WIN32
  std::string folder_;  // the path of the folder
#else
  int dir_ = -1;
#endif
};

}  // namespace corvane::service
