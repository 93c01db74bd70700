// Checks the harness itself: two peers side by side, publishing through token
// auth over TLS, and that everything is gone after Stop; and that the watcher
// stops a peer whose watched process died.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "tests/peer/peer.h"
#include "tests/testutil/files.h"
#include "tests/testutil/run_process.h"
#include "tests/testutil/temp_dir.h"

namespace corvane::peer {
namespace {

// Returns the HTTP status as text, since the body goes to /dev/null and -w prints just the code.
// RunCommand's result is not checked: stderr shares the same string, so a failed transfer leaves
// curl's message in it, which matches no expected code.
std::string Curl(const PeerServer& s, const std::string& path) {
  std::vector<std::string> args = {"/usr/bin/curl", "-sS", "--max-time",  "10", "-o",
                                   "/dev/null",     "-w",  "%{http_code}"};
  // ca_file() is empty without tls. A TLS peer's certificate comes from its own fresh CA, which
  // curl would reject unless told of it.
  if (!s.ca_file().empty()) args.insert(args.end(), {"--cacert", s.ca_file()});
  args.push_back(s.url() + path);
  std::string out;
  RunCommand(args, &out);
  return out;
}

TEST(PeerHarness, TwoPeersPublishAndStop) {
  PeerServer plain, secure;
  std::string err;
  ASSERT_TRUE(plain.Start({}, &err)) << err;
  ASSERT_TRUE(secure.Start({.tls = true, .auth = true}, &err)) << err;
  EXPECT_NE(plain.url(), secure.url());
  // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
  // port open.
  EXPECT_EQ(plain.url().rfind("http://127.0.0.1:", 0), 0u) << plain.url();
  EXPECT_EQ(secure.url().rfind("https://127.0.0.1:", 0), 0u) << secure.url();
  EXPECT_TRUE(std::filesystem::exists(secure.ca_file()));
  EXPECT_EQ(secure.token_url().rfind("https://127.0.0.1:", 0), 0u) << secure.token_url();

  // Both peers publish from this file in plain's work directory, so plain must not be stopped
  // before the publishing is done.
  std::string file = plain.workdir() + "/payload.txt";
  std::ofstream(file) << "payload\n";
  const std::string gun = "MTI3LjAuMC4xOjgwODAvZmlsZXM=";
  ASSERT_TRUE(plain.Publish(gun, file, "a.txt", &err)) << err;
  ASSERT_TRUE(secure.Publish(gun, file, "", &err)) << err;
  ASSERT_TRUE(secure.PublishDelegated(gun, file, "rel/b.bin", "targets/releases", "rel/", &err))
      << err;
  ASSERT_TRUE(secure.RotateRoot(gun, &err)) << err;

  EXPECT_EQ(Curl(plain, "/v2/" + gun + "/_trust/tuf/targets.json"), "200");
  // Token auth: no token, no metadata.
  EXPECT_EQ(Curl(secure, "/v2/" + gun + "/_trust/tuf/targets.json"), "401");

  bool saw_push = false;
  for (const auto& r : secure.TokenRequests()) {
    for (const auto& s : r.scopes) saw_push |= s == "repository:" + gun + ":push,pull";
  }
  EXPECT_TRUE(saw_push);
  EXPECT_FALSE(secure.ServerRequests().empty());

  // Copied before Stop, as workdir() returns a reference to a member of the server being stopped.
  std::string dir = secure.workdir();
  secure.Stop();
  EXPECT_FALSE(std::filesystem::exists(dir));
  // Stopping one peer must leave the other answering.
  EXPECT_EQ(Curl(plain, "/_notary_server/health"), "200");
}

// Running, not a zombie: what notary-up started is reparented and may wait
// unreaped.
bool Running(const std::string& pid) {
  // The stat line reads "pid (name) state ...", and the name may itself hold spaces or
  // parentheses. Searching for the last ") " steps over it: in "42 (a) b) S 1" the state is the S
  // two characters on. Text without that mark counts as not running.
  const std::string stat = testutil::ReadFile("/proc/" + pid + "/stat");
  const auto end = stat.rfind(") ");
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
}

TEST(PeerHarness, WatcherStopsThePeerOnceTheWatchedProcessIsGone) {
  testutil::TempDir dir;
  testutil::Process watched({"/bin/sleep", "60"});
  ASSERT_TRUE(watched.started());
  std::string out;
  ASSERT_TRUE(RunCommand({ScriptDir() + "/notary-up", dir / "peer", "--auth", "--watch-pid",
                          std::to_string(watched.pid())},
                         &out))
      << out;
  // The token service, notary-server and the watcher, each on record.
  std::vector<std::string> pids;
  std::istringstream lines(testutil::ReadFile(dir / "peer/pids"));
  for (std::string pid, started; lines >> pid >> started;) pids.push_back(pid);
  ASSERT_EQ(pids.size(), 3u) << testutil::ReadFile(dir / "peer/pids");
  for (const auto& pid : pids) EXPECT_TRUE(Running(pid)) << pid;

  // Wait reaps the killed child; until then it would keep its pid as a zombie.
  watched.Kill(SIGKILL);
  ASSERT_TRUE(watched.Wait());
  // The watcher polls once a second.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Lists the pids still running, so a failure below names the survivors.
  auto left = [&] {
    std::string running;
    for (const auto& pid : pids) running += Running(pid) ? pid + " " : "";
    return running;
  };
  while (!left().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(left(), "");
  RunCommand({ScriptDir() + "/notary-down", dir / "peer"}, &out);
}

}  // namespace
}  // namespace corvane::peer
