// Lookups through the updater against crafted repositories: what is
// requested, what is trusted, and the exact failure texts.
#include "internal/tuf/repository.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "internal/strutil/strutil.h"
#include "internal/tuf/canonical.h"
#include "internal/tuf/crypto.h"
#include "internal/tuf/fetch.h"
#include "internal/tuf/verify.h"
#include "tests/testutil/digest.h"
#include "tests/testutil/files.h"
#include "tests/tuf/fixture.h"
#include "tests/tufsigner/fake_remote.h"
#include "tests/tufsigner/repo.h"

namespace corvane::tuf {
namespace {

using strutil::Base64Encode;
using testutil::Sha256;
using testutil::Sha512;

using nlohmann::json;
using testing::kFilesGun;
using testing::kServer;
using testing::TimeOf;
using tufsigner::FakeOverride;
using tufsigner::FakeRemote;
using tufsigner::Files;
using tufsigner::Key;
using tufsigner::KeyType;

const std::string kGun = kFilesGun;
// The repositories are built as of this moment, and the dates in the cases are picked around it.
// An expiry at 23:00 on the day before is past by an hour, and the cases count even 00:00:59 on
// this day as expired.
const auto kRepoNow = TimeOf("2030-01-01T00:00:00Z");

// ECDSA signatures differ on every signing; tests that count requests across
// builds sign targets with Ed25519, which signs the same bytes the same way.
tufsigner::Repo MakeRepo(KeyType targets_key = KeyType::kEcdsa) {
  // Each repository starts with hello.txt in targets, 12 bytes with its newline. Cases that break
  // or vary something can therefore look up one name that would otherwise be found.
  tufsigner::RepoOptions options;
  options.now = kRepoNow;
  options.targets_key = targets_key;
  tufsigner::Repo repo(kGun, options);
  repo.AddTarget("targets", "hello.txt", "hello world\n");
  return repo;
}

// The by-hash name under which role of the last build is requested.
std::string ByHash(const tufsigner::Repo& repo, const std::string& role) {
  // The name is worked out from the bytes of the latest Build(), so call this after building. A
  // later build that changes the role's bytes, a new ECDSA signature included, changes the name
  // too. For targets/releases it reads "targets/releases.", 64 hex digits, ".json".
  return role + "." + testutil::Hex(Sha256(repo.built(role).bytes)) + ".json";
}

// Ways for the fake server to answer instead of serving the file.
FakeOverride Status(long status, std::optional<std::string> body = std::nullopt) {
  FakeOverride o;
  o.status = status;
  o.body = std::move(body);
  return o;
}
FakeOverride NoResponse(std::string error) {
  FakeOverride o;
  // The text stands for a failure below HTTP, such as a refused connection. Where no cached
  // timestamp can step in, the lookup returns it word for word.
  o.error = std::move(error);
  return o;
}
FakeOverride Declared(int64_t length) {
  FakeOverride o;
  // Sets the announced length apart from the body's real size. That lets a test announce 104857601
  // bytes without building such a body; -1 means an answer sent without a length.
  o.declared_length = length;
  return o;
}

// The fixture's Open() works on trust_dir_ and reads its clock from now_. Tests that need an empty
// cache point trust_dir_ at a new folder or remove it, since a root left there by one repository
// would be the trusted root for the next.
class RepositoryTest : public testing::RepositoryFixture {
 protected:
  // Tests that care just about the outcome leave out the third argument, and the target found is
  // then written to a local and dropped.
  corvane::error Lookup(Repository& repo, const std::string& name, SignedTarget* out = nullptr) {
    SignedTarget ignored;
    return repo.GetTargetByName(name, out != nullptr ? out : &ignored);
  }
};

TEST_F(RepositoryTest, FirstLookupFetchesEverythingDepthFirstThenTheCacheServes) {
  auto repo = MakeRepo();
  // Both targets and targets/releases will list this name. The contents differ in length, 3 bytes
  // for "top" and 9 for "delegated", so the length in the result tells which entry was taken.
  repo.AddTarget("targets", "dir/both.bin", "top");
  repo.Delegate("targets", "targets/releases", {Key::Generate().WithCertificate("rel")},
                std::vector<std::string>{"rel/", "dir/"});
  repo.AddTarget("targets/releases", "rel/app.bin", "app", json{{"build", 7}});
  repo.AddTarget("targets/releases", "dir/both.bin", "delegated");
  repo.Delegate("targets/releases", "targets/releases/beta",
                {Key::Generate(KeyType::kRsa2048).WithCertificate("beta")},
                std::vector<std::string>{"rel/beta/"});
  repo.AddTarget("targets/releases/beta", "rel/beta/b.bin", "beta");
  // The path "" is a prefix of any name, so this role may answer for everything. It is delegated
  // from targets after targets/releases, and its file is still requested after
  // targets/releases/beta, because the fetching goes down into a role's children before its next
  // sibling.
  repo.Delegate("targets", "targets/all", {Key::Generate(KeyType::kEd25519)},
                std::vector<std::string>{""});
  repo.AddTarget("targets/all", "any.bin", "any");
  auto remote = std::make_shared<FakeRemote>(kServer, kGun, repo.Build());
  auto r = Open(kGun, remote);

  SignedTarget t;
  ASSERT_FALSE(Lookup(*r, "rel/app.bin", &t));
  EXPECT_EQ(t.name, "rel/app.bin");
  EXPECT_EQ(t.role, "targets/releases");
  EXPECT_EQ(t.length, 3);
  EXPECT_EQ(t.hashes.at("sha256"), Sha256("app"));
  EXPECT_EQ(t.hashes.at("sha512"), Sha512("app"));
  // The custom member comes back as compact JSON text, not as a parsed value. Targets published
  // without one leave it unset, which the loop below checks.
  EXPECT_EQ(t.custom, R"({"build":7})");
  EXPECT_EQ(remote->requested_files(),
            (std::vector<std::string>{"root.json", "timestamp.json", ByHash(repo, "snapshot"),
                                      ByHash(repo, "targets"), ByHash(repo, "targets/releases"),
                                      ByHash(repo, "targets/releases/beta"),
                                      ByHash(repo, "targets/all")}));
  EXPECT_TRUE(log_.Has("debug: updating TUF client"));
  EXPECT_TRUE(log_.Has("debug: Loading timestamp..."));

  struct Want {
    const char* name;
    const char* role;
    int64_t length;
  };
  for (const Want& w :
       {Want{"hello.txt", "targets", 12}, Want{"dir/both.bin", "targets", 3},
        Want{"rel/beta/b.bin", "targets/releases/beta", 4}, Want{"any.bin", "targets/all", 3}}) {
    // The requests are cleared before each lookup, so the one timestamp request seen after it
    // belongs to that lookup: even a repository already loaded asks for the timestamp again each
    // time.
    remote->ClearRequests();
    SignedTarget got;
    ASSERT_FALSE(Lookup(*r, w.name, &got)) << w.name;
    EXPECT_EQ(got.role, w.role) << w.name;
    EXPECT_EQ(got.length, w.length) << w.name;
    EXPECT_FALSE(got.custom) << w.name;
    EXPECT_EQ(remote->requested_files(), std::vector<std::string>{"timestamp.json"}) << w.name;
  }
  EXPECT_EQ(Lookup(*r, "nosuch").Text(), "No valid trust data for nosuch");
}

// Targets delegating to leaves a0..a2, p (with children p/c0, p/c1 of its
// own) and leaves a3, a4, in that order; each role signs "<role>.bin".
// change(role, spec) may alter a delegation before it is signed.
tufsigner::Repo ForkedRepo(
    const std::function<void(const std::string&, tufsigner::Role&)>& change = nullptr) {
  auto repo = MakeRepo(KeyType::kEd25519);
  auto delegate = [&](const std::string& parent, const std::string& role) {
    // Delegate hands back the new role, and change gets to alter it here, before Build() signs
    // anything. A threshold or expiry set through it is therefore part of correctly signed
    // metadata.
    auto& d = repo.Delegate(parent, role, {Key::Generate(KeyType::kEd25519)},
                            std::vector<std::string>{""});
    // The default nullptr makes an empty std::function, and calling that would throw, hence the
    // test.
    if (change) change(role, d);
    repo.AddTarget(role, role + ".bin", role);
  };
  for (const char* role : {"targets/a0", "targets/a1", "targets/a2", "targets/p"}) {
    delegate("targets", role);
  }
  delegate("targets/p", "targets/p/c0");
  delegate("targets/p", "targets/p/c1");
  // a3 and a4 are added last so that p has siblings on both sides. Its children must be walked
  // before them, which is what makes the reader wait for p before it knows what to ask for next.
  for (const char* role : {"targets/a3", "targets/a4"}) delegate("targets", role);
  return repo;
}

// A request goes out as soon as the order is known up to it: root and
// timestamp together, then the leaves of a run at once, up to a role with
// children of its own, whose children go out once it verified. Answers are
// taken in the walk's order; at most 64 requests are out ahead of it.
TEST_F(RepositoryTest, RequestsGoOutBeforeTheAnswersBeforeThem) {
  auto repo = ForkedRepo();
  auto remote = std::make_shared<FakeRemote>(kServer, kGun, repo.Build());
  auto r = Open(kGun, remote);
  // The target sits in the last child of p, yet a3 and a4 are fetched as well: a lookup refreshes
  // the whole tree first and searches it afterwards.
  ASSERT_FALSE(Lookup(*r, "targets/p/c1.bin"));
  // The fake server notes "> name" when a request goes out and "< name" when its answer is taken,
  // so one list shows how the two interleave.
  auto sent = [&](const char* role) { return "> " + ByHash(repo, role); };
  auto got = [&](const char* role) { return "< " + ByHash(repo, role); };
  // The wait points can be read off the list. The snapshot's name comes from the timestamp, the
  // names of the delegated files from the snapshot, and their order from targets. After p is sent,
  // nothing more goes out until p's answer is in, since its children come before a3.
  EXPECT_EQ(
      remote->exchanges(),
      (std::vector<std::string>{
          "> root.json",        "> timestamp.json",   "< root.json",      "< timestamp.json",
          sent("snapshot"),     got("snapshot"),      sent("targets"),    got("targets"),
          sent("targets/a0"),   sent("targets/a1"),   sent("targets/a2"), sent("targets/p"),
          got("targets/a0"),    got("targets/a1"),    got("targets/a2"),  got("targets/p"),
          sent("targets/p/c0"), sent("targets/p/c1"), sent("targets/a3"), sent("targets/a4"),
          got("targets/p/c0"),  got("targets/p/c1"),  got("targets/a3"),  got("targets/a4")}));

  // A flat run longer than the window.
  auto flat = MakeRepo(KeyType::kEd25519);
  // More leaves than the 64 requests allowed ahead, so the limit is reached and must hold back the
  // other 36 until answers are taken.
  constexpr int kLeaves = 100;
  std::vector<std::string> leaves;
  for (int i = 0; i < kLeaves; ++i) {
    leaves.push_back("targets/l" + std::to_string(i));
    flat.Delegate("targets", leaves.back(), {Key::Generate(KeyType::kEd25519)},
                  std::vector<std::string>{""});
    flat.AddTarget(leaves.back(), leaves.back() + ".bin", "leaf");
  }
  // The first repository is closed before its folder is deleted. With the folder gone, the flat
  // repository is trusted afresh rather than measured against the root cached for the forked one.
  r.reset();
  std::filesystem::remove_all(trust_dir_);
  auto flat_remote = std::make_shared<FakeRemote>(kServer, kGun, flat.Build());
  auto flat_r = Open(kGun, flat_remote);
  ASSERT_FALSE(Lookup(*flat_r, "targets/l99.bin"));
  std::vector<std::string> order;
  int ahead = 0, most = 0;
  for (const auto& x : flat_remote->exchanges()) {
    // Keeps the leaves' exchanges alone. The file of targets itself starts with "targets." and so
    // does not match "targets/l".
    if (!x.starts_with("> targets/l") && !x.starts_with("< targets/l")) continue;
    // Sends count up and answers count down, so ahead is the number of requests still open. After
    // "> l0", "> l1", "< l0" it is 1, and most stays at 2.
    ahead += x[0] == '>' ? 1 : -1;
    most = std::max(most, ahead);
    // Cuts the role out of the exchange: in "> targets/l7.<digest>.json" the first dot is at 12,
    // so 10 characters from position 2 give "targets/l7".
    if (x[0] == '>') order.push_back(x.substr(2, x.find('.') - 2));
  }
  EXPECT_EQ(order, leaves) << "in the walk's order";
  // An exact match, so the test fails both when the window is overrun and when requests go out
  // more slowly than they may.
  EXPECT_EQ(most, 64);
}

// A role that does not verify, or whose request fails, has its children
// never requested; the first failure in the walk's order is the one
// reported, whatever answers after it said.
TEST_F(RepositoryTest, ChildrenOfARoleThatDoesNotVerifyAreNeverRequested) {
  // Overrides are listed by role and missing_p is a flag because file names hold a digest. Both
  // are turned into real names in the loop, once the case's repository is built.
  struct Case {
    const char* name;
    std::function<void(const std::string&, tufsigner::Role&)> change;
    std::vector<std::pair<std::string, FakeOverride>> overrides;  // by role
    std::string want;                // the lookup's failure; "" when it finds a3's target
    bool missing_p;                  // the failure is p's file not found
    std::vector<std::string> never;  // roles never requested
  };
  const std::vector<std::string> children = {"targets/p/c0", "targets/p/c1"};
  // When p is skipped the walk goes on to a3 and a4, and just p's children stay unrequested. When
  // p's request fails, the refresh ends there, so the siblings after it are not requested either.
  const std::vector<std::string> past_p = {"targets/p/c0", "targets/p/c1", "targets/a3",
                                           "targets/a4"};
  // In the last case a1 and p are requested in the same run, so both failures are already on their
  // way. The 503 is reported because a1 comes first in the walk, whichever answer arrives first.
  const Case cases[] = {
      {"p expired",
       [](const std::string& role, tufsigner::Role& d) {
         if (role == "targets/p") d.expires = TimeOf("2029-06-01T00:00:00Z");
       },
       {},
       "",
       false,
       children},
      {"p short of its threshold",
       [](const std::string& role, tufsigner::Role& d) {
         if (role == "targets/p") d.threshold = 2;
       },
       {},
       "",
       false,
       children},
      {"p not found", nullptr, {{"targets/p", Status(404)}}, "", true, past_p},
      {"a1 refused before p went missing",
       nullptr,
       {{"targets/a1", Status(503)}, {"targets/p", Status(404)}},
       "unable to reach trust server at this time: 503.",
       false,
       past_p},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one trust folder. Without this, the second case would start from the first
    // one's cached root, which belongs to a repository with other keys.
    std::filesystem::remove_all(trust_dir_);
    auto repo = ForkedRepo(c.change);
    auto remote = std::make_shared<FakeRemote>(kServer, kGun, repo.Build());
    // Overrides go in after Build(), because the name each one is keyed by depends on the bytes
    // just built.
    for (const auto& [role, o] : c.overrides) remote->Override(ByHash(repo, role), o);
    auto r = Open(kGun, remote);
    std::string want = c.want;
    if (c.missing_p) {
      const std::string file = ByHash(repo, "targets/p");
      // Dropping the 5 characters of ".json" leaves "targets/p." and the digest, which is how the
      // failure names the file that was not found.
      want = file.substr(0, file.size() - 5) +
             " trust data unavailable.  Has a notary repository been initialized?";
    }
    EXPECT_EQ(Lookup(*r, "targets/a3.bin").Text(), want);
    const auto requested = remote->requested_files();
    for (const auto& role : c.never) {
      EXPECT_EQ(std::count(requested.begin(), requested.end(), ByHash(repo, role)), 0) << role;
    }
  }
}

TEST_F(RepositoryTest, SearchIsBreadthFirstAndBoundByDelegatedPaths) {
  auto repo = MakeRepo();
  repo.Delegate("targets", "targets/a", {Key::Generate()}, std::vector<std::string>{"x/"});
  // "q" has no slash at its end and still covers "q-prefix": delegated paths are compared as plain
  // string prefixes, not as folders or patterns.
  repo.Delegate("targets", "targets/b", {Key::Generate()}, std::vector<std::string>{"x/", "q"});
  // y/ lies outside the parent's x/ and is dropped, while x/sub/ lies inside it and is kept. That
  // is why x/sub/3 is found below and y/4 is not, though the same role signs both.
  repo.Delegate("targets/a", "targets/a/c", {Key::Generate()},
                std::vector<std::string>{"y/", "x/sub/"});
  // A delegation with no paths at all grants nothing, unlike one with the path "", which covers
  // any name its parent covers.
  repo.Delegate("targets", "targets/none", {Key::Generate()}, std::nullopt);
  // A child may only narrow its parent's paths: "" under "x/" keeps nothing.
  repo.Delegate("targets/b", "targets/b/wide", {Key::Generate()}, std::vector<std::string>{""});
  repo.AddTarget("targets/b/wide", "x/9", "wider than its parent");
  repo.AddTarget("targets/a", "x/1", "from a");
  repo.AddTarget("targets/b", "x/1", "from b");       // a is listed first
  repo.AddTarget("targets/a/c", "x/2", "from c");     // deeper than b
  repo.AddTarget("targets/b", "x/2", "from b, 2");    // b is nearer to targets
  repo.AddTarget("targets/a/c", "x/sub/3", "c");      // inside a's paths
  repo.AddTarget("targets/a/c", "y/4", "outside a");  // a cannot hand out y/
  repo.AddTarget("targets/b", "z/5", "outside b");    // b's paths do not cover it
  repo.AddTarget("targets/b", "q-prefix", "plain prefix, no glob");
  repo.AddTarget("targets/none", "n", "a role without paths matches nothing");
  auto remote = std::make_shared<FakeRemote>(kServer, kGun, repo.Build());
  auto r = Open(kGun, remote);

  struct Want {
    const char* name;
    const char* role;  // nullptr: not found
    int64_t length;
  };
  // For x/1 the two contents are equally long and the role tells them apart. For x/2 the 9 bytes
  // of "from b, 2" also rule out the 6 bytes of "from c".
  for (const Want& w :
       {Want{"x/1", "targets/a", 6}, Want{"x/2", "targets/b", 9}, Want{"x/sub/3", "targets/a/c", 1},
        Want{"y/4", nullptr, 0}, Want{"z/5", nullptr, 0}, Want{"q-prefix", "targets/b", 21},
        Want{"n", nullptr, 0}, Want{"x/9", nullptr, 0}}) {
    SignedTarget t;
    auto err = Lookup(*r, w.name, &t);
    // The names refused here are all present in signed files. They fail because no role that lists
    // them was given their path, and the text is the same as for a name that exists nowhere.
    if (w.role == nullptr) {
      EXPECT_EQ(err.Text(), std::string("No valid trust data for ") + w.name);
    } else {
      ASSERT_FALSE(err) << w.name << ": " << err;
      EXPECT_EQ(t.role, w.role) << w.name;
      EXPECT_EQ(t.length, w.length) << w.name;
    }
  }
}

// Enough targets to make targets.json larger than 1 MiB.
void AddManyTargets(tufsigner::Repo& repo) {
  // 1 MiB over 6000 entries is about 175 bytes each, and the two base64 digests alone take 44 + 88
  // of them. A case below asserts the resulting size, so thinner entries would be noticed there.
  for (int i = 0; i < 6000; ++i) repo.AddTarget("targets", "many/" + std::to_string(i), "x");
}

// Puts n signatures under the first one's key ID in front of it, each the
// good one with a byte changed.
void AlteredSignaturesFirst(tufsigner::Role& role, int n) {
  // n is captured by value because the edit runs later, during Build(), when this function has
  // returned. It changes the envelope after signing, so the signed part stays as it was and the
  // good signature still fits it.
  role.edit_envelope = [n](json&, json& sigs) {
    // A copy, not a reference: the inserts below shift the array under sigs[0].
    const json good = sigs[0];
    std::string raw;
    ASSERT_TRUE(Base64Decode(good["sig"].get<std::string>(), &raw));
    for (int i = 0; i < n; ++i) {
      json bad = good;
      std::string altered = raw;
      // Each copy has another byte changed, so no two bad signatures are equal. n must stay below
      // the length of the signature in bytes, as it is used as an index into it.
      altered[static_cast<size_t>(i)] ^= 1;
      bad["sig"] = Base64Encode(altered);
      // Inserting at the front moves the good signature back by one each time. For n = 2 the order
      // is bad 1, bad 0, good, so a reader has to try n + 1 signatures to reach it.
      sigs.insert(sigs.begin(), bad);
    }
  };
}

// Adds to role's delegations one to name (no keys, every path).
void DelegateTo(tufsigner::Role& role, std::string name) {
  // Unlike edit_envelope, this edit happens before signing, so the added delegation carries a
  // valid signature. The cases that use it then show that the name is refused even when a trusted
  // key vouches for it.
  role.edit_signed = [name](json& s) {
    s["delegations"]["roles"].push_back({{"keyids", json::array()},
                                         {"name", name},
                                         {"paths", json::array({""})},
                                         {"threshold", 1}});
  };
}

// One manipulation per case, and the text the lookup of hello.txt fails with.
TEST_F(RepositoryTest, BrokenRepositoriesFailWithTheirText) {
  // manipulate works on the repository before Build(), so its changes are signed unless it uses an
  // edit meant for later. edit_files works on the finished files and so plays the part of a server
  // or network that alters them.
  struct Case {
    const char* what;
    std::function<void(tufsigner::Repo&)> manipulate;
    std::string want;
    // Changes the served files after building; may fill in the wanted text.
    std::function<void(tufsigner::Repo&, Files&, std::string*)> edit_files = nullptr;
    // A role whose file must not be in the cache afterwards.
    const char* not_cached = nullptr;
  };
  const std::string leaves =
      "could not validate the path to a trusted root: unable to retrieve valid leaf certificates";
  const std::string integrity =
      "could not validate the path to a trusted root: failed to validate integrity of roots";
  // Replaces the root's key with a new one whose certificate differs from an acceptable one by
  // what change sets. Starting from RootCertOptions keeps other certificate rules from being the
  // cause of the failure.
  auto root_cert = [](tufsigner::Repo& repo, auto change) {
    tufsigner::CertOptions o = repo.RootCertOptions();
    change(o);
    repo.root().keys = {Key::Generate().WithCertificate(o)};
  };
  const Case cases[] = {
      {"timestamp signed by an unlisted key",
       [](auto& repo) { repo.timestamp().signers = {Key::Generate(KeyType::kEd25519)}; },
       "valid signatures did not meet threshold for timestamp"},
      {"snapshot below threshold", [](auto& repo) { repo.snapshot().threshold = 2; },
       "valid signatures did not meet threshold for snapshot"},
      {"targets threshold 0", [](auto& repo) { repo.targets().threshold = 0; },
       "valid signatures did not meet threshold for targets"},
      {"targets threshold -1", [](auto& repo) { repo.targets().threshold = -1; },
       "valid signatures did not meet threshold for targets"},
      {"one key listed bare and as a certificate counts once",
       [](auto& repo) {
         Key k = Key::Generate();
         // Two entries are listed and the threshold is 2, but behind both is the one key k. The
         // threshold counts distinct keys, so this role has one valid signer.
         repo.targets().keys = {k.WithCertificate("t"), k.Bare()};
         repo.targets().threshold = 2;
       },
       "valid signatures did not meet threshold for targets"},
      {"one key listed with its point uncompressed and compressed counts once",
       [](auto& repo) {
         Key k = Key::Generate();
         repo.targets().keys = {k.Bare(), k.Compressed()};
         // The signers are named so that both encodings of the key really sign. The role falls
         // short because they are one key, not because a signature is absent.
         repo.targets().signers = std::vector<Key>{k.Bare(), k.Compressed()};
         repo.targets().threshold = 2;
       },
       "valid signatures did not meet threshold for targets"},
      {"one key signing twice counts once",
       [](auto& repo) {
         Key k = Key::Generate();
         repo.targets().keys = {k};
         // Two signatures by the same key, the simplest way to reach the number 2 without a second
         // signer.
         repo.targets().signers = std::vector<Key>{k, k};
         repo.targets().threshold = 2;
       },
       "valid signatures did not meet threshold for targets"},
      {"key ID that is not the key's digest",
       [](auto& repo) { repo.targets().keys = {Key::Generate().WithId(std::string(64, 'a'))}; },
       "valid signatures did not meet threshold for targets"},
      {"the good signature behind as many bad ones under its key ID as are checked",
       [](auto& repo) { AlteredSignaturesFirst(repo.targets(), kMaxSignaturesPerKeyId); },
       "valid signatures did not meet threshold for targets"},
      {"unknown signature method",
       [](auto& repo) {
         // A signature whose method is not known is passed over like a wrong one, so the failure
         // is the unmet threshold. It is not an error in the file's format.
         repo.targets().edit_envelope = [](json&, json& sigs) { sigs[0]["method"] = "rsapss"; };
       },
       "valid signatures did not meet threshold for targets"},
      {"signature not base64",
       [](auto& repo) {
         repo.targets().edit_envelope = [](json&, json& sigs) { sigs[0]["sig"] = "!!"; };
       },
       "valid signatures did not meet threshold for targets"},
      {"malformed signature entry",
       [](auto& repo) {
         // An entry of the wrong shape is an error in the file itself, in contrast to the two
         // cases before it, where the entry is well formed and just does not count.
         repo.targets().edit_envelope = [](json&, json& sigs) { sigs[0] = json::array(); };
       },
       "tuf: invalid targets metadata: bad signature entry"},
      {"signature entry without its signature",
       [](auto& repo) {
         repo.targets().edit_envelope = [](json&, json& sigs) { sigs[0].erase("sig"); };
       },
       "tuf: invalid targets metadata: bad signature entry"},
      {"signature entry with a member that has no canonical form",
       [](auto& repo) {
         // Canonical JSON has no form for fractions. The rule covers the signature entries as
         // well, though they are outside the signed part.
         repo.targets().edit_envelope = [](json&, json& sigs) { sigs[0]["note"] = 1.5; };
       },
       "tuf: invalid targets metadata: canonical json: floating-point numbers are not allowed"},
      {"a member name given twice",
       [](auto& repo) {
         repo.targets().edit_bytes = [](std::string& b) {
           // Replacing zero characters inserts the text, so the file reads "version":99 followed
           // by the true "version". Readers may differ on which of two equal names wins, so the
           // file is refused instead of choosing one.
           b.replace(b.find("\"version\":"), 0, "\"version\":99,");
         };
       },
       "tuf: invalid targets metadata: duplicate key version"},
      {"changed after signing",
       [](auto& repo) { repo.targets().edit_envelope = [](json& s, json&) { s["version"] = 9; }; },
       "valid signatures did not meet threshold for targets"},
      {"no signatures",
       [](auto& repo) {
         repo.timestamp().edit_envelope = [](json&, json& sigs) { sigs = json::array(); };
       },
       "tuf: data has no signatures"},
      {"timestamp expired",
       [](auto& repo) { repo.timestamp().expires = TimeOf("2029-12-31T23:00:00Z"); },
       "timestamp expired at Mon Dec 31 23:00:00 UTC 2029"},
      {"snapshot expired",
       [](auto& repo) { repo.snapshot().expires = TimeOf("2029-03-04T05:06:07.5Z"); },
       "snapshot expired at Sun Mar 4 05:06:07 UTC 2029"},
      {"targets expired",
       [](auto& repo) { repo.targets().expires = TimeOf("2030-01-01T00:00:30Z"); },
       "targets expired at Tue Jan 1 00:00:30 UTC 2030"},
      {"targets bytes changed on the wire", [](auto&) {}, "",
       [](auto& repo, Files& files, std::string* want) {
         std::string& bytes = files[ByHash(repo, "targets")];
         // Flipping one bit keeps the length, so the length check passes and the digest has to
         // catch the change. The expected text takes the digest from repo.built, which still holds
         // the unaltered bytes; files is a copy.
         bytes[bytes.size() / 2] ^= 1;
         *want = "sha256 checksum for targets did not match: expected " +
                 testutil::Hex(Sha256(repo.built("targets").bytes));
       }},
      {"snapshot longer than listed: cut at the listed length", [](auto&) {}, "",
       [](auto& repo, Files& files, std::string* want) {
         // Trailing spaces would leave the JSON valid, so it is the length listed in the timestamp
         // that exposes them.
         files[ByHash(repo, "snapshot")] += "    ";
         *want = "trust server returned a bad response.";  // its length is declared
       }},
      {"only the sha512 listed for targets is wrong",
       [](auto& repo) {
         repo.targets().edit_meta = [](json& e) {
           // 64 bytes is the size of a SHA-512 digest, so the entry is well formed and prints as
           // 128 hex digits. The sha256 beside it is still right, which shows that one matching
           // digest is not enough: each supported one listed has to match.
           e["hashes"]["sha512"] = Base64Encode(std::string(64, '\0'));
         };
       },
       "sha512 checksum for targets did not match: expected " + std::string(128, '0')},
      {"no supported checksum for targets",
       [](auto& repo) {
         // An entry with nothing but an unsupported algorithm is refused, not treated as having no
         // checksum to check.
         repo.targets().edit_meta = [](json& e) { e["hashes"] = {{"md5", "AAAA"}}; };
       },
       "no checksums for supported algorithms were provided for targets"},
      // A large file is hashed while it is read; the checksums still decide first.
      {"large targets no longer JSON on the wire: the checksum fails, not the reading",
       AddManyTargets, "",
       [](auto& repo, Files& files, std::string* want) {
         std::string& bytes = files[ByHash(repo, "targets")];
         // Makes sure the file is past 1 MiB, so that the case covers a large file as intended. A
         // failed ASSERT leaves just this lambda, and the case then fails on its empty wanted
         // text.
         ASSERT_GT(bytes.size(), 1u << 20);
         // With "[" in place of "{" the text stops being JSON at its first byte. A reader that
         // parses while hashing meets that error long before the digest is complete, and must
         // still report the checksum.
         bytes[0] = '[';
         *want = "sha256 checksum for targets did not match: expected " +
                 testutil::Hex(Sha256(repo.built("targets").bytes));
       }},
      {"large targets whose listed sha512 is wrong",
       [](auto& repo) {
         AddManyTargets(repo);
         repo.targets().edit_meta = [](json& e) {
           e["hashes"]["sha512"] = Base64Encode(std::string(64, '\0'));
         };
       },
       "sha512 checksum for targets did not match: expected " + std::string(128, '0')},
      {"large targets below threshold",
       [](auto& repo) {
         AddManyTargets(repo);
         repo.targets().threshold = 2;
       },
       "valid signatures did not meet threshold for targets"},
      {"malformed JSON",
       [](auto& repo) { repo.targets().edit_bytes = [](std::string& b) { b.pop_back(); }; },
       "tuf: invalid targets metadata: invalid JSON"},
      {"wrong member type",
       [](auto& repo) { repo.snapshot().edit_signed = [](json& s) { s["version"] = "2"; }; },
       "tuf: invalid snapshot metadata: bad version"},
      {"missing member",
       [](auto& repo) { repo.timestamp().edit_signed = [](json& s) { s.erase("expires"); }; },
       "tuf: invalid timestamp metadata: bad expiry date"},
      {"timestamp lists no snapshot",
       [](auto& repo) {
         // The file is correctly signed and fails for what it lacks. The last member of the case
         // then checks that it was not saved, since a cached copy would be the base for later
         // lookups.
         repo.timestamp().edit_signed = [](json& s) { s["meta"].erase("snapshot"); };
       },
       "tuf: invalid timestamp metadata: missing snapshot", nullptr, "timestamp"},
      {"snapshot lists no root",
       [](auto& repo) { repo.snapshot().edit_signed = [](json& s) { s["meta"].erase("root"); }; },
       "tuf: invalid snapshot metadata: missing root", nullptr, "snapshot"},
      {"snapshot lists no targets",
       [](auto& repo) {
         repo.snapshot().edit_signed = [](json& s) { s["meta"].erase("targets"); };
       },
       "tuf: invalid snapshot metadata: missing targets", nullptr, "snapshot"},
      {"targets delegates to root", [](auto& repo) { DelegateTo(repo.targets(), "root"); },
       "tuf: invalid targets metadata: bad delegated role name \"root\"", nullptr, "targets"},
      {"targets delegates above itself",
       [](auto& repo) { DelegateTo(repo.targets(), "targets/../x"); },
       "tuf: invalid targets metadata: bad delegated role name \"targets/../x\"", nullptr,
       "targets"},
      {"a delegation that is not an object",
       [](auto& repo) {
         // The array holds a number where an object is expected. The reader has to notice the type
         // before it looks for a name inside.
         repo.targets().edit_signed = [](json& s) { s["delegations"]["roles"].push_back(7); };
       },
       "tuf: invalid targets metadata: delegation without a name", nullptr, "targets"},
      {"a delegated role delegates to a sibling",
       [](auto& repo) {
         repo.Delegate("targets", "targets/releases", {Key::Generate()},
                       std::vector<std::string>{""});
         // The role is delegated properly first, so its own file is accepted as a signer's work.
         // Its fault is the name it hands out: a role may delegate just below itself, and
         // targets/other is beside targets/releases, not under it.
         DelegateTo(repo.role("targets/releases"), "targets/other");
       },
       "tuf: invalid targets/releases metadata: bad delegated role name \"targets/other\"", nullptr,
       "targets/releases"},
      {"absurd length",
       [](auto& repo) {
         // This is 2^64 - 1: it fits an unsigned 64-bit integer but not the signed length of a
         // target, where a plain conversion would turn it into -1.
         repo.targets().targets["hello.txt"]["length"] = json::parse("18446744073709551615");
       },
       "tuf: invalid targets metadata: target \"hello.txt\": bad target length"},
      {"wrong _type",
       [](auto& repo) { repo.targets().edit_signed = [](json& s) { s["_type"] = "Snapshot"; }; },
       "tuf: invalid targets metadata: wrong type \"Snapshot\""},
      {"root certificate for another name",
       [&](auto& repo) { root_cert(repo, [](auto& o) { o.cn = "other"; }); }, leaves},
      {"root certificate is a CA",
       [&](auto& repo) { root_cert(repo, [](auto& o) { o.ca = true; }); }, leaves},
      {"root certificate signed with SHA-1",
       [&](auto& repo) {
         root_cert(repo, [](auto& o) { o.digest = tufsigner::CertDigest::kSha1; });
       },
       leaves},
      {"root certificate expired",
       [&](auto& repo) {
         root_cert(repo, [](auto& o) { o.not_after = TimeOf("2029-12-31T00:00:00Z"); });
       },
       leaves},
      {"root certificate valid only from the day after tomorrow",
       [&](auto& repo) {
         // Two minutes and a day after kRepoNow, so just beyond the one day of tolerance.
         // AcceptedVariants has the matching certificate from 23:00 on the first day, which
         // passes.
         root_cert(repo, [](auto& o) { o.not_before = TimeOf("2030-01-02T00:02:00Z"); });
       },
       leaves},
      {"root certificate with a 1024-bit RSA key",
       [](auto& repo) {
         repo.root().keys = {
             Key::Generate(KeyType::kRsa1024).WithCertificate(repo.RootCertOptions())};
       },
       leaves},
      {"root key not a certificate", [](auto& repo) { repo.root().keys = {Key::Generate()}; },
       leaves},
      {"root signed by a key it does not list",
       [](auto& repo) { repo.root().signers = std::vector<Key>{repo.NewRootKey()}; }, integrity},
      {"root threshold 2 met by two certificates of one key",
       [](auto& repo) {
         Key k = Key::Generate();
         // Two certificates over the same key make two entries in the root. As with targets, they
         // count as one signer, so holding one private key cannot meet a threshold of 2.
         repo.root().keys = {k.WithCertificate(repo.RootCertOptions()),
                             k.WithCertificate(repo.RootCertOptions())};
         repo.root().threshold = 2;
       },
       integrity},
      {"root expired", [](auto& repo) { repo.root().expires = TimeOf("2030-01-01T00:00:59Z"); },
       "root expired at Tue Jan 1 00:00:59 UTC 2030"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto repo = MakeRepo();
    c.manipulate(repo);
    Files files = repo.Build();
    std::string want = c.want;
    // Runs after Build() and before the files are handed to the fake server. The wanted text is a
    // copy because some cases can write it just now, when the digests are known.
    if (c.edit_files) c.edit_files(repo, files, &want);
    // A folder for each case, so that a root or timestamp cached by an earlier case cannot take
    // part in this one.
    trust_dir_ = root_ + "/case" + std::to_string(n++);
    auto r = Open(kGun, std::make_shared<FakeRemote>(kServer, kGun, files));
    EXPECT_EQ(Lookup(*r, "hello.txt").Text(), want);
    if (c.not_cached != nullptr) {
      const std::string metadata = trust_dir_ + "/tuf/" + kGun + "/metadata/";
      // The root must be there. This proves that the path is right and that the refresh came past
      // the root, without which the next check would pass for a mistyped folder as well.
      EXPECT_TRUE(std::filesystem::exists(metadata + "root.json"));
      EXPECT_FALSE(std::filesystem::exists(metadata + c.not_cached + ".json"));
    }
  }
  EXPECT_TRUE(log_.Has("error: Metadata for snapshot expired"));
}

// The counterpart of the broken cases: several entries here lie just on the other side of a limit
// tested there, so a limit moved in either direction breaks one of the two tests.
TEST_F(RepositoryTest, AcceptedVariants) {
  // Each still verifies: the lookup of hello.txt succeeds.
  struct Case {
    const char* what;
    std::function<void(tufsigner::Repo&)> manipulate;
  };
  const Case cases[] = {
      {"unknown members are signed and kept",
       [](auto& repo) {
         // The signature covers these members and characters too. A reader that dropped the
         // unknown member, or escaped "<" and "&" when writing the canonical form, would check the
         // signature against other bytes and refuse the file.
         repo.targets().extra["x-future"] = json{{"z", {1, 2}}, {"a", "<&>\xE2\x80\xA8"}};
       }},
      {"certificate valid from tomorrow (one day of tolerance)",
       [](auto& repo) {
         tufsigner::CertOptions o = repo.RootCertOptions();
         o.not_before = TimeOf("2030-01-01T23:00:00Z");
         repo.root().keys = {Key::Generate().WithCertificate(o)};
       }},
      {"RSA root certificate",
       [](auto& repo) {
         repo.root().keys = {
             Key::Generate(KeyType::kRsa2048).WithCertificate(repo.RootCertOptions())};
       }},
      {"threshold 2 of two distinct keys",
       [](auto& repo) {
         // The two keys are also of different types, so the count does not depend on signatures
         // sharing one method.
         repo.targets().keys = {Key::Generate(), Key::Generate(KeyType::kEd25519)};
         repo.targets().threshold = 2;
       }},
      {"targets signed with a bare RSA key",
       [](auto& repo) { repo.targets().keys = {Key::Generate(KeyType::kRsa2048).Bare()}; }},
      {"an extra signature by an unknown key",
       [](auto& repo) {
         // The unknown key signs first. Its signature is passed over and the listed key's one
         // after it meets the threshold of 1.
         repo.targets().signers = std::vector<Key>{Key::Generate(), repo.targets().keys[0]};
       }},
      {"a bad signature before the good one under its key ID",
       [](auto& repo) { AlteredSignaturesFirst(repo.targets(), 1); }},
      {"another key's signature before the good one under its key ID",
       [](auto& repo) {
         repo.targets().edit_envelope = [](json& s, json& sigs) {
           json other = sigs[0];
           // A real signature over the very bytes that are signed, but made by a new key and filed
           // under the listed key's ID. It has the right form and fails just on the key, and the
           // search must go on to the next entry.
           other["sig"] = Base64Encode(Key::Generate().Sign(tufsigner::Canonical(s)));
           sigs.insert(sigs.begin(), other);
         };
       }},
      {"the good signature behind one bad one fewer than are checked",
       [](auto& repo) { AlteredSignaturesFirst(repo.targets(), kMaxSignaturesPerKeyId - 1); }},
      {"a delegation to a name deeper than a child is skipped",
       [](auto& repo) {
         // targets may delegate to targets/a but not directly to targets/a/b. Such a name is below
         // the delegating role, so the file is not refused as it is for a sibling, and the
         // delegation is merely left out.
         repo.Delegate("targets", "targets/a/b", {Key::Generate()}, std::vector<std::string>{""});
       }},
      {"a delegation left without keys is skipped",
       [](auto& repo) {
         repo.Delegate("targets", "targets/releases", {Key::Generate()},
                       std::vector<std::string>{""});
         repo.AddTarget("targets/releases", "rel.txt", "r");
         repo.targets().edit_signed = [](json& s) {
           // null, not an empty list or object, for the keys and for the role's key IDs. Both have
           // to be read as "none" for the file to be accepted; index 0 is the one delegation made
           // above.
           s["delegations"]["keys"] = nullptr;
           s["delegations"]["roles"][0]["keyids"] = nullptr;
         };
       }},
      {"timestamp lists no sha256 for the snapshot",
       [](auto& repo) {
         // edit_meta changes the entry that describes the snapshot, which is kept in the
         // timestamp. The sha512 stays, so the snapshot's bytes can still be checked.
         repo.snapshot().edit_meta = [](json& e) { e["hashes"].erase("sha256"); };
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto repo = MakeRepo();
    c.manipulate(repo);
    trust_dir_ = root_ + "/ok" + std::to_string(n++);
    auto remote = std::make_shared<FakeRemote>(kServer, kGun, repo.Build());
    auto r = Open(kGun, remote);
    auto err = Lookup(*r, "hello.txt");
    EXPECT_FALSE(err) << err;
  }
}

TEST_F(RepositoryTest, SnapshotWithoutSha256IsRequestedByName) {
  auto repo = MakeRepo();
  repo.snapshot().edit_meta = [](json& e) { e["hashes"].erase("sha256"); };
  auto remote = std::make_shared<FakeRemote>(kServer, kGun, repo.Build());
  auto r = Open(kGun, remote);
  ASSERT_FALSE(Lookup(*r, "hello.txt"));
  // Requests 0 and 1 are the root and the timestamp. By-hash names are made from the sha256, so
  // without it the plain name is asked for, even though a sha512 is listed.
  EXPECT_EQ(remote->requested_files()[2], "snapshot.json");
}

TEST_F(RepositoryTest, ByteCapsFollowTheFileKind) {
  auto repo = MakeRepo();
  auto remote = std::make_shared<FakeRemote>(kServer, kGun, repo.Build());
  auto r = Open(kGun, remote);
  ASSERT_FALSE(Lookup(*r, "hello.txt"));
  auto reqs = remote->requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].url, kServer + "/v2/" + kGun + "/_trust/tuf/root.json");
  // 104857600 is 100 MiB and 1048576 is 1 MiB. These are fixed caps for the two files fetched
  // before any signed length is known; the snapshot and targets are capped at the length listed
  // for them.
  EXPECT_EQ(reqs[0].max_bytes, 104857600);
  EXPECT_EQ(reqs[1].max_bytes, 1048576);
  EXPECT_EQ(reqs[2].max_bytes, static_cast<int64_t>(repo.built("snapshot").bytes.size()));
  EXPECT_EQ(reqs[3].max_bytes, static_cast<int64_t>(repo.built("targets").bytes.size()));

  // A listed length is trusted only up to 100 MiB.
  auto big = MakeRepo();
  // 2^40 bytes, far over the cap. The lookup still succeeds, so a listed length is the most that
  // may be read and not a size the file must have.
  big.targets().edit_meta = [](json& e) { e["length"] = int64_t{1} << 40; };
  auto big_remote = std::make_shared<FakeRemote>(kServer, kGun, big.Build());
  trust_dir_ = root_ + "/big";
  auto big_repo = Open(kGun, big_remote);
  ASSERT_FALSE(Lookup(*big_repo, "hello.txt"));
  EXPECT_EQ(big_remote->requests().back().max_bytes, 104857600);

  // A body sent without a length (chunked) is cut at the cap and then fails
  // its checksum.
  const std::string snapshot = ByHash(repo, "snapshot");
  FakeOverride longer;
  // The four spaces in front push the last four bytes of the snapshot past the cap. What is read
  // has exactly the listed length, and the digest is what tells it apart.
  longer.body = "    " + repo.built("snapshot").bytes;
  longer.declared_length = -1;
  remote->Override(snapshot, longer);
  // A new folder makes the reader fetch the snapshot again. With the cache filled at the top of
  // the test it would not ask for the file the override applies to.
  trust_dir_ = root_ + "/fresh";
  auto fresh = Open(kGun, remote);
  EXPECT_EQ(Lookup(*fresh, "hello.txt").Text(),
            "sha256 checksum for snapshot did not match: expected " +
                testutil::Hex(Sha256(repo.built("snapshot").bytes)));
}

// Failures of a request, as the user reads them.
TEST_F(RepositoryTest, ServerFailuresHaveTheirTexts) {
  // A body with more than one entry gives no single detail to show, so the user gets the general
  // text for the status. With one entry, its detail is shown instead.
  const std::string three_errors =
      R"({"errors":[{"code":"A","message":"a","detail":"one"},{"code":"B","message":"b","detail":"two"}]})";
  const std::string one_error = R"({"errors":[{"code":"A","message":"a","detail":"one"}]})";
  const int too_deep = 8 * kMaxJsonDepth;
  // The brackets are balanced, so this is valid JSON whose detail is also "one". If the depth
  // limit did not stop the reading, the lookup would answer "one" and the case would fail.
  const std::string deep_error = R"({"errors":[{"detail":"one","x":)" + std::string(too_deep, '[') +
                                 std::string(too_deep, ']') + "}]}";
  struct Case {
    std::string file;
    FakeOverride o;
    std::string want;
  };
  // Where one_error is followed by kMaxErrorBodySize spaces, the body is still valid JSON and is
  // refused for its size alone. The two declared lengths are each one byte over the cap of their
  // file.
  const Case cases[] = {
      {"root.json", Status(404), "127.0.0.1:4443 does not have trust data for " + kGun},
      {"timestamp.json", Status(404),
       "timestamp trust data unavailable.  Has a notary repository been initialized?"},
      {"timestamp.json", Status(401),
       "you are not authorized to perform this operation: server returned 401."},
      {"timestamp.json", Status(503), "unable to reach trust server at this time: 503."},
      {"timestamp.json", Status(400), "trust server rejected operation."},
      {"timestamp.json",
       Status(400, R"({"errors":[{"code":"INVALID","message":"m","detail":"the detail"}]})"),
       "the detail"},
      {"timestamp.json", Status(400, three_errors), "trust server rejected operation."},
      // An error body is read only whole, within 64 KiB, and not nested past
      // what metadata may be.
      {"timestamp.json", Status(400, one_error), "one"},
      {"timestamp.json", Status(400, one_error + std::string(kMaxErrorBodySize, ' ')),
       "trust server rejected operation."},
      {"timestamp.json", Status(400, deep_error), "trust server rejected operation."},
      {"timestamp.json", NoResponse("dial tcp 127.0.0.1:4443: connect: connection refused"),
       "dial tcp 127.0.0.1:4443: connect: connection refused"},
      {"root.json", Declared(104857601), "trust server returned a bad response."},
      {"timestamp.json", Declared(1048577), "trust server returned a bad response."},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " -> " + c.want);
    auto repo = MakeRepo();
    auto remote = std::make_shared<FakeRemote>(kServer, kGun, repo.Build());
    remote->Override(c.file, c.o);
    trust_dir_ = root_ + "/case" + std::to_string(n++);
    auto r = Open(kGun, remote);
    EXPECT_EQ(Lookup(*r, "hello.txt").Text(), c.want);
  }
}

TEST_F(RepositoryTest, MissingDelegatedFileFailsTheRefreshWithItsName) {
  auto repo = MakeRepo();
  repo.Delegate("targets", "targets/releases", {Key::Generate()}, std::vector<std::string>{""});
  repo.AddTarget("targets/releases", "a", "a");
  Files files = repo.Build();
  // The snapshot goes on listing the file, so this is a server that lost data, not a role that was
  // never published. hello.txt is in targets itself, yet its lookup fails, because the refresh has
  // to finish before the search.
  files.erase(ByHash(repo, "targets/releases"));
  auto r = Open(kGun, std::make_shared<FakeRemote>(kServer, kGun, files));
  std::string name = ByHash(repo, "targets/releases");
  EXPECT_EQ(Lookup(*r, "hello.txt").Text(),
            name.substr(0, name.size() - 5) +
                " trust data unavailable.  Has a notary repository been initialized?");
}

// A Remote whose every request fails with an HTTP client's URL error.
class UrlErrorRemote : public Remote {
 public:
  explicit UrlErrorRemote(std::string text) : text_(std::move(text)) {}
  // The arguments go unused, and neither the sink nor the response is touched. The caller has to
  // work from the returned error alone.
  corvane::error Get(const std::string&, int64_t, int64_t, BodySink*, RemoteResponse*) override {
    return corvane::error::Url(text_);
  }

 private:
  std::string text_;
};

TEST_F(RepositoryTest, UrlErrorsAreFormDecoded) {
  // Form decoding turns "+" into a space and "%2B" into "+", so "dial+tcp" becomes "dial tcp"
  // while "a%2Bb" becomes "a+b".
  auto r = Open(kGun, std::make_shared<UrlErrorRemote>(
                          "Get \"http://127.0.0.1:4443/v2/a%2Bb/x\": dial+tcp: refused"));
  EXPECT_EQ(Lookup(*r, "x").Text(), "Get \"http://127.0.0.1:4443/v2/a+b/x\": dial tcp: refused");
  EXPECT_EQ(log_.Count("error: unescape"), 0);

  auto bad = Open(kGun, std::make_shared<UrlErrorRemote>("Get \"http://h/a%zzb\": refused"));
  // "%zz" is no valid escape. The message is then shown whole and undecoded, and the failed
  // decoding goes to the log, so the user still sees the network error.
  EXPECT_EQ(Lookup(*bad, "x").Text(), "Get \"http://h/a%zzb\": refused");
  EXPECT_TRUE(log_.Has("error: unescape network error message failed: invalid URL escape \"%zz\""));
}

TEST_F(RepositoryTest, CachedTimestampOnlyForNetworkFailures) {
  auto repo = MakeRepo();
  auto remote = std::make_shared<FakeRemote>(kServer, kGun, repo.Build());
  auto r = Open(kGun, remote);
  ASSERT_FALSE(Lookup(*r, "hello.txt"));
  const std::string warning =
      "warning: Error while downloading remote metadata, using cached timestamp - this might not "
      "be the latest version available remotely";

  // The fallback covers a server that is away, failing, or refusing access, and an answer that
  // never came. A 400 is different: the server did handle the request and turned it down, so the
  // lookup below fails.
  for (FakeOverride o : {Status(404), Status(500), Status(401), NoResponse("connection reset")}) {
    remote->Override("timestamp.json", o);
    // Cleared each round, or the warning from the first round would satisfy the later ones.
    log_.Clear();
    auto err = Lookup(*r, "hello.txt");
    EXPECT_FALSE(err) << err;
    EXPECT_TRUE(log_.Has(warning));
  }

  remote->Override("timestamp.json", Status(400));
  log_.Clear();
  EXPECT_EQ(Lookup(*r, "hello.txt").Text(), "trust server rejected operation.");
  EXPECT_FALSE(log_.Has(warning));

  // A timestamp that arrives but does not verify is never replaced by the cache.
  remote->ClearOverrides();
  repo.timestamp().signers = {Key::Generate(KeyType::kEd25519)};
  // The version goes up so that the signature is the one thing wrong with this timestamp; it
  // cannot be refused as a rollback.
  repo.timestamp().version = 2;
  remote->SetFiles(repo.Build());
  log_.Clear();
  EXPECT_EQ(Lookup(*r, "hello.txt").Text(),
            "valid signatures did not meet threshold for timestamp");
  EXPECT_FALSE(log_.Has(warning));

  // Without a cached timestamp that can be used, a network failure fails the
  // lookup.
  remote->Override("timestamp.json", Status(500));
  // Cut to zero bytes, the cached timestamp exists but cannot be used. The case after it, with a
  // new folder, has no cached timestamp at all, and both must end in the server's failure.
  std::filesystem::resize_file(trust_dir_ + "/tuf/" + kGun + "/metadata/timestamp.json", 0);
  EXPECT_EQ(Lookup(*r, "hello.txt").Text(), "unable to reach trust server at this time: 500.");
  EXPECT_FALSE(log_.Has(warning));
  trust_dir_ = root_ + "/fresh";
  auto fresh = Open(kGun, remote);
  EXPECT_EQ(Lookup(*fresh, "hello.txt").Text(), "unable to reach trust server at this time: 500.");
}

TEST_F(RepositoryTest, RollbackIsRefused) {
  auto repo = MakeRepo();
  repo.snapshot().version = 5;
  auto remote = std::make_shared<FakeRemote>(kServer, kGun, repo.Build());
  auto r = Open(kGun, remote);
  ASSERT_FALSE(Lookup(*r, "hello.txt"));
  repo.snapshot().version = 3;
  // The timestamp moves forward from 1 to 2 while the snapshot it names goes back from 5 to 3. The
  // timestamp passes its own check and the snapshot is what gets refused.
  repo.timestamp().version = 2;
  remote->SetFiles(repo.Build());
  EXPECT_EQ(Lookup(*r, "hello.txt").Text(), "version 3 is lower than current version 5");

  repo.snapshot().version = 5;
  // The timestamp of version 2 was kept although the lookup that brought it failed at its
  // snapshot. That is why version 1, accepted at the start of the test, is now too low.
  repo.timestamp().version = 1;
  remote->SetFiles(repo.Build());
  EXPECT_EQ(Lookup(*r, "hello.txt").Text(), "version 1 is lower than current version 2");
}

// A timestamp (its key is on the server) naming last month's snapshot: that
// snapshot is shorter than the cached one, which still sets the floor.
TEST_F(RepositoryTest, RollbackToAShorterOlderSnapshotIsRefused) {
  auto repo = MakeRepo();
  auto remote = std::make_shared<FakeRemote>(kServer, kGun, repo.Build());
  auto r = Open(kGun, remote);
  ASSERT_FALSE(Lookup(*r, "hello.txt"));

  repo.AddTarget("targets", "hello.txt", "hello world, fixed\n");
  // Makes the version 2 snapshot 512 bytes longer than the others, so that the cached file exceeds
  // the length the later timestamp lists for version 1. A cached copy read just up to that length
  // would be cut short and could not supply its version.
  repo.snapshot().extra["x-grown"] = std::string(512, 'g');
  repo.targets().version = 2;
  repo.snapshot().version = 2;
  repo.timestamp().version = 2;
  remote->SetFiles(repo.Build());
  ASSERT_FALSE(Lookup(*r, "hello.txt"));
  const std::string cached_snapshot = repo.built("snapshot").bytes;

  repo.AddTarget("targets", "hello.txt", "hello world\n");
  repo.snapshot().extra = json::object();
  repo.targets().version = 1;
  repo.snapshot().version = 1;
  repo.timestamp().version = 3;
  remote->SetFiles(repo.Build());
  ASSERT_LT(repo.built("snapshot").bytes.size(), cached_snapshot.size());
  EXPECT_EQ(Lookup(*r, "hello.txt").Text(), "version 1 is lower than current version 2");
  // The refusal must leave the cache as it was. If the older snapshot had been written, the next
  // lookup would take version 1 as its floor.
  EXPECT_EQ(testutil::ReadFile(trust_dir_ + "/tuf/" + kGun + "/metadata/snapshot.json"),
            cached_snapshot);
}

TEST_F(RepositoryTest, NewPublishFetchesOnlyWhatChanged) {
  auto repo = MakeRepo(KeyType::kEd25519);
  repo.Delegate("targets", "targets/releases", {Key::Generate(KeyType::kEd25519)},
                std::vector<std::string>{""});
  repo.AddTarget("targets/releases", "a", "a");
  auto remote = std::make_shared<FakeRemote>(kServer, kGun, repo.Build());
  auto r = Open(kGun, remote);
  ASSERT_FALSE(Lookup(*r, "hello.txt"));

  // The root is signed again on every build (ECDSA); serve it unchanged, as
  // the server does.
  repo.root().edit_bytes = [old = repo.built("root").bytes](std::string& b) { b = old; };
  repo.AddTarget("targets", "new.txt", "new");
  ++repo.targets().version;
  ++repo.snapshot().version;
  ++repo.timestamp().version;
  remote->SetFiles(repo.Build());
  remote->ClearRequests();
  SignedTarget t;
  ASSERT_FALSE(Lookup(*r, "new.txt", &t));
  // targets/releases is not in the list: its Ed25519 signature comes out the same on each build,
  // so its digest in the new snapshot matches the cached file.
  EXPECT_EQ(remote->requested_files(),
            (std::vector<std::string>{"timestamp.json", ByHash(repo, "snapshot"),
                                      ByHash(repo, "targets")}));
}

TEST_F(RepositoryTest, RootRotationIsFollowedThroughEveryVersion) {
  auto repo = MakeRepo(KeyType::kEd25519);
  auto remote = std::make_shared<FakeRemote>(kServer, kGun, repo.Build());
  auto r = Open(kGun, remote);
  ASSERT_FALSE(Lookup(*r, "hello.txt"));

  // Three rotations take the root from version 1 to 4. The reader holds 1 and gets 4 by hash, so 2
  // and 3 are the versions it has to fetch by number to follow the chain of signatures.
  repo.RotateRoot();
  repo.RotateRoot();
  repo.RotateRoot();
  remote->SetFiles(repo.Build());
  remote->ClearRequests();
  ASSERT_FALSE(Lookup(*r, "hello.txt"));
  // The snapshot names a root the cache does not hold: the refresh fails, the
  // newest root comes by hash, the versions between in order, then the
  // refresh runs again on the new root.
  EXPECT_EQ(
      remote->requested_files(),
      (std::vector<std::string>{"timestamp.json", ByHash(repo, "snapshot"), ByHash(repo, "root"),
                                "2.root.json", "3.root.json", "timestamp.json"}));
  remote->ClearRequests();
  // A second lookup with the timestamp as its sole request shows that the new root was saved and
  // that the rotation is not walked again.
  ASSERT_FALSE(Lookup(*r, "hello.txt"));
  EXPECT_EQ(remote->requested_files(), std::vector<std::string>{"timestamp.json"});
}

TEST_F(RepositoryTest, RotationNotSignedByTheTrustedRootIsRefused) {
  auto repo = MakeRepo();
  auto remote = std::make_shared<FakeRemote>(kServer, kGun, repo.Build());
  auto r = Open(kGun, remote);
  ASSERT_FALSE(Lookup(*r, "hello.txt"));

  Key fresh = repo.NewRootKey();
  // The new root is signed by the new key alone. It is consistent in itself, so a reader that
  // checked it just against its own keys would accept it; the cached root's key has to have signed
  // it as well.
  repo.RotateRoot({fresh}).signers = std::vector<Key>{fresh};  // the old key did not sign
  remote->SetFiles(repo.Build());
  EXPECT_EQ(Lookup(*r, "hello.txt").Text(),
            "could not rotate trust to a new trusted root: failed to validate data with current "
            "trusted certificates");
}

TEST_F(RepositoryTest, ExpiredCachedRootStillAnchorsItsSuccessor) {
  auto repo = MakeRepo();
  repo.root().expires = TimeOf("2030-01-02T00:00:00Z");
  auto remote = std::make_shared<FakeRemote>(kServer, kGun, repo.Build());
  auto r = Open(kGun, remote);
  ASSERT_FALSE(Lookup(*r, "hello.txt"));
  EXPECT_TRUE(log_.Has("warning: root is nearing expiry, you should re-sign the role metadata"));

  // Moves the fixture's clock past the root's expiry. The repository opened earlier sees the new
  // time, so the same object goes from working to refusing.
  now_ = TimeOf("2030-01-03T00:00:00Z");
  // The server still has the expired root: nothing can be trusted.
  EXPECT_EQ(Lookup(*r, "hello.txt").Text(), "root expired at Wed Jan 2 00:00:00 UTC 2030");

  // The new version is accepted because the keys of the expired root still vouch for it. Expiry
  // stops a root from validating other roles, not from introducing the root that follows it.
  repo.NewRootVersion();  // fresh expiry, same keys
  remote->SetFiles(repo.Build());
  remote->ClearRequests();
  ASSERT_FALSE(Lookup(*r, "hello.txt"));
  // An expired cached root is replaced before anything else: root.json comes first, where a lookup
  // with a valid cached root starts with the timestamp.
  EXPECT_EQ(remote->requested_files().front(), "root.json");
}

TEST_F(RepositoryTest, DelegatedRolesThatExpiredOrMissTheirThresholdAreSkipped) {
  auto repo = MakeRepo();
  // Delegate returns the role it made, so its expiry, threshold or publishing is set in the same
  // statement. An unpublished role is passed over without failing the refresh, unlike a listed
  // file the server cannot find.
  repo.Delegate("targets", "targets/old", {Key::Generate()}, std::vector<std::string>{""}).expires =
      TimeOf("2029-06-01T00:00:00Z");
  repo.Delegate("targets", "targets/weak", {Key::Generate()}, std::vector<std::string>{""})
      .threshold = 2;
  repo.Delegate("targets", "targets/unpublished", {Key::Generate()}, std::vector<std::string>{""})
      .published = false;
  repo.Delegate("targets", "targets/good", {Key::Generate()}, std::vector<std::string>{""});
  // The name is the same in each role and the content is the role's own name. The first two come
  // earlier in the order, so finding the entry in targets/good shows that they were skipped.
  for (const char* role : {"targets/old", "targets/weak", "targets/good"}) {
    repo.AddTarget(role, "shared.bin", role);
  }
  repo.Delegate("targets/old", "targets/old/child", {Key::Generate()},
                std::vector<std::string>{""});
  // The child is sound and in date, but its delegation is in the file of the expired parent. With
  // that file not accepted, nothing leads to the child.
  repo.AddTarget("targets/old/child", "child.bin", "c");
  auto r = Open(kGun, std::make_shared<FakeRemote>(kServer, kGun, repo.Build()));
  SignedTarget t;
  ASSERT_FALSE(Lookup(*r, "shared.bin", &t));
  EXPECT_EQ(t.role, "targets/good");
  EXPECT_TRUE(log_.Has(
      "warning: Error getting targets/old: targets/old expired at Fri Jun 1 00:00:00 UTC 2029"));
  EXPECT_TRUE(
      log_.Has("warning: Error getting targets/weak: valid signatures did not meet threshold for "
               "targets/weak"));
  EXPECT_EQ(Lookup(*r, "child.bin").Text(), "No valid trust data for child.bin");
}

TEST_F(RepositoryTest, NearExpiryWarnings) {
  auto repo = MakeRepo();
  // Counted from kRepoNow, the snapshot has 180 days left, targets 120, targets/r 31 and the
  // root's certificate 59. Each is near enough to expiry for a warning and far enough for the
  // lookup to succeed.
  repo.snapshot().expires = TimeOf("2030-06-30T00:00:00Z");
  repo.targets().expires = TimeOf("2030-05-01T00:00:00Z");
  repo.Delegate("targets", "targets/r", {Key::Generate()}, std::vector<std::string>{""}).expires =
      TimeOf("2030-02-01T00:00:00Z");
  tufsigner::CertOptions o = repo.RootCertOptions();
  o.not_after = TimeOf("2030-03-01T00:00:00Z");
  repo.root().keys = {Key::Generate().WithCertificate(o)};
  auto r = Open(kGun, std::make_shared<FakeRemote>(kServer, kGun, repo.Build()));
  ASSERT_FALSE(Lookup(*r, "hello.txt"));
  // The literals are wrapped in std::string because the elements of a braced list in a range-for
  // must share one type, and the first is already a std::string.
  for (const std::string& line :
       {"warning: certificate with CN " + kGun + " is near expiry",
        std::string("warning: snapshot is nearing expiry, you should re-sign the role metadata"),
        std::string("warning: targets metadata is nearing expiry, you should re-sign the role "
                    "metadata"),
        std::string("warning: targets/r metadata is nearing expiry, you should re-sign the role "
                    "metadata")}) {
    EXPECT_TRUE(log_.Has(line)) << line;
  }
  // The certificate and the root file have separate expiry dates. Here just the certificate runs
  // out soon, so the warning about the root's own metadata must not appear.
  EXPECT_FALSE(log_.Has("warning: root is nearing expiry, you should re-sign the role metadata"));
}

TEST_F(RepositoryTest, OpeningCreatesPrivateDirectoriesAndFetchesNothing) {
  auto remote = std::make_shared<FakeRemote>(kServer, "x", Files{});
  // The slash in the name becomes a folder level, while "+" and "=" are kept as they are in the
  // folder names checked below.
  const std::string gun = "MTI3/eD0+fg==";
  auto r = Open(gun, remote);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->gun(), gun);
  EXPECT_TRUE(remote->requests().empty());
  for (const std::string& dir :
       {trust_dir_ + "/private", trust_dir_ + "/tuf/MTI3/eD0+fg==/metadata",
        trust_dir_ + "/tuf/MTI3/eD0+fg==/changelist"}) {
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0) << dir;
#ifndef _WIN32  // no permission bits there
    // The mask drops the file type bits. The folders must be open to their owner alone, whatever
    // umask the test runs under.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
#endif
  }
}

TEST_F(RepositoryTest, OpeningRefusesNamesAndPlacesItCannotUse) {
  std::unique_ptr<Repository> r;
  auto remote = std::make_shared<FakeRemote>(kServer, "x", Files{});
  // The name becomes part of a path, so an empty one, an absolute one, and any with a "." or ".."
  // component are refused, wherever in the name the component stands.
  for (const char* gun : {"", "../escape", "a/../../b", "/abs", "a/./b"}) {
    EXPECT_TRUE(Repository::Open(trust_dir_, gun, kServer, remote, {}, &r)) << gun;
  }
  // The folder has to exist before a plain file can be put where the private one belongs. That
  // file then blocks the creation of the directory, on each platform and even for a privileged
  // user.
  std::filesystem::create_directories(trust_dir_);
  std::ofstream(trust_dir_ + "/private") << "a file";
  EXPECT_EQ(Repository::Open(trust_dir_, kGun, kServer, remote, {}, &r).Text(),
            "failed to create private key store in directory: " + trust_dir_);
}

TEST_F(RepositoryTest, CachedFilesAreTheServedBytes) {
  auto repo = MakeRepo();
  Files files = repo.Build();
  auto r = Open(kGun, std::make_shared<FakeRemote>(kServer, kGun, files));
  ASSERT_FALSE(Lookup(*r, "hello.txt"));
  for (const char* role : {"root", "timestamp", "snapshot", "targets"}) {
    EXPECT_EQ(testutil::ReadFile(trust_dir_ + "/tuf/" + kGun + "/metadata/" + role + ".json"),
              files.at(std::string(role) + ".json"))
        << role;
  }
  // No temporary files are left behind.
  int entries = 0;
  for (const auto& e :
       std::filesystem::directory_iterator(trust_dir_ + "/tuf/" + kGun + "/metadata")) {
    (void)e;
    ++entries;
  }
  // The four roles just compared are all there may be in the folder, so a leftover temporary file
  // would raise the count.
  EXPECT_EQ(entries, 4);
}

// What a crash can leave of a cached file (nothing, or its first half) counts
// as no copy: the next publish is fetched and replaces it. One over its
// role's cap is not taken for damage.
TEST_F(RepositoryTest, DamagedCachedFilesAreFetchedAgain) {
  const std::vector<std::string> roles = {"timestamp", "snapshot", "targets", "targets/releases"};
  struct Case {
    std::string role;
    std::function<uintmax_t(uintmax_t)> size;  // the damaged size, from the size
    std::string want;  // the failure (%s: the file's path); empty: the lookup succeeds
  };
  // Two kinds of damage for each of four roles, and one oversized timestamp: nine cases, each with
  // its own folder.
  std::vector<Case> cases;
  for (const auto& role : roles) {
    cases.push_back({role, [](uintmax_t) -> uintmax_t { return 0; }, ""});
    cases.push_back({role, [](uintmax_t n) { return n / 2; }, ""});
  }
  // resize_file lengthens the file by one byte past the cap. The lookup then stops and names the
  // path, in contrast to a file that was cut short.
  cases.push_back({"timestamp", [](uintmax_t) -> uintmax_t { return kMaxTimestampSize + 1; },
                   "read %s: file too large"});
  int n = 0;
  for (const Case& c : cases) {
    auto repo = MakeRepo();
    repo.Delegate("targets", "targets/releases", {Key::Generate()}, std::vector<std::string>{""});
    repo.AddTarget("targets/releases", "a", "a");
    auto remote = std::make_shared<FakeRemote>(kServer, kGun, repo.Build());
    trust_dir_ = root_ + "/case" + std::to_string(n++);
    auto r = Open(kGun, remote);
    ASSERT_FALSE(Lookup(*r, "a"));
    const std::string metadata = trust_dir_ + "/tuf/" + kGun + "/metadata/";
    const std::string path = metadata + c.role + ".json";
    const uintmax_t size = c.size(std::filesystem::file_size(path));
    SCOPED_TRACE(c.role + " at " + std::to_string(size) + " bytes");
    std::filesystem::resize_file(path, size);

    // Served unchanged, as the server does (ECDSA signs anew on every build).
    repo.root().edit_bytes = [old = repo.built("root").bytes](std::string& b) { b = old; };
    repo.AddTarget("targets/releases", "b", "b");
    // All four versions go up, so each role has a new file to fetch. The damaged copy must neither
    // block its successor nor keep the other three from being replaced.
    for (const auto& role : roles) ++repo.role(role).version;
    remote->SetFiles(repo.Build());
    log_.Clear();
    auto err = Lookup(*r, "b");
    if (!c.want.empty()) {
      EXPECT_EQ(err.Text(), strutil::Sprintf(c.want, path));
      continue;
    }
    ASSERT_FALSE(err) << err;
    // Exactly one message, about the damaged role. It shows that the copy was looked at and
    // rejected, and that this was noted once and not on each use.
    EXPECT_EQ(log_.Count("debug: cached " + c.role + " cannot be used: "), 1) << log_.Text();
    for (const auto& role : roles) {
      EXPECT_EQ(testutil::ReadFile(metadata + role + ".json"), repo.built(role).bytes) << role;
    }
  }
}

// Nothing can stand in for the trusted root: a damaged one stops the lookup,
// naming the folder to remove, before the server is asked anything.
TEST_F(RepositoryTest, DamagedCachedRootStopsTheLookup) {
  auto repo = MakeRepo();
  auto remote = std::make_shared<FakeRemote>(kServer, kGun, repo.Build());
  auto r = Open(kGun, remote);
  ASSERT_FALSE(Lookup(*r, "hello.txt"));
  const std::string folder = trust_dir_ + "/tuf/" + kGun;
  const std::string path = folder + "/metadata/root.json";
  // Half a JSON object does not parse. Fetching a new root here would mean trusting whatever the
  // server sends, so the message leaves that step to the user.
  std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2);
  remote->ClearRequests();
  EXPECT_EQ(Lookup(*r, "hello.txt").Text(), "tuf: invalid root metadata: invalid JSON; remove " +
                                                folder + " to trust the server's root afresh");
  EXPECT_TRUE(remote->requests().empty());
}

TEST_F(RepositoryTest, DelegatedRolesThatCannotBeCachedAreReportedAndTheLookupGoesOn) {
  // Delegated roles are written beside the walk; one that cannot be (its
  // folder is a link to nowhere: reading finds no file, writing cannot make
  // the folder) is named once the walk ended, and the others are in the
  // cache all the same.
#ifdef _WIN32
  GTEST_SKIP() << "needs a symbolic link to a folder";
#endif
  auto repo = MakeRepo();
  for (const char* role : {"targets/a", "targets/b", "targets/c"}) {
    repo.Delegate("targets", role, {Key::Generate()}, std::vector<std::string>{""});
  }
  // The file of targets/b is targets/b.json, but its child goes into the folder targets/b/.
  // Breaking that folder therefore hits the child alone.
  repo.Delegate("targets/b", "targets/b/inner", {Key::Generate()}, std::vector<std::string>{""});
  repo.AddTarget("targets/b/inner", "deep.bin", "deep");
  auto remote = std::make_shared<FakeRemote>(kServer, kGun, repo.Build());
  auto r = Open(kGun, remote);
  const std::string metadata = trust_dir_ + "/tuf/" + kGun + "/metadata";
  // The parent folder has to exist before the link can be placed in it. The link must be there
  // before the first lookup, or the reader would create targets/b as a real folder.
  std::filesystem::create_directories(metadata + "/targets");
  std::filesystem::create_directory_symlink(root_ + "/nowhere", metadata + "/targets/b");

  SignedTarget t;
  ASSERT_FALSE(Lookup(*r, "deep.bin", &t));
  EXPECT_EQ(t.role, "targets/b/inner");
  // The first count takes in warnings for any role and the second just the one expected. Both
  // being 1 means that no other role failed to be saved.
  EXPECT_EQ(log_.Count("warning: could not save "), 1) << log_.Text();
  EXPECT_EQ(log_.Count("warning: could not save targets/b/inner to cache: "), 1) << log_.Text();
  for (const char* role : {"targets/a", "targets/b", "targets/c"}) {
    EXPECT_EQ(testutil::ReadFile(metadata + "/" + role + ".json"), repo.built(role).bytes) << role;
  }
  // The next lookup takes those from the cache and fetches the one missing.
  remote->ClearRequests();
  ASSERT_FALSE(Lookup(*r, "deep.bin"));
  // The role that could not be saved served the first lookup from memory. The next lookup reads
  // the cache again, finds no file for it, and fetches that one file by hash.
  EXPECT_EQ(remote->requested_files(),
            (std::vector<std::string>{"timestamp.json", ByHash(repo, "targets/b/inner")}));
}

}  // namespace
}  // namespace corvane::tuf
