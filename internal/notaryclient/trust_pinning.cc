/*
 * Reads the trust pinning section of the configuration and decides which rule a repository's root
 * is held to. Parse accepts the section whole or returns an object marked invalid, and For passes
 * that mark on as kInvalid for each location it is asked about. In a valid section a matching
 * certs entry outranks any ca entry, and disable_tofu matters only when neither matches.
 */
#include "internal/notaryclient/trust_pinning.h"

#include <nlohmann/json.hpp>

#include "internal/fsutil/fsutil.h"
#include "internal/strutil/strutil.h"

namespace corvane::notaryclient {
namespace {

// A path from the configuration, against the configuration file's folder.
std::string FromFolder(const std::string& folder, const std::string& path) {
  // An empty path stays empty instead of turning into the folder itself.
  if (path.empty() || fsutil::IsSeparator(path.front()) ||
      (fsutil::kNativeStyle == fsutil::PathStyle::kWindows && path.size() > 1 && path[1] == ':')) {
    return path;
  }
  return fsutil::JoinPath(folder.empty() ? "." : folder, path);
}

// The key without its wildcard, and whether it had one.
std::string_view Prefix(std::string_view key, bool* wildcard) {
  *wildcard = key.ends_with('*');
  // A key of just "*" leaves an empty prefix, which matches every location.
  if (*wildcard) key.remove_suffix(1);
  return key;
}

}  // namespace

TrustPinningConfig TrustPinningConfig::Parse(const nlohmann::json& section,
                                             const std::string& folder) {
  TrustPinningConfig out;
  // Returned in place of the half-filled `out`, so entries read before a mistake do not take
  // effect.
  TrustPinningConfig invalid;
  invalid.invalid_ = true;
  if (!section.is_object()) return invalid;
  for (const auto& [name, value] : section.items()) {
    if (name == "certs") {
      if (!value.is_object()) return invalid;
      for (const auto& [location, ids] : value.items()) {
        if (!ids.is_array()) return invalid;
        // Creates the entry even for an empty array; its locations then get kCerts with no
        // certificate ids rather than falling through to ca or first use.
        std::vector<std::string>& list = out.certs_[location];
        for (const auto& id : ids) {
          if (!id.is_string()) return invalid;
          list.push_back(id.get<std::string>());
        }
      }
    } else if (name == "ca") {
      if (!value.is_object()) return invalid;
      for (const auto& [location, path] : value.items()) {
        if (!path.is_string()) return invalid;
        out.ca_[location] = FromFolder(folder, path.get<std::string>());
      }
    } else if (name == "disable_tofu") {
      if (!value.is_boolean()) return invalid;
      out.disable_tofu_ = value.get<bool>();
    } else {
      // An unknown name, such as a misspelt "disable_tofu", invalidates the section instead of
      // being ignored.
      return invalid;
    }
  }
  return out;
}

tuf::TrustPinning TrustPinningConfig::For(const std::string& store_location) const {
  using Mode = tuf::TrustPinning::Mode;
  tuf::TrustPinning pin;
  pin.store_location = store_location;
  if (invalid_) {
    pin.mode = Mode::kInvalid;
    return pin;
  }
  // The exact certs entry, else the longest certs prefix.
  const std::string* best = nullptr;
  size_t best_length = 0;
  for (const auto& [key, ids] : certs_) {
    bool wildcard;
    const std::string_view prefix = Prefix(key, &wildcard);
    // An exact key wins at once, whatever wildcard was found before it.
    if (!wildcard && key == store_location) {
      best = &key;
      break;
    }
    if (wildcard && store_location.starts_with(prefix) &&
        (best == nullptr || prefix.size() > best_length)) {
      best = &key;
      best_length = prefix.size();
    }
  }
  if (best != nullptr) {
    pin.mode = Mode::kCerts;
    pin.cert_ids = certs_.at(*best);
    pin.rule = strutil::Sprintf("trust_pinning.certs entry %q", *best);
    return pin;
  }
  // Reached only without a certs match, so `best` is still null and best_length still 0.
  for (const auto& [key, path] : ca_) {
    bool wildcard;
    const std::string_view prefix = Prefix(key, &wildcard);
    // Unlike in certs, a ca key matches as a prefix with or without a trailing "*".
    if (store_location.starts_with(prefix) && (best == nullptr || prefix.size() > best_length)) {
      best = &key;
      best_length = prefix.size();
    }
  }
  if (best != nullptr) {
    pin.mode = Mode::kCa;
    pin.ca_file = ca_.at(*best);
    pin.rule = strutil::Sprintf("trust_pinning.ca entry %q (%s)", *best, pin.ca_file);
    return pin;
  }
  pin.mode = disable_tofu_ ? Mode::kNoFirstUse : Mode::kFirstUse;
  return pin;
}

}  // namespace corvane::notaryclient
