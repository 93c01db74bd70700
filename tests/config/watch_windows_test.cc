// The configuration file watch on Windows (ReadDirectoryChangesW), in a
// folder whose name is not ASCII.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "internal/service/config/config.h"

namespace corvane::config {
namespace {

bool WaitFor(const std::function<bool()>& cond) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

class WatchWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = std::filesystem::current_path();
    // A folder of its own per test: the previous test's folder may still be
    // held by its watch, which ends only with the process.
    static int count = 0;
    dir_ = std::filesystem::temp_directory_path() /
           (L"cvn-w\u00e4tch-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
            std::to_wstring(++count));
    std::filesystem::create_directories(dir_);
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    std::filesystem::current_path(old_cwd_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  static void Write(const wchar_t* name, const std::string& content) {
    std::ofstream out(std::filesystem::path(name), std::ios::binary | std::ios::trunc);
    out << content;
  }

  std::filesystem::path dir_;
  std::filesystem::path old_cwd_;
};

TEST_F(WatchWindowsTest, RereadsOnWriteAndRenameOntoTheName) {
  Write(L"cvn-config.json", R"({"log_level":"Info"})");
  ConfigLoader loader = NewConfigLoader(".");
  ASSERT_FALSE(loader.Load());
  ASSERT_FALSE(loader.Watch());

  Write(L"cvn-config.json", R"({"log_level":"Warn","port":"80"})");
  ASSERT_TRUE(WaitFor([&] { return loader.Get().Port == 80; }));
  EXPECT_EQ(loader.Get().LogLevel, "Warn");

  // Replaced in one step, as editors save. A file open anywhere, also in a
  // re-read still running, refuses the replacement for that moment: try again.
  Write(L"next.json", R"({"log_level":"Renamed"})");
  ASSERT_TRUE(WaitFor(
      [] { return MoveFileExW(L"next.json", L"cvn-config.json", MOVEFILE_REPLACE_EXISTING); }));
  EXPECT_TRUE(WaitFor([&] { return loader.Get().LogLevel == "Renamed"; }));
}

// PowerShell 5's ">" and Out-File write UTF-16 with a byte-order mark.
TEST_F(WatchWindowsTest, Utf16FileIsRead) {
  std::string content = "\xFF\xFE";
  for (const char c : std::string(R"({"log_level":"from powershell"})")) content += {c, '\0'};
  Write(L"cvn-config.json", content);
  ConfigLoader loader = NewConfigLoader(".");
  ASSERT_FALSE(loader.Load());
  EXPECT_EQ(loader.Get().LogLevel, "from powershell");
}

TEST_F(WatchWindowsTest, RemovalEndsTheWatch) {
  Write(L"cvn-config.json", R"({"log_level":"Info"})");
  ConfigLoader loader = NewConfigLoader(".");
  ASSERT_FALSE(loader.Load());
  ASSERT_FALSE(loader.Watch());
  ASSERT_TRUE(DeleteFileW(L"cvn-config.json"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Write(L"cvn-config.json", R"({"log_level":"Later"})");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(loader.Get().LogLevel, "Info");
}

TEST_F(WatchWindowsTest, NotFoundNamesTheFolderWithItsBackslashesQuoted) {
  ConfigLoader loader = NewConfigLoader(".");
  error err = loader.Load();
  ASSERT_TRUE(err);
  const std::u8string u8 = std::filesystem::current_path().u8string();
  const std::string folder(u8.begin(), u8.end());
  std::string quoted;
  for (char c : folder) quoted += c == '\\' ? std::string("\\\\") : std::string(1, c);
  EXPECT_NE(err.Text().find("Not Found in \"[" + quoted + "]\""), std::string::npos) << err.Text();
}

}  // namespace
}  // namespace corvane::config
