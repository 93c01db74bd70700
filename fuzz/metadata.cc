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
#include "internal/tuf/verify.h"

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
  std::string root = Seed("root.json");
  std::string timestamp = Seed("timestamp.json");
  std::string snapshot = Seed("snapshot.json");
  std::string targets = Seed("targets.json");
  std::string releases = Seed("targets_releases.json");
  TrustedSet previous_root{kGun, CaptureTime(), {}};  // anchored on root v7
  TrustedSet full{kGun, CaptureTime(), {}};           // root v8 to targets/releases

  Fixture() {
    FUZZ_CHECK(!previous_root.AnchorRoot(Seed("7.root.json")));
    FUZZ_CHECK(!LoadAll(&full));
  }

  // Loads the captured repository into set, to targets/releases.
  corvane::error LoadAll(TrustedSet* set) const {
    if (auto err = set->AnchorRoot(root)) return err;
    if (auto err = set->UpdateTimestamp(timestamp)) return err;
    if (auto err = set->UpdateSnapshot(snapshot)) return err;
    if (auto err = set->UpdateTargets(targets)) return err;
    return set->UpdateDelegated("targets/releases", "targets", releases);
  }
};

const Fixture& TheFixture() {
  static const Fixture* fixture = new Fixture();
  return *fixture;
}

// Taking the canonical text in place and writing it out agree: the same
// error, or the same bytes and signatures.
void CheckInPlaceAgrees(const std::string& bytes) {
  Envelope in_place, written;
  auto in_place_err = tuf::ParseEnvelope(tuf::ShareCopy(bytes), "fuzz", &in_place);
  auto written_err = tuf::ParseEnvelope(tuf::ShareCopy(bytes), "fuzz", &written, false);
  FUZZ_CHECK(in_place_err.Text() == written_err.Text());
  if (in_place_err) return;
  FUZZ_CHECK(in_place.canonical.view() == written.canonical.view());
  FUZZ_CHECK(in_place.signatures.size() == written.signatures.size());
  for (size_t i = 0; i < in_place.signatures.size(); ++i) {
    FUZZ_CHECK(in_place.signatures[i].key_id == written.signatures[i].key_id);
    FUZZ_CHECK(in_place.signatures[i].method == written.signatures[i].method);
    FUZZ_CHECK(in_place.signatures[i].sig == written.signatures[i].sig);
  }
}

void ParseAll(const std::string& bytes) {
  CheckInPlaceAgrees(bytes);
  Envelope env;
  if (tuf::ParseEnvelope(bytes, "fuzz", &env)) return;
  FUZZ_CHECK(env.canonical);
  // What is signed is canonical: writing it again changes nothing.
  std::string twice;
  if (!tuf::CanonicalJson(env.canonical.view(), &twice)) FUZZ_CHECK(twice == env.canonical.view());
  int64_t version = 0;
  (void)tuf::ReadVersion(env, &version);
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

  tuf::TrustedSet first_use(fuzz::kGun, fuzz::CaptureTime(), {});
  if (!first_use.AnchorRoot(bytes)) FUZZ_CHECK(first_use.has_root());

  tuf::TrustedSet rotated = fx.previous_root;
  if (!rotated.RotateRoot(bytes, std::nullopt)) {
    FUZZ_CHECK(rotated.root().version >= fx.previous_root.root().version);
  }

  tuf::TrustedSet ts = fx.full;
  ts.KeepOnlyRoot();
  (void)ts.UpdateTimestamp(bytes);

  // The input as the copy of every role kept from an earlier run.
  tuf::TrustedSet kept(
      fuzz::kGun, fuzz::CaptureTime(),
      [&bytes](const std::string&, int64_t max_bytes, tuf::SharedText* out) -> corvane::error {
        if (static_cast<int64_t>(bytes.size()) > max_bytes) {
          return corvane::error::Plain("too large");
        }
        *out = tuf::ShareCopy(bytes);
        return {};
      });
  (void)fx.LoadAll(&kept);

  // The input as a target name.
  if (auto found = fx.full.Search(bytes)) {
    FUZZ_CHECK(found->first == "targets" || found->first.starts_with("targets/"));
  }
  return 0;
}
