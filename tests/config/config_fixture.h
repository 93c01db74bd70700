// Test helpers for the configuration loader: a temporary working directory and
// an environment cleared of the four configuration variables.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "tests/testutil/temp_dir.h"

namespace corvane::config::testing {

inline constexpr const char* kConfigVars[] = {"NOTARY_SERVER_URL", "NOTARY_LOCAL_DIR", "PORT",
                                              "LOG_LEVEL"};

// Makes a fresh temporary folder the working directory for one test and
// removes it afterwards; clears the configuration variables.
class TempCwdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(temp_.path());
    dir_ = std::filesystem::current_path().string();
    for (const char* var : kConfigVars) unsetenv(var);
  }
  void TearDown() override {
    for (const char* var : kConfigVars) unsetenv(var);
    std::filesystem::current_path(old_cwd_);
  }

  // Writes a file in the working directory (replacing it in place, so that a
  // watch sees a write).
  static void Write(const std::string& name, const std::string& content) {
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out << content;
  }

  // The working directory as the loader reports it (absolute and cleaned).
  std::string Dir() const { return dir_; }

  testutil::TempDir temp_;
  std::string dir_;
  std::filesystem::path old_cwd_;
};

// Polls cond every 10 ms for up to timeout; true once it holds.
inline bool WaitFor(const std::function<bool()>& cond,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

}  // namespace corvane::config::testing
