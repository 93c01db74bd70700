// The front end as users meet it: the built program run with argument words,
// its exit status and exact output on both streams.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/testutil/files.h"
#include "tests/testutil/run_process.h"
#include "tests/testutil/temp_dir.h"

namespace corvane::cli {
namespace {

// CORVANE_BINARY_DIR is a macro that has to be defined as a string when this file is compiled.
const std::string kProgram = std::string(CORVANE_BINARY_DIR) + "/corvane";

// The text goes to standard output. `name` appears in both lines exactly as argument word 0 was
// given: no folder is stripped and nothing is escaped.
std::string Usage(const std::string& name) {
  return "usage:\n\t- " + name +
         " download -download-path={download-path} -gun={notary-gun} "
         "-target={target-file-name} -verbose[optional]\n\t- " +
         name + " version\n";
}

// Unlike Usage(), this text is expected on standard error. The flags stand in sorted order, and
// each description line starts with four spaces and a tab.
const std::string kFlagUsage =
    "Usage of download:\n"
    "  -download-path string\n"
    "    \tThe path to the local folder to store the file.\n"
    "  -gun string\n"
    "    \tThe notary GUN to retrieve the metadata from.\n"
    "  -target string\n"
    "    \tThe target file to retrieve metadata for.\n"
    "  -verbose\n"
    "    \tSets logging level to debug for detailed information on notarization process.\n";

// Missing("gun") is an empty line, the complaint about -gun, another empty line and then the whole
// usage. The default `name` has to stay equal to the default `argv0` of RunCorvane, or the plain
// rows stop matching.
std::string Missing(const std::string& flag, const std::string& name = "corvane") {
  return "\nExpected a value to be provided for parameter: -" + flag + "\n\n" + Usage(name);
}

// A working folder with a configuration file, so that loading it prints nothing.
std::unique_ptr<testutil::TempDir> WorkDir(const std::string& config = "{}") {
  // The caller has to hold the returned pointer for as long as it runs the program there or looks
  // at the files left behind.
  auto dir = std::make_unique<testutil::TempDir>();
  testutil::WriteFile(*dir / "cvn-config.json", config);
  return dir;
}

// `argv0` is only what the program is told it is called; the file executed is kProgram in every
// case. Use this for command lines that end before a job starts. A job writes cvn-cli.log into its
// working folder, so tests that start one make a folder of their own.
testutil::ProcessResult RunCorvane(std::vector<std::string> args,
                                   const std::string& argv0 = "corvane") {
  // Shared by the runs (nothing is written there); removed at exit.
  static const std::unique_ptr<testutil::TempDir> dir = WorkDir();
  args.insert(args.begin(), argv0);
  return testutil::RunProcess(kProgram, args, dir->path());
}

// Both streams are compared in full, so a message on the wrong stream fails its row. The front
// end's refusals and the version belong on standard output, the flag parser's complaints and the
// help on standard error. Help exits with 0, a refusal with 2.
TEST(CliProcessTest, RefusalsAndHelp) {
  // Some rows follow from how flags are parsed. In "plain -gun h ..." the first plain word ends
  // parsing, so -gun is never read and counts as missing. In "-gun a -gun=" the last value wins,
  // and an empty value is the same as none. For the unknown flag "-ESC]0;t BEL=1" the name stops
  // at the equals sign, so "=1" is not shown, and its two control bytes appear as \x1b and \x07.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {{}, 2, "\nPlease pass in a valid command\n\n" + Usage("corvane"), ""},
      {{"Version"}, 2, "invalid command Version\n" + Usage("corvane"), ""},
      {{""}, 2, "invalid command \n" + Usage("corvane"), ""},
      {{"-gun", "x"}, 2, "invalid command -gun\n" + Usage("corvane"), ""},
      {{"\x1b[2J\rx"}, 2, "invalid command \\x1b[2J\\x0dx\n" + Usage("corvane"), ""},
      {{"version"}, 0, "v0.3.0-630cfe9-SNAPSHOT\n", ""},
      {{"version", "extra", "-x"}, 0, "v0.3.0-630cfe9-SNAPSHOT\n", ""},
      // The required flags, examined in the order gun, target, download-path.
      {{"download"}, 2, Missing("gun"), ""},
      {{"download", "-gun", "h", "-download-path", "d"}, 2, Missing("target"), ""},
      {{"download", "-gun", "h", "-target", "t"}, 2, Missing("download-path"), ""},
      {{"download", "-target", "t", "-download-path", "d"}, 2, Missing("gun"), ""},
      {{"download", "plain", "-gun", "h", "-target", "t", "-download-path", "d"},
       2,
       Missing("gun"),
       ""},
      {{"download", "-gun", "h", "--", "-target", "t", "-download-path", "d"},
       2,
       Missing("target"),
       ""},
      {{"download", "-gun", "a", "-gun=", "-target", "t", "-download-path", "d"},
       2,
       Missing("gun"),
       ""},
      // The flag parser's complaints.
      {{"download", "-gun"}, 2, "", "flag needs an argument: -gun\n" + kFlagUsage},
      {{"download", "-verbose=yes"},
       2,
       "",
       "invalid boolean value \"yes\" for -verbose: parse error\n" + kFlagUsage},
      {{"download", "-x=1"}, 2, "", "flag provided but not defined: -x\n" + kFlagUsage},
      {{"download", "---gun", "h"}, 2, "", "bad flag syntax: ---gun\n" + kFlagUsage},
      {{"download", "-\x1b]0;t\a=1"},
       2,
       "",
       "flag provided but not defined: -\\x1b]0;t\\x07\n" + kFlagUsage},
      {{"download", "-help"}, 0, "", kFlagUsage},
      {{"download", "-h"}, 0, "", kFlagUsage},
      {{"download", "--help"}, 0, "", kFlagUsage},
      {{"download", "--h", "-x"}, 0, "", kFlagUsage},
  };
  for (const auto& c : cases) {
    // The brackets keep the row without arguments (empty trace) apart from the row with one empty
    // argument ("[]").
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    const auto r = RunCorvane(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// Backslashes and spaces in the name come out unchanged, although control characters in an
// argument are escaped.
TEST(CliProcessTest, InvocationNameAsTyped) {
  for (const std::string name : {"./corvane", "C:\\tools\\corvane.exe", "bin/corvane x"}) {
    const auto r = RunCorvane({"nope"}, name);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "invalid command nope\n" + Usage(name));
  }
  // A missing flag prints the name as well. With -gun given, -target is the next one examined, so
  // it is the one reported.
  const auto r = RunCorvane({"download", "-gun", "h"}, "./c.exe");
  EXPECT_EQ(r.out, Missing("target", "./c.exe"));
}

// Accepted command lines get past parsing and validation to the start of the
// job. (What the job then does is not this test's concern; the store address
// refuses connections at once.)
TEST(CliProcessTest, AcceptedCommandLinesStartTheJob) {
  // Repeated flags, spelled-out booleans and words after the first plain one are all accepted. The
  // last row has a single space as its download path: only an empty value counts as missing.
  const std::vector<std::vector<std::string>> cases = {
      {"download", "-gun", "127.0.0.1:1", "-target", "t.bin", "-download-path", "d"},
      {"download", "--gun=127.0.0.1:1", "--target=t.bin", "--download-path=d"},
      {"download", "-verbose", "-gun=127.0.0.1:1", "-target=t.bin", "-download-path=d"},
      {"download", "-verbose=1", "-verbose=True", "-gun=127.0.0.1:1", "-target=t.bin",
       "-download-path", "d", "trailing", "-x"},
      {"download", "-gun=127.0.0.1:1", "-target", "t.bin", "-download-path", " "},
  };
  for (const auto& args : cases) {
    // Each run gets a fresh folder, so no log or download folder from an earlier row is there.
    auto dir = WorkDir();
    std::vector<std::string> argv = args;
    argv.insert(argv.begin(), "corvane");
    const auto r = testutil::RunProcess(kProgram, argv, dir->path());
    // Only the start of the output is compared, because the failure that follows depends on the
    // connection. Standard error has to stay empty even so.
    EXPECT_TRUE(r.out.starts_with("Starting notarization process for t.bin\n")) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

// A name or an error text that carries terminal controls cannot draw over
// the failure line: every line of ours shows them escaped.
TEST(CliProcessTest, ConsoleLinesShowControlCharactersEscaped) {
  // Refused (it climbs out of the folder) before anything is fetched.
  const std::string target = "../\x1b[1A\r\x1b[2Kt.bin successfully notarized.\x1b[8m";
  // Each control byte becomes four visible characters, ESC as \x1b and carriage return as \x0d.
  // The printable rest of a sequence, such as "[1A", stays as it is and does nothing without its
  // ESC.
  const std::string shown = "../\\x1b[1A\\x0d\\x1b[2Kt.bin successfully notarized.\\x1b[8m";
  auto dir = WorkDir();
  const auto r = testutil::RunProcess(
      kProgram, {"corvane", "download", "-gun=127.0.0.1:1", "-target", target, "-download-path=d"},
      dir->path());
  EXPECT_EQ(r.status, 2);
  // The name is printed twice, in the opening line and inside the exception text, and both places
  // have to escape it.
  EXPECT_EQ(r.out, "Starting notarization process for " + shown +
                       "\nFailed to download file. Exception: invalid operation or argument "
                       "<3>: Refusing target outside the download folder: " +
                       shown + "\n");
}

// The user's line, and nothing of the password in the log or on the console.
TEST(CliProcessTest, StoreLocationWithUserInformationIsRefused) {
  auto dir = WorkDir();
  const auto r =
      testutil::RunProcess(kProgram,
                           {"corvane", "download", "-verbose", "-gun=user:s3cret@127.0.0.1:1/files",
                            "-target=t.bin", "-download-path=d"},
                           dir->path());
  EXPECT_EQ(r.status, 2);
  // The comparison is exact, so even with -verbose no log line may appear on the console before
  // the refusal.
  EXPECT_EQ(r.out,
            "Starting notarization process for t.bin\n"
            "Failed to download file. Exception: invalid operation or argument <3>: Refusing "
            "store location with user information\n");
  EXPECT_EQ(r.err, "");
  // The refusal has to come before the download folder is made.
  EXPECT_FALSE(std::filesystem::exists(*dir / "d"));
  // The log may be absent, which also passes. With -verbose it is at its most detailed, so a leak
  // at debug level would show up here.
  if (std::filesystem::exists(*dir / "cvn-cli.log")) {
    EXPECT_EQ(testutil::ReadFile(*dir / "cvn-cli.log").find("s3cret"), std::string::npos);
  }
}

// With standard output unwritable, every log line that reached the file is
// reported on standard error.
TEST(CliProcessTest, LogLinesThatStandardOutputRefusesAreReported) {
  // Writing to this Linux device fails with "no space left on device"; systems without it skip the
  // test.
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  auto dir = WorkDir();
  // The time limit is spelled out only because the path for standard output comes after it.
  const auto r = testutil::RunProcess(
      kProgram, {"corvane", "download", "-gun=127.0.0.1:1", "-target=t.bin", "-download-path=d"},
      dir->path(), std::chrono::seconds(20), "/dev/full");
  EXPECT_EQ(r.status, 2);
  const std::string logged = testutil::ReadFile(*dir / "cvn-cli.log");
  // The log file gives the number of complaints to expect: three lines in it mean three on
  // standard error.
  const auto lines = std::count(logged.begin(), logged.end(), '\n');
  // Without this check an empty log and an empty standard error would match and prove nothing.
  ASSERT_GT(lines, 0);
  std::string want;
  for (long i = 0; i < lines; ++i) {
    want += "Failed to write to log, write /dev/stdout: no space left on device\n";
  }
  // The console lines of the run, such as "Starting notarization process", fail to be written too,
  // but they may add nothing here.
  EXPECT_EQ(r.err, want);
}

// A FIFO as the log does not stall the run: each line it would have taken is
// reported on standard error, as for an unwritable log, and the run ends as
// usual.
TEST(CliProcessTest, FifoAsTheLogDoesNotStallTheRun) {
  auto dir = WorkDir();
  ASSERT_EQ(::mkfifo((*dir / "cvn-cli.log").c_str(), 0644), 0);
  const auto r = testutil::RunProcess(
      kProgram, {"corvane", "download", "-gun=127.0.0.1:1", "-target=t.bin", "-download-path=d"},
      dir->path(), std::chrono::seconds(20));
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  std::istringstream err(r.err);
  int reported = 0;
  for (std::string line; std::getline(err, line); ++reported) {
    EXPECT_EQ(
        line,
        "Failed to write to log, can't open log file: open ./cvn-cli.log: not a regular file");
  }
  EXPECT_GE(reported, 2);
  EXPECT_TRUE(std::filesystem::is_fifo(*dir / "cvn-cli.log"));
}

// The folder is empty, without even the configuration file that WorkDir() writes, so this also
// shows that `version` succeeds without one.
TEST(CliProcessTest, VersionCreatesNoLogFile) {
  testutil::TempDir dir;
  const auto r = testutil::RunProcess(kProgram, {"corvane", "version"}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// The configured level decides unless -verbose is given; an unknown one ends
// the run before any log file exists.
TEST(CliProcessTest, ConfiguredLogLevel) {
  const std::vector<std::string> job = {"-gun=127.0.0.1:1", "-target=t.bin", "-download-path=d"};
  // The word "verbose" is not a level, so it is refused by itself. With the -verbose flag the
  // configured text no longer matters, and even "nonsense" is accepted.
  struct Case {
    std::string level;
    bool verbose;
    bool accepted;
  } cases[] = {
      {"WARN", false, true},    {"Warn", false, true},     {"warning", false, true},
      {"", false, false},       {"verbose", false, false}, {"verbose", true, true},
      {"nonsense", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level + (c.verbose ? " -verbose" : ""));
    // The level is pasted into the JSON as it is, so a row must not hold quotes or backslashes.
    // "WARN" gives {"log_level":"WARN"}.
    auto dir = WorkDir(R"({"log_level":")" + c.level + R"("})");
    std::vector<std::string> argv = {"corvane", "download"};
    if (c.verbose) argv.push_back("-verbose");
    argv.insert(argv.end(), job.begin(), job.end());
    const auto r = testutil::RunProcess(kProgram, argv, dir->path());
    if (c.accepted) {
      EXPECT_TRUE(r.out.starts_with("Starting notarization process for t.bin\n")) << r.out;
    } else {
      EXPECT_EQ(r.status, 2);
      // This is the whole output: the run ends before the line that announces the job.
      EXPECT_EQ(r.out, "Failed to read log level setting\n");
      EXPECT_FALSE(std::filesystem::exists(*dir / "cvn-cli.log"));
    }
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
}  // namespace corvane::cli
