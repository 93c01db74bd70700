// The verified set on its own: the order metadata may enter in, and the
// version floor that the copies kept from earlier runs set for every role.
#include "internal/tuf/trusted_set.h"

#include <gtest/gtest.h>

#include "tests/tuf/testdata.h"
#include "tests/tufsigner/repo.h"

namespace corvane::tuf {
namespace {

using testing::kFilesGun;
using testing::TimeOf;
using tufsigner::Files;
using tufsigner::Key;

const auto kNow = TimeOf("2030-01-01T00:01:00Z");
const std::vector<std::string> kRoles = {"timestamp", "snapshot", "targets", "targets/releases"};

tufsigner::Repo MakeRepo() {
  tufsigner::RepoOptions options;
  options.now = TimeOf("2030-01-01T00:00:00Z");
  tufsigner::Repo repo(kFilesGun, options);
  repo.AddTarget("targets", "hello.txt", "hello world\n");
  repo.Delegate("targets", "targets/releases", {Key::Generate()}, std::vector<std::string>{"rel/"});
  repo.AddTarget("targets/releases", "rel/a", "a");
  return repo;
}

// The copies kept from an earlier run, by role; a reader over them.
using Kept = std::map<std::string, std::string>;
CacheReader ReaderOf(const Kept& kept) {
  return [kept](const std::string& role, int64_t max_bytes, SharedText* out) -> corvane::error {
    auto it = kept.find(role);
    if (it == kept.end()) return {};
    if (it->second == "<unreadable>") return corvane::error::Plain("read: permission denied");
    if (static_cast<int64_t>(it->second.size()) > max_bytes) {
      return corvane::error::Plain("read: file too large");
    }
    *out = ShareCopy(it->second);
    return {};
  };
}

// Loads every role of the last build of repo, in order; the first failure.
corvane::error LoadAll(TrustedSet& set, const tufsigner::Repo& repo) {
  if (auto err = set.AnchorRoot(repo.built("root").bytes)) return err;
  if (auto err = set.UpdateTimestamp(repo.built("timestamp").bytes)) return err;
  if (auto err = set.UpdateSnapshot(repo.built("snapshot").bytes)) return err;
  if (auto err = set.UpdateTargets(repo.built("targets").bytes)) return err;
  return set.UpdateDelegated("targets/releases", "targets", repo.built("targets/releases").bytes);
}

TEST(TrustedSet, MetadataEntersOnlyInOrder) {
  auto repo = MakeRepo();
  repo.Build();
  TrustedSet set(kFilesGun, ToInstant(kNow), {});
  EXPECT_EQ(set.UpdateTimestamp(repo.built("timestamp").bytes).Text(),
            "tuf: timestamp loaded before root");
  ASSERT_FALSE(set.AnchorRoot(repo.built("root").bytes));
  EXPECT_EQ(set.UpdateSnapshot(repo.built("snapshot").bytes).Text(),
            "tuf: snapshot loaded before timestamp");
  ASSERT_FALSE(set.UpdateTimestamp(repo.built("timestamp").bytes));
  EXPECT_EQ(set.UpdateTargets(repo.built("targets").bytes).Text(),
            "tuf: targets loaded before snapshot");
  ASSERT_FALSE(set.UpdateSnapshot(repo.built("snapshot").bytes));
  EXPECT_EQ(set.UpdateDelegated("targets/releases", "targets", repo.built("targets/releases").bytes)
                .Text(),
            "tuf: targets/releases is not a valid delegation of targets");
  ASSERT_FALSE(set.UpdateTargets(repo.built("targets").bytes));
  // Only a role its parent delegates to, under the parent it was found in.
  EXPECT_EQ(
      set.UpdateDelegated("targets/other", "targets", repo.built("targets/releases").bytes).Text(),
      "tuf: targets/other is not a valid delegation of targets");
  EXPECT_EQ(set.UpdateDelegated("targets/releases", "targets/releases",
                                repo.built("targets/releases").bytes)
                .Text(),
            "tuf: targets/releases is not a valid delegation of targets/releases");
  EXPECT_FALSE(
      set.UpdateDelegated("targets/releases", "targets", repo.built("targets/releases").bytes));
}

// For each role: the copy kept at version 3, the server's at version 2. The
// older file is refused whatever its length; the same or a newer one loads.
TEST(TrustedSet, NoRoleGoesBelowItsKeptVersion) {
  for (const std::string& role : kRoles) {
    SCOPED_TRACE(role);
    auto repo = MakeRepo();
    for (const auto& r : kRoles) repo.role(r).version = 3;
    // The kept copy is the longer one, as a repository that grew leaves it.
    repo.role(role).extra["x-padding"] = std::string(4096, 'p');
    repo.Build();
    Kept kept;
    for (const auto& r : kRoles) kept[r] = repo.built(r).bytes;

    repo.role(role).extra = nlohmann::json::object();
    repo.role(role).version = 2;
    repo.Build();
    TrustedSet older(kFilesGun, ToInstant(kNow), ReaderOf(kept));
    EXPECT_EQ(LoadAll(older, repo).Text(), "version 2 is lower than current version 3");

    repo.role(role).version = 3;
    repo.Build();
    TrustedSet same(kFilesGun, ToInstant(kNow), ReaderOf(kept));
    EXPECT_FALSE(LoadAll(same, repo));

    repo.role(role).version = 4;
    repo.Build();
    TrustedSet newer(kFilesGun, ToInstant(kNow), ReaderOf(kept));
    EXPECT_FALSE(LoadAll(newer, repo));
  }
}

// A kept copy that cannot be read stops the lookup: taking it for no copy
// would drop the floor. One that does not parse (what a crash can leave) or
// that its keys no longer sign sets none.
TEST(TrustedSet, KeptCopiesThatCannotBeUsed) {
  auto repo = MakeRepo();
  repo.Build();
  struct Case {
    std::string kept;
    std::string want;  // empty: everything loads
  };
  const Case cases[] = {
      {"<unreadable>", "read: permission denied"},
      {"{\"signed\":", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kept);
    TrustedSet set(kFilesGun, ToInstant(kNow), ReaderOf({{"snapshot", c.kept}}));
    EXPECT_EQ(LoadAll(set, repo).Text(), c.want);
  }

  // Kept by a snapshot key that has since been replaced: no floor.
  auto old = MakeRepo();
  old.snapshot().version = 9;
  old.Build();
  TrustedSet set(kFilesGun, ToInstant(kNow), ReaderOf({{"snapshot", old.built("snapshot").bytes}}));
  EXPECT_FALSE(LoadAll(set, repo));
}

// Kept copies are read with the cap of their kind, never that of the new
// listing: an older file is usually the shorter one.
TEST(TrustedSet, KeptCopiesAreReadWithTheCapOfTheirKind) {
  auto repo = MakeRepo();
  repo.Build();
  std::map<std::string, int64_t> caps;
  TrustedSet set(
      kFilesGun, ToInstant(kNow),
      [&caps](const std::string& role, int64_t max_bytes, SharedText*) -> corvane::error {
        caps[role] = max_bytes;
        return {};
      });
  ASSERT_FALSE(LoadAll(set, repo));
  const int64_t mib = 1024 * 1024;
  EXPECT_EQ(caps, (std::map<std::string, int64_t>{{"timestamp", mib},
                                                  {"snapshot", 100 * mib},
                                                  {"targets", 100 * mib},
                                                  {"targets/releases", 100 * mib}}));
}

// Versions accepted in one lookup stay the floor when the refresh runs again
// on the same root.
TEST(TrustedSet, AcceptedVersionsOutliveARefreshOnTheSameRoot) {
  auto repo = MakeRepo();
  repo.snapshot().version = 5;
  repo.Build();
  TrustedSet set(kFilesGun, ToInstant(kNow), {});
  ASSERT_FALSE(LoadAll(set, repo));
  set.KeepOnlyRoot();
  repo.snapshot().version = 4;
  repo.timestamp().version = 2;
  repo.Build();
  ASSERT_FALSE(set.UpdateTimestamp(repo.built("timestamp").bytes));
  EXPECT_EQ(set.UpdateSnapshot(repo.built("snapshot").bytes).Text(),
            "version 4 is lower than current version 5");
}

// A delegated role checked ahead on a helper thread ends exactly as one
// checked in its turn: the same error (text and kind) or the same role
// loaded, whatever is wrong with it, also when the bytes it was checked
// ahead on are not the ones then given, or the set is refreshed meanwhile.
TEST(TrustedSet, RolesCheckedAheadEndAsRolesCheckedInTurn) {
  if (threads::WorkQueue::HelpersFor(4) == 0) GTEST_SKIP() << "no helper threads on one core";
  auto repo = MakeRepo();
  const Key other = Key::Generate();
  struct Variant {
    std::string name;
    std::function<void(tufsigner::Role&)> spoil;
  };
  const std::vector<Variant> variants = {
      {"good", [](tufsigner::Role&) {}},
      {"signed by another key", [&](tufsigner::Role& r) { r.signers = std::vector<Key>{other}; }},
      {"below its threshold", [](tufsigner::Role& r) { r.threshold = 2; }},
      {"changed after signing",
       [](tufsigner::Role& r) {
         r.edit_envelope = [](nlohmann::json& body, nlohmann::json&) { body["version"] = 7; };
       }},
      {"not the listed bytes",
       [](tufsigner::Role& r) {
         r.edit_meta = [](nlohmann::json& meta) { meta["hashes"]["sha256"] = "AAAA"; };
       }},
      {"not metadata", [](tufsigner::Role& r) { r.edit_bytes = [](std::string& b) { b = "{}"; }; }},
      {"expired", [&](tufsigner::Role& r) { r.expires = repo.now() - std::chrono::hours(1); }},
  };
  for (size_t i = 0; i < variants.size(); ++i) {
    const std::string role = "targets/v" + std::to_string(i);
    variants[i].spoil(repo.Delegate("targets", role, {Key::Generate()}, std::nullopt));
    repo.AddTarget(role, "v" + std::to_string(i), "x");
  }
  repo.Build();
  auto loaded = [&](TrustedSet& set) {
    ASSERT_FALSE(set.AnchorRoot(repo.built("root").bytes));
    ASSERT_FALSE(set.UpdateTimestamp(repo.built("timestamp").bytes));
    ASSERT_FALSE(set.UpdateSnapshot(repo.built("snapshot").bytes));
    ASSERT_FALSE(set.UpdateTargets(repo.built("targets").bytes));
  };
  TrustedSet in_turn(kFilesGun, ToInstant(kNow), {});
  TrustedSet ahead(kFilesGun, ToInstant(kNow), {});
  loaded(in_turn);
  loaded(ahead);
  std::vector<SharedText> bytes;
  for (size_t i = 0; i < variants.size(); ++i) {
    bytes.push_back(ShareCopy(repo.built("targets/v" + std::to_string(i)).bytes));
    ahead.CheckAhead("targets/v" + std::to_string(i), "targets", bytes.back());
  }
  EXPECT_EQ(ahead.checks_ahead(), variants.size() - 1) << "all but the unparsable one";
  for (size_t i = 0; i < variants.size(); ++i) {
    SCOPED_TRACE(variants[i].name);
    const std::string role = "targets/v" + std::to_string(i);
    corvane::error want = in_turn.UpdateDelegated(role, "targets", bytes[i]);
    corvane::error got = ahead.UpdateDelegated(role, "targets", bytes[i]);
    EXPECT_EQ(got.Text(), want.Text());
    EXPECT_EQ(got.IsUnsigned(), want.IsUnsigned());
    EXPECT_EQ(got.IsExpired(), want.IsExpired());
    EXPECT_EQ(ahead.targets().contains(role), in_turn.targets().contains(role));
    EXPECT_EQ(!want, i == 0);
  }

  // Checked ahead on one copy, given another: the other is checked.
  TrustedSet other_bytes(kFilesGun, ToInstant(kNow), {});
  loaded(other_bytes);
  other_bytes.CheckAhead("targets/v0", "targets", bytes[0]);
  EXPECT_TRUE(other_bytes.UpdateDelegated("targets/v0", "targets", bytes[1])
                  .Text()
                  .starts_with("sha256 checksum for targets/v0 did not match"));

  // A refresh settles what went ahead before the keys it reads go.
  TrustedSet refreshed(kFilesGun, ToInstant(kNow), {});
  loaded(refreshed);
  for (size_t i = 0; i < variants.size(); ++i) {
    refreshed.CheckAhead("targets/v" + std::to_string(i), "targets", bytes[i]);
  }
  refreshed.KeepOnlyRoot();
  EXPECT_EQ(refreshed.checks_ahead(), 0u);
}

}  // namespace
}  // namespace corvane::tuf
