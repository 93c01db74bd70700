#include "internal/tuf/metadata.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <set>

#include "internal/log/log.h"
#include "internal/strutil/strutil.h"
#include "internal/tuf/canonical.h"

namespace corvane::tuf {
namespace {

using nlohmann::json;
using std::chrono::days;
using std::chrono::sys_days;

corvane::error Invalid(std::string_view role, std::string_view what) {
  return corvane::error::Plain(strutil::Sprintf("tuf: invalid %s metadata: %s", role, what));
}

const json* Member(const json& obj, const char* name) {
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

bool GetString(const json& obj, const char* name, std::string* out) {
  const json* v = Member(obj, name);
  if (v == nullptr || !v->is_string()) return false;
  *out = v->get<std::string>();
  return true;
}

bool GetInt(const json& obj, const char* name, int64_t* out) {
  const json* v = Member(obj, name);
  if (v == nullptr) return false;
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    *out = v->get<int64_t>();
    return true;
  }
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return false;
    *out = static_cast<int64_t>(u);
    return true;
  }
  return false;
}

// The common head of every role: _type, version and expires.
corvane::error ParseCommon(const json& s, std::string_view type, std::string_view role,
                           int64_t* version, Instant* expires) {
  std::string got_type;
  if (!GetString(s, "_type", &got_type)) return Invalid(role, "missing _type");
  if (strutil::ToLower(got_type) != strutil::ToLower(type)) {
    return Invalid(role, strutil::Sprintf("wrong type %q", got_type));
  }
  if (!GetInt(s, "version", version) || *version < 1) return Invalid(role, "bad version");
  std::string exp;
  if (!GetString(s, "expires", &exp) || !ParseTime(exp, expires)) {
    return Invalid(role, "bad expiry date");
  }
  return {};
}

corvane::error ParseHashes(const json& obj, std::string_view role,
                           std::map<std::string, std::string>* out) {
  if (!obj.is_object()) return Invalid(role, "hashes is not an object");
  for (const auto& [alg, value] : obj.items()) {
    std::string digest;
    if (!value.is_string() || !Base64Decode(value.get_ref<const std::string&>(), &digest)) {
      return Invalid(role, "bad digest for " + alg);
    }
    (*out)[alg] = std::move(digest);
  }
  return {};
}

corvane::error ParseFileMeta(const json& obj, std::string_view role, FileMeta* out) {
  if (!obj.is_object()) return Invalid(role, "meta entry is not an object");
  if (!GetInt(obj, "length", &out->length) || out->length < 0) {
    return Invalid(role, "bad length in meta");
  }
  const json* hashes = Member(obj, "hashes");
  if (hashes == nullptr) return Invalid(role, "missing hashes in meta");
  return ParseHashes(*hashes, role, &out->hashes);
}

corvane::error ParseRoleKeys(const json& obj, std::string_view role, RoleKeys* out) {
  if (!obj.is_object()) return Invalid(role, "role is not an object");
  const json* ids = Member(obj, "keyids");
  // The trust server writes the key IDs of a role left without keys as null
  // (one that can never meet a threshold).
  if (ids == nullptr || !(ids->is_array() || ids->is_null())) return Invalid(role, "bad keyids");
  if (ids->is_array()) {
    for (const auto& id : *ids) {
      if (!id.is_string()) return Invalid(role, "bad keyids");
      out->key_ids.push_back(id.get<std::string>());
    }
  }
  if (!GetInt(obj, "threshold", &out->threshold)) return Invalid(role, "bad threshold");
  return {};
}

corvane::error ParseKeys(const json& obj, std::string_view role, KeyMap* out) {
  if (obj.is_null()) return {};  // how the trust server writes an empty key map
  if (!obj.is_object()) return Invalid(role, "keys is not an object");
  for (const auto& [id, key] : obj.items()) {
    KeyEntry entry;
    std::string canonical;
    if (key.is_object() && !AppendCanonicalJson(key, &canonical)) {
      entry.id_matches = HexEncode(Sha256(canonical)) == id;
      entry.key = PublicKey::FromJson(key);
    }
    (*out)[id] = std::move(entry);
  }
  return {};
}

bool ValidSegment(std::string_view seg) {
  if (seg.empty() || seg == "." || seg == "..") return false;
  for (char c : seg) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

corvane::error CheckTargetEntry(const json& entry, TargetEntry* out) {
  if (!entry.is_object()) return corvane::error::Plain("target is not an object");
  int64_t length = 0;
  if (!GetInt(entry, "length", &length) || length < 0) {
    return corvane::error::Plain("bad target length");
  }
  const json* hashes = Member(entry, "hashes");
  if (hashes == nullptr || !hashes->is_object()) {
    return corvane::error::Plain("missing target hashes");
  }
  if (out == nullptr) {
    // Shape check only: no copies of the digests.
    for (const auto& [alg, value] : hashes->items()) {
      if (!value.is_string() || !IsBase64(value.get_ref<const std::string&>())) {
        return corvane::error::Plain("bad digest for " + alg);
      }
    }
    return {};
  }
  std::map<std::string, std::string> decoded;
  if (auto err = ParseHashes(*hashes, "targets", &decoded)) return err;
  out->length = length;
  out->hashes = std::move(decoded);
  const json* custom = Member(entry, "custom");
  if (custom != nullptr && !custom->is_null()) out->custom = *custom;
  return {};
}

}  // namespace

Instant ToInstant(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t rem = ns % 1000000000;
  if (rem < 0) {
    rem += 1000000000;
    --secs;
  }
  return Instant{secs, static_cast<int32_t>(rem)};
}

bool ParseTime(std::string_view s, Instant* out) {
  return strutil::ParseRfc3339(s, &out->seconds, &out->nanos);
}

std::string FormatTime(Instant t) {
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  int64_t day_count = t.seconds / 86400;
  int64_t secs = t.seconds % 86400;
  if (secs < 0) {
    secs += 86400;
    --day_count;
  }
  sys_days d{days(day_count)};
  std::chrono::year_month_day ymd{d};
  std::chrono::weekday wd{d};
  char buf[96];
  std::snprintf(buf, sizeof(buf), "%s %s %u %02d:%02d:%02d UTC %d", kDays[wd.c_encoding()],
                kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<unsigned>(ymd.day()),
                static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                static_cast<int>(secs % 60), static_cast<int>(ymd.year()));
  return buf;
}

Instant AddSixMonths(Instant t) {
  int64_t day_count = t.seconds / 86400;
  int64_t secs = t.seconds % 86400;
  if (secs < 0) {
    secs += 86400;
    --day_count;
  }
  std::chrono::year_month_day ymd{sys_days{days(day_count)}};
  std::chrono::year_month_day later = ymd + std::chrono::months(6);
  // An invalid day (31 Jun) converts as the days past the month's start.
  sys_days moved = later.ok() ? sys_days(later)
                              : sys_days(later.year() / later.month() / 1) +
                                    days(static_cast<unsigned>(later.day()) - 1);
  return Instant{moved.time_since_epoch().count() * 86400 + secs, t.nanos};
}

std::optional<TargetEntry> Targets::Find(const std::string& name) const {
  if (!signed_value) return std::nullopt;
  auto targets_it = signed_value->find("targets");
  if (targets_it == signed_value->end()) return std::nullopt;
  const json& targets = *targets_it;
  auto it = targets.find(name);
  if (it == targets.end()) return std::nullopt;
  TargetEntry entry;
  if (CheckTargetEntry(*it, &entry)) return std::nullopt;
  return entry;
}

corvane::error ParseEnvelope(std::string_view bytes, std::string_view role, Envelope* out) {
  json doc;
  if (auto err = ParseJson(bytes, &doc)) return Invalid(role, err.Text());
  if (!doc.is_object()) return Invalid(role, "not a JSON object");
  auto signed_it = doc.find("signed");
  if (signed_it == doc.end() || !signed_it->is_object()) return Invalid(role, "missing signed");
  auto sigs_it = doc.find("signatures");
  if (sigs_it != doc.end() && !sigs_it->is_null()) {
    if (!sigs_it->is_array()) return Invalid(role, "signatures is not a list");
    for (const auto& s : *sigs_it) {
      // A malformed signature entry counts for nothing, like a wrong one.
      Signature sig;
      std::string text;
      if (!s.is_object() || !GetString(s, "keyid", &sig.key_id) ||
          !GetString(s, "method", &sig.method) || !GetString(s, "sig", &text) ||
          !Base64Decode(text, &sig.sig)) {
        sig = Signature{};
      }
      out->signatures.push_back(std::move(sig));
    }
  }
  std::string canonical;
  canonical.reserve(bytes.size());
  if (auto err = AppendCanonicalJson(*signed_it, &canonical)) return Invalid(role, err.Text());
  out->canonical = std::move(canonical);
  out->signed_value = std::make_shared<const json>(std::move(*signed_it));
  return {};
}

corvane::error ParseRoot(const Envelope& env, Root* out) {
  const json& s = *env.signed_value;
  if (auto err = ParseCommon(s, "Root", "root", &out->version, &out->expires)) return err;
  const json* keys = Member(s, "keys");
  if (keys == nullptr) return Invalid("root", "missing keys");
  if (auto err = ParseKeys(*keys, "root", &out->keys)) return err;
  const json* roles = Member(s, "roles");
  if (roles == nullptr || !roles->is_object()) return Invalid("root", "missing roles");
  for (const char* name : {"root", "snapshot", "targets", "timestamp"}) {
    const json* r = Member(*roles, name);
    if (r == nullptr) return Invalid("root", std::string("missing role ") + name);
    RoleKeys rk;
    if (auto err = ParseRoleKeys(*r, "root", &rk)) return err;
    out->roles[name] = std::move(rk);
  }
  return {};
}

corvane::error ParseTimestamp(const Envelope& env, Timestamp* out) {
  const json& s = *env.signed_value;
  if (auto err = ParseCommon(s, "Timestamp", "timestamp", &out->version, &out->expires)) {
    return err;
  }
  const json* meta = Member(s, "meta");
  if (meta == nullptr || !meta->is_object()) return Invalid("timestamp", "missing meta");
  if (const json* snap = Member(*meta, "snapshot")) {
    FileMeta fm;
    if (auto err = ParseFileMeta(*snap, "timestamp", &fm)) return err;
    out->snapshot = std::move(fm);
  }
  return {};
}

corvane::error ParseSnapshot(const Envelope& env, Snapshot* out) {
  const json& s = *env.signed_value;
  if (auto err = ParseCommon(s, "Snapshot", "snapshot", &out->version, &out->expires)) {
    return err;
  }
  const json* meta = Member(s, "meta");
  if (meta == nullptr || !meta->is_object()) return Invalid("snapshot", "missing meta");
  for (const auto& [name, entry] : meta->items()) {
    FileMeta fm;
    if (auto err = ParseFileMeta(entry, "snapshot", &fm)) return err;
    out->meta[name] = std::move(fm);
  }
  return {};
}

corvane::error ParseTargets(const Envelope& env, std::string_view role, Targets* out) {
  const json& s = *env.signed_value;
  if (auto err = ParseCommon(s, "Targets", role, &out->version, &out->expires)) return err;
  const json* targets = Member(s, "targets");
  if (targets == nullptr || !targets->is_object()) return Invalid(role, "missing targets");
  for (const auto& [name, entry] : targets->items()) {
    if (auto err = CheckTargetEntry(entry, nullptr)) {
      return Invalid(role, strutil::Sprintf("target %q: %s", name, err.Text()));
    }
  }
  if (const json* deleg = Member(s, "delegations"); deleg != nullptr && !deleg->is_null()) {
    if (!deleg->is_object()) return Invalid(role, "delegations is not an object");
    if (const json* keys = Member(*deleg, "keys"); keys != nullptr && !keys->is_null()) {
      if (auto err = ParseKeys(*keys, role, &out->delegation_keys)) return err;
    }
    if (const json* roles = Member(*deleg, "roles"); roles != nullptr && !roles->is_null()) {
      if (!roles->is_array()) return Invalid(role, "delegation roles is not a list");
      for (const auto& r : *roles) {
        Delegation d;
        if (!r.is_object() || !GetString(r, "name", &d.name)) {
          return Invalid(role, "delegation without a name");
        }
        if (auto err = ParseRoleKeys(r, role, &d.keys)) return err;
        if (const json* paths = Member(r, "paths"); paths != nullptr && !paths->is_null()) {
          if (!paths->is_array()) return Invalid(role, "delegation paths is not a list");
          for (const auto& p : *paths) {
            if (!p.is_string()) return Invalid(role, "delegation path is not a string");
            d.paths.push_back(p.get<std::string>());
          }
        }
        out->delegations.push_back(std::move(d));
      }
    }
  }
  out->signed_value = env.signed_value;
  return {};
}

corvane::error VerifySignatures(const Envelope& env, const KeyMap& keys, const RoleKeys& role,
                                std::string_view role_name,
                                const std::vector<std::string>* accept) {
  if (env.signatures.empty()) return corvane::error::Plain("tuf: data has no signatures");
  auto threshold_error = [&] {
    return corvane::error::Plain(
        strutil::Sprintf("valid signatures did not meet threshold for %s", role_name));
  };
  if (role.threshold < 1) return threshold_error();
  std::set<std::string_view> allowed(role.key_ids.begin(), role.key_ids.end());
  std::set<std::string_view> counted;  // SPKIs of keys that signed
  // Only the first signature under each listed key ID is checked: padding a
  // document with signatures must not buy cryptographic work.
  std::set<std::string_view> tried;
  for (const Signature& sig : env.signatures) {
    if (sig.key_id.empty() || !allowed.contains(sig.key_id)) continue;
    if (!tried.insert(sig.key_id).second) continue;
    if (accept != nullptr &&
        std::find(accept->begin(), accept->end(), sig.key_id) == accept->end()) {
      continue;
    }
    auto it = keys.find(sig.key_id);
    if (it == keys.end() || !it->second.key || !it->second.id_matches) continue;
    const PublicKey& key = *it->second.key;
    if (counted.contains(key.spki())) continue;
    if (key.Verify(sig.method, env.canonical, sig.sig)) counted.insert(key.spki());
  }
  if (static_cast<int64_t>(counted.size()) < role.threshold) return threshold_error();
  return {};
}

corvane::error CheckHashes(std::string_view data, const FileMeta& meta, std::string_view role) {
  bool any = false;
  for (const char* alg : {"sha256", "sha512"}) {
    auto it = meta.hashes.find(alg);
    if (it == meta.hashes.end()) continue;
    any = true;
    std::string got = std::string_view(alg) == "sha256" ? Sha256(data) : Sha512(data);
    if (got != it->second) {
      return corvane::error::Plain(strutil::Sprintf("%s checksum for %s did not match: expected %s",
                                                    alg, role, HexEncode(it->second)));
    }
  }
  if (!any) {
    return corvane::error::Plain(
        strutil::Sprintf("no checksums for supported algorithms were provided for %s", role));
  }
  return {};
}

bool HashesMatch(std::string_view data, const FileMeta& meta) {
  return !CheckHashes(data, meta, "");
}

corvane::error ExpiredError(std::string_view role, Instant expires) {
  log::Logf(log::Level::kError, "Metadata for %s expired", role);
  return corvane::error::Plain(strutil::Sprintf("%s expired at %v", role, FormatTime(expires)));
}

bool IsChildRoleName(std::string_view parent, std::string_view name) {
  if (name.size() <= parent.size() + 1 || name.substr(0, parent.size()) != parent ||
      name[parent.size()] != '/') {
    return false;
  }
  return ValidSegment(name.substr(parent.size() + 1));
}

}  // namespace corvane::tuf
