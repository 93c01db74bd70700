#include "internal/logutils/rotating_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "internal/logutils/backup_names.h"
#include "tests/testutil/files.h"
#include "tests/testutil/temp_dir.h"

namespace corvane::logutils {
namespace {

namespace fs = std::filesystem;
using testutil::At;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

// A clock that stays where the test puts it (shared, since the clean-up
// thread may call it after the test's writer is gone).
struct FakeClock {
  std::shared_ptr<std::chrono::system_clock::time_point> t =
      std::make_shared<std::chrono::system_clock::time_point>(At(2021, 7, 14, 8, 22, 33, 123));
  clock::Now fn() const {
    auto p = t;
    return [p] { return *p; };
  }
};

// The count and age limits keep their defaults; a test here sets just the name, the size limit and
// the clock.
RotatingFileOptions Options(const std::string& filename, int64_t max_size, const FakeClock& c) {
  RotatingFileOptions o;
  o.filename = filename;
  o.max_size = max_size;
  o.now = c.fn();
  return o;
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Growing the file with truncate fills it with zero bytes without writing them, which keeps even
// the ten-megabyte case quick.
void MakeSized(const std::string& path, off_t size) {
  WriteFile(path, "");
  ASSERT_EQ(::truncate(path.c_str(), size), 0);
}

// Gives an empty string on success and the error's text otherwise, so one comparison covers both
// and a failure prints its reason.
std::string Write(RotatingFileWriter& w, std::string_view data) {
  std::string err;
  return w.Write(data, &err) ? "" : err;
}

// The time goes before the last extension, so "a.b.txt" keeps "a.b" in front, and a name without
// an extension gets it at the end. Milliseconds are padded to three digits, 7 to 007, and the
// folder part is kept as given.
TEST(BackupNameTest, UtcWithMilliseconds) {
  EXPECT_EQ(BackupName("./cvn-cli.log", At(2021, 7, 14, 8, 22, 33, 123)),
            "./cvn-cli-2021-07-14T08-22-33.123.log");
  EXPECT_EQ(BackupName("/var/log/a.b.txt", At(1999, 12, 31, 23, 59, 59, 7)),
            "/var/log/a.b-1999-12-31T23-59-59.007.txt");
  EXPECT_EQ(BackupName("noext", At(2021, 1, 2, 3, 4, 5)), "noext-2021-01-02T03-04-05.000");
}

TEST(RotatingFileTest, NothingHappensBeforeTheFirstWrite) {
  TempDir dir;
  // Not even the "sub" folder may appear.
  FakeClock clock;
  { RotatingFileWriter w(Options(dir / "sub/cvn-cli.log", 100, clock)); }
  EXPECT_TRUE(Names(dir.path()).empty());
}

TEST(RotatingFileTest, FirstWriteCreatesFoldersAndFile) {
  // Modes of new files and folders depend on the process's umask, so it is fixed before the modes
  // are compared.
  testutil::ScopedUmask mask(022);
  TempDir dir;
  FakeClock clock;
  RotatingFileWriter w(Options(dir / "a/b/cvn-cli.log", 100, clock));
  EXPECT_EQ(Write(w, "line\n"), "");
  EXPECT_EQ(ReadFile(dir / "a/b/cvn-cli.log"), "line\n");
  EXPECT_EQ(testutil::Mode(dir / "a/b/cvn-cli.log"), 0644u);
  EXPECT_EQ(testutil::Mode(dir / "a"), 0744u);
  EXPECT_EQ(testutil::Mode(dir / "a/b"), 0744u);
}

TEST(RotatingFileTest, AppendsToExistingFileAndAfterClose) {
  TempDir dir;
  FakeClock clock;
  WriteFile(dir / "cvn-cli.log", "old\n");
  RotatingFileWriter w(Options(dir / "cvn-cli.log", 100, clock));
  EXPECT_EQ(Write(w, "one\n"), "");
  // Close isn't final: the next Write opens the file again and goes on at its end.
  EXPECT_TRUE(w.Close().ok());
  EXPECT_EQ(Write(w, "two\n"), "");
  EXPECT_EQ(ReadFile(dir / "cvn-cli.log"), "old\none\ntwo\n");
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"cvn-cli.log"});
}

// At opening, an existing file is rotated when its size plus the line reaches
// the maximum; once open, only when the line would pass the maximum.
TEST(RotatingFileTest, OpenUsesAtLeastWriteUsesMoreThan) {
  // The clock's starting time; a rotation at the second write is dated one second later.
  const std::string backup = "cvn-cli-2021-07-14T08-22-33.123.log";
  struct Case {
    int64_t existing;
    size_t first, second;
    bool rotated_at_open;
    bool rotated_at_second;
  } cases[] = {
      {40, 60, 1, true, false},   // 40+60 = max at open: rotate
      {39, 60, 1, false, false},  // 99 at open: append; 100 at write: fits exactly
      {39, 60, 2, false, true},   // 101 at write: rotate
      {0, 100, 1, true, true},    // an empty file plus a full line rotates at open
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.existing);
    TempDir dir;
    FakeClock clock;
    // The file must exist even at size 0, since the last case is about an empty file being
    // rotated, not a missing one.
    MakeSized(dir / "cvn-cli.log", c.existing);
    RotatingFileWriter w(Options(dir / "cvn-cli.log", 100, clock));
    EXPECT_EQ(Write(w, std::string(c.first, 'a')), "");
    EXPECT_EQ(fs::exists(dir / backup), c.rotated_at_open);
    *clock.t += std::chrono::seconds(1);
    // The clock was moved on by a second so that this write's backup gets its own name; in the
    // last case both writes rotate.
    EXPECT_EQ(Write(w, std::string(c.second, 'b')), "");
    EXPECT_EQ(fs::exists(dir / "cvn-cli-2021-07-14T08-22-34.123.log"), c.rotated_at_second);
    const int64_t size = fs::file_size(dir / "cvn-cli.log");
    // After a second rotation only the second line is left. Otherwise the first line counts too,
    // and the old content if it wasn't rotated at opening: 39 + 60 + 1 = 100 in the second case,
    // 60 + 1 = 61 in the first.
    EXPECT_EQ(size, (c.rotated_at_second ? 0 : (c.rotated_at_open ? 0 : c.existing) + c.first) +
                        static_cast<int64_t>(c.second));
  }
}

TEST(RotatingFileTest, RealLimits) {
  TempDir dir;
  FakeClock clock;
  RotatingFileOptions o = Options(dir / "cvn-cli.log", 10485760, clock);
  // Ties the number used here to the default limit, so changing that default makes this test fail
  // instead of leaving it to check a stale size.
  ASSERT_EQ(o.max_size, RotatingFileOptions{}.max_size);
  MakeSized(dir / "cvn-cli.log", 10485700);
  RotatingFileWriter w(o);
  // 10485700 + 60 reaches the limit exactly, which at opening is enough to rotate; the backup
  // therefore has the old size.
  EXPECT_EQ(Write(w, std::string(60, 'x')), "");
  EXPECT_EQ(fs::file_size(dir / "cvn-cli-2021-07-14T08-22-33.123.log"), 10485700u);
  EXPECT_EQ(Write(w, std::string(10485700, 'y')), "");  // exactly 10485760: no rotation
  EXPECT_EQ(fs::file_size(dir / "cvn-cli.log"), 10485760u);
  EXPECT_EQ(Names(dir.path()).size(), 2u);
}

TEST(RotatingFileTest, OversizeLineIsRefused) {
  TempDir dir;
  FakeClock clock;
  RotatingFileWriter w(Options(dir / "cvn-cli.log", 100, clock));
  // A line longer than a whole file could never fit, so it is refused before any file is made.
  EXPECT_EQ(Write(w, std::string(101, 'x')), "write length 101 exceeds maximum file size 100");
  EXPECT_FALSE(fs::exists(dir / "cvn-cli.log"));
  // Exactly the limit is accepted. With no file there yet, there is also nothing to rotate, unlike
  // the empty file in the test above.
  EXPECT_EQ(Write(w, std::string(100, 'x')), "");
}

TEST(RotatingFileTest, RotationKeepsPermissions) {
  testutil::ScopedUmask mask(022);
  TempDir dir;
  FakeClock clock;
  WriteFile(dir / "cvn-cli.log", std::string(90, 'o'));
  // A mode other than the 0644 of a new log, so the check below can tell that it was carried over.
  // The 90 bytes plus a line of 20 pass the limit and force the rotation.
  ASSERT_EQ(::chmod((dir / "cvn-cli.log").c_str(), 0600), 0);
  RotatingFileWriter w(Options(dir / "cvn-cli.log", 100, clock));
  EXPECT_EQ(Write(w, std::string(20, 'n')), "");
  EXPECT_EQ(testutil::Mode(dir / "cvn-cli.log"), 0600u);
  EXPECT_EQ(ReadFile(dir / "cvn-cli-2021-07-14T08-22-33.123.log"), std::string(90, 'o'));
}

TEST(RotatingFileTest, ErrorTexts) {
  TempDir dir;
  WriteFile(dir / "plain", "");
  struct Case {
    std::string filename;
    std::string want;
  } cases[] = {
      {dir / "plain/cvn-cli.log",
       "error getting log file info: stat " + (dir / "plain/cvn-cli.log") + ": not a directory"},
      {dir / "plain/sub/cvn-cli.log", "error getting log file info: stat " +
                                          (dir / "plain/sub/cvn-cli.log") + ": not a directory"},
      {"/proc/corvane-none/cvn-cli.log",
       "can't make directories for new logfile: mkdir /proc/corvane-none: no such file or "
       "directory"},
      {"/dev/full", "can't open log file: open /dev/full: not a regular file"},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    RotatingFileWriter w(Options(c.filename, 100, clock));
    EXPECT_EQ(Write(w, "x\n"), c.want);
  }
}

TEST(RotatingFileTest, FailedWriteNamesTheFileAndTheReason) {
  TempDir dir;
  FakeClock clock;
  WriteFile(dir / "cvn-cli.log", "0123456789");
  // Past the file size limit a write fails with EFBIG (SIGXFSZ ignored).
  rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  const rlimit limit{10, old.rlim_max};
  auto* const old_handler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  RotatingFileWriter w(Options(dir / "cvn-cli.log", 100, clock));
  const std::string err = Write(w, "x\n");
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(err, "write " + (dir / "cvn-cli.log") + ": file too large");
}

// Only a regular file is the log: anything else under the name (a FIFO, read
// or not, a device) fails the write at once and stays as it is, with nothing
// made beside it. A symbolic link to a regular file is followed.
TEST(RotatingFileTest, OnlyARegularFileIsTheLog) {
  struct Case {
    const char* name;
    const char* link_to;  // the log is a link to this; none: the FIFO itself
    bool reader;          // the FIFO is open for reading
  } cases[] = {
      {"FIFO", nullptr, false},
      {"FIFO with a reader", nullptr, true},
      {"link to a FIFO", "fifo", false},
      {"link to a device", "/dev/null", false},
      {"link to a regular file", "elsewhere.log", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FakeClock clock;
    const std::string log = dir / "cvn-cli.log";
    const std::string fifo = c.link_to == nullptr ? log : dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    WriteFile(dir / "elsewhere.log", "old\n");
    if (c.link_to != nullptr) fs::create_symlink(c.link_to, log);
    fsutil::File reader(c.reader ? ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK) : -1);
    const std::vector<std::string> before = Names(dir.path());

    RotatingFileWriter w(Options(log, 100, clock));
    // On a thread of its own, so that a stalled open fails the test instead
    // of hanging it: a reader of the FIFO then frees it.
    auto written = std::async(std::launch::async, [&] { return Write(w, "x\n"); });
    if (written.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the write stalled";
      const fsutil::File unstall(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK));
      written.wait();
    }
    const std::string err = written.get();
    (void)reader.Close();

    if (std::string_view(c.name) == "link to a regular file") {
      EXPECT_EQ(err, "");
      EXPECT_EQ(ReadFile(dir / "elsewhere.log"), "old\nx\n");
    } else {
      EXPECT_EQ(err, "can't open log file: open " + log + ": not a regular file");
    }
    EXPECT_EQ(Names(dir.path()), before);
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_EQ(fs::is_symlink(log), c.link_to != nullptr);
  }
}

// Two writers on one file, as two runs sharing a working directory have: the
// one that created the file must not write over the other's lines.
TEST(RotatingFileTest, SharedFileKeepsEveryLine) {
  TempDir dir;
  FakeClock clock;
  RotatingFileWriter first(Options(dir / "cvn-cli.log", 100, clock));
  RotatingFileWriter second(Options(dir / "cvn-cli.log", 100, clock));
  EXPECT_EQ(Write(first, "a\n"), "");
  EXPECT_EQ(Write(second, "b\n"), "");
  // The first writer has written 2 bytes, so at its own offset this line would replace "b\n". It
  // must go to the file's current end.
  EXPECT_EQ(Write(first, "c\n"), "");
  EXPECT_EQ(ReadFile(dir / "cvn-cli.log"), "a\nb\nc\n");
}

// Root writes anywhere: while it lives, an object of this kind makes the
// process act as nobody, when it runs as root.
class AsNobody {
 public:
  // The group is changed first, while the process still has root's right to do so. For any other
  // user the first test is false and nothing changes.
  AsNobody() : active_(::geteuid() == 0 && ::setegid(65534) == 0 && ::seteuid(65534) == 0) {}
  ~AsNobody() {
    if (active_) {
      // The user comes back first, so that the group is restored with root's rights.
      EXPECT_EQ(::seteuid(0), 0);
      EXPECT_EQ(::setegid(0), 0);
    }
  }

 private:
  bool active_;
};

TEST(RotatingFileTest, UnwritableFolder) {
  TempDir dir;
  FakeClock clock;
  // Nobody must be able to pass through the temporary folder, or the write would fail before it
  // reached the folder under test.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  // Mode 0555 can be searched but not written: the log is found to be missing, and the failure
  // comes at creating it.
  ASSERT_EQ(::mkdir((dir / "ro").c_str(), 0555), 0);
  RotatingFileWriter w(Options(dir / "ro/cvn-cli.log", 100, clock));
  {
    // Ends before the mode is reset and the folder removed, both of which need the original user
    // again.
    AsNobody nobody;
    EXPECT_EQ(Write(w, "x\n"),
              "can't open new logfile: open " + (dir / "ro/cvn-cli.log") + ": permission denied");
  }
  ::chmod((dir / "ro").c_str(), 0755);
}

}  // namespace
}  // namespace corvane::logutils
