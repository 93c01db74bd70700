// Runs tests/testutil/http_test_server.py (our loopback HTTP test server) in
// a child process for the life of the object.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace corvane::testutil {

class HttpTestServer {
 public:
  // Starts the server with `args` (see the script; "--cert" makes it HTTPS)
  // and waits (at most 10 s) for its port.
  explicit HttpTestServer(std::vector<std::string> args = {});
  // Kills the server and reaps it.
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  // Empty when the server runs; else why it does not.
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  // "http://127.0.0.1:<port>" (https with a certificate) followed by `path`.
  std::string Url(std::string_view path) const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string scheme_ = "http";
  std::string error_;
};

// A loopback port on which nothing listens (bound, then released).
int UnusedPort();

}  // namespace corvane::testutil
