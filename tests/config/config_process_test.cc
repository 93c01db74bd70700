// The front end's configuration step in a real process: its standard output,
// the watch's lines on standard error, and a prompt, clean exit while the
// watch waits or re-reads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/config/config_fixture.h"

extern char** environ;

namespace corvane::config {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::TempCwdTest;

// A child process with pipes on its standard input, output and error; killed
// and reaped on destruction if still running.
class Child {
 public:
  explicit Child(const std::vector<std::string>& extra_env = {}) {
    // extra_env entries replace inherited ones of the same name.
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      const auto name = entry.substr(0, entry.find('=') + 1);
      bool replaced = false;
      for (const auto& x : extra_env) replaced = replaced || x.starts_with(name);
      if (!replaced) env_text.emplace_back(entry);
    }
    for (const auto& e : extra_env) env_text.push_back(e);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string probe = CONFIG_PROBE;
    char* argv[] = {probe.data(), nullptr};

    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
      return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      dup2(err[1], STDERR_FILENO);
      execve(argv[0], argv, envp.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }

  ~Child() {
    CloseStdin();
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
  }

  bool started() const { return pid_ > 0; }

  // Collects output until cond holds or the timeout passes; true if it held.
  bool ReadUntil(const std::function<bool()>& cond,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
      if (poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
      Drain(fds[0], out_, out_text);
      Drain(fds[1], err_, err_text);
    }
    return true;
  }

  void CloseStdin() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }

  // The wait status once the child ended within the timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        // Collect what is left; the pipes close once no process holds them.
        ReadUntil([&] { return out_ < 0 && err_ < 0; }, std::chrono::seconds(2));
        return status;
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::string out_text;
  std::string err_text;

 private:
  static void Drain(const pollfd& p, int& fd, std::string& text) {
    if (fd < 0 || !(p.revents & (POLLIN | POLLHUP))) return;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      close(fd);
      fd = -1;
    }
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  bool exited_ = false;
};

const char kPrefixPattern[] = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

using ConfigProcessTest = TempCwdTest;

TEST_F(ConfigProcessTest, NoFileIsReportedOnStandardOutputAndDefaultsApply) {
  Child child({"NOTARY_SERVER_URL=https://elsewhere:1", "PORT=1", "LOG_LEVEL=Error"});
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(child.ReadUntil([&] { return child.out_text.find("ready\n") != std::string::npos; }))
      << child.out_text << child.err_text;
  EXPECT_EQ(child.out_text,
            "Error loading config: internal.agent.config.loadFromFile: internal error <13>: "
            "Failed to load config file: Config File \"cvn-config\" Not Found in \"[" +
                Dir() +
                "]\"\n"
                "Using default configuration\n"
                "url=https://notary-server:4443\ndir=.trust\nport=4443\nlevel=Debug\nready\n");
  child.CloseStdin();
  auto status = child.Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_EQ(child.err_text, "");
}

TEST_F(ConfigProcessTest, BrokenEditIsReportedOnStandardErrorAndTheProcessEndsCleanly) {
  Write("cvn-config.json", R"({"log_level":"Info","port":"0x1F"})");
  Child child({"NOTARY_LOCAL_DIR=/srv/trust"});
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(child.ReadUntil([&] { return child.out_text.find("ready\n") != std::string::npos; }))
      << child.out_text << child.err_text;
  EXPECT_EQ(child.out_text,
            "url=https://notary-server:4443\ndir=/srv/trust\nport=31\nlevel=Info\nready\n");

  Write("cvn-config.json", "{broken");
  ASSERT_TRUE(child.ReadUntil([&] { return child.err_text.find('\n') != std::string::npos; }))
      << child.err_text;
  std::string first_line = child.err_text.substr(0, child.err_text.find('\n'));
  EXPECT_THAT(first_line, MatchesRegex(std::string(kPrefixPattern) +
                                       "error reading config file: While parsing config: .+"));

  child.CloseStdin();
  auto status = child.Wait();
  ASSERT_TRUE(status.has_value()) << "no exit while the watch waits";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

TEST_F(ConfigProcessTest, ExitsCleanlyWhileRereadsRun) {
  Write("cvn-config.json", R"({"log_level":"Info"})");
  Child child;
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(child.ReadUntil([&] { return child.out_text.find("ready\n") != std::string::npos; }));

  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      Write("cvn-config.json",
            i % 2 ? R"({"log_level":"Info","pad":")" + std::string(4096, 'x') + "\"}" : "{");
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  child.CloseStdin();
  auto status = child.Wait();
  stop = true;
  writer.join();
  ASSERT_TRUE(status.has_value()) << "no exit while the watch re-reads";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

TEST_F(ConfigProcessTest, WatchThatCannotBeCreatedEndsTheProcessWithStatus1) {
  Write("cvn-config.json", R"({"log_level":"Info"})");
  std::vector<std::string> env{std::string("LD_PRELOAD=") + NO_INOTIFY_LIB};
#if defined(__SANITIZE_ADDRESS__)
  // The preloaded shim comes before the sanitizer runtime in the library list,
  // which the runtime refuses unless told the order is intended.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                "verify_asan_link_order=0");
#endif
  Child child(env);
  ASSERT_TRUE(child.started());
  auto status = child.Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
  EXPECT_THAT(child.err_text, MatchesRegex(std::string(kPrefixPattern) + ".+\n"));
  EXPECT_THAT(child.err_text, HasSubstr("Too many open files"));
  EXPECT_EQ(child.out_text, "");
}

}  // namespace
}  // namespace corvane::config
