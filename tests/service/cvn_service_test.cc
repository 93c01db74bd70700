/*
 * Runs DownloadResource against real temporary directories, with fakes for the trust data and the
 * file store, then checks signal cleanup, the path rules and Base64 on their own. Both fakes
 * append to one event list held by the fixture, which shows their order and proves that a refused
 * request reached neither. By default the served body equals the signed content, so a download
 * succeeds unless a test changes one side. The service owns the fakes, and the raw pointers the
 * fixture keeps to them are good only while service_ lives.
 */
#include "internal/service/cvn-notary-service/cvn_service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "internal/service/cvn-notary-service/paths.h"
#include "internal/service/cvn-notary-service/staged_file.h"
#include "internal/verification-client/verification_client.h"
#include "tests/testutil/capture_log.h"
#include "tests/testutil/digest.h"
#include "tests/testutil/files.h"

namespace corvane::service {
namespace {

using testutil::ReadFile;
using testutil::Sha256;
using testutil::StagedLeft;

namespace fs = std::filesystem;

// Serves one prepared answer: a status, or a body that may break off midway.
// It declares the body's length, and keeps the sink's bound on it as the
// real downloader does.
class FakeDownloader : public downloader::Downloader {
 public:
  explicit FakeDownloader(std::vector<std::string>* events) : events_(events) {}
  // The order matters to the callers: a bad status or an overlong body returns before sink.open,
  // so nothing is staged, while a broken copy fails after part of the body has been written.
  corvane::error DownloadInto(const std::string& url, const downloader::BodySink& sink) override {
    events_->push_back("download");
    urls.push_back(url);
    if (status != 200) return corvane::error::Plain("Status code :" + std::to_string(status));
    // A negative exact_length means no bound. Only a longer body is turned away here: against a
    // bound of 15, the 25 bytes of "genuine content, and more" give wrong_length(), while the 7
    // bytes of "genuine" go through and are left for the later checks.
    if (sink.exact_length >= 0 && static_cast<int64_t>(body.size()) > sink.exact_length) {
      return sink.wrong_length();
    }
    if (before_open) before_open();
    fsutil::File file;
    // An open failure goes back unchanged before the body is touched; PathsOfTheLocalFile compares
    // its text.
    if (corvane::error err = sink.open(&file)) return err;
    // The sink hands over an open file and no name, so the path is read from the kernel's link for
    // the descriptor. That has to happen while the file is open.
    staged_path = fs::read_symlink("/proc/self/fd/" + std::to_string(file.fd())).string();
    // Half is rounded down: of the 15 bytes in "genuine content" the first 7, "genuine", reach the
    // file before the failure.
    const std::string part = cut_after_half ? body.substr(0, body.size() / 2) : body;
    // An error converts to true when it holds a failure, so EXPECT_FALSE here, and ASSERT_FALSE
    // around DownloadResource below, mean success.
    EXPECT_FALSE(file.WriteAll(part));
    // The observer is optional and is given the same bytes that went to the file, including a
    // cut-off part.
    if (sink.observe) sink.observe(part);
    file = fsutil::File();
    if (cut_after_half) return corvane::error::Plain("Unable to write to local file from response");
    return {};
  }

  int status = 200;
  std::string body = "genuine content";
  bool cut_after_half = false;
  std::function<void()> before_open;  // runs once the store answered 200
  std::vector<std::string> urls;
  std::string staged_path;

 private:
  std::vector<std::string>* events_;
};

// The trust data: one signed entry for every name, or a failure.
class FakeRegistry : public notaryclient::NotaryWrapper {
 public:
  explicit FakeRegistry(std::vector<std::string>* events) : events_(events) {}
  // The call is recorded before the prepared error is returned, so a failed lookup still counts as
  // one. The signed digest covers signed_content alone while the length adds signed_extra, which
  // lets a test make the two disagree.
  corvane::error GetTargetByName(const std::string& target_name, const std::string& repository_name,
                                 std::optional<tuf::SignedTarget>* out) override {
    events_->push_back("lookup");
    calls.push_back(target_name + "|" + repository_name);
    if (error) return error;
    *out = tuf::SignedTarget{target_name,
                             static_cast<int64_t>(signed_content.size()) + signed_extra,
                             {{"sha256", Sha256(signed_content)}},
                             {},
                             "targets"};
    return {};
  }
  bool IsRepoInitialized(const std::string&) override { return true; }
  corvane::error RegisterLocalCachedRepository(const std::string&) override { return {}; }

  std::string signed_content = "genuine content";
  int64_t signed_extra = 0;  // added to the signed length
  corvane::error error;
  std::vector<std::string> calls;

 private:
  std::vector<std::string>* events_;
};

class CvnServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test binaries running side by side apart; remove_all
    // clears what an earlier run may have left under the same name.
    tmp_ = fs::temp_directory_path() /
           ("cvn_service_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(tmp_);
    fs::create_directories(tmp_);
    auto d = std::make_unique<FakeDownloader>(&events_);
    auto registry = std::make_shared<FakeRegistry>(&events_);
    // The raw pointers are taken before the move below, after which d is empty.
    downloader_ = d.get();
    registry_ = registry.get();
    service_ =
        NewCorvane("https://notary:4443", ".trust",
                   std::make_unique<verification::VerificationClient>(registry), std::move(d));
  }
  void TearDown() override { fs::remove_all(tmp_); }

  fs::path tmp_;
  // Declared before service_ and so destroyed after it: the fakes inside the service hold a
  // pointer to this list.
  std::vector<std::string> events_;
  FakeDownloader* downloader_;
  FakeRegistry* registry_;
  std::unique_ptr<CvnService> service_;
  const std::string gun_ = "127.0.0.1:8080/files";
  // gun_ as the registry is expected to receive it; Base64OfTheGun checks the same pair.
  const std::string repo_ = "MTI3LjAuMC4xOjgwODAvZmlsZXM=";
};

TEST_F(CvnServiceTest, LooksUpOnceThenDownloadsAndPlacesTheVerifiedFile) {
  // Has to exist before the call, or the lines logged by it would be missed.
  testutil::CapturedLog log;
  const std::string folder = (tmp_ / "a" / "b" / "c").string();
  ASSERT_FALSE(service_->DownloadResource(gun_, "f.bin", folder));

  EXPECT_EQ(ReadFile(folder + "/f.bin"), "genuine content");
  EXPECT_TRUE(StagedLeft(tmp_).empty());
  // The exact list rules out a second lookup as well as a download that starts before the trust
  // data is known.
  EXPECT_EQ(events_, (std::vector<std::string>{"lookup", "download"}));
  EXPECT_EQ(registry_->calls, std::vector<std::string>{"f.bin|" + repo_});
  EXPECT_EQ(downloader_->urls, std::vector<std::string>{"http://127.0.0.1:8080/files/f.bin"});
  // A staged file in the same folder is on the same file system as the final name, so it can be
  // moved into place by a rename.
  EXPECT_EQ(fs::path(downloader_->staged_path).parent_path(), fs::path(folder))
      << "staged beside the final name";
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "info: Initializing file download for f.bin",
                             "info: Retrieving metadata from notary server for file f.bin",
                             "debug: Writing to file at " + folder + "/f.bin",
                             "info: Verifying f.bin against notarized metadata",
                             "info: Verifying contents of file: f.bin against notary metadata",
                         }));
  // None of a, b and c existed, so the service made them. The outermost and the innermost are both
  // checked, since a mode applied to the last folder alone would leave its parents open to others.
  struct stat st;
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((tmp_ / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Whatever fails, the staged file is gone and an older file under the final
// name is left byte for byte as it was; a failed lookup asks nothing of the
// store.
TEST_F(CvnServiceTest, FailuresLeaveTheOlderFileUntouched) {
  const std::string kHashes = "Verification error: file content did not match expected hashes";
  struct Case {
    const char* name;
    corvane::error lookup;
    int status;
    bool cut;
    std::string served;
    std::string want;
    bool store_asked;
    int64_t signed_extra = 0;
  };
  // In the last case the content is as signed but the signed length is 15 + 1 = 16. The 15 served
  // bytes stay within that length and match the digest, so the size check is what fails, with its
  // own message.
  const Case cases[] = {
      {"lookup fails", corvane::error::Plain("No valid trust data for f.bin"), 200, false,
       "genuine content", "No valid trust data for f.bin", false},
      {"status 404", {}, 404, false, "genuine content", "Status code :404", true},
      {"copy breaks off",
       {},
       200,
       true,
       "genuine content",
       "Unable to write to local file from response",
       true},
      {"content differs", {}, 200, false, "tampered content", kHashes, true},
      {"longer than signed", {}, 200, false, "genuine content, and more", kHashes, true},
      {"shorter than signed", {}, 200, false, "genuine", kHashes, true},
      {"signed length one more, content as signed",
       {},
       200,
       false,
       "genuine content",
       "Verification error: File size check failed for file: " + (tmp_ / "dl").string() + "/f.bin",
       true,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::CapturedLog log;
    const fs::path folder = tmp_ / "dl";
    fs::create_directories(folder);
    // Written afresh for each case, so that the comparison after the call always starts from the
    // same older content.
    std::ofstream(folder / "f.bin") << "older file";
    registry_->error = c.lookup;
    downloader_->status = c.status;
    downloader_->cut_after_half = c.cut;
    downloader_->body = c.served;
    // The fake keeps adding to its list, and the count below is meant per case.
    downloader_->urls.clear();
    registry_->signed_extra = c.signed_extra;

    corvane::error err = service_->DownloadResource(gun_, "f.bin", folder.string());
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_EQ(ReadFile(folder / "f.bin"), "older file");
    EXPECT_TRUE(StagedLeft(tmp_).empty());
    EXPECT_EQ(downloader_->urls.size(), c.store_asked ? 1u : 0u);
    // Picks the cases that get as far as verification, where this line is the last one logged. The
    // lookup, status and broken-copy cases end earlier.
    if (c.want == kHashes || c.signed_extra != 0) {
      EXPECT_EQ(log.Lines().back(),
                "info: Verifying contents of file: f.bin against notary metadata");
    }
  }
}

TEST_F(CvnServiceTest, ReplacedFileKeepsItsPermissionBits) {
  const fs::path folder = tmp_ / "dl";
  fs::create_directories(folder);
  std::ofstream(folder / "tool") << "old";
  // Unlike the mode of a new file, 0751 has execute bits, which 0666 less a umask can never give.
  // Finding them afterwards shows that they were carried over from the replaced file.
  ASSERT_EQ(::chmod((folder / "tool").c_str(), 0751), 0);
  ASSERT_FALSE(service_->DownloadResource(gun_, "tool", folder.string()));
  EXPECT_EQ(ReadFile(folder / "tool"), "genuine content");
  struct stat st;
  ASSERT_EQ(::stat((folder / "tool").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0751u);

  // A new file gets 0666 less the umask.
  ASSERT_FALSE(service_->DownloadResource(gun_, "new", folder.string()));
  // The umask can be read only by setting it, so it is set to 0 and put back at once. With a umask
  // of 022 the new file is expected to have 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ASSERT_EQ(::stat((folder / "new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
}

TEST_F(CvnServiceTest, PathsOfTheLocalFile) {
  const std::string folder = (tmp_ / "dl").string();
  fs::create_directories(tmp_ / "dl" / "sub");

  // A subfolder that exists: staged beside the final name inside it.
  ASSERT_FALSE(service_->DownloadResource(gun_, "sub/f.bin", folder + "/"));
  EXPECT_EQ(ReadFile(folder + "/sub/f.bin"), "genuine content");
  EXPECT_EQ(fs::path(downloader_->staged_path).parent_path(), fs::path(folder + "/sub"));

  // Where the file cannot be created, the store's 200 comes first, then the
  // failure, before the body is read.
  fs::create_directories(tmp_ / "dl" / "taken");
  std::ofstream(tmp_ / "dl" / "plain") << "a file";
  // In turn: a missing parent folder, a plain file where a folder is needed, and a folder already
  // holding the final name.
  const std::pair<std::string, std::string> cannot[] = {
      {"nosub/f.bin", "no such file or directory"},
      {"plain/f.bin", "not a directory"},
      {"taken", "is a directory"},
  };
  for (const auto& [target, reason] : cannot) {
    SCOPED_TRACE(target);
    downloader_->urls.clear();
    corvane::error err = service_->DownloadResource(gun_, target, folder);
    // The message must give the final path the user asked for, not the name of the staged file.
    const std::string local = fsutil::JoinPath(folder, target);
    EXPECT_EQ(err.Text(),
              "Could not create local file at " + local + ": open " + local + ": " + reason);
    EXPECT_EQ(downloader_->urls.size(), 1u);
  }
  EXPECT_TRUE(fs::is_directory(tmp_ / "dl" / "taken"));
  EXPECT_TRUE(fs::is_empty(tmp_ / "dl" / "taken"));
  EXPECT_TRUE(StagedLeft(tmp_).empty());
}

// A name that climbs out keeps its own refusal; one that stays inside but
// holds a ".." element is refused too, since it names another file than it
// reads as. Both before the folder is created or anything is asked.
TEST_F(CvnServiceTest, RefusesNamesWithDotDotBeforeAnythingHappens) {
  const std::string outside =
      "invalid operation or argument <3>: Refusing target outside the download folder: ";
  const std::string dotdot =
      "invalid operation or argument <3>: Refusing target name with a \"..\" element: ";
  // A name is refused as outside when its ".." elements outnumber the folders before them:
  // "a/../../x" goes into a, back, and one above. "rel/../app.bin" goes in and back, so it stays
  // inside and gets the second message. A leading slash does not change the count, as "/../x"
  // shows.
  const std::pair<std::string, std::string> cases[] = {
      {"../x", outside}, {"a/../../x", outside},          {"/../x", outside},
      {"..", outside},   {"sub/../../../etc/x", outside}, {"rel/../app.bin", dotdot},
      {"a/..", dotdot},  {"a/b/../../c", dotdot},         {"x/../", dotdot},
  };
  for (const auto& [target, want] : cases) {
    SCOPED_TRACE(target);
    // Neither new nor dl exists beforehand, so finding new afterwards would mean that a folder was
    // made before the name was refused.
    const std::string folder = (tmp_ / "new" / "dl").string();
    corvane::error err = service_->DownloadResource(gun_, target, folder);
    EXPECT_EQ(err.Text(), want + target);
    EXPECT_FALSE(fs::exists(tmp_ / "new")) << "the folder is not created";
  }
  EXPECT_TRUE(events_.empty());
}

// Any other spelling of a name than the plain one is refused before the
// folder is created or anything is asked: the trust data would be looked up
// under the name as typed, the file placed where the file system resolves
// it, on the file signed under the plain name.
TEST_F(CvnServiceTest, RefusesNamesThatAreNotPlainBeforeAnythingHappens) {
  // Each name has an empty element or a "." element: "rel//app.bin" splits into rel, nothing and
  // app.bin, and "app.bin/" ends in an empty one. None holds "..", which has its own messages.
  for (const std::string target : {"./app.bin", "/app.bin", ".//app.bin", "app.bin/",
                                   "rel/./app.bin", "rel//app.bin", "rel/.", "/", "", "./"}) {
    SCOPED_TRACE(target);
    const std::string folder = (tmp_ / "new" / "dl").string();
    corvane::error err = service_->DownloadResource(gun_, target, folder);
    EXPECT_EQ(err.Text(),
              "invalid operation or argument <3>: Refusing target name that is not a plain "
              "relative path: " +
                  target);
    EXPECT_FALSE(fs::exists(tmp_ / "new")) << "the folder is not created";
  }
  // Nothing clears the list inside the loop, so one check here covers every name.
  EXPECT_TRUE(events_.empty());
}

// The download folder may itself be a link (the user chose it); a link
// among the folders the name puts below it is refused before anything is
// asked, and files on both sides of it stay as they were.
TEST_F(CvnServiceTest, RefusesSymbolicLinksBelowTheDownloadFolder) {
  const fs::path outside = tmp_ / "outside";
  fs::create_directories(outside / "deeper");
  std::ofstream(outside / "x") << "outside";
  std::ofstream(outside / "deeper" / "x") << "outside, deeper";
  const fs::path real = tmp_ / "real";
  fs::create_directories(real / "a");
  fs::create_symlink(outside, real / "sub");
  fs::create_symlink(outside, real / "a" / "b");
  fs::create_symlink(real, tmp_ / "dl");

  // The link stands first in the name, then behind a real folder, then ahead of a real folder. The
  // last shows that looking at the final parent alone is not enough: deeper is an ordinary folder,
  // reached through a link.
  for (const std::string target : {"sub/x", "a/b/x", "sub/deeper/x"}) {
    SCOPED_TRACE(target);
    corvane::error err = service_->DownloadResource(gun_, target, (tmp_ / "dl").string());
    EXPECT_EQ(err.Text(),
              "invalid operation or argument <3>: Refusing target outside the download folder: " +
                  target);
  }
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(ReadFile(outside / "x"), "outside");
  EXPECT_EQ(ReadFile(outside / "deeper" / "x"), "outside, deeper");

  // Through the linked download folder into a real subfolder: placed.
  ASSERT_FALSE(service_->DownloadResource(gun_, "a/f.bin", (tmp_ / "dl").string()));
  EXPECT_EQ(ReadFile(real / "a" / "f.bin"), "genuine content");
}

// The folder is held open from the check on: a link swapped in for it while
// the download runs changes nothing; the file lands where the check looked.
TEST_F(CvnServiceTest, LinkSwappedInDuringTheDownloadIsNotFollowed) {
  const fs::path folder = tmp_ / "dl";
  fs::create_directories(folder / "sub");
  fs::create_directories(tmp_ / "outside");
  // Runs after the folder was checked and before the staged file is opened. An open descriptor
  // follows the folder through the rename to moved, whereas opening "sub" by name again would lead
  // to outside.
  downloader_->before_open = [&] {
    fs::rename(folder / "sub", folder / "moved");
    fs::create_symlink(tmp_ / "outside", folder / "sub");
  };
  ASSERT_FALSE(service_->DownloadResource(gun_, "sub/f.bin", folder.string()));
  EXPECT_EQ(ReadFile(folder / "moved" / "f.bin"), "genuine content");
  EXPECT_TRUE(fs::is_empty(tmp_ / "outside"));
}

// User information ("@" before the first "/") never reaches the log, the
// download URL or the trust server; an "@" in the path is just a character.
TEST_F(CvnServiceTest, RefusesStoreLocationsWithUserInformation) {
  testutil::CapturedLog log;
  // What counts is whether an "@" comes before the first "/". Without a slash the whole text is
  // searched, an empty user name counts too, and a later "@" in the path does not excuse the
  // first.
  for (const std::string gun : {"user:s3cret@127.0.0.1:8080/files", "user@host", "@host/x",
                                "host@evil.example/files/a@b"}) {
    SCOPED_TRACE(gun);
    const std::string folder = (tmp_ / "new" / "dl").string();
    corvane::error err = service_->DownloadResource(gun, "f.bin", folder);
    EXPECT_EQ(err.Text(),
              "invalid operation or argument <3>: Refusing store location with user information");
    EXPECT_FALSE(fs::exists(tmp_ / "new")) << "the folder is not created";
  }
  EXPECT_TRUE(events_.empty());
  EXPECT_TRUE(log.Lines().empty());

  ASSERT_FALSE(
      service_->DownloadResource("127.0.0.1:8080/files/@v1", "f.bin", (tmp_ / "dl").string()));
  EXPECT_EQ(downloader_->urls, std::vector<std::string>{"http://127.0.0.1:8080/files/@v1/f.bin"});
}

TEST_F(CvnServiceTest, FolderThatCannotBeCreated) {
  std::ofstream(tmp_ / "file") << "x";
  corvane::error err = service_->DownloadResource(gun_, "f.bin", (tmp_ / "file" / "dl").string());
  // The path in the message is the part that got in the way, the plain file, not the full folder
  // asked for.
  EXPECT_EQ(err.Text(), "mkdir " + (tmp_ / "file").string() + ": not a directory");
  EXPECT_EQ(err.AsError(), nullptr) << "the platform's error, unwrapped";
  EXPECT_TRUE(downloader_->urls.empty());
}

// Each signal is raised in a forked child, which it may end without taking the test binary along.
// The child leaves through _exit in its other branches, so it never runs the parent's remaining
// tests or exit handlers.
TEST(StagedFileTest, TerminatingSignalRemovesTheStagedFileAndEndsByTheSignal) {
  const fs::path dir = fs::temp_directory_path() / ("staged_signal_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(sig);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const rlimit no_core{0, 0};  // SIGQUIT would dump one
      ::setrlimit(RLIMIT_CORE, &no_core);
      TargetDir target;
      StagedFile staged;
      fsutil::File file;
      // The folder has to be open before a file can be staged in it; the short circuit skips
      // Create when Open fails. The distinct exit codes tell the parent which step went wrong.
      if (target.Open(dir.string(), "f") || staged.Create(target, "f", &file)) ::_exit(3);
      if (file.WriteAll("partial")) ::_exit(4);
      ::raise(sig);
      ::_exit(5);  // not reached
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    // The child must die by the same signal, so that whoever waits for it sees the true cause. A
    // handler that cleaned up and then called exit would already fail the check above.
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_TRUE(fs::is_empty(dir));
  }
  fs::remove_all(dir);
}

TEST(PathsTest, CleanJoinAndClimb) {
  // Cleaning works on the text alone. In "a/../.." the first ".." cancels a and the second stays,
  // at the root ".." is dropped, and an empty path becomes ".".
  const std::pair<const char*, const char*> clean[] = {
      {"", "."},         {"a//b/./c/", "a/b/c"}, {"a/../..", ".."},     {"/../x", "/x"},
      {"./a/b/..", "a"}, {"//x", "/x"},          {"../a/../b", "../b"},
  };
  for (const auto& [in, want] : clean) EXPECT_EQ(fsutil::CleanPath(in), want) << in;
  // An absolute second part still lands below the first, but ".." is resolved and can leave it:
  // "a/b" with "../c" gives "a/c". Joining therefore confines nothing, and names need ClimbsOut
  // first.
  EXPECT_EQ(fsutil::JoinPath("dl/", "/etc/passwd"), "dl/etc/passwd");
  EXPECT_EQ(fsutil::JoinPath("a/b", "../c"), "a/c");
  EXPECT_EQ(fsutil::DirName("dl/sub/f"), "dl/sub");
  EXPECT_EQ(fsutil::DirName("f"), ".");
  // Coming back to the folder itself, as "a/.." does, is still inside, and so is a name with a
  // leading slash.
  for (const char* inside : {"f", "a/../f", "/abs/f", "./x", "..x", "a/..", "x/.."})
    EXPECT_FALSE(ClimbsOut(inside)) << inside;
  for (const char* outside : {"..", "../f", "a/../../f", "//../f", "./../f"})
    EXPECT_TRUE(ClimbsOut(outside)) << outside;
  // Only a whole element equal to ".." counts, not dots within a longer name. Unlike ClimbsOut, it
  // also reports names that end up inside, such as "a/../b".
  for (const char* plain : {"f", "..x", "x..", "a/...", "a/.b/..c", ".", "./a", "a//b"})
    EXPECT_FALSE(HasDotDotElement(plain)) << plain;
  for (const char* dotdot : {"..", "a/..", "../a", "a/../b", "a//../b", "/..", "a/../"})
    EXPECT_TRUE(HasDotDotElement(dotdot)) << dotdot;
  // A backslash separates only where the platform says so (Windows).
  const bool backslash = fsutil::IsSeparator('\\');
  // On POSIX "..\f" is a single odd file name, so the expected answer follows the platform instead
  // of being fixed.
  EXPECT_EQ(ClimbsOut("..\\f"), backslash);
  EXPECT_EQ(ClimbsOut("\\..\\f"), backslash);
  EXPECT_EQ(HasDotDotElement("a\\..\\b"), backslash);
}

// Plain names under both rule sets: Windows' adds what its file system
// resolves to another name or to a device.
TEST(PathsTest, PlainRelativePaths) {
  struct Case {
    const char* name;
    bool posix, windows;
  };
  // The Windows rules apply to each element, not just the last: "rel./app.bin" fails on its first.
  // Trailing dots and spaces, colons, wildcards and control characters are refused. Device names
  // are matched without regard to case and with whatever follows the first dot set aside, so
  // "Aux.tar.gz" fails, but the match must be whole: "CONSOLE" and "com10" pass.
  const Case cases[] = {
      {"app.bin", true, true},
      {"rel/app.bin", true, true},
      {".hidden/..x/x..y", true, true},
      {"x..", true, false},
      {"r\xc3\xa9l/\xc3\xa9t\xc3\xa9.bin", true, true},
      {"CONSOLE/com10/LPT/nul_x/auxiliary.txt", true, true},
      {"a b/c d.e", true, true},
      {"", false, false},
      {"/app.bin", false, false},
      {"app.bin/", false, false},
      {"rel//app.bin", false, false},
      {"./app.bin", false, false},
      {"rel/./app.bin", false, false},
      {"rel/../app.bin", false, false},
      {".\\app.bin", true, false},
      {"rel\\app.bin", true, false},
      {"rel/app.bin.", true, false},
      {"rel/app.bin ", true, false},
      {"rel./app.bin", true, false},
      {"c:app.bin", true, false},
      {"app.bin:stream", true, false},
      {"a<b", true, false},
      {"a>b", true, false},
      {"a\"b", true, false},
      {"a|b", true, false},
      {"a?b", true, false},
      {"a*b", true, false},
      {"a\tb", true, false},
      {"a\x1f", true, false},
      {"con", true, false},
      {"rel/NUL.txt", true, false},
      {"Aux.tar.gz", true, false},
      {"prn", true, false},
      {"COM1", true, false},
      {"lpt9.log", true, false},
      {"com\xc2\xb9", true, false},
      {"nul .txt", true, false},
  };
  for (const Case& c : cases) {
    // The style is an argument, so both rule sets are checked on whichever platform runs the test.
    EXPECT_EQ(IsPlainRelativePath(c.name, fsutil::PathStyle::kPosix), c.posix) << c.name;
    EXPECT_EQ(IsPlainRelativePath(c.name, fsutil::PathStyle::kWindows), c.windows) << c.name;
  }
}

TEST(PathsTest, Base64OfTheGun) {
  // The standard alphabet with padding is expected, "+" and "/" included. The first input has 20
  // bytes, two over a multiple of three, hence one "="; the second has 25, one over, hence two.
  EXPECT_EQ(Base64("127.0.0.1:8080/files"), "MTI3LjAuMC4xOjgwODAvZmlsZXM=");
  EXPECT_EQ(Base64("127.0.0.1:8080/files?x=>~"), "MTI3LjAuMC4xOjgwODAvZmlsZXM/eD0+fg==");
  EXPECT_EQ(Base64(""), "");
  EXPECT_EQ(Base64("ab"), "YWI=");
}

}  // namespace
}  // namespace corvane::service
