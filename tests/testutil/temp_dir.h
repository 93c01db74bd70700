// A fresh folder for one test, removed with everything in it afterwards (also
// what a test left unwritable), and small file helpers around it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>

namespace corvane::testutil {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-XXXXXX").string();
#ifdef _WIN32
    // No mkdtemp: a random name, created only if it is new.
    std::random_device random;
    const size_t x = tmpl.size() - 6;
    for (int attempt = 0;; ++attempt) {
      for (size_t i = 0; i < 6; ++i)
        tmpl[x + i] = "0123456789abcdefghijklmnopqrstuv"[random() % 32];
      std::error_code ec;
      if (std::filesystem::create_directory(tmpl, ec)) break;
      if (attempt == 100) throw std::runtime_error("cannot make a folder like " + tmpl);
    }
#else
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp: cannot make " + tmpl);
#endif
    path_ = tmpl;
  }
  ~TempDir() {
    if (keep_) return;
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto it = fs::recursive_directory_iterator(path_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
      }
    }
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Leaves the folder behind, to be looked at after the test.
  void Keep() { keep_ = true; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  bool keep_ = false;
};

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

inline unsigned Mode(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

inline std::chrono::system_clock::time_point At(int y, unsigned mo, unsigned d, int h, int mi,
                                                int s, int ms = 0) {
  using namespace std::chrono;
  return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s) +
         milliseconds(ms);
}

#ifndef _WIN32
// Sets the process's file mode creation mask for one test.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};
#endif

}  // namespace corvane::testutil
