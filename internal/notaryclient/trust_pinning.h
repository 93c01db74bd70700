// The trust_pinning section of the configuration file: which repositories'
// roots are pinned, and to what.
//
//   "trust_pinning": {
//     "certs": {"releases.example.com/app": ["<key ID>", ...], "releases.example.com/*": [...]},
//     "ca": {"releases.example.com/": "pins/release-ca.pem"},
//     "disable_tofu": true
//   }
//
// Keys are store locations as given to -gun (not their base64 text); a
// trailing "*" makes a certs key a prefix, and every ca key is one. A store
// location takes, in this order: its exact certs entry, the longest certs
// prefix it starts with, the longest ca prefix it starts with, else trust on
// first use, unless disable_tofu is set. A CA path is relative to the
// configuration file's folder.
#pragma once

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "internal/tuf/pinning.h"

namespace corvane::notaryclient {

class TrustPinningConfig {
 public:
  // No pins: trust on first use everywhere.
  TrustPinningConfig() = default;

  // The section as written in the configuration file in `folder`. A section
  // of the wrong shape (not an object, an unknown member, a certs entry that
  // is not a list of texts, a ca entry that is not a text, a disable_tofu
  // that is not a boolean) pins every repository to nothing at all, so that a
  // typo never turns pinning off.
  static TrustPinningConfig Parse(const nlohmann::json& section, const std::string& folder);

  // How the root of the repository at `store_location` is to be trusted.
  tuf::TrustPinning For(const std::string& store_location) const;

 private:
  bool invalid_ = false;
  std::map<std::string, std::vector<std::string>> certs_;
  std::map<std::string, std::string> ca_;  // prefix -> the bundle's path
  bool disable_tofu_ = false;
};

}  // namespace corvane::notaryclient
