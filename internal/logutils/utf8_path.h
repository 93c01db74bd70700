// UTF-8 names as std::filesystem paths and back. std::filesystem takes a
// plain string in the system's code page on Windows; the log file's names are
// UTF-8 on every system.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace corvane::logutils {

inline std::filesystem::path FsPath(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::string Utf8(const std::filesystem::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

// The folder of a file name as written, "." when it names none.
inline std::string DirOf(const std::string& filename) {
  std::string dir = Utf8(FsPath(filename).parent_path());
  return dir.empty() ? "." : dir;
}

}  // namespace corvane::logutils
