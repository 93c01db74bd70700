#include "internal/service/cvn-notary-service/cvn_service.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/service/cvn-notary-service/paths.h"
#include "internal/service/cvn-notary-service/staged_file.h"
#include "tests/notaryclient/capture_log.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Files in `dir` whose names mark them as staged downloads.
std::vector<std::string> StagedLeft(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".corvane-")) out.push_back(e.path().string());
  }
  return out;
}

// Serves one prepared answer: a status, or a body that may break off midway.
class FakeDownloader : public downloader::Downloader {
 public:
  std::string BuildUrl(const std::string& name, const std::string& location, bool secure) override {
    return std::string(secure ? "https://" : "http://") + location + "/" + name;
  }
  corvane::error DownloadFile(const std::string&, const std::string&) override {
    ADD_FAILURE() << "the service must not write to the final path directly";
    return corvane::error::Plain("unused");
  }
  corvane::error DownloadInto(const std::string& url, const downloader::BodySink& sink) override {
    urls.push_back(url);
    if (status != 200) return corvane::error::Plain("Status code :" + std::to_string(status));
    int fd = -1;
    if (corvane::error err = sink.open(&fd)) return err;
    staged_path = fs::read_symlink("/proc/self/fd/" + std::to_string(fd)).string();
    const std::string part = cut_after_half ? body.substr(0, body.size() / 2) : body;
    EXPECT_EQ(::write(fd, part.data(), part.size()), static_cast<ssize_t>(part.size()));
    ::close(fd);
    if (cut_after_half) return corvane::error::Plain("Unable to write to local file from response");
    return {};
  }

  int status = 200;
  std::string body = "genuine content";
  bool cut_after_half = false;
  std::vector<std::string> urls;
  std::string staged_path;
};

// Accepts the file when its content equals `want`, recording what it read.
class FakeVerifier : public verification::Verifier {
 public:
  corvane::error VerifyLocalFile(const std::string&, const std::string&,
                                 const std::string&) override {
    ADD_FAILURE() << "the service verifies the staged file";
    return corvane::error::Plain("unused");
  }
  corvane::error VerifyFileAs(const std::string& file_path, const std::string& target_name,
                              const std::string& folder,
                              const std::string& repository_name) override {
    calls.push_back(target_name + "|" + folder + "|" + repository_name);
    read_path = file_path;
    if (Read(file_path) != want) {
      return errors::E(
          errors::Message{"Verification error: file content did not match expected hashes"});
    }
    return {};
  }

  std::string want = "genuine content";
  std::vector<std::string> calls;
  std::string read_path;
};

class CvnServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = fs::temp_directory_path() /
           ("cvn_service_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(tmp_);
    fs::create_directories(tmp_);
    auto d = std::make_unique<FakeDownloader>();
    auto v = std::make_unique<FakeVerifier>();
    downloader_ = d.get();
    verifier_ = v.get();
    service_ = NewCorvane("https://notary:4443", ".trust", std::move(v), std::move(d));
  }
  void TearDown() override { fs::remove_all(tmp_); }

  fs::path tmp_;
  FakeDownloader* downloader_;
  FakeVerifier* verifier_;
  std::unique_ptr<CvnService> service_;
  const std::string gun_ = "127.0.0.1:8080/files";
  const std::string repo_ = "MTI3LjAuMC4xOjgwODAvZmlsZXM=";
};

TEST_F(CvnServiceTest, VerifiedDownloadIsPlacedUnderItsName) {
  testing::CapturedLog log;
  const std::string folder = (tmp_ / "a" / "b" / "c").string();
  ASSERT_FALSE(service_->DownloadResource(gun_, "f.bin", folder));

  EXPECT_EQ(Read(folder + "/f.bin"), "genuine content");
  EXPECT_TRUE(StagedLeft(tmp_).empty());
  EXPECT_EQ(downloader_->urls, std::vector<std::string>{"http://127.0.0.1:8080/files/f.bin"});
  EXPECT_EQ(verifier_->calls, std::vector<std::string>{"f.bin|" + folder + "|" + repo_});
  EXPECT_EQ(fs::path(verifier_->read_path).parent_path(), fs::path(folder))
      << "staged beside the final name";
  EXPECT_NE(verifier_->read_path, folder + "/f.bin");
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "info: Initializing file download for f.bin",
                             "debug: Writing to file at " + folder + "/f.bin",
                             "info: Verifying f.bin against notarized metadata",
                         }));
  struct stat st;
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((tmp_ / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Whatever fails, the staged file is gone and an older file under the final
// name is left byte for byte as it was.
TEST_F(CvnServiceTest, FailuresLeaveTheOlderFileUntouched) {
  struct Case {
    const char* name;
    int status;
    bool cut;
    std::string served;
    std::string want;
  };
  const Case cases[] = {
      {"status 404", 404, false, "genuine content", "Status code :404"},
      {"copy breaks off", 200, true, "genuine content",
       "Unable to write to local file from response"},
      {"verification fails", 200, false, "tampered content",
       "Verification error: file content did not match expected hashes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = tmp_ / "dl";
    fs::create_directories(folder);
    std::ofstream(folder / "f.bin") << "older file";
    downloader_->status = c.status;
    downloader_->cut_after_half = c.cut;
    downloader_->body = c.served;

    corvane::error err = service_->DownloadResource(gun_, "f.bin", folder.string());
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_EQ(Read(folder / "f.bin"), "older file");
    EXPECT_TRUE(StagedLeft(tmp_).empty());
  }
}

TEST_F(CvnServiceTest, ReplacedFileKeepsItsPermissionBits) {
  const fs::path folder = tmp_ / "dl";
  fs::create_directories(folder);
  std::ofstream(folder / "tool") << "old";
  ASSERT_EQ(::chmod((folder / "tool").c_str(), 0751), 0);
  ASSERT_FALSE(service_->DownloadResource(gun_, "tool", folder.string()));
  EXPECT_EQ(Read(folder / "tool"), "genuine content");
  struct stat st;
  ASSERT_EQ(::stat((folder / "tool").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0751u);

  // A new file gets 0666 less the umask.
  ASSERT_FALSE(service_->DownloadResource(gun_, "new", folder.string()));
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
  EXPECT_EQ(Read(folder + "/sub/f.bin"), "genuine content");
  EXPECT_EQ(fs::path(verifier_->read_path).parent_path(), fs::path(folder + "/sub"));
  EXPECT_EQ(verifier_->calls.back(), "sub/f.bin|" + folder + "/|" + repo_)
      << "the verifier gets the folder as given";

  // An absolute name is joined below the folder.
  ASSERT_FALSE(service_->DownloadResource(gun_, "/sub/g.bin", folder));
  EXPECT_EQ(Read(folder + "/sub/g.bin"), "genuine content");

  // A subfolder that does not exist: the staged file cannot be created.
  corvane::error err = service_->DownloadResource(gun_, "nosub/f.bin", folder);
  ASSERT_NE(err.AsError(), nullptr);
  EXPECT_EQ(err.Text(), "Could not create local file at " + folder + "/nosub/f.bin: open " +
                            folder + "/nosub/f.bin: no such file or directory");

  // A directory in the way of the final name: the rename fails, nothing left.
  fs::create_directories(tmp_ / "dl" / "taken");
  err = service_->DownloadResource(gun_, "taken", folder);
  ASSERT_NE(err.AsError(), nullptr);
  EXPECT_EQ(err.AsError()->Message, "Could not create local file at " + folder + "/taken");
  EXPECT_TRUE(fs::is_directory(tmp_ / "dl" / "taken"));
  EXPECT_TRUE(StagedLeft(tmp_).empty());
}

TEST_F(CvnServiceTest, RefusesTargetsOutsideTheFolderBeforeAnythingHappens) {
  for (const std::string target : {"../x", "a/../../x", "/../x", "..", "sub/../../../etc/x"}) {
    SCOPED_TRACE(target);
    const std::string folder = (tmp_ / "new" / "dl").string();
    corvane::error err = service_->DownloadResource(gun_, target, folder);
    EXPECT_EQ(err.Text(),
              "invalid operation or argument <3>: Refusing target outside the download folder: " +
                  target);
    EXPECT_FALSE(fs::exists(tmp_ / "new")) << "the folder is not created";
  }
  EXPECT_TRUE(downloader_->urls.empty());
  EXPECT_TRUE(verifier_->calls.empty());
}

// User information ("@" before the first "/") never reaches the log, the
// download URL or the trust server; an "@" in the path is just a character.
TEST_F(CvnServiceTest, RefusesStoreLocationsWithUserInformation) {
  testing::CapturedLog log;
  for (const std::string gun : {"user:s3cret@127.0.0.1:8080/files", "user@host", "@host/x",
                                "host@evil.example/files/a@b"}) {
    SCOPED_TRACE(gun);
    const std::string folder = (tmp_ / "new" / "dl").string();
    corvane::error err = service_->DownloadResource(gun, "f.bin", folder);
    EXPECT_EQ(err.Text(),
              "invalid operation or argument <3>: Refusing store location with user information");
    EXPECT_FALSE(fs::exists(tmp_ / "new")) << "the folder is not created";
  }
  EXPECT_TRUE(downloader_->urls.empty());
  EXPECT_TRUE(verifier_->calls.empty());
  EXPECT_TRUE(log.Lines().empty());

  ASSERT_FALSE(
      service_->DownloadResource("127.0.0.1:8080/files/@v1", "f.bin", (tmp_ / "dl").string()));
  EXPECT_EQ(downloader_->urls, std::vector<std::string>{"http://127.0.0.1:8080/files/@v1/f.bin"});
}

TEST_F(CvnServiceTest, FolderThatCannotBeCreated) {
  std::ofstream(tmp_ / "file") << "x";
  corvane::error err = service_->DownloadResource(gun_, "f.bin", (tmp_ / "file" / "dl").string());
  EXPECT_EQ(err.Text(), "mkdir " + (tmp_ / "file").string() + ": not a directory");
  EXPECT_EQ(err.AsError(), nullptr) << "the platform's error, unwrapped";
  EXPECT_TRUE(downloader_->urls.empty());
}

TEST(StagedFileTest, TerminatingSignalRemovesTheStagedFileAndEndsByTheSignal) {
  const fs::path dir = fs::temp_directory_path() / ("staged_signal_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      StagedFile staged;
      int fd = -1;
      if (staged.Create(dir.string(), "f", &fd)) ::_exit(3);
      if (::write(fd, "partial", 7) != 7) ::_exit(4);
      ::raise(sig);
      ::_exit(5);  // not reached
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_TRUE(fs::is_empty(dir));
  }
  fs::remove_all(dir);
}

TEST(PathsTest, CleanJoinAndClimb) {
  const std::pair<const char*, const char*> clean[] = {
      {"", "."},         {"a//b/./c/", "a/b/c"}, {"a/../..", ".."},     {"/../x", "/x"},
      {"./a/b/..", "a"}, {"//x", "/x"},          {"../a/../b", "../b"},
  };
  for (const auto& [in, want] : clean) EXPECT_EQ(CleanPath(in), want) << in;
  EXPECT_EQ(JoinPath("dl/", "/etc/passwd"), "dl/etc/passwd");
  EXPECT_EQ(JoinPath("a/b", "../c"), "a/c");
  EXPECT_EQ(DirName("dl/sub/f"), "dl/sub");
  EXPECT_EQ(DirName("f"), ".");
  for (const char* inside : {"f", "a/../f", "/abs/f", "./x", "..x", "a/..", "x/.."})
    EXPECT_FALSE(ClimbsOut(inside)) << inside;
  for (const char* outside : {"..", "../f", "a/../../f", "//../f", "./../f"})
    EXPECT_TRUE(ClimbsOut(outside)) << outside;
}

TEST(PathsTest, Base64OfTheGun) {
  EXPECT_EQ(Base64("127.0.0.1:8080/files"), "MTI3LjAuMC4xOjgwODAvZmlsZXM=");
  EXPECT_EQ(Base64("127.0.0.1:8080/files?x=>~"), "MTI3LjAuMC4xOjgwODAvZmlsZXM/eD0+fg==");
  EXPECT_EQ(Base64(""), "");
  EXPECT_EQ(Base64("ab"), "YWI=");
}

}  // namespace
}  // namespace corvane::service
