/*
 * Tests NotaryClient against fakes instead of a real server and trust store. The client hands two
 * steps to the callbacks in Seams, making a transport and opening a repository, and Recorder fills
 * both. A first lookup for a name runs make_transport, creates the trust directory, runs
 * open_repository and then asks the opened repository for the target; later lookups go straight to
 * that repository. Recorder holds the call lists, the injected errors and the lookup count, and
 * its callbacks point back at it, so it must outlive the client. The fixture gives each test its
 * own directory tree.
 */
#include "internal/notaryclient/notaryclient.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "tests/testutil/capture_log.h"

namespace corvane::notaryclient {
namespace {

namespace fs = std::filesystem;

// A repository that answers from a table and counts lookups.
class FakeRepository : public tuf::Repository {
 public:
  FakeRepository(std::string gun, int* lookups) : gun_(std::move(gun)), lookups_(lookups) {}
  const std::string& gun() const override { return gun_; }
  corvane::error GetTargetByName(const std::string& name, tuf::SignedTarget* out) override {
    // Counted before the name is checked, so a failed lookup counts as well.
    ++*lookups_;
    if (name == "missing") return corvane::error::Plain("No valid trust data for missing");
    out->name = name;
    out->length = 12;
    // 32 characters is the length of a raw SHA-256 digest; in hex it would be 64.
    out->hashes["sha256"] = std::string(32, 'x');
    out->role = "targets/releases";
    return {};
  }

 private:
  std::string gun_;
  // Borrowed from the Recorder, so the count runs on across all the repositories that one Recorder
  // opens.
  int* lookups_;
};

// Stands in as an object whose identity can be compared. Get returns an error, so a test that did
// reach for the network layer would get a failure instead of made-up data.
class Remote : public tuf::Remote {
 public:
  corvane::error Get(const std::string&, int64_t, int64_t, tuf::BodySink*,
                     tuf::RemoteResponse*) override {
    return corvane::error::Plain("unused");
  }
};

// Records every call to the seams and fails them on demand.
struct Recorder {
  std::vector<std::string> transports;  // "server|repo"
  // Runs in step with transports: both grow in the same call, before the injected error is looked
  // at.
  std::vector<bool> first_uses;
  std::vector<std::string> opens;  // "dir|repo|server|same-transport"
  int lookups = 0;
  // A default-constructed error means success, so the callbacks fail only once a test assigns
  // something here.
  corvane::error transport_error;
  corvane::error open_error;
  std::string reported_gun;  // empty: the name the repository was opened for
  // Keeping a reference means the address can't be reused by a later transport, so the pointer
  // comparison in open_repository is reliable.
  std::shared_ptr<tuf::Remote> last_transport;

  // The callbacks capture this Recorder by pointer and read its fields when they are called. A
  // test can therefore change reported_gun or an error after the client has been built, but must
  // not move the Recorder.
  Seams MakeSeams() {
    return Seams{
        .make_transport =
            [this](const std::string& server, const std::string& repo, bool first_use,
                   std::shared_ptr<tuf::Remote>* out) {
              transports.push_back(server + "|" + repo);
              first_uses.push_back(first_use);
              // The attempt is already recorded at this point, so the lists show failed calls too;
              // the out parameter is left untouched.
              if (transport_error) return transport_error;
              last_transport = std::make_shared<Remote>();
              *out = last_transport;
              return corvane::error{};
            },
        .open_repository =
            [this](const std::string& dir, const std::string& repo, const std::string& server,
                   std::shared_ptr<tuf::Remote> remote, tuf::RepositoryOptions,
                   std::unique_ptr<tuf::Repository>* out) {
              // Joins the arguments into one string so that a test can compare a whole call at
              // once. The last field tells whether the client passed on the very transport that
              // make_transport gave it.
              opens.push_back(dir + "|" + repo + "|" + server + "|" +
                              (remote == last_transport ? "same" : "other"));
              if (open_error) return open_error;
              *out = std::make_unique<FakeRepository>(reported_gun.empty() ? repo : reported_gun,
                                                      &lookups);
              return corvane::error{};
            },
    };
  }
};

class NotaryClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID keeps parallel runs apart and the test name keeps tests of one process apart.
    // The removal below clears what an earlier run with the same ID may have left.
    tmp_ = fs::temp_directory_path() /
           ("notaryclient_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(tmp_);
    fs::create_directories(tmp_);
    // Neither "a" nor "b" exists yet, so registration has to create the parents as well as the
    // trust directory.
    trust_dir_ = (tmp_ / "a" / "b" / ".trust").string();
  }
  void TearDown() override { fs::remove_all(tmp_); }

  fs::path tmp_;
  std::string trust_dir_;
  const std::string server_ = "https://notary.example:4443";
  const std::string repo_ = "MTI3LjAuMC4xOjgwODAvZmlsZXM=";
};

TEST_F(NotaryClientTest, FirstLookupRegistersThenLooksUp) {
  testutil::CapturedLog log;
  Recorder rec;
  NotaryClient client(server_, trust_dir_, rec.MakeSeams());
  EXPECT_TRUE(client.Repos.empty());
  EXPECT_FALSE(fs::exists(trust_dir_)) << "creation touches nothing";
  EXPECT_FALSE(client.IsRepoInitialized(repo_));

  std::optional<tuf::SignedTarget> target;
  // An error converts to true when it holds a failure, so ASSERT_FALSE here means that the call
  // succeeded.
  ASSERT_FALSE(client.GetTargetByName("rel/app.bin", repo_, &target));
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(target->name, "rel/app.bin");
  EXPECT_EQ(target->role, "targets/releases");
  EXPECT_EQ(target->length, 12);

  EXPECT_EQ(rec.transports, std::vector<std::string>{server_ + "|" + repo_});
  EXPECT_EQ(rec.opens,
            std::vector<std::string>{trust_dir_ + "|" + repo_ + "|" + server_ + "|same"});
  // The order matters: the first line comes before the transport is made, the second once the
  // trust directory exists, the third with the lookup itself. The failure cases further down rely
  // on the same sequence.
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "info: Initializing new repository for GUN: " + repo_,
                             "info: Initializing new local repo for " + repo_,
                             "info: Retrieving target metadata from " + repo_,
                         }));
  struct stat st;
  ASSERT_EQ(::stat(trust_dir_.c_str(), &st), 0);
  // The mask drops the file type bits, leaving only the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((tmp_ / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "missing parents get 0700 too";
  EXPECT_TRUE(client.IsRepoInitialized(repo_));

  // The transport is told whether a root is cached: the first use of a
  // repository asks for more at once.
  fs::create_directories(fs::path(trust_dir_) / "tuf" / repo_ / "metadata");
  // The content is no usable root, yet the client must report false for first use: the presence of
  // the file decides.
  std::ofstream(fs::path(trust_dir_) / "tuf" / repo_ / "metadata" / "root.json") << "{}";
  // A new client is needed because the first one has the repository open and would not call
  // make_transport again. The Recorder is shared, so first_uses keeps growing.
  NotaryClient again(server_, trust_dir_, rec.MakeSeams());
  ASSERT_FALSE(again.GetTargetByName("rel/app.bin", repo_, &target));
  // Nor when the root is pinned: the pin is matched before more is asked.
  fs::remove_all(trust_dir_);
  // With the cached root just removed, only the disable_tofu setting can account for a first-use
  // flag of false.
  NotaryClient pinned(
      server_, trust_dir_, rec.MakeSeams(),
      TrustPinningConfig::Parse(nlohmann::json::parse(R"({"disable_tofu": true})"), tmp_.string()));
  ASSERT_FALSE(pinned.GetTargetByName("rel/app.bin", repo_, &target));
  // In order: nothing cached and no pin, a cached root.json, and no cache but first use disabled.
  EXPECT_EQ(rec.first_uses, (std::vector<bool>{true, false, false}));
}

TEST_F(NotaryClientTest, SecondLookupReusesTheOpenRepository) {
  Recorder rec;
  NotaryClient client(server_, trust_dir_, rec.MakeSeams());
  std::optional<tuf::SignedTarget> target;
  ASSERT_FALSE(client.GetTargetByName("a", repo_, &target));

  // Capturing starts after the first lookup, so the registration messages of that lookup are not
  // in the list.
  testutil::CapturedLog log;
  ASSERT_FALSE(client.GetTargetByName("b", repo_, &target));
  EXPECT_EQ(target->name, "b");
  EXPECT_EQ(rec.transports.size(), 1u);
  EXPECT_EQ(rec.opens.size(), 1u);
  EXPECT_EQ(rec.lookups, 2) << "every lookup goes to the TUF client";
  EXPECT_EQ(log.Lines(),
            std::vector<std::string>{"info: Retrieving target metadata from " + repo_});
}

TEST_F(NotaryClientTest, LookupFailurePassesThroughUnchanged) {
  Recorder rec;
  NotaryClient client(server_, trust_dir_, rec.MakeSeams());
  // Starts out filled, to show that a failed lookup clears the target instead of leaving an old
  // one behind.
  std::optional<tuf::SignedTarget> target = tuf::SignedTarget{};
  corvane::error err = client.GetTargetByName("missing", repo_, &target);
  EXPECT_EQ(err.Text(), "No valid trust data for missing");
  EXPECT_FALSE(target.has_value());
  // Registration finished before the lookup failed, so the repository stays registered.
  EXPECT_TRUE(client.IsRepoInitialized(repo_));
}

// Every failing registration step returns its error as it is and leaves the
// name unregistered, so the next lookup starts again from the transport.
TEST_F(NotaryClientTest, FailedRegistrationLeavesNothingRegistered) {
  struct Case {
    const char* name;
    bool fail_transport, block_trust_dir, fail_open;
    const char* want_text;  // nullptr: the system's mkdir error
    bool want_trust_dir;
    std::vector<std::string> want_log;
  };
  const std::string init = "info: Initializing new repository for GUN: " + repo_;
  const Case cases[] = {
      {"transport",
       true,
       false,
       false,
       "Could not reach client at: https://notary.example:4443",
       false,
       {init}},
      {"trust dir", false, true, false, nullptr, false, {init}},
      {"open",
       false,
       false,
       true,
       "failed to create private key store in directory: x",
       true,
       {init, "info: Initializing new local repo for " + repo_}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs an empty tree: the plain file that blocks the trust directory in the second
    // case would otherwise make the third fail too early.
    fs::remove_all(tmp_);
    fs::create_directories(tmp_);
    Recorder rec;
    if (c.fail_transport)
      rec.transport_error = errors::E(errors::Message{"Could not reach client at: " + server_});
    if (c.fail_open)
      rec.open_error = corvane::error::Plain("failed to create private key store in directory: x");
    if (c.block_trust_dir) {
      fs::create_directories(tmp_ / "a" / "b");
      // A regular file where the directory should be makes its creation fail, after the transport
      // step and before the open step.
      std::ofstream(trust_dir_) << "not a directory";
    }
    NotaryClient client(server_, trust_dir_, rec.MakeSeams());

    testutil::CapturedLog log;
    std::optional<tuf::SignedTarget> target;
    corvane::error err = client.GetTargetByName("f", repo_, &target);
    ASSERT_TRUE(err);
    if (c.want_text) {
      EXPECT_EQ(err.Text(), c.want_text);
      if (c.fail_transport) {
        // The injected error was built with errors::E, and its structured form must still be
        // reachable on what the client returns.
        EXPECT_NE(err.AsError(), nullptr) << "not re-wrapped";
      }
    } else {
      EXPECT_EQ(err.Text(), "mkdir " + trust_dir_ + ": not a directory");
    }
    EXPECT_EQ(log.Lines(), c.want_log);
    EXPECT_FALSE(target.has_value());
    EXPECT_TRUE(client.Repos.empty());
    EXPECT_FALSE(client.IsRepoInitialized(repo_));
    EXPECT_EQ(fs::is_directory(trust_dir_), c.want_trust_dir);
    EXPECT_EQ(rec.lookups, 0);

    // Next lookup tries again from the start.
    EXPECT_TRUE(client.GetTargetByName("f", repo_, &target));
    // The injected failure is still in place, so the retry fails too. The count going from 1 to 2
    // shows that a transport made in a failed attempt is not kept for the next one.
    EXPECT_EQ(rec.transports.size(), 2u);
  }
}

TEST_F(NotaryClientTest, MembershipComparesTheReportedNameExactly) {
  Recorder rec;
  NotaryClient client(server_, trust_dir_, rec.MakeSeams());
  const std::string odd = "MTI3LjAuMC4xOjgwODAvZmlsZXM/eD0+fg==";  // has / + =
  ASSERT_FALSE(client.RegisterLocalCachedRepository(odd));
  EXPECT_TRUE(client.IsRepoInitialized(odd));
  // An entry starts with the trust directory and a "|", so skipping its size plus one lands on the
  // repository name. For a directory of 2 characters the name starts at index 3. The slash, plus
  // and equals signs must arrive unescaped.
  EXPECT_EQ(rec.opens[0].substr(trust_dir_.size() + 1, odd.size()), odd);
  EXPECT_FALSE(client.IsRepoInitialized("mti3LjAuMC4xOjgwODAvZmlsZXM/eD0+fg=="));
  // Drops only the final "=", so a comparison that ignored padding or accepted a prefix would fail
  // here.
  EXPECT_FALSE(client.IsRepoInitialized(odd.substr(0, odd.size() - 1)));

  // Repos is open to callers, so a null entry has to count as not initialized rather than be
  // dereferenced.
  client.Repos["empty"] = nullptr;
  EXPECT_FALSE(client.IsRepoInitialized("empty"));

  // The repository is opened as "mismatch" but reports another name. Registration still succeeds,
  // while the membership check goes by the reported name.
  rec.reported_gun = "something-else";
  ASSERT_FALSE(client.RegisterLocalCachedRepository("mismatch"));
  EXPECT_FALSE(client.IsRepoInitialized("mismatch"));
}

}  // namespace
}  // namespace corvane::notaryclient
