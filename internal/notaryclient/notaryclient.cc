/*
 * Looks up signed targets by name, with one opened repository per name kept in Repos.
 * GetTargetByName has RegisterLocalCachedRepository open a repository that is not there yet: it
 * picks the pinning, makes the transport, creates the trust directory and opens the repository, in
 * that order. A step that fails ends the lookup and files nothing, so the next lookup starts
 * again.
 */
#include "internal/notaryclient/notaryclient.h"

#include <utility>

#include "internal/fsutil/fsutil.h"
#include "internal/log/log.h"
#include "internal/notaryclient/hub_transport.h"
#include "internal/tuf/cache.h"
#include "internal/tuf/crypto.h"

namespace corvane::notaryclient {
// NotaryClient calls these through its seams_, so its constructor can be given others in their
// place.
Seams DefaultSeams() {
  return Seams{
      .make_transport = &makeHubTransport,
      .open_repository = &tuf::Repository::Open,
  };
}

NotaryClient::NotaryClient(std::string server_url, std::string root_directory, Seams seams,
                           TrustPinningConfig pinning)
    : ServerUrl(std::move(server_url)),
      RootDirectory(std::move(root_directory)),
      seams_(std::move(seams)),
      pinning_(std::move(pinning)) {}

bool NotaryClient::IsRepoInitialized(const std::string& repository_name) {
  // find, not operator[], so that asking does not add an empty entry.
  auto it = Repos.find(repository_name);
  if (it == Repos.end() || it->second == nullptr) return false;
  return it->second->gun() == repository_name;
}

corvane::error NotaryClient::RegisterLocalCachedRepository(const std::string& repository_name) {
  // The transport comes first: a trust server that cannot be reached leaves
  // no trust directory behind.
  std::shared_ptr<tuf::Remote> transport;
  // Pins name store locations, of which the repository name is the base64.
  std::string store_location;
  // "YXBw" is looked up in the pinning as "app"; a name that does not decode is used as it stands.
  if (!tuf::Base64Decode(repository_name, &store_location)) store_location = repository_name;
  tuf::RepositoryOptions options;
  options.pinning = pinning_.For(store_location);
  // Only trust on first use asks for root and timestamp together.
  const bool first_use = options.pinning.mode == tuf::TrustPinning::Mode::kFirstUse &&
                         !tuf::MetadataCache::HasRoot(RootDirectory, repository_name);
  if (corvane::error err =
          seams_.make_transport(ServerUrl, repository_name, first_use, &transport)) {
    return err;
  }
  if (corvane::error err = fsutil::MkdirAll(RootDirectory, 0700)) return err;

  log::Info("Initializing new local repo for ", repository_name);
  std::unique_ptr<tuf::Repository> repo;
  if (corvane::error err =
          seams_.open_repository(RootDirectory, repository_name, ServerUrl, std::move(transport),
                                 std::move(options), &repo)) {
    return err;
  }
  // Filed only after the repository has opened.
  Repos[repository_name] = std::move(repo);
  return {};
}

corvane::error NotaryClient::GetTargetByName(const std::string& target_name,
                                             const std::string& repository_name,
                                             std::optional<tuf::SignedTarget>* out) {
  // Cleared first and set only at the end, so a failed lookup leaves no earlier target in *out.
  out->reset();
  if (!IsRepoInitialized(repository_name)) {
    log::Info("Initializing new repository for GUN: ", repository_name);
    if (corvane::error err = RegisterLocalCachedRepository(repository_name)) return err;
  }

  log::Info("Retrieving target metadata from ", repository_name);
  tuf::SignedTarget target;
  // The entry exists by now, found by the check or filed by the registration, so operator[] adds
  // nothing.
  if (corvane::error err = Repos[repository_name]->GetTargetByName(target_name, &target)) {
    return err;
  }
  *out = std::move(target);
  return {};
}

}  // namespace corvane::notaryclient
