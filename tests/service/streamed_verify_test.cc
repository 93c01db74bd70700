// The download command's service with the real downloader and verifier: the
// digests computed while the body arrives decide the verdict exactly as
// reading the file would, and the progress line appears only on a terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/downloader/downloader.h"
#include "internal/httpclient/http_client.h"
#include "internal/service/cvn-notary-service/cvn_service.h"
#include "internal/verification-client/verification_client.h"
#include "tests/testutil/digest.h"
#include "tests/testutil/files.h"
#include "tests/testutil/http_test_server.h"
#include "tests/testutil/open_files.h"
#include "tests/testutil/terminal.h"

namespace corvane::service {
namespace {

using testutil::ReadFile;

using testutil::Pattern;
using testutil::Sha256;
using testutil::Sha512;

namespace fs = std::filesystem;

// What the loopback server sends for /bytes/<n>.
class FakeRegistry : public notaryclient::NotaryWrapper {
 public:
  corvane::error GetTargetByName(const std::string&, const std::string&,
                                 std::optional<tuf::SignedTarget>* out) override {
    *out = target;
    return {};
  }
  bool IsRepoInitialized(const std::string&) override { return true; }
  corvane::error RegisterLocalCachedRepository(const std::string&) override { return {}; }

  tuf::SignedTarget target;
};

// Wraps the real downloader; optionally sends the body slowly in pieces
// instead (to see the progress line).
class Wrapped : public downloader::Downloader {
 public:
  explicit Wrapped(http::Client* client) : real_(client) {}
  corvane::error DownloadInto(const std::string& url, const downloader::BodySink& sink) override {
    if (slow_body.empty()) return real_.DownloadInto(url, sink);
    fsutil::File file;
    if (corvane::error err = sink.open(&file)) return err;
    if (sink.started) sink.started(static_cast<int64_t>(slow_body.size()));
    const size_t piece = slow_body.size() / 4;
    for (size_t at = 0; at < slow_body.size(); at += piece) {
      const std::string_view part = std::string_view(slow_body).substr(at, piece);
      EXPECT_FALSE(file.WriteAll(part));
      if (sink.observe) sink.observe(part);
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    return {};
  }

  std::string slow_body;

 private:
  downloader::DownloadManager real_;
};

class StreamedVerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(server_.error(), "");
    tmp_ = fs::temp_directory_path() /
           ("streamed_verify_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(tmp_);
    fs::create_directories(tmp_);
    auto registry = std::make_shared<FakeRegistry>();
    registry_ = registry.get();
    auto downloader = std::make_unique<Wrapped>(&client_);
    downloader_ = downloader.get();
    service_ = NewCorvane("", "", std::make_unique<verification::VerificationClient>(registry),
                          std::move(downloader));
  }
  void TearDown() override { fs::remove_all(tmp_); }

  // The store location of one of the loopback server's routes.
  std::string Gun(const std::string& route) const {
    return "127.0.0.1:" + std::to_string(server_.port()) + "/" + route;
  }

  testutil::HttpTestServer server_;
  http::Client client_;
  fs::path tmp_;
  FakeRegistry* registry_;
  Wrapped* downloader_;
  std::unique_ptr<CvnService> service_;
};

// Several ring buffers' worth of body, signed right or with one thing wrong.
// /bytes declares its length, /chunked does not.
TEST_F(StreamedVerifyTest, StreamedDigestsGiveTheFileVerdict) {
  constexpr size_t kSize = 3'000'001;
  const std::string body = Pattern(kSize);
  const std::string kHashes = "Verification error: file content did not match expected hashes";
  struct Case {
    const char* name;
    std::string route;
    std::map<std::string, std::string> hashes;
    int64_t length;
    std::string want;
  };
  std::string bad512 = Sha512(body);
  bad512[63] ^= 1;
  const Case cases[] = {
      {"both", "bytes", {{"sha256", Sha256(body)}, {"sha512", Sha512(body)}}, kSize, ""},
      {"sha256 only", "bytes", {{"sha256", Sha256(body)}}, kSize, ""},
      {"sha512 only, chunked", "chunked", {{"sha512", Sha512(body)}}, kSize, ""},
      {"sha512 differs", "bytes", {{"sha256", Sha256(body)}, {"sha512", bad512}}, kSize, kHashes},
      {"no known hash", "bytes", {{"md5", std::string(16, 'x')}}, kSize, kHashes},
      {"short sha256", "bytes", {{"sha256", Sha256(body).substr(0, 31)}}, kSize, kHashes},
      // The declared length is not the signed one: not read at all.
      {"declared length differs", "bytes", {{"sha256", Sha256(body)}}, kSize - 1, kHashes},
      // Cut off at the signed length.
      {"runs past the signed length", "chunked", {{"sha256", Sha256(body)}}, kSize - 1, kHashes},
      // Read whole; its digests match, its length does not.
      {"ends short of the signed length", "chunked", {{"sha256", Sha256(body)}}, kSize + 1, "size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = tmp_ / c.name;
    registry_->target = tuf::SignedTarget{"", c.length, c.hashes, {}, "targets"};
    corvane::error err =
        service_->DownloadResource(Gun(c.route), std::to_string(kSize), folder.string());
    if (c.want.empty()) {
      ASSERT_FALSE(err) << err.Text();
      EXPECT_TRUE(ReadFile(folder / std::to_string(kSize)) == body);
    } else {
      ASSERT_TRUE(err);
      if (c.want == "size") {
        EXPECT_EQ(err.Text(), "Verification error: File size check failed for file: " +
                                  folder.string() + "/" + std::to_string(kSize));
      } else {
        EXPECT_EQ(err.Text(), c.want);
      }
      EXPECT_TRUE(fs::is_empty(folder));
    }
  }
}

// Points standard error at `fd` for its lifetime.
class StderrTo {
 public:
  explicit StderrTo(int fd) : saved_(::dup(2)) { ::dup2(fd, 2); }
  ~StderrTo() { ::dup2(saved_.fd(), 2); }

 private:
  const fsutil::File saved_;
};

TEST_F(StreamedVerifyTest, ProgressLineOnlyOnATerminalAndGoneAfterwards) {
  const std::string body = Pattern(40000);
  registry_->target = tuf::SignedTarget{"", 40000, {{"sha256", Sha256(body)}}, {}, "targets"};
  downloader_->slow_body = body;

  // A terminal: the line is drawn, then blanked, and the cursor is back at
  // the start of the line when the download returns.
  testutil::Pty pty;
  ASSERT_GE(pty.slave(), 0);
  {
    StderrTo redirect(pty.slave());
    downloader::ProgressLine progress;
    ASSERT_FALSE(
        service_->DownloadResource("store", "slow", (tmp_ / "tty").string(), progress.Observer()));
  }
  pty.CloseSlave();
  const std::string shown = pty.Drain();
  EXPECT_NE(shown.find("of 39.1 KiB ("), std::string::npos) << shown;
  EXPECT_EQ(shown.find('\n'), std::string::npos) << shown;
  ASSERT_GE(shown.size(), 2u);
  EXPECT_EQ(shown.back(), '\r');
  EXPECT_EQ(shown.find_first_not_of(" ", shown.rfind('\r', shown.size() - 2) + 1), shown.size() - 1)
      << "the last write blanks the line: " << shown;

  // Not a terminal: nothing at all.
  testutil::Pipe pipe;
  ASSERT_TRUE(pipe.write.is_open());
  {
    StderrTo redirect(pipe.write.fd());
    downloader::ProgressLine progress;
    ASSERT_FALSE(
        service_->DownloadResource("store", "slow", (tmp_ / "pipe").string(), progress.Observer()));
  }
  EXPECT_TRUE(pipe.CloseAndFindEmpty());
}

// SIGINT, SIGTERM, SIGHUP or SIGQUIT while the digest workers run still
// removes the staged file and ends the program by that signal.
TEST_F(StreamedVerifyTest, SignalMidwayRemovesTheStagedFile) {
  downloader_->slow_body = Pattern(400000);
  registry_->target = tuf::SignedTarget{"", 400000, {{"sha256", Sha256(Pattern(400000))}}, {}, ""};
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(sig);
    const fs::path dir = tmp_ / ("signal" + std::to_string(sig));
    fs::create_directories(dir);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const rlimit no_core{0, 0};  // SIGQUIT would dump one
      ::setrlimit(RLIMIT_CORE, &no_core);
      corvane::error err = service_->DownloadResource("store", "slow", dir.string());
      ::_exit(err ? 3 : 4);  // not reached when the signal arrives in time
    }
    // Once the first piece is in the staged file, the workers are hashing it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool started = false;
    while (!started && std::chrono::steady_clock::now() < deadline) {
      for (const uintmax_t size : testutil::OpenFileSizes(pid, dir)) started |= size > 0;
      if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid, sig);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(started);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_TRUE(fs::is_empty(dir));
  }
}

}  // namespace
}  // namespace corvane::service
