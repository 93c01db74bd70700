// The files a running process holds open, read from /proc (Linux): a staged
// download has no name until it verified, so a test finds it there.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace corvane::testutil {

// The sizes of the regular files that process `pid` holds open in or below
// `dir`, named or not (an unnamed one reads as "<dir>/#<inode> (deleted)").
inline std::vector<uintmax_t> OpenFileSizes(pid_t pid, const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::vector<uintmax_t> sizes;
  const std::string prefix = fs::absolute(dir).lexically_normal().string() + "/";
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code link_ec;
    const std::string target = fs::read_symlink(it->path(), link_ec).string();
    struct stat st;
    if (link_ec || !target.starts_with(prefix) || ::stat(it->path().c_str(), &st) != 0 ||
        !S_ISREG(st.st_mode)) {
      continue;
    }
    sizes.push_back(static_cast<uintmax_t>(st.st_size));
  }
  return sizes;
}

}  // namespace corvane::testutil
