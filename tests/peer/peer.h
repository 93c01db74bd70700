// A real notary-server (and, with auth, our test token service) for tests.
//
//   corvane::peer::PeerServer server;
//   std::string err;
//   ASSERT_TRUE(server.Start({.tls = true, .auth = true}, &err)) << err;
//   ASSERT_TRUE(server.Publish(gun, "/path/file", "name", &err)) << err;
//   ... server.url(), server.ca_file() ...
//
// Each server gets its own work directory under the temp directory and free
// loopback ports, so test binaries running side by side do not collide. The
// destructor stops every process it started; if the test binary dies first, a
// watcher started by tests/peer/notary-up stops them within a second.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace corvane::peer {

struct PeerOptions {
  bool tls = false;   // https with a fresh test CA (see ca_file())
  bool auth = false;  // token authentication with the anonymous token service
};

// One request as the token service recorded it.
struct TokenRequest {
  std::string path;
  std::string raw_query;            // as sent, still form-encoded
  std::string service;              // decoded "service" (first value), empty when absent
  std::vector<std::string> scopes;  // decoded "scope" values
  std::string user_agent;           // empty when none was sent
  std::string auth_scheme;          // "Basic", "Bearer" or empty: credentials are never recorded
};

// One request as notary-server logged it ("response completed" lines).
struct ServerRequest {
  std::string method;
  std::string uri;
  std::string user_agent;
  std::string remote_addr;  // the client's address and port: which connection
  int status = 0;
};

class PeerServer {
 public:
  PeerServer() = default;
  ~PeerServer();
  PeerServer(const PeerServer&) = delete;
  PeerServer& operator=(const PeerServer&) = delete;

  // Starts the server; false with the scripts' output in *err on failure.
  bool Start(const PeerOptions& options, std::string* err);
  // Stops everything and removes the work directory (kept when the
  // environment variable CORVANE_KEEP_PEER is set). Safe to call twice.
  void Stop();

  // Publishes `file` as `target_name` (its base name when empty) under `gun`,
  // initialising the GUN on first use. With a role, the target goes into that
  // delegation, created on first use for the comma-separated `paths`.
  bool Publish(const std::string& gun, const std::string& file, const std::string& target_name,
               std::string* err);
  bool PublishDelegated(const std::string& gun, const std::string& file,
                        const std::string& target_name, const std::string& role,
                        const std::string& paths, std::string* err);
  // Signs `target_name` with the given length and hex digests, whatever file
  // they describe (notary addhash).
  bool PublishHashes(const std::string& gun, const std::string& target_name, int64_t length,
                     const std::string& sha256_hex, const std::string& sha512_hex,
                     std::string* err);
  // Initialises `gun` with the given root key (PEM, PKCS#8, unencrypted) and
  // its certificate, instead of a root the CLI makes.
  bool InitWithRoot(const std::string& gun, const std::string& key_file,
                    const std::string& cert_file, std::string* err);
  // Publishes a new root version for an initialised GUN.
  bool RotateRoot(const std::string& gun, std::string* err);
  // Removes every key of a delegated role and publishes: the role stays
  // declared, with no keys (the answer to a compromised delegation key).
  bool PurgeDelegationKeys(const std::string& gun, const std::string& role, std::string* err);

  // Requests seen so far.
  std::vector<TokenRequest> TokenRequests() const;
  std::vector<ServerRequest> ServerRequests() const;

  const std::string& url() const { return url_; }              // e.g. http://127.0.0.1:41234
  const std::string& ca_file() const { return ca_file_; }      // empty without tls
  const std::string& token_url() const { return token_url_; }  // realm; empty without auth
  const std::string& workdir() const { return workdir_; }
  const std::string& server_log() const { return server_log_; }

 private:
  bool Run(const std::vector<std::string>& args, std::string* output) const;

  std::string workdir_;
  std::string url_;
  std::string ca_file_;
  std::string token_url_;
  std::string token_log_;
  std::string server_log_;
  bool running_ = false;
};

// Runs a command (argv, no shell) with stdin closed, collecting stdout and
// stderr together; true when it exits with status 0.
bool RunCommand(const std::vector<std::string>& args, std::string* output);

// Directory holding notary-up and friends.
std::string ScriptDir();

}  // namespace corvane::peer
