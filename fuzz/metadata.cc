// Served metadata: parsing of every role, trust on first use of a root, root
// rotation, timestamp verification, signature checks of cached files and the
// target search, all on the same input. The trusted state the input is
// checked against is the real server's repository (captured bytes, clock
// pinned while they are valid).
#include "internal/tuf/metadata.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "internal/tuf/canonical.h"
#include "internal/tuf/trusted_set.h"

namespace corvane::fuzz {
namespace {

using tuf::Envelope;
using tuf::TrustedSet;

constexpr char kGun[] = "MTI3LjAuMC4xOjgwODAvZmlsZXM=";

std::string Seed(const char* name) {
  return ReadSourceFile(std::string("fuzz/corpus/metadata/") + name);
}

tuf::Instant CaptureTime() {
  tuf::Instant t;
  FUZZ_CHECK(tuf::ParseTime("2026-12-14T12:00:00Z", &t));
  return t;
}

struct Fixture {
  TrustedSet previous_root{kGun, CaptureTime()};  // anchored on root v7
  TrustedSet full{kGun, CaptureTime()};           // root v8 to targets/releases

  Fixture() {
    FUZZ_CHECK(!previous_root.AnchorRoot(Seed("7.root.json")));
    FUZZ_CHECK(!full.AnchorRoot(Seed("root.json")));
    FUZZ_CHECK(!full.UpdateTimestamp(Seed("timestamp.json"), 0));
    FUZZ_CHECK(!full.UpdateSnapshot(Seed("snapshot.json"), 0));
    FUZZ_CHECK(!full.UpdateTargets(Seed("targets.json"), 0));
    tuf::RoleFailure failure;
    FUZZ_CHECK(!full.UpdateDelegated("targets/releases", "targets", Seed("targets_releases.json"),
                                     0, &failure));
  }
};

const Fixture& TheFixture() {
  static const Fixture* fixture = new Fixture();
  return *fixture;
}

void ParseAll(std::string_view bytes) {
  Envelope env;
  if (tuf::ParseEnvelope(bytes, "fuzz", &env)) return;
  FUZZ_CHECK(env.signed_value != nullptr);
  // What is signed is canonical: parsing and re-serialising it changes nothing.
  nlohmann::json again;
  if (!tuf::ParseJson(env.canonical, &again)) {
    std::string twice;
    FUZZ_CHECK(!tuf::AppendCanonicalJson(again, &twice));
    FUZZ_CHECK(twice == env.canonical);
  }
  tuf::Root root;
  if (!tuf::ParseRoot(env, &root)) {
    for (const char* role : {"root", "snapshot", "targets", "timestamp"}) {
      FUZZ_CHECK(root.roles.contains(role));
      (void)tuf::VerifySignatures(env, root.keys, root.roles.at(role), role);
    }
    (void)tuf::FormatTime(root.expires);
    (void)tuf::AddSixMonths(root.expires);
  }
  tuf::Timestamp ts;
  if (!tuf::ParseTimestamp(env, &ts) && ts.snapshot) (void)tuf::HashesMatch(bytes, *ts.snapshot);
  tuf::Snapshot snap;
  (void)tuf::ParseSnapshot(env, &snap);
  tuf::Targets targets;
  if (!tuf::ParseTargets(env, "targets/releases", &targets)) {
    for (const auto& d : targets.delegations) {
      (void)tuf::IsChildRoleName("targets/releases", d.name);
      (void)tuf::VerifySignatures(env, targets.delegation_keys, d.keys, d.name);
    }
    (void)targets.Find("hello.txt");
    (void)targets.Find("rel/app.bin");
  }
}

}  // namespace
}  // namespace corvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane;
  const fuzz::Fixture& fx = fuzz::TheFixture();
  std::string bytes(reinterpret_cast<const char*>(data), size);

  fuzz::ParseAll(bytes);

  tuf::TrustedSet first_use(fuzz::kGun, fuzz::CaptureTime());
  if (!first_use.AnchorRoot(bytes)) FUZZ_CHECK(first_use.has_root());

  tuf::TrustedSet rotated = fx.previous_root;
  if (!rotated.RotateRoot(bytes, std::nullopt)) {
    FUZZ_CHECK(rotated.root().version >= fx.previous_root.root().version);
  }

  tuf::TrustedSet ts = fx.full;
  ts.KeepOnlyRoot();
  (void)ts.UpdateTimestamp(bytes, 1);

  for (const char* role : {"timestamp", "snapshot", "targets"}) {
    (void)fx.full.CachedVersion(role, "", bytes);
  }
  (void)fx.full.CachedVersion("targets/releases", "targets", bytes);
  (void)fx.full.CachedVersion("targets/releases/beta", "targets/releases", bytes);

  // The input as a target name.
  if (auto found = fx.full.Search(bytes)) {
    FUZZ_CHECK(found->first == "targets" || found->first.starts_with("targets/"));
  }
  return 0;
}
