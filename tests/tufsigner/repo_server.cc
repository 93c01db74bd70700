/*
 * Adapts the generic test HTTP server to trust repositories: the constructor brings it up, after
 * which its port gives GUNs that point back to it, and ServeRepo() places built files under its
 * web root.
 */
#include "tests/tufsigner/repo_server.h"

#include <filesystem>
#include <stdexcept>
#include <vector>

#include "tests/tufsigner/encoding.h"

namespace corvane::tufsigner {
namespace {

std::vector<std::string> TlsArgs(const RepoServerOptions& options) {
  if (options.tls_cert.empty()) return {};
  return {"--cert", options.tls_cert, "--key", options.tls_key};
}

}  // namespace

RepoServer::RepoServer(RepoServerOptions options) : HttpTestServer(TlsArgs(options)) {
  if (!error().empty()) throw std::runtime_error("repo server: " + error());
}

std::string RepoServer::StoreGun(const std::string& store_path) const {
  return Base64("127.0.0.1:" + std::to_string(port()) + "/" + store_path);
}

void RepoServer::ServeRepo(const std::string& gun, const Files& files) {
  const std::filesystem::path dir = std::filesystem::path(root()) / "v2" / gun / "_trust" / "tuf";
  // Clearing the directory first keeps files of an earlier repository, such as higher root
  // versions, from still being served.
  std::filesystem::remove_all(dir);
  for (const auto& [name, bytes] : files) testutil::WriteFileAtomically(dir / name, bytes);
}

}  // namespace corvane::tufsigner
