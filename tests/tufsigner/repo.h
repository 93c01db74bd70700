// An in-memory Notary trust repository with real keys, built the way the
// trust server serves it, and breakable in one chosen way.
//
//   tufsigner::Repo repo("MTI3LjAuMC4xOjgwODAvZmlsZXM=");
//   repo.AddTarget("targets", "hello.txt", "hello world\n");
//   repo.Delegate("targets", "targets/releases", {tufsigner::Key::Generate()}, {{"rel/"}});
//   repo.AddTarget("targets/releases", "rel/app.bin", bytes);
//   repo.targets().expires = repo.now() - std::chrono::hours(1);  // one manipulation
//   tufsigner::Files files = repo.Build();   // "root.json" -> bytes, ...
//
// Build() signs every role from its current fields, so a change made before
// it is signed (the parents' checksums follow). The hooks of a Role change
// things the way an attacker would: after signing, on the served bytes, or
// in how the parent lists the file.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/tufsigner/encoding.h"
#include "tests/tufsigner/keys.h"

namespace corvane::tufsigner {

using TimePoint = std::chrono::system_clock::time_point;

// Request file name (as below ".../_trust/tuf/") -> served bytes.
using Files = std::map<std::string, std::string>;

struct Role {
  std::string name;  // "root", "targets", "targets/releases", ...
  // Keys listed for the role: in root for the top-level roles, in the
  // parent's delegations for a delegated role.
  std::vector<Key> keys;
  int64_t threshold = 1;
  // Who signs; unset means every key of `keys`, in order.
  std::optional<std::vector<Key>> signers;
  int64_t version = 1;
  TimePoint expires;

  // Targets roles: name -> target entry ({"hashes":...,"length":...}).
  nlohmann::json targets = nlohmann::json::object();
  // Delegated roles: the delegated path prefixes; unset writes no "paths".
  std::optional<std::vector<std::string>> paths;
  // Delegated roles: false = declared by its parent but never published.
  bool published = true;
  std::string parent;                 // delegated roles: the delegating role
  std::vector<std::string> children;  // roles it delegates to, in order

  // Members added to (or replacing members of) "signed" before signing.
  nlohmann::json extra = nlohmann::json::object();

  // Manipulations, applied in this order while building:
  // on "signed" before it is signed,
  std::function<void(nlohmann::json& signed_body)> edit_signed;
  // on the envelope after signing (tamper without re-signing, drop or
  // duplicate signatures),
  std::function<void(nlohmann::json& signed_body, nlohmann::json& signatures)> edit_envelope;
  // on the served bytes,
  std::function<void(std::string& bytes)> edit_bytes;
  // on the entry ({"hashes":...,"length":...}) the parent's meta lists for
  // this file (snapshot for root/targets/delegated roles, timestamp for
  // snapshot).
  std::function<void(nlohmann::json& meta_entry)> edit_meta;
};

// One built role file.
struct Built {
  nlohmann::json signed_body;
  nlohmann::json signatures;
  std::string bytes;  // as served
};

struct RepoOptions {
  TimePoint now = std::chrono::system_clock::now();
  KeyType root_key = KeyType::kEcdsa;  // published as a certificate with CN = GUN
  KeyType targets_key = KeyType::kEcdsa;
  KeyType snapshot_key = KeyType::kEcdsa;
  KeyType timestamp_key = KeyType::kEd25519;
};

class Repo {
 public:
  explicit Repo(std::string gun, RepoOptions options = {});

  const std::string& gun() const { return gun_; }
  TimePoint now() const { return options_.now; }

  Role& root() { return role("root"); }
  Role& timestamp() { return role("timestamp"); }
  Role& snapshot() { return role("snapshot"); }
  Role& targets() { return role("targets"); }
  Role& role(const std::string& name);  // throws for an unknown role
  std::vector<std::string> role_names() const;

  // Certificate options as the publisher makes root certificates: CN = GUN,
  // valid from now (whole seconds) for 3650 days.
  CertOptions RootCertOptions() const;
  // A new root key of `type` published as such a certificate.
  Key NewRootKey(KeyType type = KeyType::kEcdsa) const;

  // Lists `content` as target `name` of `role` (length, sha256 and sha512).
  void AddTarget(const std::string& role, const std::string& name, std::string_view content,
                 std::optional<nlohmann::json> custom = std::nullopt);
  // The target entry for `content`, for hand-made entries.
  static nlohmann::json TargetEntry(std::string_view content,
                                    std::optional<nlohmann::json> custom = std::nullopt);

  // Declares `name` as a delegation of `parent` (appended to its roles).
  Role& Delegate(const std::string& parent, const std::string& name, std::vector<Key> keys,
                 std::optional<std::vector<std::string>> paths, int64_t threshold = 1);

  // Keeps the current root as it is now (served as N.root.json and by hash)
  // and starts version N+1 with the same keys, a fresh expiry and no hooks.
  Role& NewRootVersion();
  // NewRootVersion() with new root keys (default: one new ECDSA certificate
  // key). The new root is signed by the new keys and then the old ones, and
  // the old root certificates stay listed in "keys".
  Role& RotateRoot(std::vector<Key> new_keys = {});

  // Signs everything and returns the served files: for every published role
  // ROLE.json, VERSION.ROLE.json and ROLE.<sha256 hex>.json; for root also
  // every earlier version. A role whose content did not change keeps its
  // exact bytes from the previous Build(), as on the server.
  Files Build();
  // A role's file from the last Build(); also "N.root" for kept roots.
  const Built& built(const std::string& name) const;

  // Writes `files` below `dir` (a "/" in a name makes directories).
  static void WriteTree(const Files& files, const std::string& dir);

 private:
  Built BuildRole(Role& role, nlohmann::json body);
  nlohmann::json RootBody(const Role& root) const;
  nlohmann::json TargetsBody(const Role& role) const;
  nlohmann::json MetaEntry(const Role& role, const std::string& bytes) const;
  void AddFiles(const std::string& name, int64_t version, const std::string& bytes, Files* files);

  std::string gun_;
  RepoOptions options_;
  std::map<std::string, Role> roles_;
  std::vector<std::string> order_;  // roles in the order they were added
  std::vector<Key> old_root_keys_;
  std::vector<std::pair<int64_t, Built>> kept_roots_;
  std::map<std::string, Built> built_;
  std::map<std::string, std::string> signatures_;  // SHA-256(key, SHA-256(bytes)) -> signature
};

}  // namespace corvane::tufsigner
