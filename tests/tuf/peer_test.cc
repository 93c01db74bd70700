// The trust client against a real notary-server, published with the notary
// CLI: delegations, the warm cache, a root rotation and a new publish.
#include "tests/peer/peer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/notaryclient/hub_transport.h"
#include "internal/tuf/crypto.h"
#include "internal/tuf/fetch.h"
#include "internal/tuf/repository.h"
#include "tests/testutil/digest.h"
#include "tests/tuf/fixture.h"

namespace corvane::tuf {
namespace {

using testutil::Sha256;
using testutil::Sha512;

// The publisher, the transport and Repository::Open are handed this same name. A test that used
// different ones would be asking the server for a repository nobody published.
const std::string kGun = "MTI3LjAuMC4xOjgwODAvZmlsZXM=";

// Binary mode keeps "\n" as one byte on each platform, because the tests compare lengths and
// digests with the string in memory. The stream is a temporary, so the file is flushed and closed
// before the path is returned to a publisher that reads it.
std::string WriteFile(const std::string& dir, const std::string& name, const std::string& body) {
  std::string path = dir + "/" + name;
  std::ofstream(path, std::ios::binary) << body;
  return path;
}

// The metadata requests the server saw after the first `skip` requests.
std::vector<std::string> MetadataRequests(const peer::PeerServer& server, size_t skip) {
  std::vector<std::string> out;
  auto all = server.ServerRequests();
  for (size_t i = skip; i < all.size(); ++i) {
    size_t at = all[i].uri.find("/_trust/tuf/");
    // 12 is the length of "/_trust/tuf/", so a URI ending in "/_trust/tuf/timestamp.json" yields
    // "timestamp.json". Requests without that part are left out, so indexes into the result count
    // metadata requests alone.
    if (at != std::string::npos) out.push_back(all[i].uri.substr(at + 12));
  }
  return out;
}

TEST(TufPeer, LookupsAgainstTheRealServer) {
  peer::PeerServer server;
  std::string err;
  ASSERT_TRUE(server.Start({}, &err)) << err;
  const std::string dir = server.workdir();
  ASSERT_TRUE(server.Publish(kGun, WriteFile(dir, "a", "top\n"), "a.txt", &err)) << err;
  ASSERT_TRUE(server.Publish(kGun, WriteFile(dir, "both", "top both\n"), "rel/both.bin", &err))
      << err;
  ASSERT_TRUE(server.PublishDelegated(kGun, WriteFile(dir, "b", "release\n"), "rel/b.bin",
                                      "targets/releases", "rel/", &err))
      << err;
  // rel/both.bin now exists in targets and in targets/releases with different contents. The length
  // and digests checked below show which of the two the lookup chose: the one in targets.
  ASSERT_TRUE(server.PublishDelegated(kGun, WriteFile(dir, "both2", "delegated both\n"),
                                      "rel/both.bin", "targets/releases", "rel/", &err))
      << err;
  ASSERT_TRUE(server.PublishDelegated(kGun, WriteFile(dir, "c", "beta\n"), "rel/beta/c.bin",
                                      "targets/releases/beta", "rel/beta/", &err))
      << err;

  std::shared_ptr<Remote> remote;
  // An error object tests true when it holds a failure, hence ASSERT_FALSE on calls that must
  // succeed.
  ASSERT_FALSE(notaryclient::makeHubTransport(server.url(), kGun, /*first_use=*/false, &remote));
  const std::string trust_dir = dir + "/reader-trust";
  std::unique_ptr<Repository> repo;
  ASSERT_FALSE(Repository::Open(trust_dir, kGun, server.url(), remote, {}, &repo));

  struct Want {
    std::string name;
    std::string role;
    std::string content;
  };
  for (const Want& w :
       {Want{"a.txt", "targets", "top\n"}, Want{"rel/b.bin", "targets/releases", "release\n"},
        Want{"rel/beta/c.bin", "targets/releases/beta", "beta\n"},
        Want{"rel/both.bin", "targets", "top both\n"}}) {
    SignedTarget t;
    auto lookup_err = repo->GetTargetByName(w.name, &t);
    ASSERT_FALSE(lookup_err) << w.name << ": " << lookup_err;
    EXPECT_EQ(t.role, w.role) << w.name;
    EXPECT_EQ(t.length, static_cast<int64_t>(w.content.size())) << w.name;
    // operator[] on a missing algorithm gives an empty value, so an absent digest shows up as a
    // failed comparison naming the target.
    EXPECT_EQ(t.hashes["sha256"], Sha256(w.content)) << w.name;
    EXPECT_EQ(t.hashes["sha512"], Sha512(w.content)) << w.name;
  }

  // Warm: only the timestamp is asked for.
  size_t seen = server.ServerRequests().size();
  SignedTarget t;
  // The name is in no role. Answering that takes a walk over the whole set of roles, and the next
  // check shows that the walk needed no metadata beyond the timestamp.
  EXPECT_EQ(repo->GetTargetByName("nope", &t).Text(), "No valid trust data for nope");
  EXPECT_EQ(MetadataRequests(server, seen), std::vector<std::string>{"timestamp.json"});

  // A rotated root and a new publish between two lookups.
  ASSERT_TRUE(server.RotateRoot(kGun, &err)) << err;
  ASSERT_TRUE(server.Publish(kGun, WriteFile(dir, "n", "new\n"), "new.txt", &err)) << err;
  // Counted again after the rotation and the publish, so that requests made by the publishing side
  // are not taken for the reader's.
  seen = server.ServerRequests().size();
  auto lookup_err = repo->GetTargetByName("new.txt", &t);
  ASSERT_FALSE(lookup_err) << lookup_err;
  EXPECT_EQ(t.role, "targets");
  // The stale root was noticed through the snapshot and replaced by hash.
  auto after = MetadataRequests(server, seen);
  // Guards the indexing of after[2] below. The digest in the root's name differs from run to run,
  // so the check there is on the "root." prefix alone.
  ASSERT_GE(after.size(), 3u);
  EXPECT_EQ(after[0], "timestamp.json");
  EXPECT_EQ(after[2].rfind("root.", 0), 0u) << after[2];

  // A repository the server does not know.
  const std::string other = "b3RoZXI=";
  std::shared_ptr<Remote> other_remote;
  ASSERT_FALSE(
      notaryclient::makeHubTransport(server.url(), other, /*first_use=*/false, &other_remote));
  std::unique_ptr<Repository> unknown;
  // Opening succeeds for a name the server has no data for; the failure comes with the first
  // lookup. Both repositories share trust_dir, so this also shows that the root trusted for kGun
  // does not stand in for another name.
  ASSERT_FALSE(Repository::Open(trust_dir, other, server.url(), other_remote, {}, &unknown));
  EXPECT_EQ(unknown->GetTargetByName("a.txt", &t).Text(),
            UrlHost(server.url()) + " does not have trust data for " + other);
}

// After its last key was purged (the answer to a compromised key), the role
// is skipped with a warning and the rest of the repository still answers.
TEST(TufPeer, DelegationWithoutKeysIsSkipped) {
  testutil::CapturedLog log;
  peer::PeerServer server;
  std::string err;
  ASSERT_TRUE(server.Start({}, &err)) << err;
  const std::string dir = server.workdir();
  ASSERT_TRUE(server.Publish(kGun, WriteFile(dir, "a", "top\n"), "a.txt", &err)) << err;
  ASSERT_TRUE(server.PublishDelegated(kGun, WriteFile(dir, "b", "release\n"), "rel/b.bin",
                                      "targets/releases", "rel/", &err))
      << err;
  // The purge leaves the delegation in place with no key that could sign for it. Its threshold can
  // then not be met, which is what the warning at the end of the test reports.
  ASSERT_TRUE(server.PurgeDelegationKeys(kGun, "targets/releases", &err)) << err;

  std::shared_ptr<Remote> remote;
  ASSERT_FALSE(notaryclient::makeHubTransport(server.url(), kGun, /*first_use=*/false, &remote));
  std::unique_ptr<Repository> repo;
  ASSERT_FALSE(Repository::Open(dir + "/reader-trust", kGun, server.url(), remote, {}, &repo));
  SignedTarget t;
  auto lookup_err = repo->GetTargetByName("a.txt", &t);
  ASSERT_FALSE(lookup_err) << lookup_err;
  EXPECT_EQ(t.hashes["sha256"], Sha256("top\n"));
  // The skipped role's target is reported as not found, not as a signature failure: the lookup
  // itself went through, and the reason is in the log.
  EXPECT_EQ(repo->GetTargetByName("rel/b.bin", &t).Text(), "No valid trust data for rel/b.bin");
  EXPECT_TRUE(
      log.Has("warning: Error getting targets/releases: valid signatures did not meet "
              "threshold for targets/releases"));
}

}  // namespace
}  // namespace corvane::tuf
