// Faults around a run: the program killed at random points while it
// downloads and writes its cache never leaves a half-written file under the
// target's name nor a cache the next run stumbles on; a trust directory that
// cannot be made ends the run with the system's reason.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "tests/adversarial/scene.h"

namespace corvane::adversarial {
namespace {

using namespace std::chrono_literals;

// Starts the download and ends it by `sig` (SIGKILL unless told) after
// `delay`.
void RunAndKill(Scene& s, std::chrono::milliseconds delay, int sig = SIGKILL) {
  const std::string binary = std::string(CORVANE_BINARY_DIR) + "/corvane";
  testutil::ProcessOptions options;
  options.dir = s.work().string();
  options.stdout_path = "/dev/null";
  testutil::Process run(
      {binary, "download", "-gun", s.gun(), "-target", kTarget, "-download-path", "dl"}, options);
  ASSERT_TRUE(run.started());
  std::this_thread::sleep_for(delay);
  run.Kill(sig);
  run.Wait();
}

// Temporary files below the trust directory.
std::vector<std::string> CacheTemporaries(const fs::path& trust) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(trust, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().find(".tmp-") != std::string::npos) {
      out.push_back(it->path().string());
    }
  }
  return out;
}

TEST(FaultInjection, KilledAtRandomPointsLeavesNothingHalfWritten) {
  RepoServer server, other;
  Scene s(server, other);
  // A target large enough to be caught mid-transfer, sent in slow pieces.
  std::string big(256 * 1024, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
  s.repo().AddTarget("targets", kTarget, big);
  s.Store(kTarget, big);
  s.Publish();
  s.Knobs({{"/files/hello.txt", {{"trickle", json::array({16384, 0.05})}}}});

  std::mt19937 random(20261214);
  std::uniform_int_distribution<int> delay_ms(0, 1200);
  for (int i = 0; i < 12; ++i) {
    const int ms = delay_ms(random);
    RunAndKill(s, std::chrono::milliseconds(ms));
    // Under the target's name there is nothing, or the whole genuine file,
    // and nothing else is left beside it.
    for (const auto& [name, content] : s.Downloaded()) {
      EXPECT_EQ(name, kTarget) << "left behind, killed after " << ms << " ms";
      if (name == kTarget) {
        EXPECT_EQ(content, big) << "killed after " << ms << " ms";
      }
    }
    // Nor is a temporary file left in the trust cache.
    EXPECT_EQ(CacheTemporaries(s.work() / ".trust"), std::vector<std::string>{})
        << "killed after " << ms << " ms";
  }
  s.Restore();
  s.ExpectVerified();
}

// SIGINT or SIGHUP while a large targets file (some 10 MB) is written to the
// trust cache leaves no temporary file there, and the next run verifies.
TEST(FaultInjection, InterruptedDuringALargeCacheWriteLeavesNoTemporaryFile) {
  RepoServer server, other;
  Scene s(server, other);
  for (int i = 0; i < 50000; ++i) s.repo().AddTarget("targets", "syn/" + std::to_string(i), "x");
  s.Publish();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(s.Download().status, 0);
  const auto whole = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  for (int i = 1; i <= 24; ++i) {
    fs::remove_all(s.work() / ".trust");
    const auto delay = whole * i / 24;
    RunAndKill(s, delay, i % 2 ? SIGINT : SIGHUP);
    EXPECT_EQ(CacheTemporaries(s.work() / ".trust"), std::vector<std::string>{})
        << "ended after " << delay.count() << " of " << whole.count() << " ms";
  }
  s.ExpectVerified();
}

TEST(FaultInjection, TrustDirectoryThatCannotBeMade) {
  RepoServer server, other;
  Scene s(server, other);
  s.Publish();
  // A file where the trust directory should be.
  std::ofstream(s.work() / ".trust") << "not a folder";
  testutil::ProcessResult r = s.Download();
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_EQ(Scene::LastLine(r.out),
            "Failed to download file. Exception: mkdir .trust: not a directory");
  EXPECT_TRUE(s.Downloaded().empty());
}

}  // namespace
}  // namespace corvane::adversarial
