// Files as tests look at them: a whole file's bytes, and the staged
// downloads a run left behind.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace corvane::testutil {

// The file's bytes; "" when it cannot be read.
inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The files in or below `dir` whose names mark them as staged downloads.
inline std::vector<std::string> StagedLeft(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  if (!std::filesystem::exists(dir)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".corvane-")) out.push_back(e.path().string());
  }
  return out;
}

}  // namespace corvane::testutil
