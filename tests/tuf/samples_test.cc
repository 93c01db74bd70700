// The captured server bytes verify: canonical form, key IDs, every signature
// method, root chains and delegations.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "internal/tuf/canonical.h"
#include "internal/tuf/metadata.h"
#include "internal/tuf/trusted_set.h"
#include "internal/tuf/verify.h"
#include "tests/testutil/digest.h"
#include "tests/testutil/files.h"
#include "tests/tuf/fixture.h"
#include "tests/tuf/testdata.h"
#include "tests/tufsigner/fake_remote.h"

namespace corvane::tuf {
namespace {

using testutil::Sha256;

using testing::CaptureTime;
using testing::kFilesGun;
using testing::kSlashGun;
using testing::ReadTestData;

// A failed parse is recorded but does not end the test: ASSERT macros return from a void function
// only, so a helper that returns a value has to use EXPECT. The caller then goes on with whatever
// env holds.
Envelope Parse(const std::string& file) {
  Envelope env;
  auto err = ParseEnvelope(ReadTestData(file), file, &env);
  EXPECT_FALSE(err) << file << ": " << err;
  return env;
}

// Goes straight through ParseEnvelope and ParseRoot, with no TrustedSet in between, so a test can
// read the keys and roles of a root it has not anchored.
Root ParseRootFile(const std::string& file) {
  Root root;
  auto err = ParseRoot(Parse(file), &root);
  EXPECT_FALSE(err) << file << ": " << err;
  return root;
}

// The role name handed to ParseTargets is "targets" for every file, also for delegated ones such
// as files/targets_releases.json. Callers use the result for its delegations and their keys.
Targets ParseTargetsFile(const std::string& file) {
  Targets t;
  auto err = ParseTargets(Parse(file), "targets", &t);
  EXPECT_FALSE(err) << file << ": " << err;
  return t;
}

// These are files whose served text already equals its canonical form. files/targets.json is not
// among them, since it holds names with characters the server escapes, and there the two texts
// differ.
TEST(Samples, CanonicalFormIsWhatTheServerSentForOrdinaryContent) {
  for (const char* file : {"files/root.json", "files/timestamp.json", "files/snapshot.json",
                           "files/targets_releases.json", "files/targets_releases_beta.json",
                           "lab/rsa-root.json", "slash/targets.json"}) {
    std::string served = ReadTestData(file);
    Envelope env = Parse(file);
    // The opening brace, the eight characters of the quoted name and the colon make 1 + 8 + 1 = 10
    // bytes. The signed value therefore starts at offset 10, which both comparisons below count
    // from.
    ASSERT_EQ(served.substr(0, 10), "{\"signed\":");
    EXPECT_EQ(served.substr(10, env.canonical.size()), env.canonical.view()) << file;
    // Taken in place: a slice of the served bytes, not a copy.
    EXPECT_EQ(env.canonical.data(), env.canonical.buffer()->data() + 10) << file;
  }
}

TEST(Samples, CanonicalFormUndoesTheServersHtmlEscapes) {
  // The server escapes <, >, & and U+2028 in what it sends; the signed form
  // has them raw and sorts members by UTF-8 bytes.
  std::string served = ReadTestData("lab/targets-special.json");
  // The doubled backslashes make this a search for the escapes as they stand in the file, six
  // literal characters for each of <, > and &. Without this check the test could pass on a file
  // that had nothing to undo.
  EXPECT_NE(served.find("a\\u003cb\\u003e\\u0026c\\\"d\\\\e"), std::string::npos);
  Envelope env = Parse("lab/targets-special.json");
  const std::string_view canonical = env.canonical.view();
  // Only the HTML escapes go away. The quote and the backslash keep their own backslash in
  // canonical form, because the string could not be delimited without it.
  EXPECT_NE(canonical.find("\"a<b>&c\\\"d\\\\e\""), std::string::npos);
  // E2 80 A8 is U+2028 in UTF-8, expected here as three raw bytes.
  EXPECT_NE(canonical.find("\"u2028\xE2\x80\xA8x\""), std::string::npos);
  // The three names start their last character with EE, EF and F0, so byte order is U+E000,
  // U+FF01, U+1D11E. A sort by UTF-16 units would put the last one first, because its leading
  // surrogate D834 is below E000; these names tell the two orders apart.
  size_t e000 = canonical.find("sort-\xEE\x80\x80");
  size_t ff01 = canonical.find("sort-\xEF\xBC\x81");
  size_t clef = canonical.find("sort-\xF0\x9D\x84\x9E");
  EXPECT_LT(e000, ff01);
  EXPECT_LT(ff01, clef);
}

TEST(Samples, EveryKeyIdIsTheDigestOfItsKey) {
  // Holds pointers into the elements of roots and targets below, so those vectors must neither
  // grow nor go away while it is in use.
  std::vector<const KeyMap*> maps;
  std::vector<Root> roots;
  std::vector<Targets> targets;
  for (const char* f : {"files/1.root.json", "files/8.root.json", "lab/rsa-root.json",
                        "lab/gun2-root-v3.json", "slash/root.json"}) {
    roots.push_back(ParseRootFile(f));
  }
  for (const char* f : {"files/targets.json", "files/targets_releases.json",
                        "lab/s-starts-00_parent_targets.json"}) {
    targets.push_back(ParseTargetsFile(f));
  }
  size_t count = 0;
  // The pointers are taken only now that both vectors are full. Taken inside the loops above, they
  // would dangle as soon as a later push_back reallocated.
  for (const auto& r : roots) maps.push_back(&r.keys);
  for (const auto& t : targets) maps.push_back(&t.delegation_keys);
  for (const KeyMap* keys : maps) {
    for (const auto& [id, entry] : *keys) {
      EXPECT_TRUE(entry.id_matches) << id;
      EXPECT_TRUE(entry.key) << id;
      ++count;
    }
  }
  // Guards against an empty pass: if the key maps came back empty, the loop above would check
  // nothing and still succeed.
  EXPECT_GT(count, 20u);
}

// Each file with the role keys that must have signed it.
TEST(Samples, SignaturesOfEveryMethodVerify) {
  Root root = ParseRootFile("files/root.json");
  Targets top = ParseTargetsFile("files/targets.json");
  Targets releases = ParseTargetsFile("files/targets_releases.json");
  Root lab_root = ParseRootFile("lab/root.json");
  Root final_root = ParseRootFile("lab/root-final.json");
  Root r00_root = ParseRootFile("lab/r-starts-00_root.json");
  Targets s00_parent = ParseTargetsFile("lab/s-starts-00_parent_targets.json");
  // keys points into the roots and targets parsed above, which have to outlive the table, while
  // role is a copy of its own.
  struct Case {
    const char* file;
    const KeyMap* keys;
    RoleKeys role;
  };
  // Finds the keys a parent names for one delegated role. A name the parent does not delegate to
  // gives a default RoleKeys rather than a failure here.
  auto deleg = [](const Targets& t, const std::string& name) {
    for (const auto& d : t.delegations) {
      if (d.name == name) return d.keys;
    }
    return RoleKeys{};
  };
  // Top-level roles are paired with the keys of their root, delegated roles with the delegation
  // keys of their direct parent. That is why targets/releases/beta looks in releases and not in
  // top.
  const Case cases[] = {
      {"files/timestamp.json", &root.keys, root.roles.at("timestamp")},  // eddsa
      {"files/snapshot.json", &root.keys, root.roles.at("snapshot")},    // eddsa
      {"files/targets.json", &root.keys, root.roles.at("targets")},      // ecdsa, escapes
      {"files/targets_releases.json", &top.delegation_keys, deleg(top, "targets/releases")},
      {"files/targets_releases_beta.json", &releases.delegation_keys,  // rsapss
       deleg(releases, "targets/releases/beta")},
      {"files/targets_all.json", &top.delegation_keys, deleg(top, "targets/all")},
      {"files/targets_pfx.json", &top.delegation_keys, deleg(top, "targets/pfx")},
      {"lab/targets-special.json", &lab_root.keys, lab_root.roles.at("targets")},
      {"lab/targets-final-with-custom.json", &final_root.keys, final_root.roles.at("targets")},
      {"lab/r-starts-00_targets.json", &r00_root.keys, r00_root.roles.at("targets")},
      {"lab/s-starts-00_targets_releases.json", &s00_parent.delegation_keys,
       deleg(s00_parent, "targets/releases")},
  };
  for (const auto& c : cases) {
    Envelope env = Parse(c.file);
    EXPECT_FALSE(VerifySignatures(env, *c.keys, c.role, "r")) << c.file;
    // The same signatures over the served slice, or with one byte changed,
    // must fail.
    Envelope tampered = env;
    // The view refers to the shared text of env, so the edit is made on a string of its own.
    std::string changed(env.canonical.view());
    // The signed value is an object, so its last canonical byte is a closing brace. Replacing it
    // with a space changes one byte and keeps the length.
    changed.back() = ' ';
    // Only the signed text is swapped. The signatures copied from env stay as they were, so the
    // failure below is due to the content alone.
    tampered.canonical = ShareCopy(changed);
    EXPECT_TRUE(VerifySignatures(tampered, *c.keys, c.role, "r")) << c.file;
  }
}

TEST(Samples, RootChainsRotateVersionByVersion) {
  struct Chain {
    std::string gun;
    std::vector<std::string> files;
  };
  // Each list starts with the version to anchor and goes up by one without gaps, which the loop
  // below relies on when it derives version numbers from positions.
  const Chain chains[] = {
      {kFilesGun,
       {"files/1.root.json", "files/2.root.json", "files/3.root.json", "files/4.root.json",
        "files/5.root.json", "files/6.root.json", "files/7.root.json", "files/8.root.json"}},
      {kSlashGun, {"lab/gun2-root-v1.json", "lab/gun2-root-v2.json", "lab/gun2-root-v3.json"}},
      {kSlashGun, {"slash/1.root.json", "slash/2.root.json", "slash/3.root.json"}},
  };
  for (const auto& chain : chains) {
    TrustedSet ts(chain.gun, ToInstant(CaptureTime()), {});
    ASSERT_FALSE(ts.AnchorRoot(ReadTestData(chain.files[0]))) << chain.files[0];
    for (size_t i = 1; i < chain.files.size(); ++i) {
      // Position i holds version i + 1: files[0] is version 1 and was anchored, so the first
      // rotation, at i = 1, asks for version 2.
      auto err = ts.RotateRoot(ReadTestData(chain.files[i]), static_cast<int64_t>(i + 1));
      ASSERT_FALSE(err) << chain.files[i] << ": " << err;
    }
    // With versions counted from 1, the length of the list is also the last version: eight files
    // end at version 8.
    EXPECT_EQ(ts.root().version, static_cast<int64_t>(chain.files.size()));
    EXPECT_FALSE(ts.CheckRootExpiry());
  }
  // Skipping a version fails: v3's root key did not sign v5.
  TrustedSet ts(kFilesGun, ToInstant(CaptureTime()), {});
  // Starting at version 3 leaves version 4 out, the root that would have linked version 3 to
  // version 5.
  ASSERT_FALSE(ts.AnchorRoot(ReadTestData("files/3.root.json")));
  // std::nullopt names no expected version, so the refusal tested is the one about the trusted
  // keys. The refused root leaves the set as it was: the next error still speaks of current
  // version 3.
  EXPECT_EQ(ts.RotateRoot(ReadTestData("files/5.root.json"), std::nullopt).Text(),
            "could not rotate trust to a new trusted root: failed to validate data with current "
            "trusted certificates");
  // And going back is refused.
  EXPECT_EQ(ts.RotateRoot(ReadTestData("files/2.root.json"), std::nullopt).Text(),
            "version 2 is lower than current version 3");
}

TEST(Samples, RootsAnchorOnlyForTheirOwnRepositoryName) {
  TrustedSet rsa("MTI3LjAuMC4xOjgwODAvcnNh", ToInstant(CaptureTime()), {});
  EXPECT_FALSE(rsa.AnchorRoot(ReadTestData("lab/rsa-root.json")));  // RSA leaf, rsapss
  TrustedSet other(kSlashGun, ToInstant(CaptureTime()), {});
  // The same file anchors under kFilesGun in the tests below, so the repository name alone makes
  // the difference here.
  EXPECT_EQ(other.AnchorRoot(ReadTestData("files/root.json")).Text(),
            "could not validate the path to a trusted root: unable to retrieve valid leaf "
            "certificates");
  // The repository name must match exactly, not only up to case or a prefix.
  TrustedSet prefix(kFilesGun.substr(0, kFilesGun.size() - 1), ToInstant(CaptureTime()), {});
  // The name lacks just its last character. Only the refusal is checked, not its text.
  EXPECT_TRUE(prefix.AnchorRoot(ReadTestData("files/root.json")));
}

TEST(Samples, FullRepositoryVerifiesAndSearchFollowsDelegations) {
  TrustedSet ts(kFilesGun, ToInstant(CaptureTime()), {});
  ASSERT_FALSE(ts.AnchorRoot(ReadTestData("files/root.json")));
  ASSERT_FALSE(ts.UpdateTimestamp(ReadTestData("files/timestamp.json")));
  ASSERT_FALSE(ts.UpdateSnapshot(ReadTestData("files/snapshot.json")));
  ASSERT_FALSE(ts.UpdateTargets(ReadTestData("files/targets.json")));
  // A parent must be loaded before its children, since a delegation is looked up in the parent it
  // is given with. So targets/releases comes before targets/releases/beta.
  for (auto [role, parent, file] :
       {std::tuple{"targets/releases", "targets", "files/targets_releases.json"},
        std::tuple{"targets/releases/beta", "targets/releases", "files/targets_releases_beta.json"},
        std::tuple{"targets/all", "targets", "files/targets_all.json"},
        std::tuple{"targets/pfx", "targets", "files/targets_pfx.json"}}) {
    auto err = ts.UpdateDelegated(role, parent, ReadTestData(file));
    ASSERT_FALSE(err) << role << ": " << err;
  }
  // A negative length means that the length is not compared. It cannot be mistaken for a real one,
  // and the name and role are still checked.
  struct Want {
    std::string name;
    std::string role;
    int64_t length;
  };
  // The expected role is the one whose listing supplies the target, not just one that could. The
  // largest length is 2^53; the next integer, 2^53 + 1, is the first that a double cannot hold.
  const Want wants[] = {
      {"dir/sub/rand1k.bin", "targets", 1000},  // also in targets/releases: targets wins
      {"rel/app-1.0.bin", "targets/releases", -1},
      {"rel/beta/app-2.0-beta.bin", "targets/releases/beta", 3000},
      {"anything.bin", "targets/all", -1},
      {"prefix-file.bin", "targets/pfx", -1},
      {"*.txt", "targets/pfx", -1},
      {"a<b>&c\"d\\e", "targets", -1},
      {"caf\xC3\xA9-\xC3\xA9/\xC3\xBC\xE2\x82\xAC\xF0\x9D\x84\x9E.txt", "targets", -1},
      {"u2028\xE2\x80\xA8x", "targets", -1},
      {"len-9007199254740992.bin", "targets", 9007199254740992},
  };
  for (const auto& w : wants) {
    // The result holds the role first and the target second. The ASSERT comes before either is
    // read, because an unknown name gives an empty result, as the last two checks show.
    auto found = ts.Search(w.name);
    ASSERT_TRUE(found) << w.name;
    EXPECT_EQ(found->first, w.role) << w.name;
    if (w.length >= 0) {
      EXPECT_EQ(found->second.length, w.length) << w.name;
    }
  }
  EXPECT_FALSE(ts.Search("glob.txt"));  // paths are prefixes, not patterns
  EXPECT_FALSE(ts.Search("nosuch"));
}

// The captured repository served as the server served it: by-hash names for
// everything below the timestamp, every root version by number.
tufsigner::Files CapturedServer() {
  tufsigner::Files files;
  for (int v = 1; v <= 8; ++v) {
    files[std::to_string(v) + ".root.json"] =
        ReadTestData("files/" + std::to_string(v) + ".root.json");
  }
  files["root.json"] = ReadTestData("files/root.json");
  files["timestamp.json"] = ReadTestData("files/timestamp.json");
  // The first string is the role as it appears in the served name, slashes included; the second is
  // the name of the test data file, which has underscores instead.
  for (auto [role, file] :
       {std::pair{"root", "root"}, std::pair{"snapshot", "snapshot"},
        std::pair{"targets", "targets"}, std::pair{"targets/releases", "targets_releases"},
        std::pair{"targets/releases/beta", "targets_releases_beta"},
        std::pair{"targets/all", "targets_all"}, std::pair{"targets/pfx", "targets_pfx"}}) {
    std::string bytes = ReadTestData(std::string("files/") + file + ".json");
    // The hash is computed from the very bytes being stored, so name and content agree by
    // construction.
    files[std::string(role) + "." + testutil::Hex(Sha256(bytes)) + ".json"] = bytes;
  }
  return files;
}

// Runs the whole client against the captured files with its clock at the capture time, since by a
// later clock the captured metadata may have expired.
class CapturedRepository : public testing::RepositoryFixture {
 protected:
  void SetUp() override {
    // The base is set up first, so the capture time stands whatever the base does with the clock.
    RepositoryFixture::SetUp();
    now_ = CaptureTime();
  }
};

TEST_F(CapturedRepository, LooksUpLikeThePeerClient) {
  auto remote =
      std::make_shared<tufsigner::FakeRemote>(testing::kServer, kFilesGun, CapturedServer());
  auto repo = Open(kFilesGun, remote);
  SignedTarget t;
  ASSERT_FALSE(repo->GetTargetByName("rel/beta/app-2.0-beta.bin", &t));
  EXPECT_EQ(t.role, "targets/releases/beta");
  EXPECT_EQ(t.length, 3000);
  auto files = remote->requested_files();
  // One request each for root, timestamp, snapshot and targets, then four delegated roles: 4 + 4 =
  // 8. It is an ASSERT because the checks below index up to files[7].
  ASSERT_EQ(files.size(), 8u);
  EXPECT_EQ(files[0], "root.json");
  EXPECT_EQ(files[1], "timestamp.json");
  for (auto [i, prefix] :
       {std::pair{2, "snapshot."}, std::pair{3, "targets."}, std::pair{4, "targets/releases."},
        std::pair{5, "targets/releases/beta."}, std::pair{6, "targets/all."},
        std::pair{7, "targets/pfx."}}) {
    // rfind with position 0 matches only at the start, so this is a prefix test that leaves the
    // hash open. The dot ending each prefix keeps "targets." from matching "targets/releases.".
    EXPECT_EQ(files[i].rfind(prefix, 0), 0u) << files[i];
  }
  ASSERT_FALSE(repo->GetTargetByName("a<b>&c\"d\\e", &t));
  EXPECT_EQ(t.role, "targets");
  // The "custom" value comes back as signed, in canonical text.
  for (auto [name, custom] :
       {std::pair{"custom-str.txt", R"("just a string")"}, std::pair{"custom-c13.txt", "17"},
        std::pair{"custom-c12.txt", "[1,2]"}, std::pair{"custom-c9.txt", R"({"a":"é"})"},
        std::pair{"custom-c25.txt", R"({"a":"x\"y"})"},
        std::pair{"custom-c11.txt", R"({"a":true,"b":null})"}}) {
    ASSERT_FALSE(repo->GetTargetByName(name, &t)) << name;
    EXPECT_EQ(t.custom, custom) << name;
  }
}

TEST_F(CapturedRepository, FirstRootInTheCacheIsRotatedToTheEighth) {
  // A trust directory that first trusted root v1.
  std::filesystem::create_directories(trust_dir_ + "/tuf/" + kFilesGun + "/metadata");
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before the repository is opened. Binary mode keeps the bytes exactly as captured.
  std::ofstream(trust_dir_ + "/tuf/" + kFilesGun + "/metadata/root.json", std::ios::binary)
      << ReadTestData("files/1.root.json");
  auto remote =
      std::make_shared<tufsigner::FakeRemote>(testing::kServer, kFilesGun, CapturedServer());
  auto repo = Open(kFilesGun, remote);
  SignedTarget t;
  auto err = repo->GetTargetByName("hello.txt", &t);
  ASSERT_FALSE(err) << err;
  auto files = remote->requested_files();
  // Every root between the cached one and the newest has to be fetched by number. Version 8 is not
  // looked for here; its bytes are checked in the cache below.
  for (int v = 2; v <= 7; ++v) {
    EXPECT_NE(std::find(files.begin(), files.end(), std::to_string(v) + ".root.json"), files.end())
        << v;
  }
  // A byte comparison: the cache must end up with the root as served, not a rewritten form of it.
  EXPECT_EQ(testutil::ReadFile(trust_dir_ + "/tuf/" + kFilesGun + "/metadata/root.json"),
            ReadTestData("files/8.root.json"));
}

}  // namespace
}  // namespace corvane::tuf
