// The folder a target's file goes into, held open, and the file's name in it.
//
// Open starts at the download folder, which may itself be a link (the user
// chose it), and goes down through each folder that the target name puts
// between it and the file; a link among those is refused, since it could
// lead anywhere. On POSIX systems each folder is opened with openat and
// O_NOFOLLOW, and the staged file and the rename then work relative to the
// last one's descriptor, so a link swapped in later changes nothing. On
// Windows each folder is opened without following a reparse point (a
// junction or symbolic link) and refused if it is one; every folder from the
// download folder down stays open, without sharing the right to delete, so
// that none can be renamed, removed or replaced until the TargetDir ends.
//
// Platform files: target_dir_posix.cc and target_dir_windows.cc, and what the
// TargetDir holds open (TargetDir::Held) in target_dir_posix.h and
// target_dir_windows.h, which StagedFile's platform files include too.
#pragma once

#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "internal/Errors/errors.h"

namespace corvane::service {

class TargetDir {
 public:
  struct Held;

  TargetDir();
  ~TargetDir();
  TargetDir(const TargetDir&) = delete;
  TargetDir& operator=(const TargetDir&) = delete;

  // Opens the folder of `name` (a name that neither climbs out nor holds a
  // ".." element) below `download_folder`. A link on the way is refused with
  // KindInvalid, "Refusing target outside the download folder: " + name. Any
  // other reason a folder cannot be opened (missing, not a folder, no
  // access) is not an error yet: Ready reports it, when the file is about to
  // be created.
  corvane::error Open(const std::string& download_folder, const std::string& name);

  // Empty when the file can be created: the folder is open and no folder
  // stands under the file's name (nor is the name the folder itself).
  // Otherwise the platform's error, "open <name_in_errors>: <reason>".
  corvane::error Ready(const std::string& name_in_errors) const;

  // Empty unless an entry stands under the file's name in another spelling
  // than `name` (the target) gives it, in which case the refusal of a name
  // that is not plain (NotPlainError). Open asks it too; asked again just
  // before the staged file is moved onto the name. Windows matches names in
  // another spelling (in any case, and by 8.3 short names); so do some Linux
  // file systems (case-folding folders, vfat, exFAT, CIFS), where the entry
  // is asked for by its listing too.
  corvane::error CheckLeafSpelling(const std::string& name) const;

  // The file's name in the folder.
  const std::string& leaf() const { return leaf_; }

  // What is held open, the TargetDir's own until it ends; null when the
  // folder could not be opened.
  const Held* held() const { return held_.get(); }

 private:
  // The folders `name` puts below the download folder, as JoinPath places
  // it, and its last element in *leaf ("" for a name that is no file).
  static std::vector<std::string> Split(const std::string& name, std::string* leaf);

  std::string leaf_;
  std::error_code open_error_;
  std::unique_ptr<Held> held_;
};

}  // namespace corvane::service
