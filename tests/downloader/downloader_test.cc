// DownloadManager against our loopback HTTP test server, through the real
// libcurl client.
#include "internal/downloader/downloader.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/downloader/digest_pipe.h"
#include "internal/log/log.h"
#include "tests/testutil/capture_log.h"
#include "tests/testutil/digest.h"
#include "tests/testutil/files.h"
#include "tests/testutil/http_test_server.h"
#include "tests/testutil/temp_dir.h"

namespace corvane::downloader {
namespace {

using testutil::Pattern;
using testutil::ReadFile;
using testutil::WriteFile;

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Sets and restores the proxy variables; starts from none set.
class ProxyEnv {
 public:
  static constexpr const char* kNames[] = {"HTTP_PROXY",    "http_proxy", "HTTPS_PROXY",
                                           "https_proxy",   "NO_PROXY",   "no_proxy",
                                           "REQUEST_METHOD"};
  ProxyEnv() {
    for (const char* n : kNames) {
      if (const char* v = std::getenv(n)) saved_.emplace_back(n, v);
      unsetenv(n);
    }
  }
  ~ProxyEnv() {
    for (const char* n : kNames) unsetenv(n);
    for (const auto& [n, v] : saved_) setenv(n.c_str(), v.c_str(), 1);
  }
  void Set(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

// A sink's file: a new one at `path`.
fsutil::File CreateNew(const fs::path& path) {
  std::error_code err;
  return fsutil::Open(path.string(), O_RDWR | O_CREAT | O_EXCL, 0600, &err);
}

// The rate floor, lowered to what the test server's routes trickle at:
// fewer than 1,024 bytes in 400 ms fail.
constexpr std::chrono::milliseconds kTestWindow{400};

http::Options TestOptions() {
  http::Options o;
  o.rate_floor_bytes = 1024;
  o.rate_window = kTestWindow;
  return o;
}

class DownloaderTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(server_.error(), ""); }

  testutil::HttpTestServer server_;
  testutil::TempDir temp_;
  fs::path dir_ = temp_.path();
  testutil::CapturedLog log_;
  http::Client client_{TestOptions()};
  DownloadManager manager_{&client_};
};

TEST(BuildUrlTest, JoinsLocationAndNameVerbatim) {
  struct Case {
    std::string name, location;
    bool secure;
    std::string want;
  } cases[] = {
      {"f.bin", "repo/sub", false, "http://repo/sub/f.bin"},
      {"f.bin", "repo/sub", true, "https://repo/sub/f.bin"},
      {"f.bin", "repo/", false, "http://repo//f.bin"},
      {" a b.bin", "host:8080", false, "http://host:8080/ a b.bin"},
      {"", "", false, "http:///"},
  };
  DownloadManager m;
  for (const auto& c : cases) {
    EXPECT_EQ(m.BuildUrl(c.name, c.location, c.secure), c.want) << c.name << " " << c.location;
  }
}

// The store gets no header of the program's own: no User-Agent (the trust
// server's transport sets one; the download's client, the process-wide one,
// must not).
TEST_F(DownloaderTest, SendsNoUserAgent) {
  const fs::path path = dir_ / "headers";
  DownloadManager process_wide;
  ASSERT_FALSE(process_wide.DownloadFile(path, server_.Url("/echo-headers")));
  const std::string headers = ReadFile(path);
  EXPECT_THAT(headers, HasSubstr("Host: "));
  EXPECT_THAT(headers, Not(HasSubstr("User-Agent")));
}

TEST_F(DownloaderTest, Status200ReplacesExistingFileAndLogsSteps) {
  const fs::path path = dir_ / "f.bin";
  WriteFile(path, std::string(300000, 'x'));  // longer than the new content
  const std::string url = server_.Url("/bytes/200000");

  ASSERT_FALSE(manager_.DownloadFile(path, url));
  EXPECT_EQ(ReadFile(path), Pattern(200000));
  EXPECT_THAT(log_.Lines(), ::testing::ElementsAre("debug: Retrieving file contents from " + url,
                                                   "debug: Writing to file at " + path.string()));
}

TEST_F(DownloaderTest, EmptyBodyCreatesOrTruncatesFile) {
  const fs::path fresh = dir_ / "fresh";
  const fs::path existing = dir_ / "existing";
  WriteFile(existing, "old");

  ASSERT_FALSE(manager_.DownloadFile(fresh, server_.Url("/empty")));
  ASSERT_FALSE(manager_.DownloadFile(existing, server_.Url("/empty")));
  ASSERT_TRUE(fs::exists(fresh));
  EXPECT_EQ(fs::file_size(fresh), 0u);
  EXPECT_EQ(fs::file_size(existing), 0u);
}

TEST_F(DownloaderTest, StatusOtherThan200LeavesDiskUntouched) {
  const fs::path existing = dir_ / "existing";
  WriteFile(existing, "old content");
  for (int code : {204, 206, 304, 404, 500}) {
    const std::string url = server_.Url("/status/" + std::to_string(code));
    for (const fs::path& path : {existing, dir_ / "absent"}) {
      corvane::error err = manager_.DownloadFile(path, url);
      ASSERT_TRUE(err) << code;
      EXPECT_EQ(err.Text(), "Status code :" + std::to_string(code) +
                                ". Could not retrieve file data from: " + url);
      const errors::Error* e = err.AsError();
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->Kind, errors::KindUnexpected);
      EXPECT_FALSE(e->Err);
    }
    EXPECT_EQ(ReadFile(existing), "old content") << code;
    EXPECT_FALSE(fs::exists(dir_ / "absent")) << code;
  }
  // The body of a refused answer is never read, so nothing is logged about a file.
  for (const auto& line : log_.Lines()) EXPECT_THAT(line, Not(HasSubstr("Writing to file")));
}

TEST_F(DownloaderTest, RedirectsFollowedUpToTenRequests) {
  // /redirect/9 takes nine redirects: ten requests in all.
  const fs::path path = dir_ / "f";
  ASSERT_FALSE(manager_.DownloadFile(path, server_.Url("/redirect/9")));
  EXPECT_EQ(ReadFile(path), "arrived");

  // One more and the tenth request is answered by a redirect.
  const std::string url = server_.Url("/redirect/10");
  corvane::error err = manager_.DownloadFile(dir_ / "g", url);
  ASSERT_TRUE(err);
  const errors::Error* e = err.AsError();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Message, "Could not retrieve file data from: " + url);
  EXPECT_EQ(e->Kind, errors::KindNotExist);
  EXPECT_EQ(e->Err.Text(),
            "Get \"" + server_.Url("/redirect/0") + "\": stopped after 10 redirects");
  EXPECT_TRUE(err.IsTransport());
  EXPECT_FALSE(fs::exists(dir_ / "g"));
}

TEST_F(DownloaderTest, NoResponseIsNotExistWithClientError) {
  const std::string url = "http://127.0.0.1:" + std::to_string(testutil::UnusedPort()) + "/f.bin";
  const fs::path path = dir_ / "f.bin";
  corvane::error err = manager_.DownloadFile(path, url);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(),
              StartsWith("item does not exist <5>: Could not retrieve file data from: " + url +
                         ": Get \"" + url + "\": "));
  EXPECT_THAT(err.Text(), HasSubstr("connection refused"));
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(DownloaderTest, StallBeforeStatusLineIsNoResponse) {
  const std::string url = server_.Url("/stall-headers");
  const auto start = std::chrono::steady_clock::now();
  corvane::error err = manager_.DownloadFile(dir_ / "f", url);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_TRUE(err);
  const errors::Error* e = err.AsError();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Message, "Could not retrieve file data from: " + url);
  EXPECT_EQ(e->Kind, errors::KindNotExist);
  EXPECT_EQ(e->Err.Text(), "Get \"" + url +
                               "\": timed out awaiting response headers (fewer than 1024 bytes "
                               "received in 400ms)");
  EXPECT_FALSE(fs::exists(dir_ / "f"));
}

TEST_F(DownloaderTest, BodyFailuresAreCopyErrorsAndKeepPartialFile) {
  const std::string too_slow = "transfer too slow: fewer than 1024 bytes received in 400ms";
  struct Case {
    std::string route;
    std::string cause;
  } cases[] = {
      {"/stall-body", too_slow},
      // A byte every 50 ms: never silent for long, but far below the floor.
      {"/trickle/100000/1/50", too_slow},
      {"/short", "transfer closed with 90 bytes remaining to read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    const fs::path path = dir_ / "f";
    const auto start = std::chrono::steady_clock::now();
    corvane::error err = manager_.DownloadFile(path, server_.Url(c.route));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    ASSERT_TRUE(err);
    const errors::Error* e = err.AsError();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Message, "Unable to write to local file from response");
    EXPECT_EQ(e->Kind, errors::KindUnexpected);
    EXPECT_EQ(e->Err.Text(), c.cause);
    const std::string kept = ReadFile(path);
    EXPECT_FALSE(kept.empty());
    EXPECT_EQ(kept, Pattern(kept.size())) << "what arrived, as it arrived";
  }
}

// The floor is a rate, not a time limit: a body that takes several windows
// but brings enough in each of them arrives whole.
TEST_F(DownloaderTest, SlowButSteadyBodyAboveTheFloorArrives) {
  const fs::path path = dir_ / "f";
  const auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(manager_.DownloadFile(path, server_.Url("/trickle/24000/1200/100")));
  EXPECT_GT(std::chrono::steady_clock::now() - start, 2 * kTestWindow);
  EXPECT_EQ(ReadFile(path), Pattern(24000));
}

// A body bound to a known length: a declared length above it is not read
// at all, and a body running past the bound is cut off before a byte beyond
// it is written; either way the sink's own error comes back as it is. A
// shorter body is read to its end, for the caller to judge.
TEST_F(DownloaderTest, BodyBoundToAnExactLength) {
  struct Case {
    const char* name;
    std::string route;
    int64_t exact;
    bool opened;       // the file was opened
    bool wrong;        // the sink's wrong_length error is returned
    std::string want;  // else: the error text ("" for success)
  } cases[] = {
      {"declared as bound", "/bytes/1000", 1000, true, false, ""},
      {"declared longer", "/bytes/1000", 999, false, true, ""},
      {"declared shorter: read to its end", "/bytes/1000", 1001, true, false, ""},
      {"endless, no length declared", "/endless", 300000, true, true, ""},
      {"chunked, past the bound", "/chunked/200000", 199999, true, true, ""},
      {"chunked, ends short of the bound", "/chunked/200000", 200001, true, false, ""},
      {"cut short of its declared length", "/short", 100, true, false,
       "Unable to write to local file from response: transfer closed with 90 bytes remaining "
       "to read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir_ / "bound";
    fs::remove(path);
    bool opened = false;
    int64_t observed = 0;
    BodySink sink;
    sink.path = path;
    sink.open = [&](fsutil::File* file) -> corvane::error {
      opened = true;
      *file = CreateNew(path);
      return {};
    };
    sink.observe = [&](std::string_view piece) { observed += static_cast<int64_t>(piece.size()); };
    sink.exact_length = c.exact;
    const corvane::error wrong = corvane::error::Plain("the sink's own");
    sink.wrong_length = [&] { return wrong; };

    corvane::error err = FetchToFile(client_, server_.Url(c.route), sink);
    EXPECT_EQ(opened, c.opened);
    if (c.wrong) {
      EXPECT_EQ(err.Text(), "the sink's own");
    } else {
      EXPECT_EQ(err.Text(), c.want);
    }
    EXPECT_LE(observed, c.exact);
    if (c.opened) {
      const std::string kept = ReadFile(path);
      EXPECT_LE(static_cast<int64_t>(kept.size()), c.exact);
      EXPECT_EQ(kept, Pattern(kept.size()));
    } else {
      EXPECT_FALSE(fs::exists(path));
    }
  }
}

TEST_F(DownloaderTest, WriteFailureIsCopyError) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  corvane::error err = manager_.DownloadFile("/dev/full", server_.Url("/bytes/1000"));
  ASSERT_TRUE(err);
  EXPECT_EQ(
      err.Text(),
      "Unable to write to local file from response: write /dev/full: no space left on device");
}

TEST_F(DownloaderTest, MissingFolderCannotCreateFile) {
  const std::string path = (dir_ / "no-such-folder" / "f.bin").string();
  corvane::error err = manager_.DownloadFile(path, server_.Url("/text/hello"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "Could not create local file at " + path + ": open " + path +
                            ": no such file or directory");
  EXPECT_FALSE(fs::exists(dir_ / "no-such-folder"));
}

TEST_F(DownloaderTest, ProxyFromEnvironmentAndNoProxyBypass) {
  // "files.localhost" resolves to the loopback address inside libcurl, but
  // unlike "localhost" and 127.0.0.1 it is not exempt from proxying. The test
  // server answers proxied requests too and echoes the request target: an
  // absolute URL means the request came through the proxy.
  const std::string port = std::to_string(server_.port());
  const std::string proxy = "http://127.0.0.1:" + port;
  const std::string url = "http://files.localhost:" + port + "/echo-target";
  struct Case {
    std::vector<std::pair<const char*, std::string>> env;
    std::string want;
  } cases[] = {
      {{}, "/echo-target"},
      {{{"HTTP_PROXY", proxy}}, url},
      {{{"http_proxy", "127.0.0.1:" + port}}, url},
      {{{"HTTPS_PROXY", proxy}}, "/echo-target"},  // for https URLs only
      {{{"HTTP_PROXY", proxy}, {"NO_PROXY", "example.com, files.localhost"}}, "/echo-target"},
      {{{"HTTP_PROXY", proxy}, {"no_proxy", ".localhost"}}, "/echo-target"},
      {{{"HTTP_PROXY", proxy}, {"NO_PROXY", "files.localhost:1"}}, url},
  };
  for (const auto& c : cases) {
    ProxyEnv env;
    std::string desc;
    for (const auto& [name, value] : c.env) {
      env.Set(name, value);
      desc += std::string(name) + "=" + value + " ";
    }
    const fs::path path = dir_ / "target";
    ASSERT_FALSE(manager_.DownloadFile(path, url)) << desc;
    EXPECT_EQ(ReadFile(path), c.want) << desc;
  }
}

TEST_F(DownloaderTest, FetchToFileDigestsTheBody) {
  // Several times the writer's gathering buffer, and not a multiple of it.
  constexpr size_t kLength = 3'000'000;
  const fs::path path = dir_ / "f";
  DigestPipe digests;
  int fd = -1;
  bool observed_before_written = false;
  BodySink sink;
  sink.path = path;
  sink.open = [&](fsutil::File* file) -> corvane::error {
    *file = CreateNew(path);
    fd = file->fd();
    return {};
  };
  sink.observe = [&](std::string_view piece) {
    digests.Feed(piece);
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_size < digests.length()) observed_before_written = true;
  };
  ASSERT_FALSE(FetchToFile(client_, server_.Url("/bytes/" + std::to_string(kLength)), sink));
  EXPECT_FALSE(observed_before_written);

  const std::string body = Pattern(kLength);
  EXPECT_EQ(digests.length(), static_cast<int64_t>(kLength));
  auto got = digests.Finish();
  EXPECT_EQ(got["sha256"], testutil::Sha256(body));
  EXPECT_EQ(got["sha512"], testutil::Sha512(body));
  EXPECT_EQ(ReadFile(path), body);
}

// Bytes are gathered into larger writes, but never held while the network is
// quiet: the 10 bytes sent before a stall reach the file and the observer
// when they arrive, not when the rate floor ends the transfer.
TEST_F(DownloaderTest, BytesBeforeAStallAreWrittenWhenTheyArrive) {
  const fs::path path = dir_ / "f";
  std::chrono::steady_clock::time_point seen;
  BodySink sink;
  sink.path = path;
  sink.open = [&](fsutil::File* file) -> corvane::error {
    *file = CreateNew(path);
    return {};
  };
  sink.observe = [&](std::string_view) { seen = std::chrono::steady_clock::now(); };
  ASSERT_TRUE(FetchToFile(client_, server_.Url("/stall-body"), sink));
  // The floor ends the transfer only once the window that began with the
  // request is over.
  EXPECT_GE(std::chrono::steady_clock::now() - seen, kTestWindow * 3 / 4);
  EXPECT_EQ(ReadFile(path), Pattern(10));
}
}  // namespace
}  // namespace corvane::downloader
