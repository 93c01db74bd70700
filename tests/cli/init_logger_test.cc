/*
 * Checks how the verbose switch and the configured text decide the log level, and what initLogger
 * does with the result: a refused level ends the process with status 2, an accepted one installs a
 * process-wide logger. That logger writes the same lines to standard output and to cvn-cli.log in
 * the working directory. The fixture therefore moves each of its tests into a temporary folder and
 * afterwards resets both the logger and the directory, which would otherwise carry over into later
 * tests.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "cmd/corvane/cli.h"
#include "internal/log/log.h"
#include "tests/testutil/files.h"
#include "tests/testutil/temp_dir.h"

namespace corvane::cli {
namespace {

TEST(LevelFromConfigTest, Table) {
  using L = log::Level;
  // Level names match in any letter case, but a leading blank is refused. With verbose set the
  // text is not examined: even "error" or an unknown word gives debug.
  struct Case {
    bool verbose;
    std::string text;
    bool ok;
    // Compared only when ok is true; in refused rows it is a filler.
    L want;
  } cases[] = {
      {false, "Debug", true, L::kDebug},   {false, "WARN", true, L::kWarning},
      {false, "Warn", true, L::kWarning},  {false, "warning", true, L::kWarning},
      {false, "INFO", true, L::kInfo},     {false, "error", true, L::kError},
      {false, "Trace", true, L::kTrace},   {false, "panic", true, L::kPanic},
      {false, "fatal", true, L::kFatal},   {false, "", false, L::kInfo},
      {false, "verbose", false, L::kInfo}, {false, " debug", false, L::kInfo},
      {true, "verbose", true, L::kDebug},  {true, "", true, L::kDebug},
      {true, "error", true, L::kDebug},
  };
  for (const auto& c : cases) {
    log::Level got = L::kInfo;
    EXPECT_EQ(levelFromConfig(c.verbose, c.text, &got), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(got, c.want) << c.text;
    }
  }
}

// Runs in a fresh working folder, since initLogger uses ./cvn-cli.log.
class InitLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
  }
  // Runs before dir_ is destroyed, so the process has left the folder by the time it is removed.
  void TearDown() override {
    log::SetLogger(nullptr);
    std::filesystem::current_path(old_);
  }
  testutil::TempDir dir_;
  std::filesystem::path old_;
};

TEST_F(InitLoggerTest, BadLevelEndsTheRunBeforeAnythingIsCreated) {
  for (const std::string text : {"", "verbose"}) {
    config::Config cfg;
    cfg.LogLevel = text;
    // The message goes to standard output; the death test watches standard error.
    EXPECT_EXIT(
        {
          ::dup2(2, 1);
          initLogger(false, cfg);
        },
        ::testing::ExitedWithCode(2), "^Failed to read log level setting\n$");
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

TEST_F(InitLoggerTest, InstallsTheLoggerAndOpensTheFileAtTheFirstLine) {
  config::Config cfg;
  cfg.LogLevel = "Warn";
  auto file = initLogger(false, cfg);
  ASSERT_NE(log::Current(), nullptr);
  EXPECT_EQ(log::Current()->threshold(), log::Level::kWarning);
  EXPECT_FALSE(std::filesystem::exists("cvn-cli.log"));
  ::testing::internal::CaptureStdout();
  log::Info("dropped");
  log::Error("kept <", 1, ">");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(file->Close().ok());
  EXPECT_EQ(testutil::ReadFile("cvn-cli.log"), out);
  EXPECT_NE(out.find(R"("level":"error","msg":"kept \u003c1\u003e")"), std::string::npos) << out;
  EXPECT_EQ(out.find("dropped"), std::string::npos);

  cfg.LogLevel = "not a level";
  // Verbose makes the unknown level acceptable, and this second call replaces the warning
  // threshold with debug.
  initLogger(true, cfg);
  EXPECT_EQ(log::Current()->threshold(), log::Level::kDebug);
}

TEST_F(InitLoggerTest, EachRunHasItsOwnTrackingId) {
  config::Config cfg;
  cfg.LogLevel = "info";
  std::string ids[2];
  for (auto& id : ids) {
    auto file = initLogger(false, cfg);
    ::testing::internal::CaptureStdout();
    log::Info("one");
    log::Info("two");
    const std::string out = ::testing::internal::GetCapturedStdout();
    const size_t at = out.find("\"tracking_id\":\"");
    ASSERT_NE(at, std::string::npos);
    // The key with its quotes and colon is 15 characters long; the id is the 32 after it.
    id = out.substr(at + 15, 32);
    // The id comes from the first line. Both searches from the end meet only if the last line
    // carries the same id, closed by a quote right after 32 characters.
    EXPECT_EQ(out.rfind("\"tracking_id\":\"" + id + "\""), out.rfind("\"tracking_id\""));
    EXPECT_NE(out.find("\"system\":\"CORVANE\""), std::string::npos);
  }
  EXPECT_NE(ids[0], ids[1]);
}

}  // namespace
}  // namespace corvane::cli
