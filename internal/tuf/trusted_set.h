// The verified trust data of one lookup.
//
// Metadata enters only in order (root, timestamp, snapshot, targets, then
// delegated roles, parents first) and only after it verified: signatures to
// its role's threshold, checksums its parent lists, not expired, and a version
// not below that of the copy kept from earlier runs. The set reads those
// copies itself, through the reader it is given, so no caller can skip the
// version check; a copy that cannot be parsed counts as none. What failed is
// never kept.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/Errors/errors.h"
#include "internal/threads/work_queue.h"
#include "internal/tuf/metadata.h"
#include "internal/tuf/pinning.h"

namespace corvane::tuf {

// Reads the copy of role kept from earlier runs: *out left empty when there
// is none, an error when one is there but cannot be read whole within
// max_bytes.
using CacheReader =
    std::function<corvane::error(const std::string& role, int64_t max_bytes, SharedText* out)>;

class TrustedSet {
 public:
  // An empty reader means no copies are kept. Every root is held to
  // `pinning` (trust on first use by default).
  TrustedSet(std::string gun, Instant now, CacheReader cached, TrustPinning pinning = {})
      : gun_(std::move(gun)),
        now_(now),
        read_cached_(std::move(cached)),
        pinning_(std::move(pinning)) {}
  // A copy starts with no checks ahead. Assigning or moving one would change
  // what the checks of the set they started in read, so neither is offered.
  TrustedSet(const TrustedSet&) = default;
  TrustedSet& operator=(const TrustedSet&) = delete;

  // Anchors the set on a root: its root certificates must be valid leaves for
  // the GUN that the pinning accepts, and its own signatures by those leaves
  // meet its threshold. Its expiry is not checked here (see CheckRootExpiry).
  corvane::error AnchorRoot(SharedText bytes);
  // Moves trust to a newer root: valid as an anchor itself (the pin is asked
  // first: a pinned repository's root that does not match fails as such) and
  // signed to the current root's threshold by the current root keys.
  // expected_version,
  // when given, is the version the file must carry.
  corvane::error RotateRoot(SharedText bytes, std::optional<int64_t> expected_version);
  corvane::error CheckRootExpiry() const;
  // Drops everything but the root, for a fresh refresh on it. The versions
  // already accepted stay the floor.
  void KeepOnlyRoot();

  // The copy of role kept from earlier runs (empty when there is none), for
  // a caller that would rather not fetch it again.
  corvane::error CachedCopy(const std::string& role, SharedText* out);

  // The bytes are shared, not copied: a targets role keeps them for its
  // lookups. The overloads on a string (here and for the root) take a copy.
  corvane::error UpdateTimestamp(const SharedText& bytes);
  corvane::error UpdateSnapshot(const SharedText& bytes);
  corvane::error UpdateTargets(const SharedText& bytes);
  // A delegated role that parent (already loaded) delegates to and the
  // snapshot lists. Its signatures are checked against the keys its parent
  // lists for it (a failure IsUnsigned) and its expiry (IsExpired) after
  // everything else: those two failures only skip the role.
  corvane::error UpdateDelegated(const std::string& role, const std::string& parent,
                                 const SharedText& bytes);
  // Starts the checks of a delegated role's copy (its checksums in the
  // snapshot, then its signatures by the keys parent lists for it) on a
  // helper thread, so that the UpdateDelegated of these same bytes only
  // waits for their verdict; its outcome is the same either way. The copy
  // is parsed here, on the calling thread. Does nothing where the checks
  // cannot go ahead (no helper threads on this machine, parent not loaded,
  // a copy that does not parse): UpdateDelegated then checks it itself.
  void CheckAhead(const std::string& role, const std::string& parent, const SharedText& bytes);
  // The roles whose checks went ahead and are not used yet.
  size_t checks_ahead() const { return ahead_.pending.size(); }
  corvane::error AnchorRoot(const std::string& bytes) { return AnchorRoot(ShareCopy(bytes)); }
  corvane::error RotateRoot(const std::string& bytes, std::optional<int64_t> expected_version) {
    return RotateRoot(ShareCopy(bytes), expected_version);
  }
  corvane::error UpdateTimestamp(const std::string& bytes) {
    return UpdateTimestamp(ShareCopy(bytes));
  }
  corvane::error UpdateSnapshot(const std::string& bytes) {
    return UpdateSnapshot(ShareCopy(bytes));
  }
  corvane::error UpdateTargets(const std::string& bytes) { return UpdateTargets(ShareCopy(bytes)); }
  corvane::error UpdateDelegated(const std::string& role, const std::string& parent,
                                 const std::string& bytes) {
    return UpdateDelegated(role, parent, ShareCopy(bytes));
  }

  // Breadth-first search for name from "targets"; the role that lists it and
  // the entry, or nothing.
  std::optional<std::pair<std::string, TargetEntry>> Search(const std::string& name) const;

  const std::string& gun() const { return gun_; }
  Instant now() const { return now_; }
  bool has_root() const { return root_.has_value(); }
  const Root& root() const { return *root_; }
  // The key IDs of the trusted root's certificates that anchored it.
  const std::vector<std::string>& root_leaves() const { return root_leaves_; }
  // The trusted root's file as served; empty before AnchorRoot.
  const SharedText& root_bytes() const { return root_bytes_; }
  const std::optional<Timestamp>& timestamp() const { return timestamp_; }
  const std::optional<Snapshot>& snapshot() const { return snapshot_; }
  // Loaded targets roles by name ("targets" and delegated roles).
  const std::map<std::string, Targets>& targets() const { return targets_; }
  // The effective paths of a loaded delegated role (its own paths limited to
  // those its parent may delegate).
  const std::vector<std::string>* paths(const std::string& role) const;

 private:
  // Checks root as an anchor; *leaves gets the key IDs of its root
  // certificates that count.
  corvane::error CheckAnchor(const Envelope& env, const Root& root,
                             std::vector<std::string>* leaves) const;
  // Keeps of *leaves those the pinning accepts.
  corvane::error ApplyPinning(const Root& root, std::vector<std::string>* leaves) const;
  // The copy of role kept from earlier runs, read once per set.
  struct Kept {
    SharedText bytes;                // empty when there is none, or it does not parse
    std::optional<int64_t> version;  // once worked out; 0 when it does not verify now
  };
  corvane::error ReadKept(const std::string& role, Kept** out);
  // Refuses version of role (whose bytes are given) when it is below the
  // kept copy's or one accepted earlier in this lookup. For a delegated role
  // the parent must be loaded.
  corvane::error CheckNotOlder(const std::string& role, const std::string& parent,
                               const SharedText& bytes, int64_t version);
  // Records version as accepted for role.
  void Accepted(const std::string& role, int64_t version);
  const Delegation* FindDelegation(const std::string& parent, const std::string& role) const;
  // A role's copy whose checks went ahead; its env and bytes stay put until
  // the checks are settled.
  struct Ahead {
    std::string parent;
    SharedText bytes;
    Envelope env;
    threads::WorkQueue::Handle verdict;
  };

  std::string gun_;
  Instant now_;
  CacheReader read_cached_;
  TrustPinning pinning_;
  std::vector<std::string> root_leaves_;
  std::map<std::string, Kept> kept_;
  std::map<std::string, int64_t> accepted_;
  std::optional<Root> root_;
  SharedText root_bytes_;
  std::optional<Timestamp> timestamp_;
  std::optional<Snapshot> snapshot_;
  std::map<std::string, Targets> targets_;
  std::map<std::string, std::vector<std::string>> paths_;
  // The checks gone ahead belong to one set: a copy starts with none.
  struct ChecksAhead {
    ChecksAhead() = default;
    ChecksAhead(const ChecksAhead&) {}
    ChecksAhead& operator=(const ChecksAhead&) = delete;
    void Settle();
    std::map<std::string, std::unique_ptr<Ahead>> pending;
    // After pending, so that its helpers end before what they read goes.
    std::unique_ptr<threads::WorkQueue> queue;
  };
  // Last, so that the helpers end before the keys they read go.
  ChecksAhead ahead_;
};

}  // namespace corvane::tuf
