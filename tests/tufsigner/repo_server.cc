#include "tests/tufsigner/repo_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace corvane::tufsigner {
namespace {

constexpr auto kStartTimeout = std::chrono::seconds(10);
constexpr auto kStopTimeout = std::chrono::seconds(5);

void WriteFileAtomically(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("repo_server: cannot write " + tmp.string());
  }
  std::filesystem::rename(tmp, path);
}

}  // namespace

RepoServer::RepoServer(RepoServerOptions options) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "repo_server.XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("repo_server: mkdtemp failed");
  dir_ = tmpl;
  root_ = dir_ + "/www";
  std::filesystem::create_directories(root_);
  SetKnobs(nlohmann::json::object());

  std::vector<std::string> args = {
      "/usr/bin/python3", TUFSIGNER_REPO_SERVER, "--root", root_,
      "--knobs",          dir_ + "/knobs.json",  "--log",  dir_ + "/requests.log",
      "--watch-stdin"};
  if (!options.tls_cert.empty()) {
    tls_ = true;
    args.insert(args.end(), {"--tls-cert", options.tls_cert, "--tls-key", options.tls_key});
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("repo_server: pipe failed");
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    throw std::runtime_error("repo_server: pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  stdin_fd_ = in[1];
  if (rc != 0) {
    pid_ = -1;
    close(out[0]);
    Stop();
    throw std::runtime_error("repo_server: cannot start /usr/bin/python3");
  }

  // Wait for "PORT <n>\n".
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[64];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, n);
  }
  close(out[0]);
  if (line.rfind("PORT ", 0) == 0) port_ = std::atoi(line.c_str() + 5);
  if (port_ <= 0) {
    Stop();
    throw std::runtime_error("repo_server: did not start: " + line);
  }
}

RepoServer::~RepoServer() {
  Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string RepoServer::url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::string RepoServer::StoreGun(const std::string& store_path) const {
  return Base64("127.0.0.1:" + std::to_string(port_) + "/" + store_path);
}

void RepoServer::Stop() {
  if (stdin_fd_ >= 0) {
    close(stdin_fd_);
    stdin_fd_ = -1;
  }
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
  while (waitpid(pid_, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
}

void RepoServer::ServeRepo(const std::string& gun, const Files& files) {
  std::filesystem::path dir = std::filesystem::path(root_) / "v2" / gun / "_trust" / "tuf";
  std::filesystem::remove_all(dir);
  for (const auto& [name, bytes] : files) WriteFileAtomically(dir / name, bytes);
}

void RepoServer::AddFile(const std::string& path, const std::string& bytes) {
  WriteFileAtomically(std::filesystem::path(root_) / path, bytes);
}

void RepoServer::SetKnobs(const nlohmann::json& knobs) {
  WriteFileAtomically(dir_ + "/knobs.json", knobs.dump());
}

std::vector<nlohmann::json> RepoServer::Requests() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(dir_ + "/requests.log");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line, nullptr, false));
  }
  return out;
}

void RepoServer::ClearRequests() { std::ofstream(dir_ + "/requests.log", std::ios::trunc); }

}  // namespace corvane::tufsigner
