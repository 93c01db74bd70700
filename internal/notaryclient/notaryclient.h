// The registry of open trust repositories: the program's single door to
// signed trust data.
//
// NotaryClient keeps, for the life of the process, one open trust repository
// per repository name (the base64 text of a GUN). A repository is opened on
// the first lookup that names it: the transport is built first (it pings the
// trust server), then the trust directory is created and the file-cached
// repository opened. Every lookup refreshes and verifies the trust data
// through the TUF client. Failures of the transport, the file system and the
// TUF client are returned unchanged; nothing here wraps or logs them.
//
// Not safe for concurrent use: Repos is an unguarded map and every call is
// expected from the main thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "internal/Errors/errors.h"
#include "internal/notaryclient/trust_pinning.h"
#include "internal/tuf/remote.h"
#include "internal/tuf/repository.h"

namespace corvane::notaryclient {

// The registry as the verifier sees it.
class NotaryWrapper {
 public:
  virtual ~NotaryWrapper() = default;

  // Looks `target_name` up in the repository `repository_name`, opening the
  // repository first when it is not registered yet. On success *out holds the
  // signed target; on failure it is left empty.
  virtual corvane::error GetTargetByName(const std::string& target_name,
                                         const std::string& repository_name,
                                         std::optional<tuf::SignedTarget>* out) = 0;
  // True when an open repository is filed under `repository_name` and reports
  // that very name.
  virtual bool IsRepoInitialized(const std::string& repository_name) = 0;
  // Builds the transport, creates the trust directory, opens the repository
  // and files it. A failure leaves the registry as it was.
  virtual corvane::error RegisterLocalCachedRepository(const std::string& repository_name) = 0;
};

// Builds the authorizing transport for one repository name; first_use: no
// root of it is cached yet and it is trusted on first use, so root and
// timestamp will be asked for together.
using TransportFactory =
    std::function<corvane::error(const std::string& server_url, const std::string& repository_name,
                                 bool first_use, std::shared_ptr<tuf::Remote>* out)>;

// Opens a file-cached trust repository (trust dir, repository name, server
// URL, transport, options).
using RepositoryOpener = std::function<corvane::error(
    const std::string& trust_dir, const std::string& repository_name, const std::string& server_url,
    std::shared_ptr<tuf::Remote> remote, tuf::RepositoryOptions options,
    std::unique_ptr<tuf::Repository>* out)>;

// The platform pieces the registry is built on; tests replace them.
struct Seams {
  TransportFactory make_transport;   // default: makeHubTransport
  RepositoryOpener open_repository;  // default: tuf::Repository::Open
};
Seams DefaultSeams();

class NotaryClient final : public NotaryWrapper {
 public:
  // Touches neither the disk nor the network. Every repository's root is
  // held to what `pinning` says of its store location (the base64-decoded
  // repository name).
  NotaryClient(std::string server_url, std::string root_directory, Seams seams = DefaultSeams(),
               TrustPinningConfig pinning = {});

  corvane::error GetTargetByName(const std::string& target_name, const std::string& repository_name,
                                 std::optional<tuf::SignedTarget>* out) override;
  bool IsRepoInitialized(const std::string& repository_name) override;
  corvane::error RegisterLocalCachedRepository(const std::string& repository_name) override;

  // Base URL of the trust server, used as is.
  std::string ServerUrl;
  // The local trust directory; every repository's cache lives below it.
  std::string RootDirectory;
  // Repository name -> open repository, compared byte for byte. Entries are
  // added only after a successful open and live until the process ends.
  std::map<std::string, std::unique_ptr<tuf::Repository>> Repos;

 private:
  Seams seams_;
  TrustPinningConfig pinning_;
};

}  // namespace corvane::notaryclient
