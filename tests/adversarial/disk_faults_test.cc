// The program on a file system that fails it: a download folder or a trust
// directory on a full disk, a trust directory that cannot be written, a log
// folder that cannot be written. Every run ends with a clear message and the
// right status, leaves no half-written file under the target's name, keeps an
// older file of that name and the trusted cache as they were, and the next
// run succeeds once the fault is gone.
//
// A full disk is a small tmpfs mounted in a private mount namespace (root
// only; skipped where that is not allowed). Permission faults run the program
// as an unprivileged user when the test runs as root, since root writes
// anywhere.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>

#include "tests/adversarial/scene.h"
#include "tests/testutil/files.h"

namespace corvane::adversarial {
namespace {

using testutil::ReadFile;

using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;
constexpr char kSetpriv[] = "/usr/bin/setpriv";

// Every file below dir, with its content.
std::map<std::string, std::string> FilesBelow(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = ReadFile(e.path());
  }
  return out;
}

std::string Content(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 13 + i / 509);
  return s;
}

// Moves this thread, and the programs it starts, into a mount namespace of
// their own, so that mounts made by a test are seen by nobody else and go
// away with the test process. An empty text on success, else why not.
std::string PrivateMounts() {
  if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("mount --make-rprivate /: ") + std::strerror(errno);
  }
  return "";
}

// A tmpfs of `bytes` mounted on dir (created) for the life of the object.
class SmallDisk {
 public:
  SmallDisk(const fs::path& dir, size_t bytes) : dir_(dir) {
    fs::create_directories(dir);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      error_ = std::string("mount tmpfs: ") + std::strerror(errno);
    }
  }
  ~SmallDisk() {
    if (error_.empty()) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  const std::string& error() const { return error_; }

  // Fills the disk with a file of its own, then gives `spare` bytes back.
  void Fill(size_t spare) {
    const std::string block(4096, 'f');
    {
      std::ofstream out(filler(), std::ios::binary);
      while (out.write(block.data(), block.size())) out.flush();
    }
    const auto full = fs::file_size(filler());
    fs::resize_file(filler(), full > spare ? full - spare : 0);
  }
  void Free() { fs::remove(filler()); }
  fs::path filler() const { return dir_ / "filler"; }

 private:
  fs::path dir_;
  std::string error_;
};

#define SMALL_DISK(var, dir, bytes)                                         \
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small disk needs root"; \
  if (std::string why = PrivateMounts(); !why.empty()) GTEST_SKIP() << why; \
  SmallDisk var(dir, bytes);                                                \
  if (!var.error().empty()) GTEST_SKIP() << var.error()

// The trust directory's metadata of the scene's repository.
fs::path Metadata(Scene& s) { return s.work() / ".trust/tuf" / s.name() / "metadata"; }

TEST(DiskFaults, DownloadFolderOnAFullDisk) {
  RepoServer server, other;
  Scene s(server, other);
  const std::string big = Content(256 * 1024);
  s.repo().AddTarget("targets", kTarget, big);
  s.Store(kTarget, big);
  s.Publish();
  SMALL_DISK(disk, s.work() / "dl", 1024 * 1024);
  std::ofstream(s.work() / "dl" / kTarget) << "an older release\n";
  // Room for a quarter of the body.
  disk.Fill(64 * 1024);

  testutil::ProcessResult r = s.Download();
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_EQ(Scene::LastLine(r.out),
            "Failed to download file. Exception: Unable to write to local file from response: "
            "write dl/hello.txt: no space left on device");
  // The older file as it was, and nothing else beside it.
  std::map<std::string, std::string> left = s.Downloaded();
  left.erase("filler");
  EXPECT_EQ(left, (std::map<std::string, std::string>{{kTarget, "an older release\n"}}));

  disk.Free();
  s.ExpectVerified();
}

TEST(DiskFaults, TrustDirectoryOnAFullDisk) {
  RepoServer server, other;
  Scene s(server, other);
  SMALL_DISK(disk, s.work() / ".trust", 1024 * 1024);
  WarmUp(s);
  const auto cached = FilesBelow(Metadata(s));

  // New metadata that does not fit.
  Republish(s);
  disk.Fill(0);
  testutil::ProcessResult r = s.Download();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Scene::LastLine(r.out), "hello.txt successfully notarized.");
  EXPECT_NE(r.out.find("could not save timestamp to cache: write .trust/tuf/" + s.name() +
                       "/metadata/timestamp.json: no space left on device"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(FilesBelow(Metadata(s)), cached) << "the cache changed or holds a half-written file";

  disk.Free();
  s.ExpectVerified();
  EXPECT_EQ(ReadFile(Metadata(s) / "timestamp.json"), s.honest().at("timestamp.json"));
}

// Runs the download as a user without privileges: nobody when the test runs
// as root (who writes anywhere), else the test's own user.
testutil::ProcessResult DownloadUnprivileged(Scene& s) {
  const std::string binary = std::string(CORVANE_BINARY_DIR) + "/corvane";
  std::vector<std::string> argv = {binary,    "download", "-gun",           s.gun(),
                                   "-target", kTarget,    "-download-path", "dl"};
  if (::geteuid() != 0) return testutil::RunProcess(binary, argv, s.work().string(), 120s);
  argv.insert(argv.begin(), {kSetpriv, "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
  return testutil::RunProcess(kSetpriv, argv, s.work().string(), 120s);
}

// Hands path, and everything below it, to the unprivileged user.
void GiveAway(const fs::path& path) {
  if (::geteuid() != 0) return;
  ASSERT_EQ(::lchown(path.c_str(), kNobody, kNobody), 0) << path;
  if (!fs::is_directory(path)) return;
  for (const auto& e : fs::recursive_directory_iterator(path)) {
    ASSERT_EQ(::lchown(e.path().c_str(), kNobody, kNobody), 0) << e.path();
  }
}

// Turns write permission off (or on again) for everything below dir.
void SetWritable(const fs::path& dir, bool writable) {
  const auto perms = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
  const auto how = writable ? fs::perm_options::add : fs::perm_options::remove;
  fs::permissions(dir, writable ? fs::perms::owner_write : perms, how);
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    fs::permissions(e.path(), writable ? fs::perms::owner_write : perms, how);
  }
}

// Why the program cannot be run unprivileged here (as root: no setpriv, or a
// folder above the build that nobody may enter), or "".
std::string CannotRunUnprivileged() {
  if (::geteuid() != 0) return "";
  if (::access(kSetpriv, X_OK) != 0) return std::string("no ") + kSetpriv;
  const std::string binary = std::string(CORVANE_BINARY_DIR) + "/corvane";
  testutil::ProcessResult r = testutil::RunProcess(
      kSetpriv,
      {kSetpriv, "--reuid=65534", "--regid=65534", "--clear-groups", "--", binary, "version"}, "/",
      20s);
  if (r.status != 0) return "nobody cannot run " + binary + ": " + r.err;
  return "";
}

#define NEEDS_UNPRIVILEGED_USER() \
  if (std::string why = CannotRunUnprivileged(); !why.empty()) GTEST_SKIP() << why

// A scene whose working directory belongs to the unprivileged user.
void OwnWork(Scene& s) {
  fs::permissions(s.work(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  GiveAway(s.work());
}

TEST(PermissionFaults, ReadOnlyTrustDirectory) {
  NEEDS_UNPRIVILEGED_USER();
  RepoServer server, other;
  Scene s(server, other);
  s.Publish();
  OwnWork(s);
  testutil::ProcessResult r = DownloadUnprivileged(s);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const auto cached = FilesBelow(Metadata(s));

  // New metadata, which the trust directory cannot take.
  Republish(s);
  SetWritable(s.work() / ".trust", false);
  r = DownloadUnprivileged(s);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Scene::LastLine(r.out), "hello.txt successfully notarized.");
  EXPECT_NE(r.out.find("could not save timestamp to cache: write .trust/tuf/" + s.name() +
                       "/metadata/timestamp.json: permission denied"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(FilesBelow(Metadata(s)), cached);
  EXPECT_EQ(ReadFile(s.work() / "dl" / kTarget), kContent);

  // A trusted root that cannot be read is no reason to trust a new one.
  fs::permissions(Metadata(s) / "root.json", fs::perms::none);
  r = DownloadUnprivileged(s);
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_EQ(Scene::LastLine(r.out), "Failed to download file. Exception: open .trust/tuf/" +
                                        s.name() + "/metadata/root.json: permission denied");
  EXPECT_EQ(s.Downloaded().at(kTarget), kContent);
  fs::permissions(Metadata(s) / "root.json", fs::perms::owner_read);

  SetWritable(s.work() / ".trust", true);
  r = DownloadUnprivileged(s);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(ReadFile(Metadata(s) / "timestamp.json"), s.honest().at("timestamp.json"));
}

// A working directory in which the log cannot be created or appended to: the
// run still downloads and verifies; every entry it cannot log is reported on
// standard error instead of vanishing, and an older log stays as it was.
TEST(PermissionFaults, UnwritableLogFolder) {
  NEEDS_UNPRIVILEGED_USER();
  struct Case {
    const char* name;
    bool earlier_log;  // a log from an earlier run, not writable either
    std::string why;   // the reason, after "Failed to write to log, "
  };
  const Case cases[] = {
      {"no log yet", false, "can't open new logfile: open \\./cvn-cli\\.log: permission denied"},
      {"earlier log", true,
       "can't rename log file: rename \\./cvn-cli\\.log \\./cvn-cli-[-0-9T.]+\\.log: "
       "permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RepoServer server, other;
    Scene s(server, other);
    s.Publish();
    const std::string earlier = "{\"msg\":\"an earlier run\"}\n";
    if (c.earlier_log) std::ofstream(s.work() / "cvn-cli.log") << earlier;
    fs::create_directories(s.work() / "dl");
    fs::create_directories(s.work() / ".trust");
    OwnWork(s);
    // The folder itself is not the user's (or not writable, for a user
    // that owns it).
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(s.work().c_str(), 0, 0), 0);
      if (c.earlier_log) {
        ASSERT_EQ(::chown((s.work() / "cvn-cli.log").c_str(), 0, 0), 0);
      }
    } else {
      fs::permissions(s.work(), fs::perms::owner_write, fs::perm_options::remove);
      if (c.earlier_log) {
        fs::permissions(s.work() / "cvn-cli.log", fs::perms::owner_write, fs::perm_options::remove);
      }
    }

    testutil::ProcessResult r = DownloadUnprivileged(s);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The program's own lines; the log's lines went nowhere.
    EXPECT_EQ(r.out,
              "Starting notarization process for hello.txt\nhello.txt successfully notarized.\n");
    std::istringstream err(r.err);
    int complaints = 0;
    for (std::string line; std::getline(err, line);) {
      EXPECT_TRUE(std::regex_match(line, std::regex("Failed to write to log, " + c.why))) << line;
      ++complaints;
    }
    EXPECT_GE(complaints, 3);
    EXPECT_EQ(ReadFile(s.work() / "dl" / kTarget), kContent);
    if (c.earlier_log) {
      EXPECT_EQ(ReadFile(s.work() / "cvn-cli.log"), earlier);
    } else {
      EXPECT_FALSE(fs::exists(s.work() / "cvn-cli.log"));
    }

    // Once the folder can be written, the log goes on from where it was.
    OwnWork(s);
    fs::permissions(s.work(), fs::perms::owner_write, fs::perm_options::add);
    r = DownloadUnprivileged(s);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    std::string log;
    for (const auto& e : fs::directory_iterator(s.work())) {
      if (e.path().filename().string().starts_with("cvn-cli")) log += ReadFile(e.path());
    }
    EXPECT_TRUE(log.starts_with(c.earlier_log ? earlier : "")) << log;
    EXPECT_NE(log.find("Initializing file download for hello.txt"), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace corvane::adversarial
