// End-to-end: build/corvane run as a user runs it, in its own working
// directory, against a real notary-server and the test HTTP server as its
// store, on loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/peer/peer.h"
#include "tests/testutil/digest.h"
#include "tests/testutil/files.h"
#include "tests/testutil/http_test_server.h"
#include "tests/testutil/open_files.h"
#include "tests/testutil/run_process.h"
#include "tests/testutil/temp_dir.h"

namespace corvane::e2e {
namespace {

using testutil::Hex;
using testutil::ReadFile;
using testutil::Sha256;
using testutil::Sha512;
using testutil::StagedLeft;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kRunLimit = std::chrono::seconds(90);

void Write(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

std::string Base64(const std::string& s) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < s.size(); i += 3) {
    uint32_t v = static_cast<unsigned char>(s[i]) << 16;
    if (i + 1 < s.size()) v |= static_cast<unsigned char>(s[i + 1]) << 8;
    if (i + 2 < s.size()) v |= static_cast<unsigned char>(s[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < s.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < s.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

// A loopback port that nothing listens on: bound, then released.
int UnusedPort() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "no free port";
  }
  ::close(s);
  return ntohs(addr.sin_port);
}

// The size of the largest file in `dir` (recursively), 0 when none; files
// that vanish while it looks are skipped.
uintmax_t LargestFile(const fs::path& dir) {
  uintmax_t largest = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code size_ec;
    const uintmax_t size = fs::file_size(it->path(), size_ec);
    if (!size_ec) largest = std::max(largest, size);
  }
  return largest;
}

struct Result {
  int status = -1;  // exit status, or 128 + signal
  bool signaled = false;
  std::string out;
  std::string err;
  std::vector<std::string> lines;     // the program's own lines on standard output
  std::vector<nlohmann::json> logs;   // the JSON log lines on standard output
  std::vector<std::string> messages;  // "level: msg" of each log line
};

// A running child with its output going to files.
struct Child {
  std::unique_ptr<testutil::Process> process;
  fs::path out, err;
};

class E2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = root_ / "work";
    fs::create_directories(work_);
    ASSERT_EQ(store_.error(), "");
    served_ = store_.root();
    gun_ = "127.0.0.1:" + std::to_string(store_.port());
  }

  void TearDown() override {
    if (peer_) peer_->Stop();
  }

  // How the store sends "/<name>" (see tests/testutil/http_test_server.py);
  // an empty knob: as it is.
  void StoreKnob(const std::string& name, const nlohmann::json& knob) {
    store_.SetKnobs(knob.empty() ? nlohmann::json::object() : nlohmann::json{{"/" + name, knob}});
  }

  void StartPeer(peer::PeerOptions options = {}) {
    peer_ = std::make_unique<peer::PeerServer>();
    std::string err;
    ASSERT_TRUE(peer_->Start(options, &err)) << err;
    WriteConfig(peer_->url(), "info");
  }

  void WriteConfig(const std::string& server_url, const std::string& level) {
    nlohmann::json cfg = {
        {"notary_server_url", server_url}, {"notary_local_dir", ".trust"}, {"log_level", level}};
    Write(work_ / "cvn-config.json", cfg.dump());
  }

  // Serves `content` at <gun>/<name> and publishes it under the repository
  // name of `gun`.
  void Publish(const std::string& name, const std::string& content, const std::string& gun = "") {
    const std::string g = gun.empty() ? gun_ : gun;
    const std::string sub = g.substr(gun_.size());  // the GUN's path part, if any
    const fs::path file = served_ / (sub.empty() ? "" : sub.substr(1)) / name;
    Write(file, content);
    std::string err;
    ASSERT_TRUE(peer_->Publish(Base64(g), file.string(), name, &err)) << err;
  }

  Child Start(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    static int n = 0;
    Child c;
    c.out = root_ / ("run" + std::to_string(++n) + ".out");
    c.err = root_ / ("run" + std::to_string(n) + ".err");
    const std::string binary = std::string(CORVANE_BINARY_DIR) + "/" + program_;
    std::vector<std::string> argv{binary};
    argv.insert(argv.end(), args.begin(), args.end());
    testutil::ProcessOptions options;
    options.dir = work_.string();
    options.env = env;
    options.stdout_path = c.out.string();
    options.stderr_path = c.err.string();
    options.closed_stdout = closed_stdout_;
    options.address_space = address_space_limit_;
    options.no_core = true;  // a run ended by SIGQUIT dumps none
    c.process = std::make_unique<testutil::Process>(argv, options);
    EXPECT_TRUE(c.process->started());
    return c;
  }

  // Waits (bounded) for the child and splits its output. With `largest`,
  // keeps there the size of the largest file seen below work_/dl while it
  // waits (named, or the unnamed staged file the child holds open), looking
  // all the time.
  Result Finish(const Child& c, uintmax_t* largest = nullptr) {
    Result r;
    int status = 0;
    const auto deadline = Clock::now() + kRunLimit;
    for (;;) {
      const auto wait =
          largest != nullptr ? std::chrono::milliseconds(0) : std::chrono::milliseconds(10);
      if (const std::optional<int> ended = c.process->Wait(wait)) {
        status = *ended;
        break;
      }
      if (Clock::now() > deadline) {
        ADD_FAILURE() << "corvane did not end within the limit";
        c.process->Kill(SIGKILL);
        status = c.process->Wait().value_or(SIGKILL);
        break;
      }
      if (largest != nullptr) {
        *largest = std::max(*largest, LargestFile(work_ / "dl"));
        for (const uintmax_t size : testutil::OpenFileSizes(c.process->pid(), work_ / "dl")) {
          *largest = std::max(*largest, size);
        }
      }
    }
    r.signaled = WIFSIGNALED(status);
    r.status = r.signaled ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    r.out = ReadFile(c.out);
    r.err = ReadFile(c.err);
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("{")) {
        nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << line;
        r.logs.push_back(j);
        r.messages.push_back(j.value("level", "") + ": " + j.value("msg", ""));
      } else {
        r.lines.push_back(line);
      }
    }
    return r;
  }

  Result Run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    return Finish(Start(args, env));
  }

  Result Download(const std::string& target, const std::string& folder = "dl",
                  const std::string& gun = "", std::vector<std::string> extra = {},
                  const std::vector<std::string>& env = {}) {
    std::vector<std::string> args = {
        "download", "-gun", gun.empty() ? gun_ : gun, "-target", target, "-download-path", folder};
    args.insert(args.end(), extra.begin(), extra.end());
    return Run(args, env);
  }

  // Every log line of the run carries the run's one tracking id, on standard
  // output and in ./cvn-cli.log alike.
  void ExpectOneTrackingId(const Result& r) {
    ASSERT_FALSE(r.logs.empty());
    const std::string id = r.logs[0]["context"].value("tracking_id", "");
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
    for (const auto& j : r.logs) {
      EXPECT_EQ(j["context"].value("tracking_id", ""), id) << j.dump();
      EXPECT_EQ(j["context"].value("system", ""), "CORVANE") << j.dump();
    }
    std::vector<std::string> in_file;
    std::istringstream file(ReadFile(work_ / "cvn-cli.log"));
    for (std::string line; std::getline(file, line);) {
      nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded() && j["context"].value("tracking_id", "") == id) {
        in_file.push_back(j.value("level", "") + ": " + j.value("msg", ""));
      }
    }
    EXPECT_EQ(in_file, r.messages);
  }

  // The paths the store was asked for, in order.
  std::vector<std::string> StoreRequests() const {
    std::vector<std::string> out;
    for (const auto& request : store_.Requests()) out.push_back(request.value("path", ""));
    return out;
  }

  std::string Repo(const std::string& gun = "") const { return Base64(gun.empty() ? gun_ : gun); }
  std::string Failure(const std::string& text) const {
    return "Failed to download file. Exception: " + text;
  }

  testutil::TempDir temp_;
  fs::path root_ = temp_.path();
  fs::path work_, served_;
  rlim_t address_space_limit_ = 0;   // RLIMIT_AS of the runs; 0: inherited
  std::string program_ = "corvane";  // in the build folder
  bool closed_stdout_ = false;       // the runs write to a pipe nobody reads
  // The store: files as they are written, every length declared.
  testutil::HttpTestServer store_{{"--chunked-above", "-1"}};
  std::string gun_;
  std::unique_ptr<peer::PeerServer> peer_;
};

TEST_F(E2ETest, VerifiedDownload) {
  StartPeer();
  Publish("hello.txt", "hello corvane\n");
  Result r = Download("hello.txt");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.lines, (std::vector<std::string>{"Starting notarization process for hello.txt",
                                               "hello.txt successfully notarized."}));
  const std::string repo = Repo();
  // The target is looked up first, then downloaded and checked.
  EXPECT_EQ(r.messages, (std::vector<std::string>{
                            "info: Initializing file download for hello.txt",
                            "info: Retrieving metadata from notary server for file hello.txt",
                            "info: Initializing new repository for GUN: " + repo,
                            "info: Creating new transport",
                            "info: Initializing new local repo for " + repo,
                            "info: Retrieving target metadata from " + repo,
                            "info: Verifying hello.txt against notarized metadata",
                            "info: Verifying contents of file: hello.txt against notary metadata",
                        }));
  EXPECT_EQ(StoreRequests(), std::vector<std::string>{"/hello.txt"});
  ExpectOneTrackingId(r);
  EXPECT_EQ(ReadFile(work_ / "dl" / "hello.txt"), "hello corvane\n");
  EXPECT_TRUE(StagedLeft(work_).empty());
  EXPECT_TRUE(fs::is_directory(work_ / ".trust"));
}

// A verified download, cold and then warm, fits in a tight address space.
TEST_F(E2ETest, VerifiedDownloadUnderAnAddressSpaceLimit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's shadow memory needs far more address space";
#endif
  StartPeer();
  Publish("hello.txt", "hello corvane\n");
  // Each helper thread's malloc arena takes 64 MiB of address space: just
  // below a limit where one more arena fits, the main thread is left too
  // little. With the shared libraries' 13 MiB more mapped, such a band lies
  // at 180-190 MiB for the default build and 160-170 MiB for the standalone
  // one; 208 MiB is clear of the bands of both.
  address_space_limit_ = rlim_t{208} << 20;
  for (int run = 0; run < 2; ++run) {
    Result r = Download("hello.txt");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(ReadFile(work_ / "dl" / "hello.txt"), "hello corvane\n");
  }
}

// Content that fails the check never stays under its name.
TEST_F(E2ETest, RefusedContent) {
  StartPeer();
  Publish("tampered.bin", "genuine bytes");
  Publish("short.bin", "0123456789");
  Write(served_ / "tampered.bin", "Genuine bytes");  // same length, one byte differs

  // A target whose signed length is one byte more than its content.
  const std::string content = "length test\n";
  Write(served_ / "long.bin", content);
  // addhash is not offered by the harness: call the notary CLI on its trust
  // directory with the fixed test passphrases of tests/peer/notary-publish.
  const std::string workdir = peer_->workdir();
  std::string out;
  for (std::vector<std::string> cli :
       {std::vector<std::string>{"addhash", Repo(), "long.bin", std::to_string(content.size() + 1),
                                 "--sha256", Hex(Sha256(content)), "--sha512",
                                 Hex(Sha512(content))},
        std::vector<std::string>{"publish", Repo()}}) {
    std::vector<std::string> args = {"/usr/bin/env",
                                     "NOTARY_ROOT_PASSPHRASE=corvane-root-pass",
                                     "NOTARY_TARGETS_PASSPHRASE=corvane-targets-pass",
                                     "NOTARY_SNAPSHOT_PASSPHRASE=corvane-snapshot-pass",
                                     "/usr/bin/notary",
                                     "-s",
                                     peer_->url(),
                                     "-d",
                                     workdir + "/client/trust"};
    args.insert(args.end(), cli.begin(), cli.end());
    ASSERT_TRUE(peer::RunCommand(args, &out)) << out;
  }
  Write(served_ / "short.bin", "0123456789-and-more");
  // Served without a declared length, so that it is read whole and its
  // digests (which match) decide before its length.
  StoreKnob("long.bin", {{"content_length", "none"}});

  struct Case {
    const char* target;
    std::string want;
  };
  const Case cases[] = {
      {"tampered.bin", "Verification error: file content did not match expected hashes"},
      {"short.bin", "Verification error: file content did not match expected hashes"},
      {"long.bin", "Verification error: File size check failed for file: dl/long.bin"},
      {"unlisted.bin", "No valid trust data for unlisted.bin"},
  };
  Write(served_ / "unlisted.bin", "served but never published");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Result r = Download(c.target);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_EQ(r.lines,
              (std::vector<std::string>{
                  std::string("Starting notarization process for ") + c.target, Failure(c.want)}));
    EXPECT_FALSE(fs::exists(work_ / "dl" / c.target));
    EXPECT_TRUE(StagedLeft(work_).empty());
    ExpectOneTrackingId(r);
  }
}

// An older file under the target's name survives every failed download
// byte for byte, and no staged file is left.
TEST_F(E2ETest, OlderFileSurvivesFailedDownloads) {
  StartPeer();
  Publish("f.bin", std::string(200000, 'n'));
  Publish("g.bin", "genuine");
  Publish("gone.bin", "signed, then taken off the store");
  fs::remove(served_ / "gone.bin");
  const std::string older = "older file, kept\n";
  Write(work_ / "dl" / "f.bin", older);
  Write(work_ / "dl" / "gone.bin", older);

  // Not on the file server: 404.
  Result r = Download("gone.bin");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.lines.back(), Failure("Status code :404. Could not retrieve file data from: http://" +
                                    gun_ + "/gone.bin"));
  EXPECT_EQ(ReadFile(work_ / "dl" / "gone.bin"), older);

  // The body breaks off halfway.
  StoreKnob("f.bin", {{"cut", 100000}});
  r = Download("f.bin");
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.lines.back().starts_with(Failure("Unable to write to local file from response: ")))
      << r.lines.back();
  EXPECT_EQ(ReadFile(work_ / "dl" / "f.bin"), older);

  // Tampered content replacing a good file.
  Write(work_ / "dl" / "g.bin", older);
  Write(served_ / "g.bin", "GENUINE");
  r = Download("g.bin");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(ReadFile(work_ / "dl" / "g.bin"), older);
  EXPECT_TRUE(StagedLeft(work_).empty());

  // A good download replaces the older file, keeping its permission bits.
  StoreKnob("f.bin", {});
  ASSERT_EQ(::chmod((work_ / "dl" / "f.bin").c_str(), 0640), 0);
  r = Download("f.bin");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(ReadFile(work_ / "dl" / "f.bin"), std::string(200000, 'n'));
  struct stat st;
  ASSERT_EQ(::stat((work_ / "dl" / "f.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(E2ETest, TargetInADelegation) {
  StartPeer();
  const std::string content = "released build\n";
  Write(served_ / "rel" / "app.bin", content);
  std::string err;
  ASSERT_TRUE(peer_->PublishDelegated(Repo(), (served_ / "rel" / "app.bin").string(), "rel/app.bin",
                                      "targets/releases", "rel/", &err))
      << err;
  fs::create_directories(work_ / "dl" / "rel");  // the downloader creates no subfolders
  Result r = Download("rel/app.bin");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.lines.back(), "rel/app.bin successfully notarized.");
  EXPECT_EQ(ReadFile(work_ / "dl" / "rel" / "app.bin"), content);
}

TEST_F(E2ETest, VerboseOverridesTheConfiguredLevel) {
  StartPeer();
  Publish("v.txt", "verbose\n");
  const std::string fetch = "debug: Retrieving file contents from http://" + gun_ + "/v.txt";
  const std::string write = "debug: Writing to file at dl/v.txt";

  Result quiet = Download("v.txt");
  EXPECT_EQ(quiet.status, 0);
  for (const auto& m : quiet.messages) EXPECT_FALSE(m.starts_with("debug:")) << m;

  Result verbose = Download("v.txt", "dl", "", {"-verbose"});
  EXPECT_EQ(verbose.status, 0) << verbose.out;
  auto at = [&](const std::string& m) {
    return std::find(verbose.messages.begin(), verbose.messages.end(), m) -
           verbose.messages.begin();
  };
  const auto n = static_cast<long>(verbose.messages.size());
  EXPECT_LT(at("info: Initializing file download for v.txt"),
            at("info: Retrieving metadata from notary server for file v.txt"));
  EXPECT_LT(at("info: Retrieving metadata from notary server for file v.txt"), at(fetch));
  EXPECT_LT(at(fetch), at(write));
  EXPECT_LT(at(write), at("info: Verifying v.txt against notarized metadata"));
  EXPECT_LT(at("info: Verifying v.txt against notarized metadata"), n);
  ExpectOneTrackingId(verbose);
  EXPECT_NE(quiet.logs[0]["context"]["tracking_id"], verbose.logs[0]["context"]["tracking_id"]);
}

TEST_F(E2ETest, DeepFolderAndGunWithAPathPart) {
  StartPeer();
  const std::string gun = gun_ + "/sub";
  Publish("deep.txt", "deep\n", gun);
  Result r = Download("deep.txt", "a/b/c/d", gun);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(ReadFile(work_ / "a" / "b" / "c" / "d" / "deep.txt"), "deep\n");
  for (const char* dir : {"a", "a/b", "a/b/c", "a/b/c/d"}) {
    struct stat st;
    ASSERT_EQ(::stat((work_ / dir).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
  const std::string repo = Repo(gun);
  EXPECT_NE(std::find(r.messages.begin(), r.messages.end(),
                      "info: Retrieving target metadata from " + repo),
            r.messages.end());
}

// Trust before bytes: a target that cannot be looked up is never asked of
// the store; nothing is left but the download folder.
TEST_F(E2ETest, FailedLookupAsksNothingOfTheStore) {
  StartPeer();
  Publish("f.bin", "signed content");
  Write(served_ / "unlisted.bin", "served but never published");
  Write(served_ / "typo" / "f.bin", "served under a GUN nobody published");
  const std::string unreachable = "http://127.0.0.1:" + std::to_string(UnusedPort());
  const std::string host = peer_->url().substr(peer_->url().find("://") + 3);
  struct Case {
    const char* name;
    std::string gun, target, server;  // server: empty for the peer
    std::string want;                 // the failure's beginning
  };
  const Case cases[] = {
      {"target not signed", gun_, "unlisted.bin", "", "No valid trust data for unlisted.bin"},
      {"mistyped GUN", gun_ + "/typo", "f.bin", "",
       host + " does not have trust data for " + Repo(gun_ + "/typo")},
      {"trust server unreachable", gun_, "f.bin", unreachable,
       "Could not reach client at: " + unreachable + "/v2/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(work_ / "dl");
    fs::remove_all(work_ / ".trust");
    WriteConfig(c.server.empty() ? peer_->url() : c.server, "info");
    Result r = Download(c.target, "dl", c.gun);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    ASSERT_EQ(r.lines.size(), 2u) << r.out;
    EXPECT_TRUE(r.lines[1].starts_with(Failure(c.want))) << r.lines[1];
    EXPECT_EQ(r.messages.back().substr(0, 7), "error: ");
    EXPECT_TRUE(StoreRequests().empty());
    EXPECT_TRUE(fs::is_empty(work_ / "dl"));
  }
  EXPECT_FALSE(fs::exists(work_ / ".trust")) << "nothing cached without a reachable server";
}

TEST_F(E2ETest, TokenAuthenticatedTrustServerOverTls) {
  StartPeer({.tls = true, .auth = true});
  Publish("secure.txt", "over tls\n");
  Result r = Download("secure.txt", "dl", "", {}, {"SSL_CERT_FILE=" + peer_->ca_file()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(ReadFile(work_ / "dl" / "secure.txt"), "over tls\n");
  bool pulled = false;
  for (const auto& t : peer_->TokenRequests()) {
    for (const auto& scope : t.scopes) pulled |= scope == "repository:" + Repo() + ":pull";
  }
  EXPECT_TRUE(pulled) << "an anonymous pull token was requested";

  // Without the private CA the handshake fails and nothing is left.
  fs::remove_all(work_ / "dl");
  r = Download("secure.txt", "dl", "", {}, {"SSL_CERT_FILE=/dev/null"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.lines.back().starts_with(Failure("Could not reach client at: "))) << r.out;
  EXPECT_FALSE(fs::exists(work_ / "dl" / "secure.txt"));
}

// The requests the trust server has logged, once no new one arrived for a
// moment (the server logs a request after answering it).
std::vector<peer::ServerRequest> SettledRequests(const peer::PeerServer& peer) {
  std::vector<peer::ServerRequest> last = peer.ServerRequests();
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<peer::ServerRequest> now = peer.ServerRequests();
    if (now.size() == last.size()) break;
    last = std::move(now);
  }
  return last;
}

TEST_F(E2ETest, SecondRunIsServedFromTheTrustCache) {
  StartPeer();
  Publish("c.txt", "cached\n");
  ASSERT_EQ(Download("c.txt").status, 0);
  const size_t before = SettledRequests(*peer_).size();
  Result r = Download("c.txt");
  EXPECT_EQ(r.status, 0) << r.out;
  const std::vector<peer::ServerRequest> all = SettledRequests(*peer_);
  std::vector<std::string> second;
  for (size_t i = before; i < all.size(); ++i) second.push_back(all[i].method + " " + all[i].uri);
  EXPECT_EQ(second, (std::vector<std::string>{
                        "GET /v2/",
                        "GET /v2/" + Repo() + "/_trust/tuf/timestamp.json",
                    }));
}

// A cached snapshot cut short (as a crash can leave it) is fetched again on
// the next run after a new publish, not a reason to fail every run.
TEST_F(E2ETest, CutCachedSnapshotIsFetchedAgain) {
  StartPeer();
  Publish("c.txt", "cached\n");
  ASSERT_EQ(Download("c.txt").status, 0);
  const fs::path snapshot = work_ / ".trust/tuf" / Repo() / "metadata/snapshot.json";
  fs::resize_file(snapshot, fs::file_size(snapshot) / 2);
  Publish("d.txt", "published later\n");
  Result r = Download("d.txt");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(nlohmann::json::parse(ReadFile(snapshot), nullptr, false).is_discarded());
}

// The key IDs a first use of the root logged (at debug level), space-separated.
std::string FirstUseKeyIds(const Result& r) {
  const std::string mark = "on first use; its root certificate key IDs: ";
  for (const std::string& m : r.messages) {
    if (const size_t at = m.find(mark); at != std::string::npos) return m.substr(at + mark.size());
  }
  return "";
}

// Roots pinned in cvn-config.json, against the real trust server: by key ID
// (exactly, or by a prefix of store locations), by a CA that issued the root
// certificate, or no first use at all; a malformed section refuses every
// root. A root refused leaves nothing fetched beyond it, and nothing cached.
TEST_F(E2ETest, PinnedRoots) {
  StartPeer();
  Publish("p.txt", "pinned\n");
  const fs::path pki = root_ / "pki";
  fs::create_directories(pki);
  const auto openssl = [](std::vector<std::string> args) {
    std::string out;
    args.insert(args.begin(), "/usr/bin/openssl");
    EXPECT_TRUE(peer::RunCommand(args, &out)) << out;
  };
  // A test CA, a root certificate it issued for a second repository, and an
  // unrelated CA.
  for (const char* name : {"ca", "other-ca", "root"}) {
    openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
             (pki / (std::string(name) + ".key")).string()});
  }
  for (const char* name : {"ca", "other-ca"}) {
    openssl({"req", "-new", "-x509", "-key", (pki / (std::string(name) + ".key")).string(), "-out",
             (pki / (std::string(name) + ".crt")).string(), "-days", "3650", "-subj",
             std::string("/CN=corvane ") + name, "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign"});
  }
  const std::string ca_gun = gun_ + "/ca";
  Write(pki / "leaf.ext",
        "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n");
  openssl({"req", "-new", "-key", (pki / "root.key").string(), "-out", (pki / "root.csr").string(),
           "-subj", "/CN=" + Repo(ca_gun)});
  openssl({"x509", "-req", "-in", (pki / "root.csr").string(), "-CA", (pki / "ca.crt").string(),
           "-CAkey", (pki / "ca.key").string(), "-CAcreateserial", "-out",
           (pki / "root.crt").string(), "-days", "3650", "-sha256", "-extfile",
           (pki / "leaf.ext").string()});
  std::string err;
  ASSERT_TRUE(peer_->InitWithRoot(Repo(ca_gun), (pki / "root.key").string(),
                                  (pki / "root.crt").string(), &err))
      << err;
  Publish("c.txt", "issued by the CA\n", ca_gun);
  Write(pki / "garbage.pem", "not a certificate\n");

  const auto config = [&](const nlohmann::json& pinning) {
    nlohmann::json cfg = {{"notary_server_url", peer_->url()},
                          {"notary_local_dir", ".trust"},
                          {"log_level", "debug"}};
    if (!pinning.is_null()) cfg["trust_pinning"] = pinning;
    Write(work_ / "cvn-config.json", cfg.dump());
  };
  const auto cached = [&] {
    size_t n = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(work_ / ".trust", ec), end; !ec && it != end;
         it.increment(ec)) {
      n += it->path().extension() == ".json";
    }
    return n;
  };
  config(nullptr);
  Result first = Download("p.txt");
  ASSERT_EQ(first.status, 0) << first.out;
  const std::string id = FirstUseKeyIds(first);
  ASSERT_EQ(id.size(), 64u) << first.out;
  fs::remove_all(work_ / ".trust");

  const std::string refused = "could not validate the path to a trusted root: ";
  const std::string no_match = refused + "unable to match any certificates to trust_pinning config";
  const std::string invalid = refused + "invalid trust pinning specified";
  struct Case {
    const char* name;
    nlohmann::json pinning;
    bool keep_cache;   // run on the trust folder of the run before
    std::string gun;   // default: the first repository
    std::string want;  // "" for verified
  };
  const std::string other_id(64, 'a');
  const Case cases[] = {
      {"its key ID", {{"certs", {{gun_, {other_id, id}}}}}, false, "", ""},
      {"another key ID", {{"certs", {{gun_, {other_id}}}}}, false, "", no_match},
      {"a prefix", {{"certs", {{"127.0.0.1:*", {id}}}}}, false, "", ""},
      {"the exact entry before a prefix",
       {{"certs", {{"127.0.0.1:*", {id}}, {gun_, {other_id}}}}},
       false,
       "",
       no_match},
      {"the issuing CA", {{"ca", {{gun_ + "/", (pki / "ca.crt").string()}}}}, false, ca_gun, ""},
      {"the CA by a path relative to the configuration",
       {{"ca", {{"127.", "../pki/ca.crt"}}}},
       false,
       ca_gun,
       ""},
      {"an unrelated CA",
       {{"ca", {{gun_ + "/", (pki / "other-ca.crt").string()}}}},
       false,
       ca_gun,
       no_match},
      {"a CA bundle with no certificate",
       {{"ca", {{"127.", (pki / "garbage.pem").string()}}}},
       false,
       ca_gun,
       refused + "invalid CA certs provided"},
      {"a CA bundle that cannot be read",
       {{"ca", {{"127.", (pki / "none.pem").string()}}}},
       false,
       ca_gun,
       refused + "could not load root cert from CA path"},
      {"no first use, nothing cached", {{"disable_tofu", true}}, false, "", invalid},
      {"first use", nullptr, false, "", ""},
      {"no first use, a cached root", {{"disable_tofu", true}}, true, "", ""},
      {"a certs entry that is no list", {{"certs", {{gun_, id}}}}, true, "", invalid},
      {"a misspelt member", {{"cert", {{gun_, {id}}}}}, true, "", invalid},
      {"a section that is no object", "certs", true, "", invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.keep_cache) fs::remove_all(work_ / ".trust");
    config(c.pinning);
    const size_t asked = SettledRequests(*peer_).size();
    const std::string gun = c.gun.empty() ? gun_ : c.gun;
    Result r = Download(gun == gun_ ? "p.txt" : "c.txt", "dl", gun);
    if (c.want.empty()) {
      EXPECT_EQ(r.status, 0) << r.out;
      continue;
    }
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_EQ(r.lines.back(), Failure(c.want));
    if (!c.keep_cache) {
      EXPECT_EQ(cached(), 0u) << "nothing is cached";
      const std::vector<peer::ServerRequest> all = SettledRequests(*peer_);
      for (size_t i = asked; i < all.size(); ++i) {
        EXPECT_TRUE(all[i].uri == "/v2/" || all[i].uri.ends_with("/_trust/tuf/root.json"))
            << "fetched beyond the root: " << all[i].uri;
      }
    }
  }

  // A root rotation under a pin: refused while the pin names the old root
  // key only, followed once it names the new one too.
  fs::remove_all(work_ / ".trust");
  config({{"certs", {{gun_, {id}}}}});
  ASSERT_EQ(Download("p.txt").status, 0);
  const fs::path pinned_cache = root_ / "pinned-cache";
  fs::copy(work_ / ".trust", pinned_cache, fs::copy_options::recursive);
  ASSERT_TRUE(peer_->RotateRoot(Repo(), &err)) << err;
  Result rotated = Download("p.txt");
  EXPECT_EQ(rotated.status, 2) << rotated.out;
  EXPECT_EQ(rotated.lines.back(), Failure(no_match));
  fs::remove_all(work_ / ".trust");
  config(nullptr);
  Result fresh = Download("p.txt");
  ASSERT_EQ(fresh.status, 0) << fresh.out;
  const std::string new_id = FirstUseKeyIds(fresh);
  ASSERT_EQ(new_id.size(), 64u) << fresh.out;
  EXPECT_NE(new_id, id);
  fs::remove_all(work_ / ".trust");
  fs::copy(pinned_cache, work_ / ".trust", fs::copy_options::recursive);
  config({{"certs", {{gun_, {id, new_id}}}}});
  Result followed = Download("p.txt");
  EXPECT_EQ(followed.status, 0) << followed.out;
}

// Names that would write elsewhere than they read are refused before the
// store is asked, and every file stays as it was: one that climbs out of the
// folder, one through a symbolic link below the download folder, and every
// other spelling of a file the top-level signed, each signed by a delegate
// (for all paths, or for "rel/") with other bytes.
TEST_F(E2ETest, RefusedNamesLeaveEveryFileAsItWas) {
  StartPeer();
  Publish("app.bin", "genuine top-level release\n");
  Publish("rel/app.bin", "genuine rel release\n");
  Write(served_ / "evil.bin", "the delegate's content\n");
  const std::string evil = (served_ / "evil.bin").string();
  const std::string refused = "invalid operation or argument <3>: Refusing target ";
  const std::string not_plain = refused + "name that is not a plain relative path: ";
  struct Case {
    std::string target;
    const char* role;  // the delegate that signs it; none for names signed nowhere
    const char* paths;
    std::string want;
  };
  const Case cases[] = {
      {"../x", nullptr, nullptr, refused + "outside the download folder: ../x"},
      {"sub/x", nullptr, nullptr, refused + "outside the download folder: sub/x"},
      {"rel/../app.bin", "targets/releases", "rel/",
       refused + "name with a \"..\" element: rel/../app.bin"},
      {"rel/./app.bin", "targets/releases", "rel/", not_plain + "rel/./app.bin"},
      {"rel//app.bin", "targets/releases", "rel/", not_plain + "rel//app.bin"},
      {"./app.bin", "targets/any", "", not_plain + "./app.bin"},
      {"/app.bin", "targets/any", "", not_plain + "/app.bin"},
      {".//app.bin", "targets/any", "", not_plain + ".//app.bin"},
      {"app.bin/", "targets/any", "", not_plain + "app.bin/"},
  };
  std::string err;
  for (const Case& c : cases) {
    if (c.role == nullptr) continue;
    ASSERT_TRUE(peer_->PublishDelegated(Repo(), evil, c.target, c.role, c.paths, &err)) << err;
  }
  ASSERT_EQ(Download("app.bin").status, 0);
  fs::create_directories(work_ / "dl" / "rel");
  ASSERT_EQ(Download("rel/app.bin").status, 0);
  Write(root_ / "x", "outside");
  Write(root_ / "elsewhere" / "x", "elsewhere");
  fs::create_symlink(root_ / "elsewhere", work_ / "dl" / "sub");
  const size_t asked = StoreRequests().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Result r = Download(c.target);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_EQ(r.lines, (std::vector<std::string>{"Starting notarization process for " + c.target,
                                                 Failure(c.want)}));
    EXPECT_TRUE(r.logs.empty()) << r.out;
  }
  EXPECT_EQ(StoreRequests().size(), asked);
  EXPECT_EQ(ReadFile(work_ / "dl" / "app.bin"), "genuine top-level release\n");
  EXPECT_EQ(ReadFile(work_ / "dl" / "rel" / "app.bin"), "genuine rel release\n");
  EXPECT_EQ(ReadFile(root_ / "x"), "outside");
  EXPECT_EQ(ReadFile(root_ / "elsewhere" / "x"), "elsewhere");
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "elsewhere"), fs::directory_iterator()),
            1);
  EXPECT_TRUE(StagedLeft(root_).empty());
}

// A body of the signed hashes whose signed length is one byte more: read to
// its end, it fails the size check (hashes first, then size), and nothing is
// left.
TEST_F(E2ETest, SignedLengthBeyondTheBodyFailsTheSizeCheck) {
  StartPeer();
  const std::string content = "sized content\n";
  Write(served_ / "sized.bin", content);
  std::string err;
  ASSERT_TRUE(peer_->PublishHashes(Repo(), "sized.bin", static_cast<int64_t>(content.size()) + 1,
                                   Hex(Sha256(content)), Hex(Sha512(content)), &err))
      << err;
  Result r = Download("sized.bin");
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_EQ(r.lines.back(),
            Failure("Verification error: File size check failed for file: dl/sized.bin"));
  EXPECT_TRUE(fs::is_empty(work_ / "dl"));
}

// The signed length bounds the body: one without a declared length is cut
// off there, one that declares another is not read. The bytes in the folder
// never exceed the signed length, and the older file stays.
TEST_F(E2ETest, BodyBoundBySignedLength) {
  StartPeer();
  const std::string content(18, 'c');
  Publish("f.bin", content);
  const std::string older = "older\n";
  struct Case {
    const char* name;
    nlohmann::json knob;
  };
  const Case cases[] = {
      {"endless, no length declared", {{"endless", true}, {"chunked", false}}},
      {"endless, declaring 1 GiB", {{"endless", true}, {"content_length", 1073741824}}},
      {"declaring one byte less", {{"endless", true}, {"content_length", 17}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreKnob("f.bin", c.knob);
    Write(work_ / "dl" / "f.bin", older);
    uintmax_t largest = 0;
    Result r = Finish(Start({"download", "-gun", gun_, "-target", "f.bin", "-download-path", "dl"}),
                      &largest);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_EQ(r.lines.back(),
              Failure("Verification error: file content did not match expected hashes"));
    EXPECT_LE(largest, content.size());
    EXPECT_EQ(ReadFile(work_ / "dl" / "f.bin"), older);
    EXPECT_TRUE(StagedLeft(work_).empty());
  }
}

// A store that trickles fails within the program's window (3 s in this
// build of it), not after the whole body: 1,200 bytes a window is more than
// 1,024, but far short of the floor.
TEST_F(E2ETest, TricklingStoreFailsWithinTheWindow) {
  StartPeer();
  Publish("slow.bin", std::string(20000, 's'));
  StoreKnob("slow.bin", {{"trickle", {200, 0.5}}});
  program_ = "corvane_low_rate_floor";
  const auto start = Clock::now();
  Result r = Download("slow.bin");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_EQ(r.lines.back(), Failure("Unable to write to local file from response: transfer too "
                                    "slow: fewer than 65536 bytes received in 3s"));
  EXPECT_TRUE(fs::is_empty(work_ / "dl"));
}

// Memory that runs out mid-download ends the run like any other failure:
// the failure line, status 2, and the staged file removed.
TEST_F(E2ETest, AllocationFailureDuringTheDownload) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator stands where the preloaded one would";
#endif
  StartPeer();
  Publish("big.bin", std::string(300000, 'b'));
  const std::string older = "older\n";
  Write(work_ / "dl" / "big.bin", older);
  // Once the body arrives, the download's hashing asks for its 1 MiB
  // buffers, the first allocation of that size in a run.
  Result r = Download("big.bin", "dl", "", {"-verbose"},
                      {std::string("LD_PRELOAD=") + NO_LARGE_ALLOC_LIB});
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_NE(std::find(r.messages.begin(), r.messages.end(), "debug: Writing to file at dl/big.bin"),
            r.messages.end())
      << "the download was staged";
  ASSERT_FALSE(r.lines.empty()) << r.err;
  EXPECT_EQ(r.lines.back(), Failure("resource exhausted <8>: out of memory"));
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(StagedLeft(work_).empty());
  EXPECT_EQ(ReadFile(work_ / "dl" / "big.bin"), older);
}

// Each signal that ends a run mid-download leaves no staged file, and so does
// SIGKILL; the run ends by that signal.
TEST_F(E2ETest, EverySignalLeavesNothingBehind) {
  StartPeer();
  Publish("slow.bin", std::string(100000, 's'));
  StoreKnob("slow.bin", {{"stall_after", 4}});
  const std::string older = "older\n";
  Write(work_ / "dl" / "slow.bin", older);

  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGKILL}) {
    SCOPED_TRACE(sig);
    Child c = Start({"download", "-gun", gun_, "-target", "slow.bin", "-download-path", "dl"});
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (testutil::OpenFileSizes(c.process->pid(), work_ / "dl").empty() &&
           Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(testutil::OpenFileSizes(c.process->pid(), work_ / "dl").empty())
        << "the download never started";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    c.process->Kill(sig);
    Result r = Finish(c);
    EXPECT_TRUE(r.signaled);
    EXPECT_EQ(r.status, 128 + sig);
    EXPECT_TRUE(StagedLeft(work_).empty());
    EXPECT_EQ(ReadFile(work_ / "dl" / "slow.bin"), older);
    EXPECT_EQ(std::distance(fs::directory_iterator(work_ / "dl"), fs::directory_iterator()), 1);
  }
}

// The blocked-signal mask of every thread of `pid`, by thread id (SigBlk in
// /proc/<pid>/task/<tid>/status); a thread that ends meanwhile is left out.
std::map<pid_t, uint64_t> BlockedSignals(pid_t pid) {
  std::map<pid_t, uint64_t> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end;
       !ec && it != end; it.increment(ec)) {
    std::ifstream status(it->path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("SigBlk:")) {
        out[std::stoi(it->path().filename().string())] = std::stoull(line.substr(7), nullptr, 16);
      }
    }
  }
  return out;
}

// Only the main thread takes the terminating signals. It blocks them while
// it stages and commits the download; any other thread that took one then
// would end the run by the default action and leave the staged file behind.
// Looked at mid-download, when the helpers (log clean-up, configuration
// watch, digest workers) all exist.
TEST_F(E2ETest, OnlyTheMainThreadTakesTerminatingSignals) {
  StartPeer();
  Publish("held.bin", std::string(100000, 'h'));
  StoreKnob("held.bin", {{"stall_after", 4}});
  Child c = Start({"download", "-gun", gun_, "-target", "held.bin", "-download-path", "dl"});
  const pid_t pid = c.process->pid();
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (testutil::OpenFileSizes(pid, work_ / "dl").empty() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(testutil::OpenFileSizes(pid, work_ / "dl").empty()) << "the download never started";
  const std::map<pid_t, uint64_t> masks = BlockedSignals(pid);
  c.process->Kill(SIGKILL);
  Finish(c);

  ASSERT_TRUE(masks.contains(pid));
  EXPECT_GT(masks.size(), 1u) << "no helper thread to look at";
  for (const auto& [tid, blocked] : masks) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
      const bool blocks = (blocked >> (sig - 1)) & 1;
      // The main thread is mid-transfer: it takes them.
      EXPECT_EQ(blocks, tid != pid) << "thread " << tid << ", signal " << sig;
    }
  }
}

// A reader of standard output that went away does not end the run: the
// logger says so on standard error and the download completes.
TEST_F(E2ETest, ClosedStandardOutputStillPlacesTheFile) {
  StartPeer();
  Publish("p.txt", "placed\n");
  closed_stdout_ = true;
  Result r = Download("p.txt");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(work_ / "dl" / "p.txt"), "placed\n");
  EXPECT_NE(r.err.find("Failed to write to log, write /dev/stdout: broken pipe\n"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(StagedLeft(work_).empty());
}

}  // namespace
}  // namespace corvane::e2e
