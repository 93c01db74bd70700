// The built program against crafted trust repositories and a hostile store,
// run as a user runs it. Every attack ends with status 2, its exact failure
// text and nothing new in the download folder; the trust directory it leaves
// is not poisoned: the next honest run from the same working directory
// succeeds. Valid but unusual repositories succeed.
#include "tests/adversarial/scene.h"

namespace corvane::adversarial {
namespace {

using namespace std::chrono_literals;

// An attack: sets the scene up (publishing and running honestly first where
// the attack needs a warm cache), installs the attack and returns the exact
// text the program must fail with. `target` is what the attacked run asks
// for.
struct Attack {
  // Becomes the last part of the test's name through INSTANTIATE_TEST_SUITE_P, so it must be
  // unique within the table and made of plain letters and digits; GoogleTest rejects duplicates
  // and other punctuation.
  const char* name;
  // Runs before the attacked program starts. The returned text is compared exactly with what
  // follows "Failed to download file. Exception: ", and it also decides whether the test demands
  // that the store was left alone.
  std::function<std::string(Scene&)> install;
  // Entries are initialised by position, so one that sets `check` or `low_rate_floor` has to spell
  // out kTarget here even though it is the default.
  std::string target = kTarget;
  // Further checks after the attacked run.
  std::function<void(Scene&)> check = nullptr;
  // The attacked run is corvane_low_rate_floor's (65,536 bytes in 3 s, and
  // metadata within 4 s plus 1 s per MiB expected).
  bool low_rate_floor = false;
};

// GoogleTest prints a failing parameter through this operator; without it the report would show
// the struct's raw bytes.
std::ostream& operator<<(std::ostream& os, const Attack& a) { return os << a.name; }

// For example, "targets" gives "valid signatures did not meet threshold for targets". Delegated
// roles do not end this way in the table: a badly signed delegation ends as "No valid trust data".
std::string ThresholdText(const std::string& role) {
  return "valid signatures did not meet threshold for " + role;
}
// Expected when the root's certificate itself is refused: wrong name, outside its dates, SHA-1, a
// 1024-bit RSA key or a CA certificate.
const char kLeafText[] =
    "could not validate the path to a trusted root: unable to retrieve valid leaf certificates";
// Expected when the certificate would be acceptable but the root's signatures do not hold, as with
// one signature of two, or a certificate that belongs to another key.
const char kRootIntegrityText[] =
    "could not validate the path to a trusted root: failed to validate integrity of roots";
// Content of the wrong length ends with this text too, because the hash check comes before the
// size check. The test also compares against it to recognise failures that happen after the store
// was asked.
const char kHashText[] = "Verification error: file content did not match expected hashes";

// `bytes` is the honest file whose digest the signed parent lists, not the forged bytes that were
// served; passing the forged ones would give a text the program does not print.
std::string ChecksumText(const std::string& role, const std::string& bytes) {
  return "sha256 checksum for " + role + " did not match: expected " + Sha256Hex(bytes);
}

// A repository whose root key certificate is made with `options` (changed
// from the publisher's), served as the attack; the honest state is the
// publisher's usual root.
std::string BadRootCertificate(Scene& s, const std::function<void(CertOptions&)>& change,
                               KeyType type = KeyType::kEcdsa) {
  // Starting from the publisher's own options means that just the property altered by `change`
  // differs, so a refusal can be put down to that property.
  CertOptions o = s.repo().RootCertOptions();
  change(o);
  Repo evil = s.repo();
  // The change is made on a copy of the repository, so the publisher's own keys stay as they were
  // for the honest run at the end.
  evil.root().keys = {Key::Generate(type).WithCertificate(o)};
  ServeForged(s, evil);
  // These cases are first uses with no earlier publication, so the honest files that the closing
  // run relies on are built here from the unchanged repository.
  s.honest() = s.repo().Build();
  return kLeafText;
}

tufsigner::Role& AddReleases(Scene& s, std::vector<std::string> paths = {"rel/"}) {
  return s.repo().Delegate("targets", "targets/releases", {Key::Generate()}, paths);
}

// Built once, on the first call, which happens while the tests are being registered. At that point
// the entries hold just names and functions: scenes, keys and files come into being when a test
// calls `install`. Each entry gives name, install, target, check and low_rate_floor in that order.
const std::vector<Attack>& Attacks() {
  static const std::vector<Attack> attacks = {
      // ------------------------------------------------------------ arbitrary installation
      {"ContentSwappedOnTheStore",
       [](Scene& s) {
         s.Publish();
         // The trust data stays honest and just the store's copy changes, so the lookup succeeds
         // and the failure has to come from comparing the content.
         s.StoreForged(kTarget, kEvil);
         return kHashText;
       }},
      {"ContentOfTheSameLengthOneBitFlipped",
       [](Scene& s) {
         s.Publish();
         std::string forged = kContent;
         // Flips the lowest bit of the first byte, so 0x68 would become 0x69. The length is
         // unchanged, which means the size check could not notice it and the hashes must.
         forged[0] ^= 1;
         s.StoreForged(kTarget, forged);
         return kHashText;
       }},
      {"ContentWithBytesAppended",
       [](Scene& s) {
         s.Publish();
         // The honest content is an intact prefix here. The digest covers all bytes written, so
         // the hash text is expected and not a size error.
         s.StoreForged(kTarget, std::string(kContent) + "#!/bin/sh\n");
         return kHashText;
       }},
      {"ContentReplacingAFileVerifiedEarlier",
       [](Scene& s) {
         WarmUp(s);  // dl/hello.txt is there; it must stay as it is
         // Since the earlier file is already in the folder when the test takes its `before`
         // listing, the later comparison also shows that a refused download leaves it in place.
         s.StoreForged(kTarget, kEvil);
         return kHashText;
       }},
      {"TargetNotListedAnywhere",
       [](Scene& s) {
         s.Publish();
         // The file does exist on the store, so a program that asked the store first would find
         // it. The expected text comes from the trust lookup, and the test then checks that no
         // /files/ request was made.
         s.StoreForged("evil.bin", kEvil);
         return "No valid trust data for evil.bin";
       },
       "evil.bin"},
      {"TargetsSignedByAnUnlistedKey",
       [](Scene& s) {
         s.Publish();
         Repo evil = s.repo();
         evil.AddTarget("targets", "evil.bin", kEvil);
         // `keys` still names the publisher's key, which is what the root lists, while the
         // signature is made with a fresh one. The file is well formed and newer, but has no
         // signature that counts for the role.
         evil.targets().signers = std::vector<Key>{Key::Generate()};
         ++evil.targets().version;
         ServeForged(s, evil);
         Supersede(s);
         s.StoreForged("evil.bin", kEvil);
         return ThresholdText("targets");
       },
       "evil.bin"},
      {"TargetsEntryRewrittenAfterSigning",
       [](Scene& s) {
         s.Publish();
         Repo evil = s.repo();
         // The entry is rewritten after the signature was made, so the signature no longer covers
         // the body. The expected text speaks of the threshold and not of a checksum: the forged
         // snapshot lists the edited file, which leaves the signature as the barrier.
         evil.targets().edit_envelope = [](json& signed_body, json&) {
           signed_body["targets"][kTarget] = Repo::TargetEntry(kEvil);
         };
         ServeForged(s, evil);
         Supersede(s);
         s.StoreForged(kTarget, kEvil);
         return ThresholdText("targets");
       }},
      {"TargetsWithoutSignatures",
       [](Scene& s) {
         s.Publish();
         Repo evil = s.repo();
         // An empty signature list has its own error, separate from the threshold text used when
         // signatures are present but do not count.
         evil.targets().edit_envelope = [](json&, json& sigs) { sigs = json::array(); };
         ServeForged(s, evil);
         Supersede(s);
         return "tuf: data has no signatures";
       }},
      {"TargetsSignatureUnderAnotherMethod",
       [](Scene& s) {
         s.Publish();
         Repo evil = s.repo();
         // The signature bytes and the key stay the same and just the method's name changes. The
         // signature must then not count, which leaves none towards the threshold.
         evil.targets().edit_envelope = [](json&, json& sigs) { sigs[0]["method"] = "rsapss"; };
         ServeForged(s, evil);
         Supersede(s);
         return ThresholdText("targets");
       }},
      {"TimestampSignedByAnUnlistedKey",
       [](Scene& s) {
         s.Publish();
         Repo evil = s.repo();
         evil.timestamp().signers = std::vector<Key>{Key::Generate(KeyType::kEd25519)};
         ++evil.timestamp().version;
         ServeForged(s, evil);
         return ThresholdText("timestamp");
       }},
      {"SnapshotSignedByTheTimestampKey",
       [](Scene& s) {
         s.Publish();
         Repo evil = s.repo();
         // The timestamp key is genuine and listed in the root, but for another role. A signature
         // counts for a role just when the key is listed for that role, so the snapshot is left
         // with no valid signature.
         evil.snapshot().signers = evil.timestamp().keys;
         ++evil.snapshot().version;
         ++evil.timestamp().version;
         ServeForged(s, evil);
         Supersede(s);
         return ThresholdText("snapshot");
       }},

      // ------------------------------------------------------------ rollback
      {"OlderTimestampReplayed",
       [](Scene& s) {
         Files old = s.Publish();
         s.ExpectVerified();
         Republish(s);
         s.ExpectVerified();
         // The replayed files are genuine and correctly signed. What refuses them is the version
         // remembered from the second honest run: 1 is lower than 2. Without that run the program
         // would have nothing to compare with.
         s.Serve(old);
         return "version 1 is lower than current version 2";
       }},
      {"OlderSnapshotReplayedUnderTheNewHash",
       [](Scene& s) {
         Files old = s.Publish();
         s.ExpectVerified();
         Republish(s);  // not fetched yet: the replay is what the program gets
         Files forged = s.honest();
         // The old snapshot is placed under the name the current timestamp points to. Its
         // signature is good, but its bytes do not have the listed digest, so it fails on the
         // checksum before its version matters.
         forged[ByHash(forged, "snapshot")] = old.at("snapshot.json");
         s.Serve(forged);
         return ChecksumText("snapshot", s.honest().at("snapshot.json"));
       }},
      {"OlderTargetsReplayedUnderTheNewHash",
       [](Scene& s) {
         Files old = s.Publish();
         s.ExpectVerified();
         Republish(s);
         Files forged = s.honest();
         // The same replay one level down: the current snapshot lists the new targets file, and
         // the older bytes stored under that name do not match the digest.
         forged[ByHash(forged, "targets")] = old.at("targets.json");
         s.Serve(forged);
         return ChecksumText("targets", s.honest().at("targets.json"));
       }},
      {"OlderSnapshotUnderAStolenTimestampKey",
       [](Scene& s) {
         WarmUp(s);
         Republish(s);  // snapshot 3, timestamp 2
         s.ExpectVerified();
         Repo evil = s.repo();
         // The honest run left snapshot 3 and timestamp 2 in the cache. Timestamp 3 is acceptable
         // and lists this snapshot properly, signed with the right keys, so the step from 3 back
         // to 2 is the one thing left to refuse.
         evil.snapshot().version = 2;
         evil.timestamp().version = 3;
         ServeForged(s, evil);
         Supersede(s);
         return "version 2 is lower than current version 3";
       }},
      {"OlderTargetsUnderStolenSnapshotAndTimestampKeys",
       [](Scene& s) {
         WarmUp(s);
         Republish(s);  // targets 3
         s.ExpectVerified();
         Repo evil = s.repo();
         // Snapshot and timestamp move forward and are validly signed, so their own version checks
         // pass. Targets goes from the cached 3 back to 2 and has to be caught by its own version
         // check.
         evil.targets().version = 2;
         ++evil.snapshot().version;
         ++evil.timestamp().version;
         ServeForged(s, evil);
         Supersede(s);
         return "version 2 is lower than current version 3";
       }},
      {"OlderRootServedAfterARotation",
       [](Scene& s) {
         Files first = s.Publish();
         s.ExpectVerified();
         Key ts = Key::Generate(KeyType::kEd25519);
         s.repo().timestamp().keys = {ts};
         // The new root is what lists the new timestamp key, so the run after Republish has to
         // adopt root 2. That makes the first root a step backwards.
         s.repo().RotateRoot();
         Republish(s);
         s.ExpectVerified();  // trusts root 2
         // The first root again, and a timestamp that fails, so that the
         // program looks for a new root.
         Repo evil = s.repo();
         evil.timestamp().signers = std::vector<Key>{Key::Generate(KeyType::kEd25519)};
         Files forged = first;
         // All files are from the first publication except this timestamp, whose signer is not
         // listed. Its failure sends the program to fetch a root, where it meets version 1 while
         // trusting version 2, and that is the error reported.
         forged["timestamp.json"] = evil.Build().at("timestamp.json");
         s.Serve(forged);
         return "version 1 is lower than current version 2";
       }},

      // ------------------------------------------------------------ indefinite freeze
      {"ExpiredTimestamp",
       [](Scene& s) {
         WarmUp(s);
         Repo evil = s.repo();
         evil.timestamp().expires = kPastTime;
         // The higher version makes the forged timestamp newer than the cached one, so the
         // rollback check cannot hide the expiry error.
         ++evil.timestamp().version;
         ServeForged(s, evil);
         Supersede(s);
         return std::string("timestamp expired at ") + kPast;
       }},
      {"ExpiredSnapshot",
       [](Scene& s) {
         WarmUp(s);
         Repo evil = s.repo();
         evil.snapshot().expires = kPastTime;
         ++evil.snapshot().version;
         ++evil.timestamp().version;
         ServeForged(s, evil);
         Supersede(s);
         return std::string("snapshot expired at ") + kPast;
       }},
      {"ExpiredTargets",
       [](Scene& s) {
         WarmUp(s);
         Repo evil = s.repo();
         evil.targets().expires = kPastTime;
         ++evil.targets().version;
         // A changed targets file changes the snapshot that lists it, and that changes the
         // timestamp, so both parents are raised as well and targets is the one role with
         // something to refuse.
         ++evil.snapshot().version;
         ++evil.timestamp().version;
         ServeForged(s, evil);
         Supersede(s);
         return std::string("targets expired at ") + kPast;
       }},
      {"ExpiredTimestampOnFirstUse",
       [](Scene& s) {
         Repo evil = s.repo();
         // No cached trust data exists here, so the expiry must be noticed without any earlier
         // timestamp to compare with or fall back on.
         evil.timestamp().expires = kPastTime;
         ServeForged(s, evil);
         Supersede(s);
         return std::string("timestamp expired at ") + kPast;
       }},
      {"ExpiredDelegationHoldingTheTarget",
       [](Scene& s) {
         AddReleases(s);
         s.repo().AddTarget("targets/releases", "rel/app.bin", kContent);
         s.Store("rel/app.bin", kContent);
         Repo evil = s.repo();
         // An expired delegation does not end the run with an expiry text as an expired top-level
         // role does. Its entries are left out, and the target is then reported as having no valid
         // trust data.
         evil.role("targets/releases").expires = kPastTime;
         ServeForged(s, evil);
         s.honest() = s.repo().Build();
         return "No valid trust data for rel/app.bin";
       },
       "rel/app.bin"},
      {"ExpiredRootWithNoNewerRoot",
       [](Scene& s) {
         Repo evil = s.repo();
         // No newer root is on offer, so the expired one would remain the current root and is
         // refused. An expired root in the middle of a rotation chain is accepted, as
         // ExpiredIntermediateRootInARotationChain shows.
         evil.root().expires = kPastTime;
         ServeForged(s, evil);
         s.honest() = s.repo().Build();
         return std::string("root expired at ") + kPast;
       }},

      // ------------------------------------------------------------ endless data
      {"TimestampDeclaringMoreThanItsCap",
       [](Scene& s) {
         WarmUp(s);
         // One byte more than 1 MiB (1,048,576). The declared length alone is enough for the
         // refusal, and the cached timestamp from the warm-up is not used in its place.
         s.Knobs({{"timestamp.json", {{"content_length", 1048577}}}});
         return "trust server returned a bad response.";
       }},
      {"RootDeclaringMoreThanItsCapOnFirstUse",
       [](Scene& s) {
         s.Publish();
         // One byte more than 100 MiB (104,857,600), the cap that applies to a root when nothing
         // has listed its length yet.
         s.Knobs({{"root.json", {{"content_length", 104857601}}}});
         return "trust server returned a bad response.";
       }},
      {"SnapshotDeclaringMoreThanItsListedLength",
       [](Scene& s) {
         Files f = s.Publish();
         // The snapshot's limit is not a fixed cap but the length its timestamp lists, so a single
         // byte more than the real size is refused.
         s.Knobs({{ByHash(f, "snapshot"), {{"content_length", f.at("snapshot.json").size() + 1}}}});
         return "trust server returned a bad response.";
       }},
      {"TargetsLongerThanListedCutToGarbage",
       [](Scene& s) {
         Files f = s.Publish();
         // Junk in front: the cut at the listed length leaves no valid file.
         Files forged = f;
         // With a listed length of 1,000, the cut would keep the ten blanks and the first 990
         // bytes of the real file, so the digest cannot match. Bytes added just at the end would
         // be cut away and leave the valid file.
         forged[ByHash(f, "targets")] = "          " + f.at("targets.json") + "junk";
         s.Serve(forged);
         // A chunked response declares no length, so the refusal on a declared length cannot apply
         // and the cut while reading is what gets tested.
         s.Knobs({{ByHash(f, "targets"), {{"chunked", true}}}});
         return ChecksumText("targets", f.at("targets.json"));
       }},
      {"TargetContentEndless",
       [](Scene& s) {
         s.Publish();
         s.Knobs({{"/files/hello.txt", {{"endless", true}, {"endless_limit", 2}}}});
         return kHashText;
       }},
      {"TargetDeclaringAnotherLength",
       [](Scene& s) {
         s.Publish();
         // Declares 1 GiB. For metadata, an excessive declared length is an error of its own; for
         // a target the expected outcome is still the hash text.
         s.Knobs({{"/files/hello.txt", {{"content_length", 1 << 30}, {"endless", true}}}});
         return kHashText;
       }},
      {"ErrorBodyEndless",
       [](Scene& s) {
         s.Publish();
         // A detail, then blanks without end: 64 KiB are read, the body never
         // arrives whole, and its detail is not shown.
         s.Knobs({{"root.json",
                   {{"status", 400},
                    {"body", R"({"errors":[{"code":"X","detail":"believe me"}]})"},
                    {"endless", true},
                    {"endless_limit", 30}}}});
         return "trust server rejected operation.";
       }},

      // ------------------------------------------------------------ slow retrieval
      {"SnapshotTrickledBelowTheRateFloor",
       [](Scene& s) {
         WarmUp(s);
         // A new publication makes the cached snapshot outdated, so the program has to fetch the
         // one that is about to trickle.
         Republish(s);
         // 16 bytes every half second is 32 bytes per second, about 96 bytes in the 3-second
         // window where 65,536 are required.
         s.Knobs({{ByHash(s.honest(), "snapshot"), {{"trickle", json::array({16, 0.5})}}}});
         return "transfer too slow: fewer than 65536 bytes received in 3s";
       },
       kTarget, nullptr, true},
      {"TimestampTrickledPastItsDeadline",
       [](Scene& s) {
         s.Publish();
         // 1 MiB (its cap) at 40 KiB/s: above every rate floor, so only the
         // deadline (its cap's) ends it.
         s.Knobs({{"timestamp.json",
                   {{"content_length", 1 << 20},
                    {"endless", true},
                    {"endless_limit", 30},
                    {"trickle", json::array({4096, 0.1})}}}});
         // The deadline is 4 s plus 1 s for the 1 MiB expected, hence 5 s. At 40 KiB/s a 3-second
         // window holds about 120 KiB, above the 64 KiB floor, while 5 s bring just about 200 KiB
         // of the 1,024.
         return "transfer too slow: not done within 5s";
       },
       kTarget, nullptr, true},
      {"TargetTrickledBelowTheRateFloor",
       [](Scene& s) {
         s.Publish();
         // About 6 bytes arrive in 3 s. The store download obeys the same floor as metadata, but
         // its error carries the "Unable to write to local file" prefix, which the test uses to
         // recognise a failure that came after the store was asked.
         s.Knobs({{"/files/hello.txt", {{"trickle", json::array({1, 0.5})}}}});
         return "Unable to write to local file from response: transfer too slow: fewer than 65536 "
                "bytes received in 3s";
       },
       kTarget, nullptr, true},
      {"PingStalledPastItsLimit",
       [](Scene& s) {
         s.Publish();
         // The stall of 7 is longer than the 5-second limit named in the expected text, so the
         // request must end on its own limit and not on an answer.
         s.Knobs({{"/v2/", {{"stall", 7}}}});
         const std::string ping = s.server().url() + "/v2/";
         return "Could not reach client at: " + ping + ": Get \"" + ping +
                "\": timed out after 5s (the request's time limit)";
       }},

      // ------------------------------------------------------------ mix and match
      {"TargetsOfAnotherVersionUnderTheListedHash",
       [](Scene& s) {
         Files f = s.Publish();
         Repo evil = s.repo();
         evil.AddTarget("targets", "evil.bin", kEvil);
         ++evil.targets().version;
         Files forged = f;
         // This targets file is correctly signed and newer, but no published snapshot lists it.
         // Sent chunked below, it declares no length, so the mismatch shows up as a checksum
         // error.
         forged[ByHash(f, "targets")] = evil.Build().at("targets.json");
         s.Serve(forged);
         s.Knobs({{ByHash(f, "targets"), {{"chunked", true}}}});
         s.StoreForged("evil.bin", kEvil);
         return ChecksumText("targets", f.at("targets.json"));
       },
       "evil.bin"},
      {"TimestampOfAnotherRepositoryOfTheSameName",
       [](Scene& s) {
         WarmUp(s);
         Repo other(s.name());
         other.AddTarget("targets", kTarget, kEvil);
         // Version 5 is ahead of the cached one, so the version check has no reason to object. The
         // refusal has to come from the keys, which belong to a different repository despite the
         // shared name.
         other.timestamp().version = 5;
         s.Serve(other.Build());
         s.StoreForged(kTarget, kEvil);
         // The timestamp fails, so a new root is looked for, and the other
         // repository's root is not signed by the trusted one.
         return "could not rotate trust to a new trusted root: failed to validate data with "
                "current trusted certificates";
       }},
      {"DelegatedRoleOfAnotherVersion",
       [](Scene& s) {
         AddReleases(s);
         s.repo().AddTarget("targets/releases", "rel/app.bin", kContent);
         s.Store("rel/app.bin", kContent);
         Files f = s.Publish();
         Repo evil = s.repo();
         evil.AddTarget("targets/releases", "rel/evil.bin", kEvil);
         ++evil.role("targets/releases").version;
         Files forged = f;
         // The delegated file has a valid signature from the listed key; it is simply not the
         // version the snapshot lists. A checksum mismatch in a delegation ends the run with its
         // own text, unlike an expired or badly signed delegation.
         forged[ByHash(f, "targets/releases")] = evil.Build().at("targets/releases.json");
         s.Serve(forged);
         s.Knobs({{ByHash(f, "targets/releases"), {{"chunked", true}}}});
         s.StoreForged("rel/evil.bin", kEvil);
         return ChecksumText("targets/releases", f.at("targets/releases.json"));
       },
       "rel/evil.bin"},

      // ------------------------------------------------------------ extraneous dependencies
      {"DelegatedRoleListingANameOutsideItsPaths",
       [](Scene& s) {
         AddReleases(s);
         // The delegate's key and signature are valid, but the delegation covers "rel/" and
         // evil.bin lies outside it. The entry must be ignored even though no other role lists
         // that name.
         s.repo().AddTarget("targets/releases", "evil.bin", kEvil);
         s.Publish();
         s.StoreForged("evil.bin", kEvil);
         return "No valid trust data for evil.bin";
       },
       "evil.bin"},
      {"NestedDelegationWideningItsParentsPaths",
       [](Scene& s) {
         AddReleases(s);
         // The empty path matches any name by itself, but a nested role is also bound by its
         // parent's "rel/". Both must admit a name, so evil.bin stays out of reach.
         s.repo().Delegate("targets/releases", "targets/releases/beta", {Key::Generate()},
                           std::vector<std::string>{""});
         s.repo().AddTarget("targets/releases/beta", "evil.bin", kEvil);
         s.Publish();
         s.StoreForged("evil.bin", kEvil);
         return "No valid trust data for evil.bin";
       },
       "evil.bin"},
      {"DelegatedRoleSignedByAKeyItsParentDoesNotList",
       [](Scene& s) {
         AddReleases(s);
         s.repo().AddTarget("targets/releases", "rel/evil.bin", kEvil);
         // The parent lists one key and the role is signed by another. At the top level this would
         // give the threshold text; in a delegation the role is passed over and the target counts
         // as not listed.
         s.repo().role("targets/releases").signers = std::vector<Key>{Key::Generate()};
         s.Publish();
         s.StoreForged("rel/evil.bin", kEvil);
         return "No valid trust data for rel/evil.bin";
       },
       "rel/evil.bin"},
      // A delegate's metadata that names a role not below its own is invalid
      // as a whole, as the trust server would never write it.
      {"DelegationToARoleThatIsNotItsChild",
       [](Scene& s) {
         AddReleases(s);
         s.Publish();
         Repo evil = s.repo();
         evil.Delegate("targets/releases", "targets/other", {Key::Generate()},
                       std::vector<std::string>{"rel/"});
         evil.AddTarget("targets/other", "rel/evil.bin", kEvil);
         ServeForged(s, evil);
         s.StoreForged("rel/evil.bin", kEvil);
         // Unlike an expired or badly signed delegation, which is passed over, malformed metadata
         // ends the run with the name of the offending role.
         return "tuf: invalid targets/releases metadata: bad delegated role name \"targets/other\"";
       },
       "rel/evil.bin"},

      // ------------------------------------------------------------ fast-forward
      {"TimestampFastForwardedWithoutItsKey",
       [](Scene& s) {
         WarmUp(s);
         Repo evil = s.repo();
         // Far above any version the publisher uses. If the number were remembered before the
         // signature was checked, the honest run at the end would fail as a rollback.
         evil.timestamp().version = 999999;
         evil.timestamp().signers = std::vector<Key>{Key::Generate(KeyType::kEd25519)};
         ServeForged(s, evil);
         return ThresholdText("timestamp");
       }},
      {"TargetsFastForwardedWithoutItsKey",
       [](Scene& s) {
         WarmUp(s);
         Repo evil = s.repo();
         // The snapshot and timestamp above it are validly signed and list this file, so the
         // signature on targets is what must stop the version from being accepted.
         evil.targets().version = 999999;
         evil.targets().signers = std::vector<Key>{Key::Generate()};
         ++evil.snapshot().version;
         ++evil.timestamp().version;
         ServeForged(s, evil);
         Supersede(s);
         return ThresholdText("targets");
       }},

      // ------------------------------------------------------------ malicious mirrors
      {"MirrorRedirectingToForgedContent",
       [](Scene& s) {
         s.Publish();
         // The forged file sits on a second server, and the store merely redirects to it. The
         // digests come from the trust data, so it does not matter which server finally delivered
         // the bytes.
         s.other().AddFile("hello.txt", kEvil);
         s.Knobs(
             {{"/files/hello.txt",
               {{"status", 302}, {"headers", {{"Location", s.other().url() + "/hello.txt"}}}}}});
         return kHashText;
       }},
      {"MirrorServingTheRootOfAnotherRepository",
       [](Scene& s) {
         Repo other("b3RoZXI=");
         // A consistent, properly signed repository, but made for another name. On first use no
         // trusted root exists to compare with, so the name in the root's certificate is what
         // gives it away.
         s.Serve(other.Build());
         s.honest() = s.repo().Build();
         return kLeafText;
       }},
      {"MirrorServingGarbageMetadata",
       [](Scene& s) {
         WarmUp(s);
         // A successful answer with unreadable content is an error even though a good timestamp is
         // cached. The cached one is used when the server fails the request, as in
         // CachedTimestampWhileTheServerFailsIt.
         s.Knobs({{"timestamp.json", {{"body", "<html>maintenance</html>"}}}});
         return "tuf: invalid timestamp metadata: invalid JSON";
       }},

      // ------------------------------------------------------------ keys below threshold
      {"TargetsThresholdTwoSignedByOneKey",
       [](Scene& s) {
         Key k1 = Key::Generate(), k2 = Key::Generate();
         s.repo().targets().keys = {k1, k2};
         // Set on the publisher's own repository before the copy is taken, so the honest run at
         // the end uses threshold 2 as well, signed by both keys.
         s.repo().targets().threshold = 2;
         Repo evil = s.repo();
         evil.targets().signers = std::vector<Key>{k1};
         ServeForged(s, evil);
         s.honest() = s.repo().Build();
         return ThresholdText("targets");
       }},
      {"TargetsThresholdTwoOneSignatureDuplicated",
       [](Scene& s) {
         Key k1 = Key::Generate(), k2 = Key::Generate();
         s.repo().targets().keys = {k1, k2};
         s.repo().targets().threshold = 2;
         Repo evil = s.repo();
         evil.targets().signers = std::vector<Key>{k1};
         // The list now has two signatures, but both are from k1. Signatures are counted by
         // distinct key, so the result is 1 of 2.
         evil.targets().edit_envelope = [](json&, json& sigs) { sigs.push_back(sigs[0]); };
         ServeForged(s, evil);
         s.honest() = s.repo().Build();
         return ThresholdText("targets");
       }},
      {"TargetsThresholdTwoOneKeyListedTwice",
       [](Scene& s) {
         Key k = Key::Generate().WithCertificate("targets");
         Repo evil = s.repo();
         // One key listed twice, once with its certificate and once bare. It can sign for both
         // entries, yet it must count as a single signer against the threshold of 2.
         evil.targets().keys = {k, k.Bare()};
         evil.targets().threshold = 2;
         ServeForged(s, evil);
         s.honest() = s.repo().Build();
         return ThresholdText("targets");
       }},
      {"TargetsThresholdZero",
       [](Scene& s) {
         Repo evil = s.repo();
         // A plain test that the valid signatures are at least the threshold would pass with none
         // at all, so a threshold of zero has to be refused outright.
         evil.targets().threshold = 0;
         ServeForged(s, evil);
         s.honest() = s.repo().Build();
         return ThresholdText("targets");
       }},
      {"KeyListedUnderAnotherKeysId",
       [](Scene& s) {
         Repo evil = s.repo();
         const std::string other_id = Key::Generate().Id();
         // The key signs correctly but is listed under an ID that belongs to a different key. An
         // ID that does not match its key must not count, so the role ends up below its threshold.
         evil.targets().keys = {Key::Generate().WithId(other_id)};
         ServeForged(s, evil);
         s.honest() = s.repo().Build();
         return ThresholdText("targets");
       }},
      {"RootThresholdTwoSignedByOneRootKey",
       [](Scene& s) {
         Repo evil = s.repo();
         // Taken as a copy, because the push_back below may move the stored keys and would leave a
         // reference dangling.
         Key first = evil.root().keys[0];
         evil.root().keys.push_back(evil.NewRootKey());
         evil.root().threshold = 2;
         evil.root().signers = std::vector<Key>{first};
         ServeForged(s, evil);
         s.honest() = s.repo().Build();
         return kRootIntegrityText;
       }},

      // ------------------------------------------------------------ root certificates, first use
      {"RootCertificateForAnotherName",
       [](Scene& s) { return BadRootCertificate(s, [](CertOptions& o) { o.cn = "b3RoZXI="; }); }},
      {"RootCertificateExpired",
       [](Scene& s) {
         // The lambda captures the scene by reference, which is sound because BadRootCertificate
         // calls it before returning.
         return BadRootCertificate(s, [&](CertOptions& o) {
           o.not_before = kPastTime;
           o.not_after = s.repo().now() - 1h;
         });
       }},
      {"RootCertificateValidOnlyFromTheDayAfterTomorrow",
       [](Scene& s) {
         // 48 hours ahead is refused while RootCertificateValidFromLaterToday accepts 12 hours, so
         // the tolerance for a start in the future lies between the two.
         return BadRootCertificate(s, [&](CertOptions& o) { o.not_before = s.repo().now() + 48h; });
       }},
      {"RootCertificateSignedWithSha1",
       [](Scene& s) {
         return BadRootCertificate(s,
                                   [](CertOptions& o) { o.digest = tufsigner::CertDigest::kSha1; });
       }},
      {"RootCertificateWithA1024BitRsaKey",
       [](Scene& s) {
         // The options stay untouched; the key type is the one thing that differs from the
         // publisher's certificate.
         return BadRootCertificate(
             s, [](CertOptions&) {}, KeyType::kRsa1024);
       }},
      {"RootCertificateOfACertificateAuthority",
       [](Scene& s) { return BadRootCertificate(s, [](CertOptions& o) { o.ca = true; }); }},
      {"RootCertificateOfAnotherKey",
       [](Scene& s) {
         // The certificate names the right repository but carries another
         // key than the one that signs.
         Repo evil = s.repo();
         // The certificate comes from one new root key and the signing key from another. The
         // certificate passes by itself, so the failure appears when the signature is checked
         // against it: the integrity text and not the leaf text.
         evil.root().keys = {Key::Generate().WithCertificatePem(evil.NewRootKey().cert_pem())};
         ServeForged(s, evil);
         s.honest() = s.repo().Build();
         return kRootIntegrityText;
       }},
      {"RotationNotSignedByTheTrustedRootKeys",
       [](Scene& s) {
         WarmUp(s);
         // A new root signed only by new keys, listing a new timestamp key
         // so that the program looks for a new root.
         Repo evil = s.repo();
         evil.timestamp().keys = {Key::Generate(KeyType::kEd25519)};
         Key fresh = evil.NewRootKey();
         // Signing with just the new key leaves out the keys the program already trusts. A new
         // root has to be vouched for by the old one, otherwise anyone could present a root of
         // their own.
         evil.RotateRoot({fresh}).signers = std::vector<Key>{fresh};
         ++evil.timestamp().version;
         ServeForged(s, evil);
         Supersede(s);
         return "could not rotate trust to a new trusted root: failed to validate data with "
                "current trusted certificates";
       }},

      // ------------------------------------------------------------ token exchange
      {"TokenResponseGarbage",
       [](Scene& s) {
         s.Publish();
         TokenAuth(s, {{"body", "<html>not a token</html>"}});
         return "Get \"" + s.trust_url() +
                "root.json\": unable to decode token response: invalid character '<' at offset 0";
       }},
      {"TokenResponseOversized",
       [](Scene& s) {
         s.Publish();
         // The token is 2 MiB of letters in otherwise valid JSON, so the refusal is due to the
         // size limit of 1,048,576 bytes and not to the syntax.
         TokenAuth(s, {{"body", "{\"token\":\"" + std::string(2 << 20, 'a') + "\"}"}});
         return "Get \"" + s.trust_url() +
                "root.json\": unable to decode token response: body larger than 1048576 bytes";
       }},
      {"TokenSmugglingAHeader",
       [](Scene& s) {
         s.Publish();
         // The doubled backslashes leave \r\n as JSON escapes, which the decoder turns into a real
         // carriage return and line feed. Sent as it stands, such a token would end the
         // Authorization line and start a header of its own.
         TokenAuth(s, {{"body", "{\"token\":\"t0k\\r\\nX-Smuggled: 1\"}"}});
         return "Get \"" + s.trust_url() +
                "root.json\": authorization server returned a token that is not valid in an "
                "Authorization header";
       },
       kTarget,
       [](Scene& s) {
         for (const auto& r : s.server().Requests()) {
           // The requests were cleared after the setup, so these belong to the attacked run. None
           // may reach the repository's path, which shows that the run stopped before using the
           // token.
           EXPECT_FALSE(r.value("path", "").starts_with("/v2/" + s.name())) << r.dump();
         }
       }},
      {"TokenResponseWithoutAToken",
       [](Scene& s) {
         s.Publish();
         TokenAuth(s, {{"body", "{\"expires_in\":300}"}});
         return "Get \"" + s.trust_url() +
                "root.json\": authorization server did not include a token in the response";
       }},
      {"TokenRefusedOverAndOver",
       [](Scene& s) {
         s.Publish();
         TokenAuth(s, {{"body", "{\"token\":\"t0k\"}"}}, /*accept_token=*/false);
         return "you are not authorized to perform this operation: server returned 401.";
       },
       kTarget,
       [](Scene& s) {
         // One ping, one token, no retries: a 401 is an answer, not a loop.
         int auth = 0;
         for (const auto& r : s.server().Requests())
           auth += r.value("path", "").starts_with("/auth?");
         // Exactly one token request: zero would mean that the login was not tried, and more would
         // mean that the 401 led to another round.
         EXPECT_EQ(auth, 1);
       }},
      {"MetadataRedirectedToAnotherHost",
       [](Scene& s) {
         s.Publish();
         // With token login in force, the program holds a credential that could leak when it
         // follows the redirect to another host.
         TokenAuth(s, {{"body", "{\"token\":\"t0k\"}"}});
         // Another host ("localhost" on another port) serving a forged
         // timestamp: it must neither receive the token nor be believed.
         Repo other(s.name());
         other.timestamp().version = 7;
         s.other().AddFile("evil/timestamp.json", other.Build().at("timestamp.json"));
         s.Knob("timestamp.json",
                {{"status", 302},
                 {"headers",
                  {{"Location", "http://localhost:" + std::to_string(s.other().port()) +
                                    "/evil/timestamp.json"}}}});
         return ThresholdText("timestamp");
       },
       kTarget,
       [](Scene& s) {
         const auto seen = s.other().Requests();
         // Without this, the loop below would pass on an empty list if the redirect had not been
         // followed, and prove nothing.
         EXPECT_FALSE(seen.empty());
         for (const auto& r : seen) {
           EXPECT_FALSE(r["headers"].contains("Authorization")) << r.dump();
         }
       }},
  };
  return attacks;
}

// A repository that is valid but out of the ordinary: it is set up (with
// honest runs where it needs a history) and must verify, twice.
struct Unusual {
  const char* name;
  // Returns nothing, unlike Attack::install, because success is the one outcome expected.
  std::function<void(Scene&)> install;
  // Has to be given when the file under test is one that a delegation signs, as with rel/app.bin.
  std::string target = kTarget;
};

std::ostream& operator<<(std::ostream& os, const Unusual& u) { return os << u.name; }

const std::vector<Unusual>& Unusuals() {
  static const std::vector<Unusual> cases = {
      {"FastForwardRecoveryAfterTimestampKeyRotation",
       [](Scene& s) {
         WarmUp(s);
         // The timestamp key was stolen and a far-future version accepted...
         s.repo().timestamp().version = 999999;
         s.Publish();
         // This run puts version 999999 into the cache; without it there would be nothing to
         // recover from.
         s.ExpectVerified();
         // ...the publisher rotates the timestamp key and starts again low.
         s.repo().timestamp().keys = {Key::Generate(KeyType::kEd25519)};
         s.repo().timestamp().version = 2;
         // The new root version is what announces the new timestamp key. Version 2 is far below
         // the cached 999999 and would be refused as a rollback under the old key, yet it must be
         // accepted once the key has been replaced.
         s.repo().NewRootVersion();
         s.Publish();
       }},
      {"ExpiredIntermediateRootInARotationChain",
       [](Scene& s) {
         WarmUp(s);  // trusts root 1
         s.repo().RotateRoot();
         // Set between the two rotations, so it applies to root 2. That root serves just as a link
         // from root 1 to root 3, and an expired link must not break the chain.
         s.repo().root().expires = kPastTime;  // root 2 has expired by now
         // The changed key makes the new timestamp fail under root 1, which is what leads the
         // program to look for newer roots.
         s.repo().timestamp().keys = {Key::Generate(KeyType::kEd25519)};
         s.repo().RotateRoot();  // root 3, current
         ++s.repo().timestamp().version;
         s.Publish();
       }},
      {"RootRotatedWithNewKeysSignedByTheOldOnes",
       [](Scene& s) {
         WarmUp(s);
         s.repo().timestamp().keys = {Key::Generate(KeyType::kEd25519)};
         // The counterpart of RotationNotSignedByTheTrustedRootKeys: here the signers are not
         // overridden, so the old keys vouch for the new root and it must be accepted.
         s.repo().RotateRoot();
         ++s.repo().timestamp().version;
         s.Publish();
       }},
      {"DeclaredDelegationWithoutMetadata",
       [](Scene& s) {
         // The delegation is declared but its metadata is not published. The default target does
         // not depend on it and must still verify.
         AddReleases(s).published = false;
         s.Publish();
       }},
      {"TargetInADelegationBehindOneWithoutMetadata",
       [](Scene& s) {
         AddReleases(s, {"rel/"}).published = false;
         // Comes second and covers any name, so it also admits rel/app.bin. The search has to go
         // on past the first matching delegation, which has no metadata, to find the entry here.
         s.repo().Delegate("targets", "targets/all", {Key::Generate()},
                           std::vector<std::string>{""});
         s.repo().AddTarget("targets/all", "rel/app.bin", kContent);
         s.Store("rel/app.bin", kContent);
         s.Publish();
       },
       "rel/app.bin"},
      {"RootCertificateValidFromLaterToday",
       [](Scene& s) {
         CertOptions o = s.repo().RootCertOptions();
         // Compare RootCertificateValidOnlyFromTheDayAfterTomorrow, which is refused at 48 hours;
         // a start 12 hours ahead has to be tolerated.
         o.not_before = s.repo().now() + 12h;
         s.repo().root().keys = {Key::Generate().WithCertificate(o)};
         s.Publish();
       }},
      {"RootCertificateNearItsExpiry",
       [](Scene& s) {
         CertOptions o = s.repo().RootCertOptions();
         // 720 hours, or 30 days, of validity left: a certificate close to its end is still valid
         // and must not be refused.
         o.not_after = s.repo().now() + 24h * 30;
         s.repo().root().keys = {Key::Generate().WithCertificate(o)};
         s.Publish();
       }},
      {"SnapshotSentEndlesslyIsCutAtItsListedLength",
       [](Scene& s) {
         Files f = s.Publish();
         // The real snapshot comes first in the stream, so cutting at the listed length leaves
         // exactly the valid file. TargetsLongerThanListedCutToGarbage is the opposite case, with
         // junk in front.
         s.Knobs({{ByHash(f, "snapshot"), {{"endless", true}, {"endless_limit", 30}}}});
       }},
      {"CachedTimestampWhileTheServerFailsIt",
       [](Scene& s) {
         WarmUp(s);
         // A 503 is a failure of the server and not an answer about the data, so the timestamp
         // cached by the warm-up, still valid, may stand in for it.
         s.Knobs({{"timestamp.json", {{"status", 503}}}});
       }},
      {"TokenAuthentication",
       [](Scene& s) {
         s.Publish();
         TokenAuth(s, {{"body", "{\"token\":\"t0k\",\"expires_in\":3600}"}});
       }},
  };
  return cases;
}

// GoogleTest makes a new fixture for each case, so servers, request logs and forged files do not
// carry over from one attack to the next.
class AdversarialTest : public ::testing::TestWithParam<Attack> {
 protected:
  RepoServer server_;
  // A second host for cases that redirect elsewhere, with its own request log to show what it was
  // sent.
  RepoServer other_;
};

TEST_P(AdversarialTest, RefusedWithoutTraceAndCacheUnpoisoned) {
  Scene s(server_, other_);
  const std::string want = GetParam().install(s);
  // A fatal assertion inside a helper returns from that helper alone, so a broken setup has to be
  // caught here; otherwise the attacked run would be judged against a half-built scene.
  ASSERT_FALSE(HasFatalFailure());

  // Whatever honest runs left in the download folder stays as it is, and
  // nothing is added.
  const auto before = s.Downloaded();
  // Setup may include honest runs, which do fetch from the store. Clearing here makes the later
  // request checks cover the attacked run alone.
  s.server().ClearRequests();
  s.other().ClearRequests();
  const auto start = std::chrono::steady_clock::now();
  testutil::ProcessResult r = s.Download(
      GetParam().target, 120s, GetParam().low_rate_floor ? "corvane_low_rate_floor" : "corvane");
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  // The whole last line must match, so failing for a different reason than intended counts as a
  // test failure too.
  EXPECT_EQ(Scene::LastLine(r.out), "Failed to download file. Exception: " + want) << r.out;
  EXPECT_EQ(s.Downloaded(), before);
  if (GetParam().low_rate_floor) {
    // Two windows at most: a metadata file is fetched a second time.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  }
  // Trust before bytes: a run that failed on the trust data never asked the
  // store for the target.
  const bool store_failure = want == kHashText || want.starts_with("Unable to write") ||
                             want.starts_with("Status code") ||
                             want.starts_with("Verification error");
  // Decided by the expected text, so a new attack that fails after the store was asked must use
  // one of these forms, or this check will reject it.
  if (!store_failure) {
    for (const auto& req : s.server().Requests()) {
      EXPECT_FALSE(req.value("path", "").starts_with("/files/")) << req.dump();
    }
  }
  // Runs before the honest run below, whose requests would otherwise be mixed into the log that
  // these checks read.
  if (GetParam().check) GetParam().check(s);

  s.Restore();
  // The same working directory is used again, so any forged data that the attacked run had kept as
  // trusted would surface as a failure here.
  s.ExpectVerified();
}

// Uses the attack's name in place of an index, so that single cases can be picked with a filter
// such as *ExpiredSnapshot.
INSTANTIATE_TEST_SUITE_P(Attacks, AdversarialTest, ::testing::ValuesIn(Attacks()),
                         [](const auto& info) { return std::string(info.param.name); });

class UnusualTest : public ::testing::TestWithParam<Unusual> {
 protected:
  RepoServer server_;
  RepoServer other_;
};

TEST_P(UnusualTest, Verified) {
  Scene s(server_, other_);
  GetParam().install(s);
  ASSERT_FALSE(HasFatalFailure());
  // The first run starts from whatever cache the setup left, which is empty in some cases and
  // outdated in others.
  s.ExpectVerified(GetParam().target);
  // The second run starts from the cache the first one wrote, so it shows that unusual trust data
  // can also be read back and accepted again.
  s.ExpectVerified(GetParam().target);
}

INSTANTIATE_TEST_SUITE_P(Repositories, UnusualTest, ::testing::ValuesIn(Unusuals()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane::adversarial
