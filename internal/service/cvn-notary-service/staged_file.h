// A download staged beside its final name.
//
// The file is created new (O_CREAT|O_EXCL, mode 0666 before the umask) under
// a random hidden name in the folder of the final name, given as a descriptor
// (see TargetDir), so that renaming it into place is atomic, never crosses a
// file system and never goes through a link. Until Commit succeeds the file
// is removed on every way out: by Discard, by the destructor, and by SIGINT,
// SIGTERM, SIGHUP or SIGQUIT, after which the process ends by that signal as
// it would have without the handler (status 128 + its number).
//
// One staged file at a time per process (the download command stages one).
#pragma once

#include <string>

#include "internal/Errors/errors.h"

namespace corvane::service {

class StagedFile {
 public:
  StagedFile() = default;
  ~StagedFile() { Discard(); }
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  // Creates the file in the folder open as `dir` (which must stay open until
  // Commit or Discard) and returns its descriptor, open for reading and
  // writing, in *fd (the caller closes it). On failure, the platform's error
  // naming `name_in_errors` (the final path the user knows), not the hidden
  // name.
  corvane::error Create(int dir, const std::string& name_in_errors, int* fd);

  // Moves the file onto `leaf` in the same folder. A file already there is
  // replaced and its permission bits carry over to the new one. The
  // platform's error, naming `name_in_errors`, on failure, in which case the
  // staged file is still in place (Discard it).
  corvane::error Commit(const std::string& leaf, const std::string& name_in_errors);

  // Removes the staged file, if any.
  void Discard();

  // The hidden name in the folder; empty when nothing is staged.
  const std::string& name() const { return name_; }
  bool active() const { return !name_.empty(); }

 private:
  int dir_ = -1;
  std::string name_;
};

}  // namespace corvane::service
