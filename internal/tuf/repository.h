// A file-cached trust repository for one GUN on a Notary trust server.
//
// Opening creates the cache directories and fetches nothing. Every
// GetTargetByName refreshes and verifies the trust data through the Remote
// (root anchor with trust on first use, timestamp, snapshot, targets and
// delegated roles) and answers only from metadata that verified.
// Failures are plain errors whose text is what the user sees.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "internal/Errors/errors.h"
#include "internal/clock/clock.h"
#include "internal/tuf/pinning.h"
#include "internal/tuf/remote.h"

namespace corvane::tuf {

// The trust client's answer for one target.
struct SignedTarget {
  std::string name;
  int64_t length = 0;
  std::map<std::string, std::string> hashes;  // algorithm name -> digest bytes
  std::optional<std::string> custom;          // canonical JSON text (see TargetEntry)
  std::string role;                           // "targets" or a delegated role's name
};

struct RepositoryOptions {
  clock::Now now = clock::SystemNow;
  TrustPinning pinning;
};

class Repository {
 public:
  virtual ~Repository() = default;

  // Opens the repository `gun` below `trust_dir` for the server at
  // `server_url`, reading through `remote`.
  static corvane::error Open(const std::string& trust_dir, const std::string& gun,
                             const std::string& server_url, std::shared_ptr<Remote> remote,
                             RepositoryOptions options, std::unique_ptr<Repository>* out);

  // The GUN the repository was opened for.
  virtual const std::string& gun() const = 0;

  // Refreshes the trust data and looks `name` up.
  virtual corvane::error GetTargetByName(const std::string& name, SignedTarget* out) = 0;
};

}  // namespace corvane::tuf
