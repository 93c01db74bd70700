#include "internal/tuf/verify.h"

#include <map>
#include <set>

#include "internal/strutil/strutil.h"

namespace corvane::tuf {

corvane::error VerifySignatures(const Envelope& env, const KeyMap& keys, const RoleKeys& role,
                                std::string_view role_name,
                                const std::vector<std::string>* accept) {
  if (env.signatures.empty()) {
    return corvane::error::Plain("tuf: data has no signatures")
        .WithCode(corvane::error::Code::kUnsigned);
  }
  auto threshold_error = [&] {
    return corvane::error::Plain(
               strutil::Sprintf("valid signatures did not meet threshold for %s", role_name))
        .WithCode(corvane::error::Code::kUnsigned);
  };
  if (role.threshold < 1) return threshold_error();
  // The key IDs that may count: the role's, and of those only what `accept`
  // names, when it is given.
  std::set<std::string_view> allowed(role.key_ids.begin(), role.key_ids.end());
  if (accept != nullptr) {
    const std::set<std::string_view> accepted(accept->begin(), accept->end());
    std::erase_if(allowed, [&](std::string_view id) { return !accepted.contains(id); });
  }
  std::set<std::string_view> counted;  // SPKIs of keys that signed
  // A bogus signature in front must not hide a good one under the same key
  // ID, yet padding a document must not buy unbounded cryptographic work:
  // a few checks per listed key ID, none for any other.
  std::map<std::string_view, int> tried;
  for (const Signature& sig : env.signatures) {
    if (sig.key_id.empty() || !allowed.contains(sig.key_id)) continue;
    auto it = keys.find(sig.key_id);
    if (it == keys.end() || !it->second.key || !it->second.id_matches) continue;
    const PublicKey& key = *it->second.key;
    if (counted.contains(key.spki())) continue;
    int& checks = tried[sig.key_id];
    if (checks == kMaxSignaturesPerKeyId) continue;
    ++checks;
    if (key.Verify(sig.method, env.canonical.view(), sig.sig)) counted.insert(key.spki());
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
    std::string got =
        std::string_view(alg) == "sha256" ? digest::Sha256(data) : digest::Sha512(data);
    if (got != it->second) {
      return corvane::error::Plain(strutil::Sprintf("%s checksum for %s did not match: expected %s",
                                                    alg, role, strutil::HexEncode(it->second)));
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
  return corvane::error::Plain(strutil::Sprintf("%s expired at %v", role, FormatTime(expires)))
      .WithCode(corvane::error::Code::kExpired);
}

}  // namespace corvane::tuf
