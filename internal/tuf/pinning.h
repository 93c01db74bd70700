// How a repository's root is to be trusted: on first use, or pinned.
#pragma once

#include <string>
#include <vector>

namespace corvane::tuf {

struct TrustPinning {
  enum class Mode {
    kFirstUse,    // the first root the server answers, then the cached one
    kCerts,       // only a root with a root certificate of one of cert_ids
    kCa,          // only a root with a root certificate issued by ca_file's CAs
    kNoFirstUse,  // no pin, and no first use: only a root already cached
    kInvalid,     // the pinning configuration is malformed: no root at all
  };
  Mode mode = Mode::kFirstUse;
  std::vector<std::string> cert_ids;  // key IDs, as root.json lists them
  std::string ca_file;                // a PEM bundle
  std::string rule;                   // what chose the mode, for the log
  std::string store_location;         // the repository as the user names it
};

}  // namespace corvane::tuf
