/*
 * Drives a VerificationClient with a fake registry and real files in a temporary directory. A test
 * puts the expected hashes and length into the fake, writes a file or hands over ready digests,
 * and then compares the text, kind and cause of the returned error. The fake is shared between the
 * fixture and the client, so changing it between calls changes what the next lookup returns.
 * Captured log lines and recorded lookups show the order of the steps.
 */
#include "internal/verification-client/verification_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/fsutil/fsutil.h"
#include "tests/testutil/capture_log.h"
#include "tests/testutil/digest.h"

namespace corvane::verification {
namespace {

using testutil::Sha256;
using testutil::Sha512;

namespace fs = std::filesystem;

// Answers every lookup with one prepared target or error, recording the calls.
class FakeRegistry : public notaryclient::NotaryWrapper {
 public:
  corvane::error GetTargetByName(const std::string& target_name, const std::string& repository_name,
                                 std::optional<tuf::SignedTarget>* out) override {
    // Recorded before the error check, so a failing lookup counts as a call too.
    calls.push_back(target_name + "|" + repository_name);
    // Returns without writing to `out`; a caller's earlier entry therefore survives a failed
    // lookup.
    if (error) return error;
    *out = target;
    return {};
  }
  bool IsRepoInitialized(const std::string&) override { return true; }
  corvane::error RegisterLocalCachedRepository(const std::string&) override { return {}; }

  tuf::SignedTarget target;
  corvane::error error;
  std::vector<std::string> calls;
};

class VerificationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time out of each other's
    // files.
    dir_ = fs::temp_directory_path() /
           ("verification_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted run with the same id may have left; a path that doesn't exist is no
    // error here.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Kept as a shared pointer because the tests go on editing the fake after the client has been
    // built on it.
    registry_ = std::make_shared<FakeRegistry>();
    client_ = std::make_unique<VerificationClient>(registry_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Replaces any earlier content. Binary mode stops "\n" from becoming two bytes on Windows, which
  // would change both length and hashes. The temporary stream closes at the end of the statement,
  // so the bytes are on file before Verify reads them.
  void Write(const std::string& name, const std::string& content) {
    std::ofstream(dir_ / name, std::ios::binary) << content;
  }
  corvane::error Verify(const std::string& name) {
    return client_->VerifyLocalFile(name, dir_.string(), "cmVwbw==");
  }

  fs::path dir_;
  std::shared_ptr<FakeRegistry> registry_;
  std::unique_ptr<VerificationClient> client_;
};

constexpr char kHashError[] = "Verification error: file content did not match expected hashes";

// Runs each case through both entry points, the file on disk and ready digests, and expects the
// same result from both.
TEST_F(VerificationTest, HashAndSizeRules) {
  const std::string content = "hello world\n";
  const std::string other = "hello world!";  // same length, other bytes
  const std::string size_error = "Verification error: File size check failed for file: ";  // + path
  struct Case {
    const char* name;
    std::string file;
    std::map<std::string, std::string> hashes;
    int64_t length;
    std::string want;  // empty: verified; the size error gets the path appended
  };
  // 12 bytes for both strings, so swapping `content` for `other` changes the hashes but never the
  // length.
  const int64_t n = static_cast<int64_t>(content.size());
  // Hashes hold raw digest bytes, 32 for sha256 and 64 for sha512. Every supported hash listed
  // must match, and at least one must be listed; names are case-sensitive, so "SHA256" counts as
  // unsupported. Hashes are judged before the length: with both wrong, the hash error is the one
  // reported.
  const Case cases[] = {
      {"sha256 only", content, {{"sha256", Sha256(content)}}, n, ""},
      {"sha512 only", content, {{"sha512", Sha512(content)}}, n, ""},
      {"both, other names ignored",
       content,
       {{"sha256", Sha256(content)}, {"sha512", Sha512(content)}, {"md5", "junk"}},
       n,
       ""},
      {"sha512 differs",
       content,
       {{"sha256", Sha256(content)}, {"sha512", Sha512(other)}},
       n,
       kHashError},
      {"content differs", other, {{"sha256", Sha256(content)}}, n, kHashError},
      {"no supported algorithm",
       content,
       {{"md5", "x"}, {"SHA256", Sha256(content)}},
       n,
       kHashError},
      {"no hashes at all", content, {}, n, kHashError},
      {"sha256 too long", content, {{"sha256", Sha256(content) + "x"}}, n, kHashError},
      {"sha256 truncated", content, {{"sha256", Sha256(content).substr(0, 31)}}, n, kHashError},
      {"sha512 of 32 bytes", content, {{"sha512", Sha256(content)}}, n, kHashError},
      {"length differs", content, {{"sha256", Sha256(content)}}, n + 1, size_error},
      {"content and length wrong", other, {{"sha256", Sha256(content)}}, n + 1, kHashError},
      {"empty file", "", {{"sha256", Sha256("")}}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write("f.bin", c.file);
    registry_->target = tuf::SignedTarget{};
    registry_->target.hashes = c.hashes;
    registry_->target.length = c.length;
    // The file on disk, and the same content as a download's digests
    // against the entry looked up for it: one verdict.
    StreamedDigests streamed{static_cast<int64_t>(c.file.size()),
                             {{"sha256", Sha256(c.file)}, {"sha512", Sha512(c.file)}}};
    tuf::SignedTarget looked_up;
    ASSERT_FALSE(client_->LookUpTarget({"f.bin", "cmVwbw=="}, &looked_up));
    // Both calls finish before the loop body starts; the first result comes from the file, the
    // second from the digests.
    for (const corvane::error& err :
         {Verify("f.bin"), client_->VerifyDigests(looked_up, streamed, "f.bin", dir_.string())}) {
      if (c.want.empty()) {
        EXPECT_FALSE(err) << err.Text();
        continue;
      }
      std::string want = c.want;
      // Only the size error names the file, and the path depends on the temporary directory, so it
      // can't be part of the table.
      if (want == size_error) want += dir_.string() + "/f.bin";
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text(), want);
      ASSERT_NE(err.AsError(), nullptr);
      // A failed check carries kind 0 and no cause, unlike a missing file, which has both.
      EXPECT_EQ(err.AsError()->Kind.value, 0);
      EXPECT_FALSE(err.AsError()->Err);
    }
  }
}

TEST_F(VerificationTest, StreamsFilesLargerThanOneChunk) {
  std::string content;
  // Three whole chunks plus a tail of 17 bytes, so the content doesn't end on a chunk boundary.
  for (size_t i = 0; i < 3 * kHashChunkSize + 17; ++i) content.push_back(static_cast<char>(i * 7));
  Write("big.bin", content);
  registry_->target.hashes = {{"sha256", Sha256(content)}, {"sha512", Sha512(content)}};
  registry_->target.length = static_cast<int64_t>(content.size());
  EXPECT_FALSE(Verify("big.bin"));

  // Flips one bit in the last byte. The length stays the same, so only hashing the tail can reveal
  // the change.
  content.back() ^= 1;
  Write("big.bin", content);
  EXPECT_EQ(Verify("big.bin").Text(), kHashError);
}

TEST_F(VerificationTest, LogsAndAsksTheRegistryBeforeLookingAtTheFile) {
  testutil::CapturedLog log;
  Write("f.bin", "abc");
  registry_->target.hashes = {{"sha256", Sha256("abc")}};
  registry_->target.length = 3;
  ASSERT_FALSE(client_->VerifyLocalFile("f.bin", dir_.string(), "cmVwbw=="));
  // One full verification makes exactly one lookup.
  EXPECT_EQ(registry_->calls, std::vector<std::string>{"f.bin|cmVwbw=="});
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "info: Retrieving metadata from notary server for file f.bin",
                             "info: Verifying contents of file: f.bin against notary metadata",
                         }));

  // A lookup failure is logged and returned as it is; the (missing) file is
  // never looked at.
  log.Clear();
  registry_->error = corvane::error::Plain("No valid trust data for nope");
  corvane::error err = client_->VerifyLocalFile("nope", dir_.string(), "cmVwbw==");
  EXPECT_EQ(err.Text(), "No valid trust data for nope");
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "info: Retrieving metadata from notary server for file nope",
                             "error: No valid trust data for nope",
                         }));
}

TEST_F(VerificationTest, MissingFileIsReportedWithItsPathAsGiven) {
  registry_->target.hashes = {{"sha256", Sha256("")}};
  // A trailing separator and a "./" stay in the path text.
  const std::string folder = dir_.string() + "/";
  corvane::error err = client_->VerifyLocalFile("./absent.bin", folder, "cmVwbw==");
  // The parts are joined with "/" and not normalised: folder "/tmp/x/" gives
  // "/tmp/x//./absent.bin".
  const std::string path = folder + "/./absent.bin";
  ASSERT_NE(err.AsError(), nullptr);
  EXPECT_EQ(err.AsError()->Message, "Failed to read file at: " + path);
  EXPECT_EQ(err.AsError()->Kind.value, errors::KindNotExist.value);
#ifdef _WIN32
  // In the system's own words (ERROR_FILE_NOT_FOUND).
  const std::string reason = fsutil::Reason(std::error_code(2, std::system_category()));
#else
  const std::string reason = "no such file or directory";
#endif
  EXPECT_EQ(err.AsError()->Err.Text(), "stat " + path + ": " + reason);

  // The same doubled path text still finds a file that exists.
  Write("present.bin", "");
  // The file is empty and the sha256 of "" still stands in the target, so the hash passes and the
  // length, 1 against 0, fails. Getting that error proves the file was found and read.
  registry_->target.length = 1;
  EXPECT_EQ(client_->VerifyLocalFile("./present.bin", folder, "cmVwbw==").Text(),
            "Verification error: File size check failed for file: " + folder + "/./present.bin");
}

// The lookup and the check of a download are two steps: the check uses the
// entry it is given and asks the registry nothing; what no computed digest
// covers fails.
TEST_F(VerificationTest, DownloadIsCheckedAgainstTheEntryLookedUpBefore) {
  testutil::CapturedLog log;
  registry_->target.hashes = {{"sha256", Sha256("payload")}, {"sha512", Sha512("payload")}};
  registry_->target.length = 7;
  tuf::SignedTarget entry;
  ASSERT_FALSE(client_->LookUpTarget({"final.bin", "cmVwbw=="}, &entry));
  registry_->target = tuf::SignedTarget{};  // a second lookup would see nothing

  const StreamedDigests payload{7, {{"sha256", Sha256("payload")}, {"sha512", Sha512("payload")}}};
  // "dl" is never created: the digests are already computed, and the folder serves only for the
  // path in the message.
  EXPECT_FALSE(client_->VerifyDigests(entry, payload, "final.bin", "dl"));
  EXPECT_EQ(client_->VerifyDigests(entry, {8, payload.digests}, "final.bin", "dl").Text(),
            "Verification error: File size check failed for file: dl/final.bin");
  // The sha256 and the length match, but the entry also lists a sha512 that the download has no
  // digest for.
  EXPECT_EQ(
      client_->VerifyDigests(entry, {7, {{"sha256", Sha256("payload")}}}, "final.bin", "dl").Text(),
      kHashError);
  EXPECT_EQ(client_->VerifyDigests(entry, {}, "final.bin", "dl").Text(), kHashError);
  // Still a single lookup after four checks.
  EXPECT_EQ(registry_->calls, std::vector<std::string>{"final.bin|cmVwbw=="});
  EXPECT_EQ(log.Lines().front(), "info: Retrieving metadata from notary server for file final.bin");
  EXPECT_EQ(log.Lines().back(),
            "info: Verifying contents of file: final.bin against notary metadata");

  // A failed lookup is logged and returned as it is; the entry is untouched.
  registry_->error = corvane::error::Plain("No valid trust data for final.bin");
  EXPECT_EQ(client_->LookUpTarget({"final.bin", "cmVwbw=="}, &entry).Text(),
            "No valid trust data for final.bin");
  // 7 comes from the first lookup; the fake's target has been reset since then.
  EXPECT_EQ(entry.length, 7);
  EXPECT_EQ(log.Lines().back(), "error: No valid trust data for final.bin");
}

}  // namespace
}  // namespace corvane::verification
