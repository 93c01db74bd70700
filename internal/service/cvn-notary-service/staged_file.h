// A download staged beside its final name.
//
// The file is created new (O_CREAT|O_EXCL, mode 0666 before the umask) under
// a random hidden name in the directory of the final path, so that renaming
// it into place is atomic and never crosses a file system. Until Commit
// succeeds the file is removed on every way out: by Discard, by the
// destructor, and by SIGINT or SIGTERM, after which the process ends by that
// signal as it would have without the handler.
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

  // Creates the file in `dir` and returns its descriptor, open for reading
  // and writing, in *fd (the caller closes it). On failure, the platform's
  // error naming `name_in_errors` (the final path the user knows), not the
  // hidden name.
  corvane::error Create(const std::string& dir, const std::string& name_in_errors, int* fd);

  // Moves the file onto `final_path`. A file already there is replaced and
  // its permission bits carry over to the new one. The platform's error on
  // failure, in which case the staged file is still in place (Discard it).
  corvane::error Commit(const std::string& final_path);

  // Removes the staged file, if any.
  void Discard();

  const std::string& path() const { return path_; }
  bool active() const { return !path_.empty(); }

 private:
  std::string path_;
};

}  // namespace corvane::service
