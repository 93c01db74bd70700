// Checks the harness itself: two peers side by side, publishing through token
// auth over TLS, and that everything is gone after Stop.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "gtest/gtest.h"
#include "tests/peer/peer.h"

namespace corvane::peer {
namespace {

// Returns the HTTP status as text: the body is discarded and -w prints the code. The result of
// RunCommand is ignored, since a failed transfer shows up as text that does not match the expected
// code.
std::string Curl(const PeerServer& s, const std::string& path) {
  std::vector<std::string> args = {"/usr/bin/curl", "-sS", "--max-time",  "10", "-o",
                                   "/dev/null",     "-w",  "%{http_code}"};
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
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(plain.url().rfind("http://127.0.0.1:", 0), 0u) << plain.url();
  EXPECT_EQ(secure.url().rfind("https://127.0.0.1:", 0), 0u) << secure.url();
  EXPECT_TRUE(std::filesystem::exists(secure.ca_file()));
  EXPECT_EQ(secure.token_url().rfind("https://127.0.0.1:", 0), 0u) << secure.token_url();

  // The payload lives in the first peer's directory, so that peer must stay up while the second
  // one publishes it.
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

  // Publishing must have asked the token service for push rights on exactly this GUN.
  bool saw_push = false;
  for (const auto& r : secure.TokenRequests()) {
    for (const auto& s : r.scopes) saw_push |= s == "repository:" + gun + ":push,pull";
  }
  EXPECT_TRUE(saw_push);
  EXPECT_FALSE(secure.ServerRequests().empty());

  // A copy is needed, because Stop() clears the string that workdir() refers to.
  std::string dir = secure.workdir();
  secure.Stop();
  EXPECT_FALSE(std::filesystem::exists(dir));
  // Stopping one peer must leave the other running.
  EXPECT_EQ(Curl(plain, "/_notary_server/health"), "200");
}

}  // namespace
}  // namespace corvane::peer
