// Runs programs for tests: Process starts one (argument words with argv[0]
// the program's path) and lets the test read its output, feed or close its
// standard input, signal it and wait for it, each step bounded in time; a
// process still running when the object goes is killed and reaped.
// RunProcess runs one to its end and collects its status and output.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace corvane::testutil {

struct ProcessOptions {
  std::string program;           // the file run; empty: argv[0]
  std::string dir;               // working directory; empty: the test's own
  std::vector<std::string> env;  // "NAME=value", added to the test's or replacing it
  // Standard output and error go to these files (made or truncated) instead
  // of pipes; then out and err stay empty.
  std::string stdout_path;
  std::string stderr_path;
  bool merge_stderr = false;   // standard error goes where standard output goes
  bool closed_stdout = false;  // standard output is a pipe whose reader is gone
  bool stdin_pipe = false;     // standard input a pipe (see CloseStdin); else /dev/null
  bool own_group = false;      // a process group of its own (Kill reaches its children)
  rlim_t address_space = 0;    // RLIMIT_AS; 0: the test's
  bool no_core = false;        // RLIMIT_CORE 0: a run ended by SIGQUIT dumps none
};

class Process {
 public:
  Process(const std::vector<std::string>& argv, const ProcessOptions& options = {}) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      const std::string_view name = entry.substr(0, entry.find('=') + 1);
      bool replaced = false;
      for (const auto& x : options.env) replaced = replaced || x.starts_with(name);
      if (!replaced) env_text.emplace_back(entry);
    }
    for (const auto& e : options.env) env_text.push_back(e);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const std::string program =
        options.program.empty() && !argv.empty() ? argv[0] : options.program;

    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, dead[2] = {-1, -1};
    const bool ok =
        (!options.stdin_pipe || ::pipe2(in, O_CLOEXEC) == 0) &&
        (!options.stdout_path.empty() || options.closed_stdout || ::pipe2(out, O_CLOEXEC) == 0) &&
        (!options.stderr_path.empty() || options.merge_stderr || ::pipe2(err, O_CLOEXEC) == 0) &&
        (!options.closed_stdout || ::pipe2(dead, O_CLOEXEC) == 0);
    if (!ok || args.size() < 2) {
      for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1], dead[0], dead[1]}) {
        if (fd >= 0) ::close(fd);
      }
      return;
    }
    if (dead[0] >= 0) ::close(dead[0]);
    pid_ = ::fork();
    if (pid_ == 0) {
      if (options.own_group) ::setpgid(0, 0);
      if (options.address_space > 0) {
        const rlimit limit{options.address_space, options.address_space};
        if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(126);
      }
      if (options.no_core) {
        const rlimit none{0, 0};
        ::setrlimit(RLIMIT_CORE, &none);
      }
      const int stdin_fd = options.stdin_pipe ? in[0] : ::open("/dev/null", O_RDONLY);
      int stdout_fd = out[1];
      if (options.closed_stdout) stdout_fd = dead[1];
      if (!options.stdout_path.empty() && !options.closed_stdout) {
        stdout_fd = ::open(options.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      }
      int stderr_fd = options.merge_stderr ? stdout_fd : err[1];
      if (!options.stderr_path.empty()) {
        stderr_fd = ::open(options.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      }
      if (stdin_fd < 0 || stdout_fd < 0 || stderr_fd < 0 || ::dup2(stdin_fd, 0) < 0 ||
          ::dup2(stdout_fd, 1) < 0 || ::dup2(stderr_fd, 2) < 0) {
        ::_exit(125);
      }
      if (!options.dir.empty() && ::chdir(options.dir.c_str()) != 0) ::_exit(126);
      ::execve(program.c_str(), args.data(), envp.data());
      ::_exit(127);
    }
    for (int fd : {in[0], out[1], err[1], dead[1]}) {
      if (fd >= 0) ::close(fd);
    }
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    if (pid_ < 0) {
      CloseAll();
      return;
    }
    own_group_ = options.own_group;
  }

  ~Process() {
    if (pid_ > 0 && !exited_) {
      Kill(SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    CloseAll();
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Collects output until cond holds or the time is up; true if it held.
  bool ReadUntil(const std::function<bool()>& cond,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      if (out_ < 0 && err_ < 0) {  // nothing left to read: only time can help
        std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
        continue;
      }
      pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
      if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
      Drain(fds[0], out_, out);
      Drain(fds[1], err_, err);
    }
    return true;
  }

  // Writes to standard input (started with stdin_pipe).
  bool Write(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::write(in_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  void CloseStdin() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  // Sends `sig` to the process (and to its group when it has its own).
  void Kill(int sig = SIGKILL) {
    if (pid_ <= 0 || exited_) return;
    if (own_group_) ::kill(-pid_, sig);
    ::kill(pid_, sig);
  }

  // The wait status once the process ended within the time, its output
  // collected to the end; nullopt while it still runs.
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    if (pid_ <= 0) return std::nullopt;
    if (exited_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
        exited_ = true;
        // What is left; the pipes close once no process holds them (a child
        // of its own may still hold them: then give up after a while).
        ReadUntil([&] { return out_ < 0 && err_ < 0; }, std::chrono::seconds(2));
        return status_;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      // Read while waiting: a process may block on a full pipe.
      ReadUntil([] { return false; }, std::min(left, std::chrono::milliseconds(5)));
    }
  }

  std::string out;  // standard output so far (when a pipe)
  std::string err;  // standard error so far (when a pipe)

 private:
  static void Drain(const pollfd& p, int& fd, std::string& text) {
    if (fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) return;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      ::close(fd);
      fd = -1;
    }
  }

  void CloseAll() {
    for (int* fd : {&in_, &out_, &err_}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  bool own_group_ = false;
  bool exited_ = false;
  int status_ = 0;
};

struct ProcessResult {
  int status = -1;  // exit status, or -1 when killed or not started
  std::string out;
  std::string err;
};

// Runs `argv` (argv[0] included, `program` its path) in folder `dir` to its
// end and collects its exit status, standard output and standard error. The
// run is bounded: a program still running after the time limit is killed.
// Standard output goes to `stdout_path` instead when one is given (then `out`
// stays empty).
inline ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& argv,
                                const std::string& dir,
                                std::chrono::milliseconds limit = std::chrono::seconds(20),
                                const std::string& stdout_path = "") {
  ProcessResult r;
  ProcessOptions options;
  options.program = program;
  options.dir = dir;
  options.stdout_path = stdout_path;
  Process p(argv, options);
  const std::optional<int> status = p.Wait(limit);
  r.out = std::move(p.out);
  r.err = std::move(p.err);
  if (status && WIFEXITED(*status)) r.status = WEXITSTATUS(*status);
  return r;
}

}  // namespace corvane::testutil
