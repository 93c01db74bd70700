// Runs tests/testutil/http_test_server.py, the loopback HTTP test server, in
// a child process for the life of the object: its built-in routes (bytes,
// redirects, cut, stalled and trickling answers, echoes), a web root of its
// own that serves files as a store and as the trust server does, knobs that
// make a path misbehave, and the log of every request. The script's opening
// comment tells the routes and the knobs.
//
//   HttpTestServer server;                            // free port, empty web root
//   server.AddFile("files/hello.txt", "hello\n");     // served at /files/hello.txt
//   server.SetKnobs({{"/files/hello.txt", {{"trickle", {16, 0.5}}}}});
//   ... fetch server.Url("/files/hello.txt") ...
//   server.Requests();                                // every request, in order
//
// Scripted, it answers each request with what a handler of the test returns
// instead (odd token responses, challenges, slow answers), and keeps every
// request:
//
//   HttpTestServer server([](const Request& r) { return Reply{401, {...}, "..."}; });
//   server.requests("/token");                        // those so far, in order
//
// The server exits by itself when the test process dies (it watches its
// standard input).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/testutil/temp_dir.h"

namespace corvane::testutil {

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// A request as a scripted server received it.
struct Request {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::string query;
  Headers headers;

  // Every value of a header (any letter case).
  std::vector<std::string> Values(std::string_view name) const;
};

// A scripted server's answer: the status, the headers, and the body with its
// Content-Length (or in one chunk), after `delay`.
struct Reply {
  int status = 200;
  Headers headers;
  std::string body;
  std::chrono::milliseconds delay{0};
  bool chunked = false;
};

class HttpTestServer {
 public:
  using Handler = std::function<Reply(const Request&)>;

  // Starts the server with extra `args` (see the script: "--cert" and "--key"
  // make it HTTPS) and waits (at most 10 s) for its port.
  explicit HttpTestServer(std::vector<std::string> args = {});
  // Starts a scripted server: every request is answered by `handler` (one
  // request at a time).
  explicit HttpTestServer(Handler handler);
  // Stops the server and removes its web root.
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  // Empty when the server runs; else why it does not.
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  // "http://127.0.0.1:<port>" (https with a certificate).
  std::string url() const;
  // url() followed by `path`.
  std::string Url(std::string_view path) const { return url() + std::string(path); }

  // The folder served at "/".
  const std::string& root() const { return root_; }
  // Serves `bytes` at "/<path>" (replacing the file in one step).
  void AddFile(const std::string& path, const std::string& bytes);
  // Replaces the knobs: {"<URL path>": {knob...}, ...}.
  void SetKnobs(const nlohmann::json& knobs);
  // Every request so far, in order: {"method","path","headers","client_port"}
  // (the client's source port tells which requests shared a connection).
  std::vector<nlohmann::json> Requests() const;
  void ClearRequests();

  // A scripted server's requests so far; those whose path starts with `prefix`.
  std::vector<Request> requests(std::string_view prefix = "") const;

  // Stops the server (idempotent).
  void Stop();

 private:
  void Start(std::vector<std::string> args);
  void Answer(int from_server, std::string pending);

  TempDir dir_;  // www/, knobs.json, requests.log
  std::string root_ = dir_ / "www";
  std::string scheme_ = "http";
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int port_ = 0;
  std::string error_;
  Handler handler_;
  std::mutex mu_;  // the answers' pipe
  mutable std::mutex requests_mu_;
  std::vector<Request> requests_;
  std::thread answering_;
};

// Writes `bytes` to `path` through a temporary file renamed into place, making
// the folders above it.
void WriteFileAtomically(const std::string& path, const std::string& bytes);

// The n bytes the built-in route /bytes/<n> serves: byte i is i % 251.
inline std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

// A loopback port on which nothing listens (bound, then released).
int UnusedPort();

}  // namespace corvane::testutil
