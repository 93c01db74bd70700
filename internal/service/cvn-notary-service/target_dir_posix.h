// What a TargetDir holds open on POSIX systems. POSIX files only.
#pragma once

#include "internal/fsutil/fsutil.h"
#include "internal/service/cvn-notary-service/target_dir.h"

namespace corvane::service {

struct TargetDir::Held {
  // The file's folder, reached from the download folder without following a
  // link; the staged file and its rename work relative to it.
  fsutil::File folder;
};

}  // namespace corvane::service
