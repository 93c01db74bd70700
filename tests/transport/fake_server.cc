/*
 * Listens on a loopback port and answers each request with what the test's handler returns. One
 * thread accepts connections and starts another for each, which reads a request head, records it,
 * calls the handler, waits out the delay and writes the reply, then goes on with the next request
 * on that connection. The recorded requests and the list of threads are shared under one mutex.
 * Stopping works by a flag that the loops check between short waits, and the destructor joins the
 * threads before it closes the listening socket.
 */
#include "tests/transport/fake_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "internal/strutil/strutil.h"

namespace corvane::transport_test {
namespace {

// Longest single wait before a loop looks at the stop flag again. It bounds how long the
// destructor waits for idle threads.
constexpr auto kPollStep = std::chrono::milliseconds(20);

std::string Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// One send() may take only part of the data, so it is repeated from the first unsent byte.
// MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE would end
// the whole test process.
bool SendAll(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::vector<std::string> FakeRequest::Values(std::string_view name) const {
  return http::HeaderValues(headers, name);
}

FakeServer::FakeServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, which getsockname() reads back below. Tests running
  // side by side therefore do not collide.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 64) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("fake server: cannot listen on loopback");
  }
  port_ = ntohs(addr.sin_port);
  // Started last, because the thread uses the listening socket at once.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

FakeServer::~FakeServer() {
  stop_ = true;
  // The acceptor must be gone before the connection list is taken, or it could add a thread that
  // nobody joins.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mu_);
    // Moved out so that the joins run without the mutex: a connection thread may still need it to
    // record a request, and holding it here would deadlock.
    connections.swap(connections_);
  }
  for (auto& t : connections) t.join();
  close(listen_fd_);
}

std::string FakeServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<FakeRequest> FakeServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<FakeRequest> FakeServer::requests(std::string_view prefix) const {
  std::vector<FakeRequest> out;
  // Works on the copy that the other overload returns. That call takes the mutex itself, so it
  // must not be held here.
  for (auto& r : requests()) {
    if (r.path.starts_with(prefix)) out.push_back(r);
  }
  return out;
}

void FakeServer::AcceptLoop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(kPollStep.count())) <= 0) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    connections_.emplace_back([this, fd] { Serve(fd); });
  }
}

void FakeServer::Serve(int fd) {
  std::string buffer;
  char chunk[4096];
  while (!stop_) {
    size_t end = buffer.find("\r\n\r\n");
    if (end == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      int r = poll(&p, 1, static_cast<int>(kPollStep.count()));
      if (r == 0) continue;
      ssize_t n = r > 0 ? recv(fd, chunk, sizeof chunk, 0) : -1;
      if (n <= 0) break;
      buffer.append(chunk, static_cast<size_t>(n));
      continue;
    }
    std::string head = buffer.substr(0, end);
    // Bytes after the blank line stay in the buffer as the start of the next request, which is
    // then parsed without another recv().
    buffer.erase(0, end + 4);

    FakeRequest req;
    size_t line_end = head.find("\r\n");
    std::string request_line = head.substr(0, line_end);
    size_t sp1 = request_line.find(' ');
    // The target lies between the first and the last blank: "GET /v2/?a=1 HTTP/1.1" gives target
    // "/v2/?a=1", path "/v2/" and query "a=1".
    size_t sp2 = request_line.rfind(' ');
    req.method = request_line.substr(0, sp1);
    req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t q = req.target.find('?');
    req.path = req.target.substr(0, q);
    req.query = q == std::string::npos ? "" : req.target.substr(q + 1);
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t next = head.find("\r\n", pos);
      if (next == std::string::npos) next = head.size();
      std::string line = head.substr(pos, next - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        size_t v = line.find_first_not_of(' ', colon + 1);
        req.headers.push_back(
            {line.substr(0, colon), v == std::string::npos ? "" : line.substr(v)});
      }
      pos = next + 2;
    }
    {
      // Recorded before the handler runs, so a test sees a request whose reply is still delayed.
      // The handler itself runs without the mutex, possibly on several threads at once, and must
      // guard its own state.
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }

    FakeReply reply = handler_(req);
    auto until = std::chrono::steady_clock::now() + reply.delay;
    // Sleeps in short steps so that a long delay does not hold up the destructor.
    while (!stop_ && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(kPollStep);
    if (stop_) break;

    std::string out =
        "HTTP/1.1 " + std::to_string(reply.status) + " " + Reason(reply.status) + "\r\n";
    for (const auto& h : reply.headers) out += h.name + ": " + h.value + "\r\n";
    if (reply.chunked) {
      out += "Transfer-Encoding: chunked\r\n\r\n";
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", reply.body.size());
      // The body goes out as one chunk with its size in hex, 1000 bytes as "3e8". An empty body
      // must skip this, since a chunk of size 0 already marks the end.
      if (!reply.body.empty()) out += size + reply.body + "\r\n";
      out += "0\r\n\r\n";
    } else {
      out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n" + reply.body;
    }
    if (!SendAll(fd, out)) break;
  }
  close(fd);
}

}  // namespace corvane::transport_test
