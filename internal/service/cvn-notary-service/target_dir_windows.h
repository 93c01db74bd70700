// What a TargetDir holds open on Windows. Windows files only.
#pragma once

#include <string>
#include <vector>

#include "internal/service/cvn-notary-service/target_dir.h"

namespace corvane::service {

struct TargetDir::Held {
  Held() = default;
  ~Held();  // closes the handles
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

  // The folders' handles, the download folder first.
  std::vector<void*> folders;
  // The file's folder's own full path, read from its handle, in the form the
  // system takes literally ("\\?\C:\..."). Names go below it with a '\', not
  // JoinPath, so that no Win32 rule (trailing dots or blanks dropped, say)
  // rewrites them.
  std::string path;
};

}  // namespace corvane::service
