// Runs tests/testutil/http_test_server.py (our loopback HTTP test server) in
// a child process for the life of the object.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace corvane::testutil {

class HttpTestServer {
 public:
  // Starts the server and waits (at most 10 s) for its port.
  HttpTestServer();
  // Kills the server and reaps it.
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  // Empty when the server runs; else why it does not.
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string Url(std::string_view path) const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string error_;
};

// A loopback port on which nothing listens (bound, then released).
int UnusedPort();

}  // namespace corvane::testutil
