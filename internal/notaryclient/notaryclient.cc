#include "internal/notaryclient/notaryclient.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

#include "internal/log/log.h"
#include "internal/notaryclient/hub_transport.h"

namespace corvane::notaryclient {
namespace {

// The system's reason for errno `err`, starting in lower case like the
// other path errors the program shows ("no such file or directory").
std::string Reason(int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) {
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  return reason;
}

corvane::error PathError(const std::string& op, const std::string& path, int err) {
  return corvane::error::Plain(op + " " + path + ": " + Reason(err), "*fs.PathError");
}

// Creates `path` and every missing parent with `mode`. An existing directory
// is fine; an existing non-directory is an error.
corvane::error MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", path, ENOTDIR);
  }
  // Strip trailing separators, then make the parent first.
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    size_t parent_end = slash;
    while (parent_end > 1 && path[parent_end - 1] == '/') --parent_end;
    if (corvane::error err = MkdirAll(path.substr(0, parent_end), mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int saved = errno;
    // Lost a race with another creator, or "." / ".." elements: fine if a
    // directory is there now.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", path, saved);
  }
  return {};
}

}  // namespace

Seams DefaultSeams() {
  return Seams{
      .make_transport = &makeHubTransport,
      .open_repository = &tuf::Repository::Open,
  };
}

NotaryClient::NotaryClient(std::string server_url, std::string root_directory, Seams seams)
    : ServerUrl(std::move(server_url)),
      RootDirectory(std::move(root_directory)),
      seams_(std::move(seams)) {}

bool NotaryClient::IsRepoInitialized(const std::string& repository_name) {
  auto it = Repos.find(repository_name);
  if (it == Repos.end() || it->second == nullptr) return false;
  return it->second->gun() == repository_name;
}

corvane::error NotaryClient::RegisterLocalCachedRepository(const std::string& repository_name) {
  // The transport comes first: a trust server that cannot be reached leaves
  // no trust directory behind.
  std::shared_ptr<tuf::Remote> transport;
  if (corvane::error err = seams_.make_transport(ServerUrl, repository_name, &transport)) {
    return err;
  }
  if (corvane::error err = MkdirAll(RootDirectory, 0700)) return err;

  log::Info("Initializing new local repo for ", repository_name);
  std::unique_ptr<tuf::Repository> repo;
  if (corvane::error err =
          seams_.open_repository(RootDirectory, repository_name, ServerUrl, std::move(transport),
                                 tuf::RepositoryOptions{}, &repo)) {
    return err;
  }
  Repos[repository_name] = std::move(repo);
  return {};
}

corvane::error NotaryClient::GetTargetByName(const std::string& target_name,
                                             const std::string& repository_name,
                                             std::optional<tuf::SignedTarget>* out) {
  out->reset();
  if (!IsRepoInitialized(repository_name)) {
    log::Info("Initializing new repository for GUN: ", repository_name);
    if (corvane::error err = RegisterLocalCachedRepository(repository_name)) return err;
  }

  log::Info("Retrieving target metadata from ", repository_name);
  tuf::SignedTarget target;
  if (corvane::error err = Repos[repository_name]->GetTargetByName(target_name, &target)) {
    return err;
  }
  *out = std::move(target);
  return {};
}

}  // namespace corvane::notaryclient
