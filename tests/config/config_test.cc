// The loader against real files in a temporary working directory.
#include "internal/service/config/config.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "internal/fsutil/fsutil.h"
#include "tests/config/config_fixture.h"
#include "tests/testutil/files.h"

namespace corvane::config {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TempCwdTest;
using testing::WaitFor;

// A missing, an unreadable and an unparsable file all share this text; the tests append the cause
// that tells them apart.
constexpr char kErrorPrefix[] =
    "internal.agent.config.loadFromFile: internal error <13>: Failed to load config file: ";

// Used after a failed Load as well, where it shows that neither the file nor the environment has
// leaked into the values.
void ExpectDefaults(const Config& c) {
  EXPECT_EQ(c.NotaryServerURL, "https://notary-server:4443");
  EXPECT_EQ(c.NotaryLocalDir, ".trust");
  EXPECT_EQ(c.Port, 4443);
  EXPECT_EQ(c.LogLevel, "Debug");
}

using ConfigLoaderTest = TempCwdTest;

// All four variables are set to values that differ from the defaults, so if the environment were
// applied after a failed search, ExpectDefaults would fail on the field concerned.
TEST_F(ConfigLoaderTest, NoFileGivesNotFoundAndDefaultsEvenWithEnvironment) {
  setenv("NOTARY_SERVER_URL", "https://elsewhere:1", 1);
  setenv("NOTARY_LOCAL_DIR", "/var/trust", 1);
  setenv("PORT", "1234", 1);
  setenv("LOG_LEVEL", "Error", 1);
  ConfigLoader loader = NewConfigLoader(".");
  error err = loader.Load();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), std::string(kErrorPrefix) + "Config File \"cvn-config\" Not Found in \"[" +
                            Dir() + "]\"");
  // Besides its text the error carries a structured value, whose Kind callers can test without
  // parsing the message.
  ASSERT_NE(err.AsError(), nullptr);
  EXPECT_EQ(err.AsError()->Kind, errors::KindInternal);
  ExpectDefaults(loader.Get());
}

TEST_F(ConfigLoaderTest, NotFoundQuotesTheFolderInQuoteStyle) {
  // On POSIX systems a backslash is an ordinary character in a name, so this is one folder, not
  // two. The quote in it has to be escaped as well.
  const std::string odd = "a\\b\"c";
  std::filesystem::create_directory(odd);
  std::filesystem::current_path(odd);
  // A relative search folder is made absolute and cleaned.
  ConfigLoader loader = NewConfigLoader("./x/../.");
  // The folder x is never created. The path still resolves to the current folder because "x/.." is
  // removed from the text, without asking the file system.
  error err = loader.Load();
  ASSERT_TRUE(err);
  // Once the C++ escapes are read, the expected name is a\\b\"c: the backslash is doubled and the
  // quote gets a backslash in front.
  EXPECT_EQ(err.Text(), std::string(kErrorPrefix) + "Config File \"cvn-config\" Not Found in \"[" +
                            Dir() + "/a\\\\b\\\"c]\"");
}

// One arrangement of the working directory and the outcome Load must have. Because an empty
// want_level stands for failure, a case cannot expect a successful load with an empty level.
struct SearchCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;  // name, content
  std::vector<std::string> dirs;
  // The target is used as written, relative to the link's folder, and need not exist.
  std::vector<std::pair<std::string, std::string>> links;  // name, target
  std::string want_level;                                  // "" when Load must fail
  std::string want_cause;                                  // prefix of the cause when Load fails
};

class SearchTest : public TempCwdTest, public ::testing::WithParamInterface<SearchCase> {};

// Builds the folder from the case, loads it once and checks either the error and the defaults, or
// the level that tells which file was chosen. Each file in a case holds a different level for that
// purpose.
TEST_P(SearchTest, FindsReadsAndParses) {
  const SearchCase& c = GetParam();
  for (const auto& d : c.dirs) std::filesystem::create_directory(d);
  for (const auto& [name, content] : c.files) Write(name, content);
  for (const auto& [name, target] : c.links) std::filesystem::create_symlink(target, name);
  // A successful load must therefore give port 7, while a failed one must leave 4443, which
  // ExpectDefaults checks.
  setenv("PORT", "7", 1);  // counts only after a successful read

  ConfigLoader loader = NewConfigLoader(".");
  error err = loader.Load();
  Config got = loader.Get();
  if (c.want_level.empty()) {
    ASSERT_TRUE(err);
    // Only the start of the cause is compared, so a case can leave out the details that follow,
    // such as the JSON reader's own description.
    EXPECT_THAT(err.Text(), StartsWith(std::string(kErrorPrefix) + c.want_cause));
    ExpectDefaults(got);
  } else {
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(got.LogLevel, c.want_level);
    EXPECT_EQ(got.Port, 7);
  }
}

// Tells a file that was found but rejected from one that was not found, whose cause starts with
// "Config File" instead.
const std::string kParseFailure = "While parsing config: ";

// `ascii` as UTF-16 with a byte-order mark, as PowerShell 5 writes a file.
std::string Utf16(std::string_view ascii, bool big_endian) {
  // The mark is the code point FEFF in the chosen byte order, and it is what tells the two orders
  // apart.
  std::string out = big_endian ? "\xFE\xFF" : "\xFF\xFE";
  for (const char c : ascii) {
    // Each ASCII character becomes two bytes, one of them zero: "{" is 00 7B in big-endian order
    // and 7B 00 in little-endian order. The braces build a string from a list of characters, so
    // the zero byte is kept.
    out += big_endian ? std::string{'\0', c} : std::string{c, '\0'};
  }
  return out;
}

// The first group fixes the search order: json before toml, ini before the bare name. The
// extension only selects the file; the content must be JSON whatever the name says, so YAML or
// TOML text fails. A folder or a broken link with a matching name is passed over, but a file with
// bad content ends the search with an error. In Utf16CutInAUnitFails, 17 characters make 34 bytes;
// with the 2-byte mark and the extra byte that is 37, which leaves half a unit at the end.
INSTANTIATE_TEST_SUITE_P(
    Files, SearchTest,
    ::testing::Values(
        SearchCase{"JsonBeatsToml",
                   {{"cvn-config.toml", R"({"log_level":"toml"})"},
                    {"cvn-config.json", R"({"log_level":"json"})"}},
                   {},
                   {},
                   "json",
                   ""},
        SearchCase{"TomlBeatsBareName",
                   {{"cvn-config", R"({"log_level":"bare"})"},
                    {"cvn-config.toml", R"({"log_level":"toml"})"}},
                   {},
                   {},
                   "toml",
                   ""},
        SearchCase{"IniIsTheLastExtension",
                   {{"cvn-config.ini", R"({"log_level":"ini"})"},
                    {"cvn-config", R"({"log_level":"bare"})"}},
                   {},
                   {},
                   "ini",
                   ""},
        SearchCase{"YamlNameWithJsonContent",
                   {{"cvn-config.yaml", R"({"log_level":"yaml"})"}},
                   {},
                   {},
                   "yaml",
                   ""},
        SearchCase{"YamlContentFails",
                   {{"cvn-config.yaml", "log_level: Info\n"}},
                   {},
                   {},
                   "",
                   kParseFailure},
        SearchCase{"BareName", {{"cvn-config", R"({"log_level":"bare"})"}}, {}, {}, "bare", ""},
        SearchCase{"Utf8WithAByteOrderMark",
                   {{"cvn-config.json", "\xEF\xBB\xBF{\"log_level\":\"utf8\"}"}},
                   {},
                   {},
                   "utf8",
                   ""},
        SearchCase{"Utf16LittleEndian",
                   {{"cvn-config.json", Utf16(R"({"log_level":"utf16le"})", false)}},
                   {},
                   {},
                   "utf16le",
                   ""},
        SearchCase{"Utf16BigEndian",
                   {{"cvn-config.json", Utf16(R"({"log_level":"utf16be"})", true)}},
                   {},
                   {},
                   "utf16be",
                   ""},
        SearchCase{"Utf16CutInAUnitFails",
                   {{"cvn-config.json", Utf16(R"({"log_level":"x"})", false) + "\x7B"}},
                   {},
                   {},
                   "",
                   kParseFailure + "the file is not valid UTF-16 text"},
        SearchCase{"FolderIsSkipped",
                   {{"cvn-config.yml", R"({"log_level":"yml"})"}},
                   {"cvn-config.json"},
                   {},
                   "yml",
                   ""},
        SearchCase{"FoldersOnly", {}, {"cvn-config.json", "cvn-config"}, {}, "", "Config File"},
        SearchCase{"BrokenLinkCountsAsAbsent",
                   {{"cvn-config.env", R"({"log_level":"env"})"}},
                   {},
                   {{"cvn-config.json", "missing-target"}},
                   "env",
                   ""},
        SearchCase{"LinkIsFollowed",
                   {{"real.txt", R"({"log_level":"linked"})"}},
                   {},
                   {{"cvn-config.json", "real.txt"}},
                   "linked",
                   ""},
        SearchCase{"EmptyFile", {{"cvn-config.json", ""}}, {}, {}, "", kParseFailure},
        SearchCase{"ArrayAtTopLevel",
                   {{"cvn-config.json", R"([{"log_level":"x"}])"}},
                   {},
                   {},
                   "",
                   kParseFailure + "expected a JSON object at the top level, found array"},
        SearchCase{"NumberAtTopLevel", {{"cvn-config.json", "42"}}, {}, {}, "", kParseFailure},
        SearchCase{"NullAtTopLevel", {{"cvn-config.json", "null"}}, {}, {}, "", kParseFailure},
        SearchCase{"TrailingGarbage",
                   {{"cvn-config.json", R"({"log_level":"x"} {})"}},
                   {},
                   {},
                   "",
                   kParseFailure},
        SearchCase{"InvalidUtf8",
                   {{"cvn-config.json", "{\"log_level\":\"\xff\xfe\"}"}},
                   {},
                   {},
                   "",
                   kParseFailure},
        SearchCase{"TomlContent",
                   {{"cvn-config.toml", "log_level = \"Info\"\n"}},
                   {},
                   {},
                   "",
                   kParseFailure}),
    [](const ::testing::TestParamInfo<SearchCase>& info) { return info.param.name; });

TEST_F(ConfigLoaderTest, ParseErrorCarriesTheJsonReadersDescription) {
  Write("cvn-config.json", "");
  ConfigLoader loader = NewConfigLoader(".");
  error err = loader.Load();
  ASSERT_TRUE(err);
  // The description, without the JSON library's bracketed identifier.
  EXPECT_THAT(err.Text(), StartsWith(std::string(kErrorPrefix) +
                                     "While parsing config: parse error at line 1, column 1:"));
}

// Root reads anything: while it lives, an object of this kind makes the
// process act as nobody, when it runs as root.
class AsNobody {
 public:
  // The group is changed before the user, because after giving up user 0 the process may no longer
  // change its group. For a process that is not root, the first test fails, nothing is changed and
  // active_ stays false.
  AsNobody() : active_(geteuid() == 0 && setegid(65534) == 0 && seteuid(65534) == 0) {}
  ~AsNobody() {
    if (active_) {
      // The order is the reverse of the constructor's: the user must be root again before the
      // group can be set back. Only the effective ids were changed, so the real user id still
      // permits this.
      EXPECT_EQ(seteuid(0), 0);
      EXPECT_EQ(setegid(0), 0);
    }
  }

 private:
  bool active_;
};

TEST_F(ConfigLoaderTest, UnreadableFileGivesThePlatformError) {
  Write("cvn-config.json", R"({"log_level":"x"})");
  ASSERT_EQ(chmod("cvn-config.json", 0), 0);
  // The folder has to stay searchable for other users, so that the failure comes from opening the
  // file and not from reaching it.
  ASSERT_EQ(chmod(".", 0755), 0);
  ConfigLoader loader = NewConfigLoader(".");
  error err;
  {
    // Only the load runs as nobody. The error is declared outside the block so that it can be
    // checked after the former ids are back.
    AsNobody nobody;
    err = loader.Load();
  }
  ASSERT_TRUE(err);
  // The search does not move on to another name when the file exists but cannot be opened; the
  // message names the full path and the system's text for the failure.
  EXPECT_EQ(err.Text(),
            std::string(kErrorPrefix) + "open " + Dir() + "/cvn-config.json: Permission denied");
  ExpectDefaults(loader.Get());
}

TEST_F(ConfigLoaderTest, FifoDoesNotBlockTheLoad) {
  // Opening a FIFO for reading normally waits until some process opens it for writing, and none
  // does here. The load must return all the same, with a parse error because no content arrives.
  ASSERT_EQ(mkfifo("cvn-config.json", 0600), 0);
  ConfigLoader loader = NewConfigLoader(".");
  error err = loader.Load();
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), HasSubstr("While parsing config: "));
}

TEST_F(ConfigLoaderTest, EnvironmentOverridesFileAndDefaultsAfterARead) {
  Write("cvn-config.json", R"({"log_level":"Info","port":5000})");
  setenv("NOTARY_LOCAL_DIR", "/srv/trust", 1);
  setenv("LOG_LEVEL", "Warn", 1);
  setenv("PORT", "", 1);               // empty: the file's value applies
  setenv("NOTARY_SERVER_URL", "", 1);  // empty: the default applies
  ConfigLoader loader = NewConfigLoader(".");
  // Each value now comes from the first source that has one: a non-empty variable, then the file,
  // then the default. LOG_LEVEL beats the file's Info, the empty PORT lets 5000 through, and the
  // empty NOTARY_SERVER_URL leaves the default.
  ASSERT_FALSE(loader.Load());
  Config c = loader.Get();
  EXPECT_EQ(c.NotaryServerURL, "https://notary-server:4443");
  EXPECT_EQ(c.NotaryLocalDir, "/srv/trust");
  EXPECT_EQ(c.Port, 5000);
  EXPECT_EQ(c.LogLevel, "Warn");
}

TEST_F(ConfigLoaderTest, KeysInCapitalsAreFoundAtEveryDepth) {
  // The first two keys must match the lower-case names the loader looks up. The nested object is
  // not read back; it only has to leave the load undisturbed.
  Write("cvn-config.json", R"({"LOG_LEVEL":"Info","Notary_Local_Dir":"d","Outer":{"Inner":1}})");
  ConfigLoader loader = NewConfigLoader(".");
  ASSERT_FALSE(loader.Load());
  Config c = loader.Get();
  EXPECT_EQ(c.LogLevel, "Info");
  EXPECT_EQ(c.NotaryLocalDir, "d");
}

// A parser, a key conversion or a destructor that calls itself once per level would need a stack
// frame for each of the 200000 levels. The test passes only if the load, the lookup and the
// destruction of the result all manage without that.
TEST_F(ConfigLoaderTest, DeeplyNestedFileDoesNotExhaustTheStack) {
  std::string deep = R"({"log_level":"deep","x":)";
  const int depth = 200000;
  // Even levels open an object with the key K and odd levels an array, so the text runs
  // {"K":[{"K":[ and both kinds of container reach a depth of 100000.
  for (int i = 0; i < depth; ++i) deep += (i % 2 ? "[" : "{\"K\":");
  deep += "1";
  // Counting down closes the levels in the opposite order. The last level opened is 199999, an odd
  // one, so the first closing character is "]".
  for (int i = depth - 1; i >= 0; --i) deep += (i % 2 ? "]" : "}");
  deep += "}";
  Write("cvn-config.json", deep);
  ConfigLoader loader = NewConfigLoader(".");
  ASSERT_FALSE(loader.Load());
  EXPECT_EQ(loader.Get().LogLevel, "deep");
}

// Values of the file and the environment through Get.
struct ConversionCase {
  const char* name;
  // Empty text gives the object {}, which loads successfully and so lets the environment be tested
  // alone.
  std::string file;  // the body of the JSON object
  // Null means that the case does not set PORT, which differs from setting it to an empty string.
  const char* env_port;
  std::string want_dir;
  int64_t want_port;
};

class ConversionTest : public TempCwdTest, public ::testing::WithParamInterface<ConversionCase> {};

TEST_P(ConversionTest, Converts) {
  const ConversionCase& c = GetParam();
  Write("cvn-config.json", "{" + c.file + "}");
  if (c.env_port != nullptr) setenv("PORT", c.env_port, 1);
  ConfigLoader loader = NewConfigLoader(".");
  // Load must succeed in every case, also for values of the wrong type: those show up only in what
  // Get returns, never as an error.
  ASSERT_FALSE(loader.Load());
  Config got = loader.Get();
  EXPECT_EQ(got.NotaryLocalDir, c.want_dir);
  EXPECT_EQ(got.Port, c.want_port);
}

// Fractions are cut toward zero, so 4443.9 gives 4443 and -4443.9 gives -4443. A port that is
// present but cannot be converted becomes 0, not the default; only null counts as absent. The same
// holds for the environment: "abc" gives 0 even though the file says 5000. 0o17 and 017 are both
// octal, 8 + 7 = 15. An empty folder name in the file is kept as empty, unlike an empty variable,
// which is ignored.
INSTANTIATE_TEST_SUITE_P(
    Values, ConversionTest,
    ::testing::Values(
        ConversionCase{"PortText", R"("port":"5000")", nullptr, ".trust", 5000},
        ConversionCase{"PortFraction", R"("port":4443.9)", nullptr, ".trust", 4443},
        ConversionCase{"PortNegativeFraction", R"("port":-4443.9)", nullptr, ".trust", -4443},
        ConversionCase{"PortHuge", R"("port":1e300)", nullptr, ".trust", 0},
        ConversionCase{"PortBeyondInt64", R"("port":9223372036854775808)", nullptr, ".trust", 0},
        ConversionCase{"PortTrue", R"("port":true)", nullptr, ".trust", 1},
        ConversionCase{"PortArray", R"("port":[1])", nullptr, ".trust", 0},
        ConversionCase{"PortNull", R"("port":null)", nullptr, ".trust", 4443},
        ConversionCase{"PortTextFraction", R"("port":"5000.5")", nullptr, ".trust", 0},
        ConversionCase{"EnvHex", R"("port":5000)", "0x10", ".trust", 16},
        ConversionCase{"EnvOctal", "", "0o17", ".trust", 15},
        ConversionCase{"EnvLeadingZero", "", "017", ".trust", 15},
        ConversionCase{"EnvBinary", "", "-0b101", ".trust", -5},
        ConversionCase{"EnvNotANumber", R"("port":5000)", "abc", ".trust", 0},
        ConversionCase{"EnvOutOfRange", "", "9223372036854775808", ".trust", 0},
        ConversionCase{"EnvMinimum", "", "-9223372036854775808", ".trust", INT64_MIN},
        ConversionCase{"DirInteger", R"("notary_local_dir":12)", nullptr, "12", 4443},
        ConversionCase{"DirFraction", R"("notary_local_dir":4443.9)", nullptr, "4443.9", 4443},
        ConversionCase{"DirBigNumber", R"("notary_local_dir":1e21)", nullptr,
                       "1000000000000000000000", 4443},
        ConversionCase{"DirSmallNumber", R"("notary_local_dir":1e-7)", nullptr, "0.0000001", 4443},
        ConversionCase{"DirNull", R"("notary_local_dir":null)", nullptr, ".trust", 4443},
        ConversionCase{"DirEmpty", R"("notary_local_dir":"")", nullptr, "", 4443},
        ConversionCase{"DirBoolean", R"("notary_local_dir":false)", nullptr, "false", 4443},
        ConversionCase{"DirObject", R"("notary_local_dir":{"a":"b"})", nullptr, "", 4443}),
    [](const ::testing::TestParamInfo<ConversionCase>& info) { return info.param.name; });

// Redirects standard error into a file for the lifetime of the object.
class StderrCapture {
 public:
  // Descriptor 2 belongs to the whole process, so the capture also receives what a watch's thread
  // writes, not just the output of the test's own thread.
  StderrCapture() : path_(std::filesystem::temp_directory_path() / "cvn-config-stderr-XXXXXX") {
    std::string tmpl = path_.string();
    // mkstemp replaces the X characters in place, which is why it gets a writable copy and why
    // path_ is set again from that copy afterwards.
    const fsutil::File file(mkstemp(tmpl.data()));
    path_ = tmpl;
    // The original descriptor has to be duplicated before dup2 replaces it, or there would be
    // nothing to restore.
    saved_ = fsutil::File(dup(STDERR_FILENO));
    dup2(file.fd(), STDERR_FILENO);
  }
  ~StderrCapture() {
    // Standard error is put back first, so that later messages do not go to the file being
    // removed.
    dup2(saved_.fd(), STDERR_FILENO);
    // The overload with an error code reports a failed removal without throwing, which a
    // destructor must not do.
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  // Reads the file afresh on each call, so a test can poll it while the capture is still active.
  std::string Text() const { return testutil::ReadFile(path_); }

 private:
  std::filesystem::path path_;
  fsutil::File saved_;
};

TEST_F(ConfigLoaderTest, WatchRereadsTheFileAndKeepsOldValuesOnABrokenEdit) {
  Write("cvn-config.json", R"({"log_level":"Info"})");
  ConfigLoader loader = NewConfigLoader(".");
  ASSERT_FALSE(loader.Load());
  // Watch follows a successful Load, and the values read by that load stay visible until the first
  // re-read.
  ASSERT_FALSE(loader.Watch());
  EXPECT_EQ(loader.Get().LogLevel, "Info");

  Write("cvn-config.json", R"({"log_level":"Warn","port":"80"})");
  // The port was 4443 before the edit, so a value of 80 can only come from the re-read. The level
  // is checked after this wait because it comes from the same file content.
  ASSERT_TRUE(WaitFor([&] { return loader.Get().Port == 80; }));
  EXPECT_EQ(loader.Get().LogLevel, "Warn");

  // The capture starts after the valid edit has been taken over, so the text found below belongs
  // to the broken one.
  StderrCapture capture;
  Write("cvn-config.json", "{broken");
  // The message proves that the broken content was read and refused. Without this wait, the checks
  // of the old values could pass before the watch had even looked at the file.
  ASSERT_TRUE(WaitFor([&] {
    return capture.Text().find("error reading config file: While parsing config: ") !=
           std::string::npos;
  })) << capture.Text();
  EXPECT_EQ(loader.Get().LogLevel, "Warn");
  EXPECT_EQ(loader.Get().Port, 80);
}

TEST_F(ConfigLoaderTest, WatchOutlivesTheLoader) {
  Write("cvn-config.json", R"({"log_level":"Info"})");
  {
    // The inner block destroys the loader while its watch is still running, which is the situation
    // under test.
    ConfigLoader loader = NewConfigLoader(".");
    ASSERT_FALSE(loader.Load());
    ASSERT_FALSE(loader.Watch());
  }
  // The watch thread holds the reader's state; edits after the loader is gone
  // must not touch freed memory (checked under the sanitizers).
  StderrCapture capture;
  // An empty array is valid JSON but not an object, so the re-read fails and writes a message.
  // With the loader gone, that message is the only sign that the watch is still at work.
  Write("cvn-config.json", "[]");
  ASSERT_TRUE(WaitFor(
      [&] { return capture.Text().find("error reading config file:") != std::string::npos; }));
}

TEST_F(ConfigLoaderTest, WatchFollowsALinkToANewTarget) {
  Write("a.json", R"({"log_level":"A"})");
  Write("b.json", R"({"log_level":"B"})");
  std::filesystem::create_symlink("a.json", "cvn-config.json");
  ConfigLoader loader = NewConfigLoader(".");
  ASSERT_FALSE(loader.Load());
  ASSERT_FALSE(loader.Watch());
  EXPECT_EQ(loader.Get().LogLevel, "A");
  // Swap the link atomically, as deployments that switch links do.
  std::filesystem::create_symlink("b.json", "next-link");
  // The rename replaces the link in one step, so the name never goes missing; a missing file would
  // end the watch, as the next test shows. Neither a.json nor b.json is changed, so the watch has
  // to notice the link itself.
  std::filesystem::rename("next-link", "cvn-config.json");
  EXPECT_TRUE(WaitFor([&] { return loader.Get().LogLevel == "B"; }));
}

TEST_F(ConfigLoaderTest, RemovalEndsTheWatchSilently) {
  Write("cvn-config.json", R"({"log_level":"Info"})");
  ConfigLoader loader = NewConfigLoader(".");
  ASSERT_FALSE(loader.Load());
  ASSERT_FALSE(loader.Watch());
  StderrCapture capture;
  std::filesystem::remove("cvn-config.json");
  // A file created afterwards is no longer watched.
  Write("unrelated.txt", "x");
  // Gives the watch time to handle the removal before the name appears again.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Write("cvn-config.json", R"({"log_level":"Later"})");
  // Nothing is expected to happen, so there is no condition to wait for; the pause gives a wrong
  // re-read time to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The values last read stay available after the watch has ended.
  EXPECT_EQ(loader.Get().LogLevel, "Info");
  EXPECT_EQ(capture.Text(), "");
}

// Threads of this process, and the watches its inotify descriptors hold.
int Threads() {
  // The kernel lists each thread of the process as an entry in this folder, the calling thread
  // included.
  return static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                        std::filesystem::directory_iterator()));
}
// Counts watches, not inotify descriptors: the kernel's fdinfo file for such a descriptor has one
// line starting with "inotify wd:" for each watch it holds.
int InotifyWatches() {
  int n = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // A descriptor may be closed between the listing and this call. The error code then leaves an
    // empty path, which does not match, and the entry is skipped.
    if (std::filesystem::read_symlink(fd.path(), ec).string() != "anon_inode:inotify") continue;
    std::ifstream info("/proc/self/fdinfo/" + fd.path().filename().string());
    for (std::string line; std::getline(info, line);) n += line.rfind("inotify wd:", 0) == 0;
  }
  return n;
}

// What runs before StopWatches: how many watches, and what became of them.
struct StopCase {
  // The name becomes the last part of the test's name, so it must be unique within the suite and
  // made of letters, digits or underscores.
  const char* name;
  int watches;
  bool loaders_gone;  // the loaders are destroyed before the stop
  bool file_removed;  // the file's removal ended the watches on their own
};

class StopWatchesTest : public TempCwdTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopWatchesTest, EndsTheThreadsAndRemovesTheWatches) {
  const StopCase& c = GetParam();
  // All tests may share one process, and a watch outlives its loader, so watches of earlier tests
  // have to be stopped before the counts below are taken.
  Reader::StopWatches();  // what earlier tests left running
  // Later counts are compared with these two starting values and not with fixed numbers, so
  // threads that have nothing to do with the watches do not matter.
  const int threads = Threads();
  const int watched = InotifyWatches();
  Write("cvn-config.json", R"({"log_level":"Info"})");
  std::vector<std::unique_ptr<ConfigLoader>> loaders;
  for (int i = 0; i < c.watches; ++i) {
    loaders.push_back(std::make_unique<ConfigLoader>("."));
    ASSERT_FALSE(loaders.back()->Load());
    ASSERT_FALSE(loaders.back()->Watch());
  }
  // Each Watch call must add one thread and one inotify watch, even when several loaders follow
  // the same file: the case Two expects both counts to rise by 2.
  EXPECT_EQ(Threads(), threads + c.watches);
  EXPECT_EQ(InotifyWatches(), watched + c.watches);
  if (c.file_removed) {
    std::filesystem::remove("cvn-config.json");
    // The threads must end by themselves here, before any stop is asked for; StopWatches then has
    // to cope with watches that are already over.
    ASSERT_TRUE(WaitFor([&] { return Threads() == threads; }));
  }
  std::vector<std::unique_ptr<ConfigLoader>> kept;
  // After the swap loaders is empty, so the clear below destroys the loaders only in cases with
  // loaders_gone set.
  if (!c.loaders_gone) kept.swap(loaders);
  loaders.clear();

  Reader::StopWatches();
  // Checked without waiting: the watches must be gone by the time StopWatches returns.
  EXPECT_EQ(InotifyWatches(), watched);
  // A joined thread leaves the task list a moment after the join.
  EXPECT_TRUE(WaitFor([&] { return Threads() == threads; }, std::chrono::seconds(1)));
  // No watch is left to see an edit.
  Write("cvn-config.json", R"({"log_level":"Later"})");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The loaders still answer with the last values read. Where loaders_gone is set, kept is empty
  // and the loop checks nothing.
  for (const auto& loader : kept) EXPECT_EQ(loader->Get().LogLevel, "Info");
  Reader::StopWatches();  // a second stop has nothing to do
  EXPECT_EQ(InotifyWatches(), watched);
}

// None covers a stop with nothing to end, and LoadersGone uses two watches whose loaders no longer
// exist.
INSTANTIATE_TEST_SUITE_P(
    Cases, StopWatchesTest,
    ::testing::Values(StopCase{"None", 0, false, false}, StopCase{"One", 1, false, false},
                      StopCase{"Two", 2, false, false}, StopCase{"LoadersGone", 2, true, false},
                      StopCase{"EndedByRemoval", 1, false, true}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return info.param.name; });

}  // namespace
}  // namespace corvane::config
