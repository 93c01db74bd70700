// The front end's configuration step in a real process: its standard output,
// the watch's lines on standard error, and a prompt, clean exit while the
// watch waits or re-reads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/config/config_fixture.h"
#include "tests/testutil/run_process.h"

namespace corvane::config {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::TempCwdTest;

// The probe in a process of its own, with pipes on its standard input, output
// and error; `extra_env` entries replace inherited ones of the same name.
struct Child : testutil::Process {
  // Options is a static function because its result is needed to construct the base class, before
  // any Child object exists. CONFIG_PROBE is a macro that the build must define as the path of the
  // probe.
  explicit Child(const std::vector<std::string>& extra_env = {})
      : testutil::Process({CONFIG_PROBE}, Options(extra_env)) {}

  static testutil::ProcessOptions Options(const std::vector<std::string>& extra_env) {
    testutil::ProcessOptions options;
    options.env = extra_env;
    // The probe blocks reading standard input after it prints "ready", so the pipe lets a test
    // choose the moment of exit through CloseStdin.
    options.stdin_pipe = true;
    return options;
  }
};

// MatchesRegex compares the whole string, so each use appends a pattern for the text after the
// timestamp and its closing space.
const char kPrefixPattern[] = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

using ConfigProcessTest = TempCwdTest;

TEST_F(ConfigProcessTest, NoFileIsReportedOnStandardOutputAndDefaultsApply) {
  Child child({"NOTARY_SERVER_URL=https://elsewhere:1", "PORT=1", "LOG_LEVEL=Error"});
  ASSERT_TRUE(child.started());
  // "ready" is the last thing the probe prints before it blocks, so once it arrives the complete
  // record is in child.out.
  ASSERT_TRUE(child.ReadUntil([&] { return child.out.find("ready\n") != std::string::npos; }))
      << child.out << child.err;
  // The port is 4443 although PORT=1 is set: with no file read, the environment is ignored. The
  // comparison is exact, so it also fixes the order: error, fallback notice, record.
  EXPECT_EQ(child.out,
            "Error loading config: internal.agent.config.loadFromFile: internal error <13>: "
            "Failed to load config file: Config File \"cvn-config\" Not Found in \"[" +
                Dir() +
                "]\"\n"
                "Using default configuration\n"
                "url=https://notary-server:4443\ndir=.trust\nport=4443\nlevel=Debug\nready\n");
  child.CloseStdin();
  auto status = child.Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_EQ(child.err, "");
}

TEST_F(ConfigProcessTest, BrokenEditIsReportedOnStandardErrorAndTheProcessEndsCleanly) {
  // The port is text in hexadecimal: 0x1F is 1*16 + 15 = 31, the number expected in the record
  // below.
  Write("cvn-config.json", R"({"log_level":"Info","port":"0x1F"})");
  Child child({"NOTARY_LOCAL_DIR=/srv/trust"});
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(child.ReadUntil([&] { return child.out.find("ready\n") != std::string::npos; }))
      << child.out << child.err;
  EXPECT_EQ(child.out,
            "url=https://notary-server:4443\ndir=/srv/trust\nport=31\nlevel=Info\nready\n");

  // The edit must wait for "ready". The watch is set up before the record is printed, so from here
  // on a change is noticed.
  Write("cvn-config.json", "{broken");
  // Waiting for a newline makes sure the first line is complete before it is cut out. Lines after
  // it are not compared.
  ASSERT_TRUE(child.ReadUntil([&] { return child.err.find('\n') != std::string::npos; }))
      << child.err;
  std::string first_line = child.err.substr(0, child.err.find('\n'));
  EXPECT_THAT(first_line, MatchesRegex(std::string(kPrefixPattern) +
                                       "error reading config file: While parsing config: .+"));

  child.CloseStdin();
  auto status = child.Wait();
  ASSERT_TRUE(status.has_value()) << "no exit while the watch waits";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

TEST_F(ConfigProcessTest, ExitsCleanlyWhileRereadsRun) {
  Write("cvn-config.json", R"({"log_level":"Info"})");
  Child child;
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(child.ReadUntil([&] { return child.out.find("ready\n") != std::string::npos; }));

  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      // Even rounds write a broken file and odd rounds a valid one padded with 4096 characters, so
      // the exit can meet both failing and successful re-reads.
      Write("cvn-config.json",
            i % 2 ? R"({"log_level":"Info","pad":")" + std::string(4096, 'x') + "\"}" : "{");
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  child.CloseStdin();
  auto status = child.Wait();
  // The writer must be stopped and joined before the assertion: a failed ASSERT returns from the
  // test, and destroying a thread that is still joinable terminates the test program.
  stop = true;
  writer.join();
  ASSERT_TRUE(status.has_value()) << "no exit while the watch re-reads";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

TEST_F(ConfigProcessTest, WatchAndItsThreadAreGoneBeforeTheProcessEnds) {
  // Left to the end, a watch holds the process's end up by milliseconds.
  Write("cvn-config.json", R"({"log_level":"Info"})");
  // The probe only checks that the variable is present. Its report is registered before the
  // configuration step, and exit handlers run in reverse order, so it counts what is left after
  // the step's own cleanup.
  Child child({"CONFIG_PROBE_AT_EXIT=1"});
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(child.ReadUntil([&] { return child.out.find("ready\n") != std::string::npos; }));
  child.CloseStdin();
  auto status = child.Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  // The one remaining thread is the probe's main thread.
  EXPECT_THAT(child.out, ::testing::EndsWith("ready\nat exit: 1 threads, 0 watches\n"));
}

TEST_F(ConfigProcessTest, WatchThatCannotBeCreatedEndsTheProcessWithStatus1) {
  // A readable file is needed to get as far as the watch; without one the step falls back on the
  // defaults, as the first test shows.
  Write("cvn-config.json", R"({"log_level":"Info"})");
  std::vector<std::string> env{std::string("LD_PRELOAD=") + NO_INOTIFY_LIB};
#if defined(__SANITIZE_ADDRESS__)
  // The preloaded shim comes before the sanitizer runtime in the library list,
  // which the runtime refuses unless told the order is intended.
  const char* asan = std::getenv("ASAN_OPTIONS");
  // Entries replace inherited variables of the same name, so options already set are copied in
  // front, joined with a colon.
  env.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                "verify_asan_link_order=0");
#endif
  Child child(env);
  ASSERT_TRUE(child.started());
  // Standard input stays open here, so the child has to exit on its own and not because its read
  // ended.
  auto status = child.Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
  EXPECT_THAT(child.err, MatchesRegex(std::string(kPrefixPattern) + ".+\n"));
  EXPECT_THAT(child.err, HasSubstr("Too many open files"));
  // Empty output shows that the process ends before the probe prints its record.
  EXPECT_EQ(child.out, "");
}

}  // namespace
}  // namespace corvane::config
