// The verified trust data of one lookup, with no I/O of its own.
//
// Metadata enters only in order (root, timestamp, snapshot, targets, then
// delegated roles, parents first) and only after it verified: signatures to
// its role's threshold, checksums its parent lists, a version not below the
// floor the caller knows of, and not expired. What failed is never kept.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/Errors/errors.h"
#include "internal/tuf/metadata.h"

namespace corvane::tuf {

// Why a delegated role could not be taken: the reasons for which the role is
// skipped rather than failing the refresh.
enum class RoleFailure { kNone, kSkippable, kFatal };

class TrustedSet {
 public:
  TrustedSet(std::string gun, Instant now) : gun_(std::move(gun)), now_(now) {}

  // Anchors the set on a root: its root certificates must be valid leaves for
  // the GUN and its own signatures meet its threshold. Its expiry is not
  // checked here (see CheckRootExpiry).
  corvane::error AnchorRoot(std::string bytes);
  // Moves trust to a newer root: signed to the current root's threshold by
  // the current root keys, and valid as an anchor itself. expected_version,
  // when given, is the version the file must carry.
  corvane::error RotateRoot(std::string bytes, std::optional<int64_t> expected_version);
  corvane::error CheckRootExpiry() const;
  // Drops everything but the root, for a fresh refresh on it.
  void KeepOnlyRoot();

  corvane::error UpdateTimestamp(std::string_view bytes, int64_t floor);
  corvane::error UpdateSnapshot(std::string_view bytes, int64_t floor);
  corvane::error UpdateTargets(std::string_view bytes, int64_t floor);
  // A delegated role that parent (already loaded) delegates to and the
  // snapshot lists. *failure tells whether an error only skips the role.
  corvane::error UpdateDelegated(const std::string& role, const std::string& parent,
                                 std::string_view bytes, int64_t floor, RoleFailure* failure);

  // The version of cached bytes for role if their signatures verify under the
  // keys trusted now (expiry ignored); 0 otherwise. For delegated roles the
  // parent must be loaded.
  int64_t CachedVersion(const std::string& role, const std::string& parent,
                        std::string_view bytes) const;

  // Breadth-first search for name from "targets"; the role that lists it and
  // the entry, or nothing.
  std::optional<std::pair<std::string, TargetEntry>> Search(const std::string& name) const;

  const std::string& gun() const { return gun_; }
  Instant now() const { return now_; }
  bool has_root() const { return root_.has_value(); }
  const Root& root() const { return *root_; }
  const std::string& root_bytes() const { return root_bytes_; }
  const std::optional<Timestamp>& timestamp() const { return timestamp_; }
  const std::optional<Snapshot>& snapshot() const { return snapshot_; }
  // Loaded targets roles by name ("targets" and delegated roles).
  const std::map<std::string, Targets>& targets() const { return targets_; }
  // The effective paths of a loaded delegated role (its own paths limited to
  // those its parent may delegate).
  const std::vector<std::string>* paths(const std::string& role) const;

 private:
  corvane::error CheckAnchor(const Envelope& env, const Root& root) const;
  corvane::error CheckCommon(const std::string& role, int64_t version, Instant expires,
                             int64_t floor) const;
  const Delegation* FindDelegation(const std::string& parent, const std::string& role) const;

  std::string gun_;
  Instant now_;
  std::optional<Root> root_;
  std::string root_bytes_;
  std::optional<Timestamp> timestamp_;
  std::optional<Snapshot> snapshot_;
  std::map<std::string, Targets> targets_;
  std::map<std::string, std::vector<std::string>> paths_;
};

}  // namespace corvane::tuf
