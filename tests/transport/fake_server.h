// A scriptable HTTP/1.1 server on a free loopback port, in-process, for the
// answers a real notary-server and token service never give: odd token
// responses, error bodies, Basic challenges, slow pings. Every request is
// recorded. Connections are kept alive; each is served on its own thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/httpclient/http_client.h"

namespace corvane::transport_test {

struct FakeRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::string query;
  http::Headers headers;

  // Every value of a header (any letter case).
  std::vector<std::string> Values(std::string_view name) const;
};

struct FakeReply {
  int status = 200;
  http::Headers headers;
  std::string body;
  std::chrono::milliseconds delay{0};  // before the status line is sent
  bool chunked = false;                // body without Content-Length
};

class FakeServer {
 public:
  using Handler = std::function<FakeReply(const FakeRequest&)>;

  explicit FakeServer(Handler handler);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string url() const;
  std::vector<FakeRequest> requests() const;
  // Requests whose path starts with `prefix`.
  std::vector<FakeRequest> requests(std::string_view prefix) const;

 private:
  void AcceptLoop();
  void Serve(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::thread> connections_;
  std::vector<FakeRequest> requests_;
};

}  // namespace corvane::transport_test
