#include "internal/tuf/trusted_set.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <set>

#include "internal/fsutil/fsutil.h"
#include "internal/log/log.h"
#include "internal/strutil/strutil.h"
#include "internal/threads/threads.h"
#include "internal/tuf/ca_bundle.h"
#include "internal/tuf/fetch.h"
#include "internal/tuf/verify.h"

namespace corvane::tuf {
namespace {

constexpr int64_t kDaySeconds = 24 * 60 * 60;
constexpr int64_t kMinRsaBits = 2048;
constexpr int64_t kMaxCaBundleBytes = 16 << 20;

corvane::error RootPathError(std::string_view reason) {
  return corvane::error::Plain(
      strutil::Sprintf("could not validate the path to a trusted root: %s", reason));
}

// substr clamps to the length of s, so an s shorter than prefix compares unequal instead of
// throwing. An empty prefix matches every string.
bool HasPrefix(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// From this size on, a file's checksums are computed on a helper thread
// while the file is read here: hashing 20 MB with both algorithms costs
// about as much as reading it.
constexpr size_t kHashBesideSize = 1 << 20;

// CheckHashes, then read(), with the same outcome as in that order (the
// checksums' verdict comes first: a file that does not match fails with
// that, whatever reading it found). A large file of exactly the listed
// length is most likely the listed one, and both run at once (the checksums
// beside, read() here: it parses, which only the main thread does); one of
// another length (mostly a cached copy that a newer version replaced) is
// checked first, so that it is not read in vain. read() must change nothing
// that outlives a failure.
corvane::error CheckHashesThenRead(std::string_view bytes, const FileMeta& meta,
                                   std::string_view role,
                                   const std::function<corvane::error()>& read) {
  if (bytes.size() < kHashBesideSize || static_cast<int64_t>(bytes.size()) != meta.length) {
    if (auto err = CheckHashes(bytes, meta, role)) return err;
    return read();
  }
  threads::Task<corvane::error> hashing([&] { return CheckHashes(bytes, meta, role); });
  corvane::error read_err = read();
  if (auto err = hashing.Wait()) return err;
  return read_err;
}

// Matching is by characters, not by path segments: "app" covers "app/x" and also "apple". An empty
// list covers nothing.
bool PathsCover(const std::vector<std::string>& paths, std::string_view name) {
  for (const auto& p : paths) {
    if (HasPrefix(name, p)) return true;
  }
  return false;
}

}  // namespace

corvane::error TrustedSet::ApplyPinning(const Root& root, std::vector<std::string>* leaves) const {
  std::vector<std::string> kept;
  switch (pinning_.mode) {
    case TrustPinning::Mode::kFirstUse:
    case TrustPinning::Mode::kNoFirstUse:
      return {};
    case TrustPinning::Mode::kInvalid:
      return RootPathError("invalid trust pinning specified");
    case TrustPinning::Mode::kCerts:
      for (const auto& id : *leaves) {
        if (std::find(pinning_.cert_ids.begin(), pinning_.cert_ids.end(), id) !=
            pinning_.cert_ids.end()) {
          kept.push_back(id);
        }
      }
      break;
    case TrustPinning::Mode::kCa: {
      std::string pem;
      if (fsutil::ReadFileContents(pinning_.ca_file, kMaxCaBundleBytes, &pem)) {
        return RootPathError("could not load root cert from CA path");
      }
      const CaBundle bundle(pem, now_.seconds);
      if (bundle.size() == 0) return RootPathError("invalid CA certs provided");
      for (const auto& id : *leaves) {
        if (bundle.Issued(root.keys.at(id).key->certificate()->pem, now_.seconds)) {
          kept.push_back(id);
        }
      }
      break;
    }
  }
  if (kept.empty())
    return RootPathError("unable to match any certificates to trust_pinning config");
  *leaves = std::move(kept);
  return {};
}

corvane::error TrustedSet::CheckAnchor(const Envelope& env, const Root& root,
                                       std::vector<std::string>* out_leaves) const {
  // Only root keys that are certificates fit to be leaves for this GUN count.
  std::vector<std::string> leaves;
  const Instant six_months = AddSixMonths(now_);
  for (const auto& id : root.roles.at("root").key_ids) {
    auto it = root.keys.find(id);
    if (it == root.keys.end() || !it->second.key || !it->second.id_matches) continue;
    const auto& cert = it->second.key->certificate();
    if (!cert) continue;
    bool valid = !cert->is_ca && cert->common_name_count == 1 && cert->common_name == gun_ &&
                 cert->not_before <= now_.seconds + kDaySeconds &&
                 Instant{cert->not_after, 0} >= now_ && !cert->weak_signature &&
                 (!cert->rsa || cert->key_bits >= kMinRsaBits);
    if (!valid) continue;
    if (Instant{cert->not_after, 0} < six_months) {
      log::Logf(log::Level::kWarning, "certificate with CN %s is near expiry", cert->common_name);
    }
    leaves.push_back(id);
  }
  if (leaves.empty()) return RootPathError("unable to retrieve valid leaf certificates");
  if (auto err = ApplyPinning(root, &leaves)) return err;
  if (VerifySignatures(env, root.keys, root.roles.at("root"), "root", &leaves)) {
    return RootPathError("failed to validate integrity of roots");
  }
  *out_leaves = std::move(leaves);
  return {};
}

corvane::error TrustedSet::AnchorRoot(SharedText bytes) {
  Envelope env;
  Root root;
  if (auto err = ParseEnvelope(bytes, "root", &env)) return err;
  if (auto err = ParseRoot(env, &root)) return err;
  std::vector<std::string> leaves;
  if (auto err = CheckAnchor(env, root, &leaves)) return err;
  root_ = std::move(root);
  root_leaves_ = std::move(leaves);
  root_bytes_ = std::move(bytes);
  return {};
}

corvane::error TrustedSet::RotateRoot(SharedText bytes, std::optional<int64_t> expected_version) {
  if (!root_) return corvane::error::Plain("tuf: no trusted root to rotate from");
  Envelope env;
  Root next;
  if (auto err = ParseEnvelope(bytes, "root", &env)) return err;
  if (auto err = ParseRoot(env, &next)) return err;
  if (next.version < root_->version) {
    return corvane::error::Plain(strutil::Sprintf("version %d is lower than current version %d",
                                                  next.version, root_->version));
  }
  if (expected_version && next.version != *expected_version) {
    return corvane::error::Plain(strutil::Sprintf("tuf: root version %d served for version %d",
                                                  next.version, *expected_version));
  }
  std::vector<std::string> leaves;
  if (auto err = CheckAnchor(env, next, &leaves)) return err;
  if (VerifySignatures(env, root_->keys, root_->roles.at("root"), "root")) {
    return corvane::error::Plain(
        "could not rotate trust to a new trusted root: failed to validate data with current "
        "trusted certificates");
  }
  root_ = std::move(next);
  root_leaves_ = std::move(leaves);
  root_bytes_ = std::move(bytes);
  return {};
}

void TrustedSet::KeepOnlyRoot() {
  ahead_.Settle();  // before the keys they read go
  timestamp_.reset();
  snapshot_.reset();
  targets_.clear();
  paths_.clear();
}

// An expiry equal to the current instant already counts as expired, as it does for the other
// roles. Without a root there is nothing to check and no error.
corvane::error TrustedSet::CheckRootExpiry() const {
  if (root_ && root_->expires <= now_) return ExpiredError("root", root_->expires);
  return {};
}

corvane::error TrustedSet::ReadKept(const std::string& role, Kept** out) {
  auto it = kept_.find(role);
  if (it == kept_.end()) {
    Kept kept;
    // The copy is read whatever the new listing says about its length: an
    // older file may be shorter than the one kept, and the kept version is
    // the floor it must not go below.
    const int64_t cap = role == "timestamp" ? kMaxTimestampSize : kMaxMetadataSize;
    if (read_cached_) {
      if (auto err = read_cached_(role, cap, &kept.bytes)) return err;
    }
    it = kept_.emplace(role, std::move(kept)).first;
  }
  *out = &it->second;
  return {};
}

// The bytes come back unverified and must still go through the matching Update call. Since they
// share the kept buffer, CheckNotOlder recognises them there and does not weigh them against
// themselves.
corvane::error TrustedSet::CachedCopy(const std::string& role, SharedText* out) {
  *out = SharedText();
  Kept* kept = nullptr;
  if (auto err = ReadKept(role, &kept)) return err;
  *out = kept->bytes;
  return {};
}

corvane::error TrustedSet::CheckNotOlder(const std::string& role, const std::string& parent,
                                         const SharedText& bytes, int64_t version) {
  int64_t floor = 0;
  if (auto it = accepted_.find(role); it != accepted_.end()) floor = it->second;
  Kept* kept = nullptr;
  if (auto err = ReadKept(role, &kept)) return err;
  // The kept bytes themselves are as new as the kept copy.
  if (kept->bytes && kept->bytes.buffer() != bytes.buffer() && !(kept->bytes == bytes.view())) {
    if (!kept->version) {
      kept->version = 0;
      Envelope env;
      int64_t kept_version = 0;
      corvane::error unreadable = ParseEnvelope(kept->bytes, role, &env);
      if (!unreadable) unreadable = ReadVersion(env, &kept_version);
      if (unreadable) {
        // What a crash can leave (an empty, cut or zero-filled file) counts as
        // no copy: it sets no floor, and what verifies now replaces it.
        log::Debug("cached ", role, " cannot be used: ", unreadable.Text());
        kept->bytes = SharedText();
      } else {
        const KeyMap* keys = &root_->keys;
        const RoleKeys* role_keys = nullptr;
        if (auto top = root_->roles.find(role); top != root_->roles.end()) {
          role_keys = &top->second;
        } else if (const Delegation* d = FindDelegation(parent, role)) {
          keys = &targets_.at(parent).delegation_keys;
          role_keys = &d->keys;
        }
        // A copy the keys trusted now no longer sign (they were replaced)
        // sets no floor.
        if (role_keys != nullptr && !VerifySignatures(env, *keys, *role_keys, role)) {
          kept->version = kept_version;
        } else {
          log::Debug("cached ", role,
                     " is not signed by its current keys; it sets no version floor");
        }
      }
    }
    floor = std::max(floor, *kept->version);
  }
  if (version < floor) {
    return corvane::error::Plain(
        strutil::Sprintf("version %d is lower than current version %d", version, floor));
  }
  return {};
}

void TrustedSet::Accepted(const std::string& role, int64_t version) {
  int64_t& floor = accepted_[role];
  floor = std::max(floor, version);
  // The copy on disk is about to be replaced by what was accepted; a later
  // refresh in this lookup reads it again.
  kept_.erase(role);
}

corvane::error TrustedSet::UpdateTimestamp(const SharedText& bytes) {
  if (!root_) return corvane::error::Plain("tuf: timestamp loaded before root");
  Envelope env;
  Timestamp ts;
  if (auto err = ParseEnvelope(bytes, "timestamp", &env)) return err;
  if (auto err = VerifySignatures(env, root_->keys, root_->roles.at("timestamp"), "timestamp")) {
    return err;
  }
  if (auto err = ParseTimestamp(env, &ts)) return err;
  if (auto err = CheckNotOlder("timestamp", "", bytes, ts.version)) return err;
  if (ts.expires <= now_) return ExpiredError("timestamp", ts.expires);
  Accepted("timestamp", ts.version);
  timestamp_ = std::move(ts);
  return {};
}

corvane::error TrustedSet::UpdateSnapshot(const SharedText& bytes) {
  if (!timestamp_) return corvane::error::Plain("tuf: snapshot loaded before timestamp");
  if (auto err = CheckHashes(bytes.view(), *timestamp_->snapshot, "snapshot")) return err;
  Envelope env;
  Snapshot snap;
  if (auto err = ParseEnvelope(bytes, "snapshot", &env)) return err;
  if (auto err = VerifySignatures(env, root_->keys, root_->roles.at("snapshot"), "snapshot")) {
    return err;
  }
  if (auto err = ParseSnapshot(env, &snap)) return err;
  if (auto err = CheckNotOlder("snapshot", "", bytes, snap.version)) return err;
  if (snap.expires <= now_) return ExpiredError("snapshot", snap.expires);
  Accepted("snapshot", snap.version);
  snapshot_ = std::move(snap);
  return {};
}

corvane::error TrustedSet::UpdateTargets(const SharedText& bytes) {
  if (!snapshot_) return corvane::error::Plain("tuf: targets loaded before snapshot");
  Envelope env;
  Targets targets;
  if (auto err = CheckHashesThenRead(bytes.view(), snapshot_->meta.at("targets"), "targets", [&] {
        if (auto err = ParseEnvelope(bytes, "targets", &env)) return err;
        if (auto err = VerifySignatures(env, root_->keys, root_->roles.at("targets"), "targets")) {
          return err;
        }
        return ParseTargets(env, "targets", &targets);
      })) {
    return err;
  }
  if (auto err = CheckNotOlder("targets", "", bytes, targets.version)) return err;
  if (targets.expires <= now_) return ExpiredError("targets", targets.expires);
  Accepted("targets", targets.version);
  targets_["targets"] = std::move(targets);
  return {};
}

// The result points into the parent's entry in targets_, so it holds only until that role is
// replaced or cleared. If a name is delegated twice, the first one counts.
const Delegation* TrustedSet::FindDelegation(const std::string& parent,
                                             const std::string& role) const {
  auto it = targets_.find(parent);
  if (it == targets_.end()) return nullptr;
  for (const auto& d : it->second.delegations) {
    if (d.name == role) return &d;
  }
  return nullptr;
}

// At most this many helpers check delegated roles ahead of the walk: each
// check is a few tens of microseconds of hashing and one signature check.
constexpr size_t kMaxCheckHelpers = 4;

void TrustedSet::CheckAhead(const std::string& role, const std::string& parent,
                            const SharedText& bytes) {
  if (ahead_.pending.contains(role) || targets_.contains(role) || !targets_.contains(parent)) {
    return;
  }
  const Delegation* d = FindDelegation(parent, role);
  if (d == nullptr || !IsChildRoleName(parent, role) || !snapshot_ ||
      !snapshot_->meta.contains(role)) {
    return;
  }
  if (!ahead_.queue) {
    const size_t helpers = threads::WorkQueue::HelpersFor(kMaxCheckHelpers);
    if (helpers == 0) return;
    ahead_.queue = std::make_unique<threads::WorkQueue>(helpers);
  }
  auto ahead = std::make_unique<Ahead>();
  if (ParseEnvelope(bytes, role, &ahead->env)) return;
  ahead->parent = parent;
  ahead->bytes = bytes;
  // What the checks read stays unchanged until they are settled: the
  // parent's keys (a loaded role is never replaced) and what is copied here.
  ahead->verdict = ahead_.queue->Post([meta = snapshot_->meta.at(role), role_keys = d->keys,
                                       keys = &targets_.at(parent).delegation_keys,
                                       env = &ahead->env, text = bytes.view(), role] {
    if (auto err = CheckHashes(text, meta, role)) return err;
    return VerifySignatures(*env, *keys, role_keys, role);
  });
  ahead_.pending[role] = std::move(ahead);
}

void TrustedSet::ChecksAhead::Settle() {
  for (auto& [role, ahead] : pending) queue->Settle(ahead->verdict);
  pending.clear();
}

corvane::error TrustedSet::UpdateDelegated(const std::string& role, const std::string& parent,
                                           const SharedText& bytes) {
  const Delegation* d = FindDelegation(parent, role);
  if (d == nullptr || !IsChildRoleName(parent, role)) {
    return corvane::error::Plain(
        strutil::Sprintf("tuf: %s is not a valid delegation of %s", role, parent));
  }
  if (!snapshot_ || !snapshot_->meta.contains(role)) {
    return corvane::error::Plain(
        strutil::Sprintf("no checksums for supported algorithms were provided for %s", role));
  }
  std::unique_ptr<Ahead> ahead;
  if (auto it = ahead_.pending.find(role); it != ahead_.pending.end()) {
    ahead = std::move(it->second);
    ahead_.pending.erase(it);
    if (ahead->parent != parent || ahead->bytes.view().data() != bytes.view().data() ||
        ahead->bytes.size() != bytes.size()) {
      ahead_.queue->Settle(ahead->verdict);
      ahead.reset();
    }
  }
  Targets targets;
  if (ahead) {
    // The same checks in the same order, the parsing done already.
    if (auto err = ahead_.queue->Wait(ahead->verdict)) return err;
    if (auto err = ParseTargets(ahead->env, role, &targets)) return err;
  } else {
    Envelope env;
    if (auto err = CheckHashesThenRead(bytes.view(), snapshot_->meta.at(role), role, [&] {
          if (auto err = ParseEnvelope(bytes, role, &env)) return err;
          if (auto err =
                  VerifySignatures(env, targets_.at(parent).delegation_keys, d->keys, role)) {
            return err;
          }
          return ParseTargets(env, role, &targets);
        })) {
      return err;
    }
  }
  if (auto err = CheckNotOlder(role, parent, bytes, targets.version)) return err;
  if (targets.expires <= now_) return ExpiredError(role, targets.expires);
  // A role may only hand on names its parent could give it.
  std::vector<std::string> effective;
  const std::vector<std::string>* parent_paths = paths(parent);
  for (const auto& p : d->paths) {
    if (parent_paths == nullptr || PathsCover(*parent_paths, p)) effective.push_back(p);
  }
  Accepted(role, targets.version);
  paths_[role] = std::move(effective);
  targets_[role] = std::move(targets);
  return {};
}

// Null means no paths are recorded for the role; an empty list means a loaded role that can answer
// for no name.
const std::vector<std::string>* TrustedSet::paths(const std::string& role) const {
  auto it = paths_.find(role);
  return it == paths_.end() ? nullptr : &it->second;
}

// The first role that lists the name wins, so "targets" comes before its delegations, and among
// roles of one level the order of listing decides. A delegated role that was not loaded is passed
// over, and nothing is reached through it.
std::optional<std::pair<std::string, TargetEntry>> TrustedSet::Search(
    const std::string& name) const {
  std::deque<std::string> queue;
  std::set<std::string> seen;
  if (targets_.contains("targets")) queue.push_back("targets");
  while (!queue.empty()) {
    std::string role = std::move(queue.front());
    queue.pop_front();
    // A role can be queued more than once; searching it a single time also ends any cycle.
    if (!seen.insert(role).second) continue;
    const Targets& t = targets_.at(role);
    if (auto entry = t.Find(name)) return std::make_pair(role, std::move(*entry));
    for (const auto& d : t.delegations) {
      const auto* p = paths(d.name);
      // Checks the effective paths before the role is asked, so an entry outside them is not found
      // even if the role lists it.
      if (!targets_.contains(d.name) || p == nullptr || !PathsCover(*p, name)) continue;
      if (!IsChildRoleName(role, d.name)) continue;
      queue.push_back(d.name);
    }
  }
  return std::nullopt;
}

}  // namespace corvane::tuf
