/*
 * Runs a Python HTTP server as a child process and talks to it through files and pipes. Start
 * writes the knobs file, spawns the script with its standard input and output on pipes and reads
 * the port it reports; a failed spawn or a missing port ends up in error_. With a handler, a
 * thread in Answer then reads one JSON request per line from the child and writes one JSON answer
 * per line back; without one, Requests reads the log file. Stop closes the input pipe, ends and
 * reaps the child, then joins that thread.
 */
#include "tests/testutil/http_test_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace corvane::testutil {
namespace {

constexpr auto kStartTimeout = std::chrono::seconds(10);
constexpr auto kStopTimeout = std::chrono::seconds(5);

// The characters of a scripted reply's body are its bytes: U+0000 to U+00FF,
// in UTF-8.
std::string BytesAsText(const std::string& bytes) {
  std::string text;
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      text.push_back(static_cast<char>(c));
    } else {
      // 0xE9 becomes 0xC3 0xA9: 0xE9 >> 6 is 3, and the low six bits are 0x29. Without this step
      // dump() would throw on a body that is not valid UTF-8.
      text.push_back(static_cast<char>(0xC0 | (c >> 6)));
      text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return text;
}

}  // namespace

void WriteFileAtomically(const std::string& path, const std::string& bytes) {
  const std::filesystem::path target(path);
  std::filesystem::create_directories(target.parent_path());
  std::filesystem::path tmp = target;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + tmp.string());
  }
  // The stream was closed at the end of the block above, so its buffer is written out before the
  // file takes its final name. The temporary file lies in the same folder, which keeps the rename
  // within one file system.
  std::filesystem::rename(tmp, target);
}

HttpTestServer::HttpTestServer(std::vector<std::string> args) { Start(std::move(args)); }

HttpTestServer::HttpTestServer(Handler handler) : handler_(std::move(handler)) {
  Start({"--scripted"});
}

void HttpTestServer::Start(std::vector<std::string> args) {
  std::filesystem::create_directories(root_);
  SetKnobs(nlohmann::json::object());
  for (const auto& a : args) {
    if (a == "--cert") scheme_ = "https";
  }
  std::vector<std::string> words = {"/usr/bin/python3",
                                    CORVANE_SOURCE_DIR "/tests/testutil/http_test_server.py",
                                    "--root",
                                    root_,
                                    "--knobs",
                                    dir_ / "knobs.json",
                                    "--log",
                                    dir_ / "requests.log"};
  // With a handler, standard input carries the answers instead.
  if (!handler_) words.push_back("--watch-stdin");
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of `words`, which must not change from here until the
  // spawn.
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  int in[2], out[2];
  // Close-on-exec keeps the parent's pipe ends out of the child; the copies made by adddup2 lack
  // the flag and stay open there as 0 and 1.
  if (pipe2(in, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    error_ = "pipe failed";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent gives up the child's ends, so that reading `out` meets end of file once the child
  // is gone.
  close(in[0]);
  close(out[1]);
  stdin_fd_ = in[1];
  if (rc != 0) {
    // A failed spawn leaves the pid unspecified; -1 keeps Stop from signalling an unrelated
    // process.
    pid_ = -1;
    close(out[0]);
    Stop();
    error_ = std::string("cannot start /usr/bin/python3: ") + std::strerror(rc);
    return;
  }

  // Wait for "PORT <n>\n".
  std::string line;
  // One deadline covers the whole line: if its first piece takes 4 s, the next poll waits at most
  // 6 s.
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[64];
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  const size_t end = line.find('\n');
  // "PORT 8080\n" gives 8080; without the prefix port_ stays 0 and the start counts as failed.
  if (line.rfind("PORT ", 0) == 0) port_ = std::atoi(line.c_str() + 5);
  if (port_ <= 0) {
    close(out[0]);
    Stop();
    error_ = "test server did not report its port: " + line;
    return;
  }
  if (!handler_) {
    close(out[0]);
    return;
  }
  // The last read may have taken request bytes after the port line, so they go along as `rest`.
  // Answer owns the descriptor from here and closes it.
  answering_ = std::thread([this, fd = out[0], rest = line.substr(end + 1)] { Answer(fd, rest); });
}

void HttpTestServer::Answer(int from_server, std::string pending) {
  char buf[4096];
  for (;;) {
    size_t end;
    // Only complete lines are handled; an unfinished one stays in `pending` until a later read
    // completes it.
    while ((end = pending.find('\n')) != std::string::npos) {
      const nlohmann::json asked = nlohmann::json::parse(pending.substr(0, end), nullptr, false);
      pending.erase(0, end + 1);
      if (asked.is_discarded()) continue;
      Request request;
      request.method = asked.value("method", "");
      request.target = asked.value("target", "");
      const size_t q = request.target.find('?');
      // "/token?a=1" splits into "/token" and "a=1"; without a '?' the path is the whole target.
      request.path = request.target.substr(0, q);
      request.query = q == std::string::npos ? "" : request.target.substr(q + 1);
      for (const auto& h : asked.value("headers", nlohmann::json::array())) {
        request.headers.push_back({h.at(0).get<std::string>(), h.at(1).get<std::string>()});
      }
      {
        // Recorded before the handler runs, and the lock is released first, so a handler may
        // itself call requests().
        std::lock_guard lock(requests_mu_);
        requests_.push_back(request);
      }
      const Reply reply = handler_(request);
      // The delay is handed to the script, not slept here, so a slow reply does not hold up this
      // thread.
      nlohmann::json answer = {
          {"id", asked.value("id", 0)},         {"status", reply.status},
          {"headers", nlohmann::json::array()}, {"body", BytesAsText(reply.body)},
          {"delay_ms", reply.delay.count()},    {"chunked", reply.chunked}};
      for (const auto& h : reply.headers) answer["headers"].push_back({h.name, h.value});
      const std::string text = answer.dump() + "\n";
      std::lock_guard lock(mu_);
      // A write may take only part of the text. After Stop has set stdin_fd_ to -1 the answer is
      // dropped.
      for (size_t sent = 0; stdin_fd_ >= 0 && sent < text.size();) {
        const ssize_t n = write(stdin_fd_, text.data() + sent, text.size() - sent);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
    }
    const ssize_t n = read(from_server, buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
  }
  close(from_server);
}

std::vector<std::string> Request::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& h : headers) {
    // Sizes are compared first because this form of std::equal reads as many characters of `name`
    // as h.name has.
    if (h.name.size() == name.size() &&
        std::equal(h.name.begin(), h.name.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      out.push_back(h.value);
    }
  }
  return out;
}

std::vector<Request> HttpTestServer::requests(std::string_view prefix) const {
  std::lock_guard lock(requests_mu_);
  std::vector<Request> out;
  for (const auto& r : requests_) {
    if (r.path.starts_with(prefix)) out.push_back(r);
  }
  return out;
}

HttpTestServer::~HttpTestServer() { Stop(); }

std::string HttpTestServer::url() const {
  return scheme_ + "://127.0.0.1:" + std::to_string(port_);
}

void HttpTestServer::Stop() {
  {
    // The lock keeps the descriptor from closing in the middle of an answer. It must be released
    // before the join, or a thread waiting for it in Answer would never finish.
    std::lock_guard lock(mu_);
    if (stdin_fd_ >= 0) {
      close(stdin_fd_);
      stdin_fd_ = -1;
    }
  }
  if (pid_ <= 0) {
    if (answering_.joinable()) answering_.join();
    return;
  }
  kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
  // Zero means the child still runs. After kStopTimeout it is killed, and the blocking wait reaps
  // it.
  while (waitpid(pid_, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
  // The server is gone: its end of the requests' pipe is closed.
  if (answering_.joinable()) answering_.join();
}

void HttpTestServer::AddFile(const std::string& path, const std::string& bytes) {
  WriteFileAtomically(root_ + "/" + path, bytes);
}

void HttpTestServer::SetKnobs(const nlohmann::json& knobs) {
  WriteFileAtomically(dir_ / "knobs.json", knobs.dump());
}

std::vector<nlohmann::json> HttpTestServer::Requests() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(dir_ / "requests.log");
  std::string line;
  while (std::getline(in, line)) {
    // A line that is not valid JSON still takes its place in the result, as a discarded value.
    if (!line.empty()) out.push_back(nlohmann::json::parse(line, nullptr, false));
  }
  return out;
}

// Empties the log file only; the list behind requests() keeps its entries.
void HttpTestServer::ClearRequests() { std::ofstream(dir_ / "requests.log", std::ios::trunc); }

int UnusedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in `addr` is still 0, so the system picks a free one, which getsockname then reads
  // back.
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace corvane::testutil
