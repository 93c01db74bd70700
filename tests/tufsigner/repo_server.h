// Runs tests/tufsigner/repo_server (a crafted-repository HTTP server) on a
// free loopback port for the life of the object.
//
//   RepoServer server;                               // own temporary web root
//   server.ServeRepo(gun, repo.Build());             // /v2/<gun>/_trust/tuf/<file>
//   server.AddFile("files/hello.txt", "hello\n");    // /files/hello.txt
//   server.SetKnobs({{"/v2/" + gun + "/_trust/tuf/timestamp.json", {{"stall", 5}}}});
//   ... run the binary against server.url() ...
//   server.Requests();                               // every request, in order
//
// The process is stopped by the destructor, and exits by itself when the
// test process dies (it watches its stdin).
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/tufsigner/repo.h"

namespace corvane::tufsigner {

struct RepoServerOptions {
  std::string tls_cert;  // PEM files; both set = HTTPS
  std::string tls_key;
};

class RepoServer {
 public:
  // Starts the server (throws when it does not come up within 10 s).
  explicit RepoServer(RepoServerOptions options = {});
  ~RepoServer();
  RepoServer(const RepoServer&) = delete;
  RepoServer& operator=(const RepoServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" (https with TLS files).
  std::string url() const;
  // The GUN whose store is this server: base64 of "127.0.0.1:PORT/<store_path>",
  // so that downloads go to url() + "/" + store_path + "/<name>".
  std::string StoreGun(const std::string& store_path = "files") const;
  // The directory served at "/".
  const std::string& root() const { return root_; }

  // Replaces what is served below /v2/<gun>/_trust/tuf/.
  void ServeRepo(const std::string& gun, const Files& files);
  // Serves `bytes` at "/<path>".
  void AddFile(const std::string& path, const std::string& bytes);
  // Replaces the knobs: {"<URL path>": {knob...}, ...} (see README.md).
  void SetKnobs(const nlohmann::json& knobs);
  // Every request so far: {"method","path","headers"}.
  std::vector<nlohmann::json> Requests() const;
  void ClearRequests();

  // Stops the server (idempotent).
  void Stop();

 private:
  std::string dir_;  // temporary: www/, knobs.json, requests.log
  std::string root_;
  bool tls_ = false;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int port_ = 0;
};

}  // namespace corvane::tufsigner
