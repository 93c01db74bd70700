// Slow retrieval: a server that stops sending is given up on after the
// bound of the request (the ping 5 s, a token 15 s, metadata 30 s plus 1 s
// per 64 KiB expected, the file fewer than 65,536 bytes in 60 s), with a
// clear failure and nothing left behind; the next honest run succeeds. Slow
// by nature (labelled "slow"); adversarial_test has trickling servers against
// the lowered bounds.
#include "tests/adversarial/scene.h"

namespace corvane::adversarial {
namespace {

using nlohmann::json;

struct Stall {
  const char* name;
  std::function<std::string(Scene&)> install;  // returns the exact failure text
};

std::ostream& operator<<(std::ostream& os, const Stall& s) { return os << s.name; }

class SlowRetrievalTest : public ::testing::TestWithParam<Stall> {
 protected:
  RepoServer server_;
  RepoServer other_;
};

TEST_P(SlowRetrievalTest, GivenUpAtItsBound) {
  Scene s(server_, other_);
  const std::string want = GetParam().install(s);
  ASSERT_FALSE(HasFatalFailure());
  const auto before = s.Downloaded();
  // A stalled metadata file fails the refresh, which is tried once more:
  // twice its bound.
  testutil::ProcessResult r = s.Download(kTarget, std::chrono::seconds(200));
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_EQ(Scene::LastLine(r.out), "Failed to download file. Exception: " + want) << r.out;
  EXPECT_EQ(s.Downloaded(), before);
  s.Restore();
  s.ExpectVerified();
}

const Stall kStalls[] = {
    {"TokenServiceStalled",
     [](Scene& s) {
       s.Publish();
       TokenAuth(s, {{"body", "{\"token\":\"t0k\"}"}, {"stall", 20}});
       // Network failures are shown with their URL form decoded.
       return "Get \"" + s.trust_url() + "root.json\": Get \"" + s.server().url() +
              "/auth?scope=repository:" + s.name() +
              ":pull&service=adversarial\": timed out after 15s (the request's time limit)";
     }},
    {"SnapshotStalledAfterItsHeaders",
     [](Scene& s) {
       WarmUp(s);
       Republish(s);
       s.Knobs({{ByHash(s.honest(), "snapshot"), {{"stall_body", 75}}}});
       // Its signed length is a few hundred bytes: 30 s and 1 s.
       return "transfer too slow: not done within 31s";
     }},
    {"FileStalledAfterItsHeaders",
     [](Scene& s) {
       s.Publish();
       s.Knobs({{"/files/hello.txt", {{"stall_body", 75}}}});
       return "Unable to write to local file from response: transfer too slow: fewer than 65536 "
              "bytes received in 60s";
     }},
};

INSTANTIATE_TEST_SUITE_P(Stalls, SlowRetrievalTest, ::testing::ValuesIn(kStalls),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane::adversarial
