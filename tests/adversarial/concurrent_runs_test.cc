// Two runs at once in one working directory: they share the trust directory,
// the log file, the download folder and the target. Both must succeed, the
// log must hold every line of both, each whole, and the cache must stay one
// that the next run trusts. Repeated, from a fresh directory and from a warm
// one, with new metadata in between, to give the races a chance.
#include <set>
#include <thread>

#include "tests/adversarial/scene.h"
#include "tests/testutil/files.h"

namespace corvane::adversarial {
namespace {

using testutil::ReadFile;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The log lines among a run's standard output.
std::vector<std::string> LogLines(const std::string& out) {
  std::vector<std::string> lines;
  for (std::string& line : Lines(out)) {
    if (line.starts_with("{")) lines.push_back(std::move(line));
  }
  return lines;
}

TEST(ConcurrentRuns, ShareTrustDirectoryLogAndTarget) {
  RepoServer server, other;
  Scene s(server, other);
  std::string big(256 * 1024, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + i / 127);
  s.repo().AddTarget("targets", kTarget, big);
  s.Store(kTarget, big);
  s.Publish();
  // Slow enough that the two transfers overlap.
  s.Knobs({{"/files/hello.txt", {{"trickle", json::array({32768, 0.01})}}}});

  const fs::path log_file = s.work() / "cvn-cli.log";
  const fs::path metadata = s.work() / ".trust/tuf" / s.name() / "metadata";
  std::multiset<std::string> logged;  // every line the runs printed since the log began
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (round % 3 == 0) {
      // Both runs race to make the trust directory and the log.
      fs::remove_all(s.work() / ".trust");
      fs::remove(log_file);
      logged.clear();
    } else {
      // Both runs race to replace cached metadata.
      Republish(s);
    }
    testutil::ProcessResult results[2];
    {
      std::thread a([&] { results[0] = s.Download(); });
      std::thread b([&] { results[1] = s.Download(); });
      a.join();
      b.join();
    }
    for (const testutil::ProcessResult& r : results) {
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(Scene::LastLine(r.out), "hello.txt successfully notarized.");
      for (const std::string& line : LogLines(r.out)) logged.insert(line);
    }
    EXPECT_EQ(s.Downloaded(), (std::map<std::string, std::string>{{kTarget, big}}));

    // Each line whole, and none lost.
    std::multiset<std::string> in_file;
    for (const std::string& line : Lines(ReadFile(log_file))) {
      const json entry = json::parse(line, nullptr, /*allow_exceptions=*/false);
      EXPECT_TRUE(entry.is_object() && entry.contains("msg")) << "torn line: " << line;
      in_file.insert(line);
    }
    for (const std::string& line : logged) {
      EXPECT_EQ(in_file.count(line), logged.count(line)) << "lost or doubled: " << line;
    }
    EXPECT_EQ(in_file.size(), logged.size());

    // Nothing but whole metadata files in the cache.
    for (const auto& e : fs::recursive_directory_iterator(metadata)) {
      if (!e.is_regular_file()) continue;
      EXPECT_EQ(e.path().extension(), ".json") << e.path();
      EXPECT_FALSE(json::parse(ReadFile(e.path()), nullptr, false).is_discarded()) << e.path();
    }
  }
  s.ExpectVerified();
  EXPECT_EQ(ReadFile(metadata / "timestamp.json"), s.honest().at("timestamp.json"));
}

}  // namespace
}  // namespace corvane::adversarial
