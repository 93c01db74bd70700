// The folder a target's file goes into, held open, and the file's name in it.
//
// Open starts at the download folder, which may itself be a symbolic link
// (the user chose it), and goes down through each folder that the target name
// puts between it and the file with openat and O_NOFOLLOW: a symbolic link
// among those is refused, since it could lead anywhere. The staged file and
// the rename then work relative to the descriptor, so a link swapped in later
// changes nothing.
#pragma once

#include <string>

#include "internal/Errors/errors.h"

namespace corvane::service {

class TargetDir {
 public:
  TargetDir() = default;
  ~TargetDir();
  TargetDir(const TargetDir&) = delete;
  TargetDir& operator=(const TargetDir&) = delete;

  // Opens the folder of `name` (a name that neither climbs out nor holds a
  // ".." element) below `download_folder`. A symbolic link on the way is
  // refused with KindInvalid, "Refusing target outside the download folder: "
  // + name. Any other reason a folder cannot be opened (missing, not a
  // folder, no access) is not an error yet: Ready reports it, when the file
  // is about to be created.
  corvane::error Open(const std::string& download_folder, const std::string& name);

  // Empty when the file can be created: the folder is open and no folder
  // stands under the file's name (nor is the name the folder itself).
  // Otherwise the platform's error, "open <name_in_errors>: <reason>".
  corvane::error Ready(const std::string& name_in_errors) const;

  // The folder's descriptor, -1 when it could not be opened.
  int fd() const { return fd_; }
  // The file's name in the folder.
  const std::string& leaf() const { return leaf_; }

 private:
  int fd_ = -1;
  int open_errno_ = 0;
  std::string leaf_;
};

}  // namespace corvane::service
