// fsutil's calls for POSIX files only (fsutil_posix.cc).
#pragma once

#include <dirent.h>

#include <memory>

namespace corvane::fsutil {

struct CloseDir {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
// A folder's listing, closed when it ends.
using DirList = std::unique_ptr<DIR, CloseDir>;

// A listing of the open folder `dir_fd` from its first entry, with a
// descriptor of its own (`dir_fd` stays the caller's); null when the folder
// cannot be read.
DirList ListFolder(int dir_fd);

}  // namespace corvane::fsutil
