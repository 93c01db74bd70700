// The test HTTP server (tests/testutil/http_test_server.h) serving crafted
// trust repositories: both the trust server and the store of a GUN.
//
//   RepoServer server;                               // own temporary web root
//   server.ServeRepo(gun, repo.Build());             // /v2/<gun>/_trust/tuf/<file>
//   server.AddFile("files/hello.txt", "hello\n");    // /files/hello.txt
//   server.SetKnobs({{"/v2/" + gun + "/_trust/tuf/timestamp.json", {{"stall", 5}}}});
//   ... run the binary against server.url() ...
//   server.Requests();                               // every request, in order
#pragma once

#include <string>

#include "tests/testutil/http_test_server.h"
#include "tests/tufsigner/repo.h"

namespace corvane::tufsigner {

struct RepoServerOptions {
  std::string tls_cert;  // PEM files; both set = HTTPS
  std::string tls_key;
};

class RepoServer : public testutil::HttpTestServer {
 public:
  // Starts the server (throws when it does not come up within 10 s).
  explicit RepoServer(RepoServerOptions options = {});

  // The GUN whose store is this server: base64 of "127.0.0.1:PORT/<store_path>",
  // so that downloads go to url() + "/" + store_path + "/<name>".
  std::string StoreGun(const std::string& store_path = "files") const;

  // Replaces what is served below /v2/<gun>/_trust/tuf/.
  void ServeRepo(const std::string& gun, const Files& files);
};

}  // namespace corvane::tufsigner
