/*
 * Holds a repository's roles in memory and renders them as signed TUF metadata. Build goes from
 * root through targets and the delegated roles to snapshot and timestamp, because the last two
 * record hashes and lengths of bytes that must already be final. BuildRole makes each signed file
 * and runs the role's edit hooks at fixed points. Callers change roles between builds; Build
 * raises no version, and an old root is kept only through NewRootVersion. Signatures are cached
 * across builds.
 */
#include "tests/tufsigner/repo.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "tests/testutil/digest.h"

namespace corvane::tufsigner {
namespace {

using testutil::Hex;
using testutil::Sha256;
using testutil::Sha512;

using std::chrono::days;

constexpr days kRootLifetime{3650};
constexpr days kTargetsLifetime{1095};  // targets, delegated roles, snapshot
constexpr days kTimestampLifetime{14};

bool IsTopLevel(const std::string& name) {
  return name == "root" || name == "targets" || name == "snapshot" || name == "timestamp";
}

nlohmann::json KeyIds(const std::vector<Key>& keys) {
  nlohmann::json ids = nlohmann::json::array();
  for (const auto& k : keys) ids.push_back(k.Id());
  return ids;
}

}  // namespace

Repo::Repo(std::string gun, RepoOptions options) : gun_(std::move(gun)), options_(options) {
  auto add = [&](const std::string& name, Key key, int64_t version, days lifetime) {
    Role r;
    r.name = name;
    r.keys = {std::move(key)};
    r.version = version;
    // Expiry counts from options_.now, not the clock, so a fixed now gives fixed dates.
    r.expires = options_.now + lifetime;
    roles_[name] = std::move(r);
    order_.push_back(name);
  };
  // Versions as the server shows them after the first publish.
  add("root", NewRootKey(options_.root_key), 1, kRootLifetime);
  add("targets", Key::Generate(options_.targets_key), 2, kTargetsLifetime);
  add("snapshot", Key::Generate(options_.snapshot_key), 2, kTargetsLifetime);
  add("timestamp", Key::Generate(options_.timestamp_key), 1, kTimestampLifetime);
}

Role& Repo::role(const std::string& name) {
  auto it = roles_.find(name);
  if (it == roles_.end()) throw std::runtime_error("tufsigner: no role " + name);
  return it->second;
}

std::vector<std::string> Repo::role_names() const { return order_; }

CertOptions Repo::RootCertOptions() const {
  CertOptions o;
  o.cn = gun_;
  o.not_before = std::chrono::floor<std::chrono::seconds>(options_.now);
  o.not_after = *o.not_before + kRootLifetime;
  return o;
}

Key Repo::NewRootKey(KeyType type) const {
  return Key::Generate(type).WithCertificate(RootCertOptions());
}

// Hashes are Base64 of the raw digest bytes, not hex. The custom member is left out entirely when
// none is given.
nlohmann::json Repo::TargetEntry(std::string_view content, std::optional<nlohmann::json> custom) {
  nlohmann::json e = {
      {"hashes", {{"sha256", Base64(Sha256(content))}, {"sha512", Base64(Sha512(content))}}},
      {"length", static_cast<int64_t>(content.size())}};
  if (custom) e["custom"] = *custom;
  return e;
}

void Repo::AddTarget(const std::string& role_name, const std::string& name,
                     std::string_view content, std::optional<nlohmann::json> custom) {
  role(role_name).targets[name] = TargetEntry(content, std::move(custom));
}

Role& Repo::Delegate(const std::string& parent, const std::string& name, std::vector<Key> keys,
                     std::optional<std::vector<std::string>> paths, int64_t threshold) {
  // IsTopLevel also covers targets, hence the first test; root, snapshot, timestamp and unknown
  // parents are refused. Both checks come before the first change, so a refused call leaves the
  // repository as it was.
  if (parent != "targets" && (IsTopLevel(parent) || !roles_.count(parent))) {
    throw std::runtime_error("tufsigner: cannot delegate from " + parent);
  }
  if (roles_.count(name)) throw std::runtime_error("tufsigner: role exists: " + name);
  role(parent).children.push_back(name);
  Role r;
  r.name = name;
  r.keys = std::move(keys);
  r.threshold = threshold;
  r.paths = std::move(paths);
  r.parent = parent;
  r.version = 1;
  r.expires = options_.now + kTargetsLifetime;
  order_.push_back(name);
  return roles_[name] = std::move(r);
}

Role& Repo::NewRootVersion() {
  Role& r = root();
  // Renders the outgoing root now, with its present keys and edits, before they are reset. From
  // version 1 this keeps version 1 and leaves r as version 2 with the same keys and threshold.
  kept_roots_.emplace_back(r.version, BuildRole(r, RootBody(r)));
  ++r.version;
  r.expires = options_.now + kRootLifetime;
  r.signers.reset();
  r.extra = nlohmann::json::object();
  r.edit_signed = nullptr;
  r.edit_envelope = nullptr;
  r.edit_bytes = nullptr;
  r.edit_meta = nullptr;
  return r;
}

Role& Repo::RotateRoot(std::vector<Key> new_keys) {
  std::vector<Key> old = root().keys;
  Role& r = NewRootVersion();
  if (new_keys.empty()) new_keys.push_back(NewRootKey());
  for (const auto& k : old) {
    bool listed = false;
    for (const auto& o : old_root_keys_) listed = listed || o.Id() == k.Id();
    if (!listed) old_root_keys_.push_back(k);
  }
  r.keys = new_keys;
  std::vector<Key> signers = new_keys;
  // Old keys sign as well, so a client that trusts only the previous root can accept this one.
  // Going from A to B to C, version 3 is signed by C and B and still lists A among its keys.
  signers.insert(signers.end(), old.begin(), old.end());
  r.signers = signers;
  return r;
}

nlohmann::json Repo::RootBody(const Role& root) const {
  nlohmann::json keys = nlohmann::json::object();
  nlohmann::json roles = nlohmann::json::object();
  // Lists retired root keys without giving them a role. The object is keyed by ID, so a key used
  // twice appears once.
  for (const auto& k : old_root_keys_) keys[k.Id()] = k.PublicJson();
  for (const char* name : {"root", "snapshot", "targets", "timestamp"}) {
    const Role& r = name == std::string("root") ? root : roles_.at(name);
    for (const auto& k : r.keys) keys[k.Id()] = k.PublicJson();
    roles[name] = {{"keyids", KeyIds(r.keys)}, {"threshold", r.threshold}};
  }
  return {{"_type", "Root"},
          {"consistent_snapshot", false},
          {"expires", FormatExpires(root.expires)},
          {"keys", keys},
          {"roles", roles},
          {"version", root.version}};
}

nlohmann::json Repo::TargetsBody(const Role& role) const {
  nlohmann::json keys = nlohmann::json::object();
  nlohmann::json roles = nlohmann::json::array();
  // Children are listed even when unpublished; Build then skips their file and snapshot entry.
  for (const auto& child_name : role.children) {
    const Role& child = roles_.at(child_name);
    for (const auto& k : child.keys) keys[k.Id()] = k.PublicJson();
    nlohmann::json entry = {
        {"keyids", KeyIds(child.keys)}, {"name", child.name}, {"threshold", child.threshold}};
    // Without paths the member is absent, which differs from an empty list.
    if (child.paths) entry["paths"] = *child.paths;
    roles.push_back(entry);
  }
  return {{"_type", "Targets"},
          {"delegations", {{"keys", keys}, {"roles", roles}}},
          {"expires", FormatExpires(role.expires)},
          {"targets", role.targets},
          {"version", role.version}};
}

nlohmann::json Repo::MetaEntry(const Role& role, const std::string& bytes) const {
  nlohmann::json e = {
      {"hashes", {{"sha256", Base64(Sha256(bytes))}, {"sha512", Base64(Sha512(bytes))}}},
      {"length", static_cast<int64_t>(bytes.size())}};
  // The hook belongs to the role being described, though the entry ends up in the snapshot or
  // timestamp body.
  if (role.edit_meta) role.edit_meta(e);
  return e;
}

Built Repo::BuildRole(Role& role, nlohmann::json body) {
  // Order decides what the signatures cover. extra, which overwrites members of the same name, and
  // edit_signed change the body before signing; edit_envelope acts after it, so its body changes
  // are not covered; edit_bytes alters the finished text.
  for (auto it = role.extra.begin(); it != role.extra.end(); ++it) body[it.key()] = it.value();
  if (role.edit_signed) role.edit_signed(body);
  const std::string canonical = Canonical(body);
  const std::string digest = Sha256(canonical);
  nlohmann::json sigs = nlohmann::json::array();
  for (const auto& k : role.signers ? *role.signers : role.keys) {
    // The same key over the same bytes gives the same signature, so an
    // unchanged role keeps its exact bytes from one Build() to the next.
    std::string& sig = signatures_[Sha256(k.SpkiDer() + digest)];
    // ECDSA and PSS signatures contain random values, so signing again would change the bytes and
    // with them the hashes in snapshot and timestamp.
    if (sig.empty()) sig = k.Sign(canonical);
    sigs.push_back({{"keyid", k.Id()}, {"method", k.Method()}, {"sig", Base64(sig)}});
  }
  if (role.edit_envelope) role.edit_envelope(body, sigs);
  Built b;
  b.bytes = Envelope(body, sigs);
  if (role.edit_bytes) role.edit_bytes(b.bytes);
  b.signed_body = std::move(body);
  b.signatures = std::move(sigs);
  return b;
}

void Repo::AddFiles(const std::string& name, int64_t version, const std::string& bytes,
                    Files* files) {
  (*files)[name + ".json"] = bytes;
  (*files)[std::to_string(version) + "." + name + ".json"] = bytes;
  (*files)[name + "." + Hex(Sha256(bytes)) + ".json"] = bytes;
}

Files Repo::Build() {
  Files files;
  // Drops earlier results, so a role no longer published is not found by built(), and references
  // taken from it end here.
  built_.clear();

  // Past roots get only their version and hash names; root.json is for the current one.
  for (const auto& [version, b] : kept_roots_) {
    files[std::to_string(version) + ".root.json"] = b.bytes;
    files["root." + Hex(Sha256(b.bytes)) + ".json"] = b.bytes;
    built_[std::to_string(version) + ".root"] = b;
  }
  Role& root_role = root();
  built_["root"] = BuildRole(root_role, RootBody(root_role));
  AddFiles("root", root_role.version, built_["root"].bytes, &files);

  nlohmann::json snapshot_meta = {{"root", MetaEntry(root_role, built_["root"].bytes)}};
  for (const auto& name : order_) {
    Role& r = roles_.at(name);
    // Lets targets through whatever its published flag says; the other top-level roles are built
    // outside this loop.
    if (name != "targets" && (IsTopLevel(name) || !r.published)) continue;
    built_[name] = BuildRole(r, TargetsBody(r));
    AddFiles(name, r.version, built_[name].bytes, &files);
    snapshot_meta[name] = MetaEntry(r, built_[name].bytes);
  }

  Role& snap = snapshot();
  built_["snapshot"] = BuildRole(snap, {{"_type", "Snapshot"},
                                        {"expires", FormatExpires(snap.expires)},
                                        {"meta", snapshot_meta},
                                        {"version", snap.version}});
  AddFiles("snapshot", snap.version, built_["snapshot"].bytes, &files);

  Role& ts = timestamp();
  built_["timestamp"] =
      BuildRole(ts, {{"_type", "Timestamp"},
                     {"expires", FormatExpires(ts.expires)},
                     {"meta", {{"snapshot", MetaEntry(snap, built_["snapshot"].bytes)}}},
                     {"version", ts.version}});
  AddFiles("timestamp", ts.version, built_["timestamp"].bytes, &files);
  return files;
}

// Shows the last Build(); later role changes are not seen until the next one.
const Built& Repo::built(const std::string& name) const {
  auto it = built_.find(name);
  if (it == built_.end()) throw std::runtime_error("tufsigner: not built: " + name);
  return it->second;
}

void Repo::WriteTree(const Files& files, const std::string& dir) {
  namespace fs = std::filesystem;
  for (const auto& [name, bytes] : files) {
    fs::path p = fs::path(dir) / name;
    // A role name may contain a slash: targets/releases at version 1 gives
    // 1.targets/releases.json, which needs the directory 1.targets.
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("tufsigner: cannot write " + p.string());
  }
}

}  // namespace corvane::tufsigner
