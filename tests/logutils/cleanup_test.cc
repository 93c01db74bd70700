/*
 * Checks which rotated log backups a clean-up removes and which files it must leave alone. A
 * backup is recognised, and its age known, by the time in its name, so parsing is tested first and
 * the removal tests then build names from chosen times. RemoveOldBackups is given the current
 * time, which lets those tests use a fixed clock; the last test goes through RotatingFileWriter
 * and so needs the real one. Results are compared as sorted listings of the whole folder, so a
 * file removed by mistake shows as well as one left behind.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/logutils/backup_cleanup.h"
#include "internal/logutils/backup_names.h"
#include "internal/logutils/rotating_file.h"
#include "tests/testutil/temp_dir.h"

namespace corvane::logutils {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::milliseconds;
using testutil::At;
using testutil::TempDir;
using testutil::WriteFile;

// A name must be the prefix, a dash, a full time with three digits of milliseconds, and the
// extension, with ".gz" allowed after it. The numbers must form a real date: 29 February passes
// for 2024 and fails for 2023.
TEST(TimeFromBackupNameTest, Forms) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"cvn-cli-2021-07-14T08-22-33.123.log", true},
      {"cvn-cli-2021-07-14T08-22-33.123.log.gz", true},
      {"cvn-cli-2021-07-14T8-22-33.123.log", true},  // the hour may have one digit
      {"cvn-cli-2024-02-29T23-59-59.999.log", true},
      {"cvn-cli-notatime.log", false},
      {"cvn-cli.log", false},
      {"cvn-cli-2021-07-14T08-22-33.123.txt", false},
      {"other-2021-07-14T08-22-33.123.log", false},
      {"cvn-cli-2021-07-14T08-22-33.log", false},     // no milliseconds
      {"cvn-cli-2021-07-14T08-22-33.12.log", false},  // two digits of milliseconds
      {"cvn-cli-2021-7-14T08-22-33.123.log", false},  // one-digit month
      {"cvn-cli-2021-13-14T08-22-33.123.log", false},
      {"cvn-cli-2023-02-29T08-22-33.123.log", false},  // no such day
      {"cvn-cli-2021-07-14T24-22-33.123.log", false},
      {"cvn-cli-2021-07-14T08-60-33.123.log", false},
      {"cvn-cli-2021-07-14 08-22-33.123.log", false},
      {"cvn-cli-2021-07-14T08-22-33.123.log.bak", false},
      {"cvn-cli-2021-07-14T08-22-33.123x.log", false},
  };
  for (const auto& c : cases) {
    std::chrono::system_clock::time_point t;
    EXPECT_EQ(TimeFromBackupName(c.name, "cvn-cli", ".log", &t), c.ok) << c.name;
  }
  std::chrono::system_clock::time_point t;
  // The compressed form gives the time down to the millisecond, just as written in the name.
  ASSERT_TRUE(TimeFromBackupName("cvn-cli-2021-07-14T08-22-33.123.log.gz", "cvn-cli", ".log", &t));
  EXPECT_EQ(t, At(2021, 7, 14, 8, 22, 33, 123));
}

// BackupName works on a path; the file name alone is kept so that tests can put it in their own
// folder. The base must match the "cvn-cli.log" of the options, or the clean-up would not take
// these files for its backups.
std::string Backup(std::chrono::system_clock::time_point t) {
  return fs::path(BackupName("cvn-cli.log", t)).filename().string();
}

// Directory iteration has no fixed order, hence the sort. Folders are listed along with files.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The limits are left at their defaults, which the cases pin down: three backups are kept, and the
// age limit lies between 71 and 73 hours. In the ".gz" case five files stand for four times, so
// the times 1, 2 and 3 hours back fill the count and the one 4 hours back goes.
TEST(RemoveOldBackupsTest, CountAndAgeLimits) {
  const auto now = At(2021, 7, 14, 12, 0, 0);
  const auto ago = [&](int h) { return Backup(now - hours(h)); };
  struct Case {
    std::string what;
    std::vector<std::string> files;
    std::vector<std::string> removed;
  } cases[] = {
      {"five recent: the two oldest go",
       {ago(1), ago(10), ago(20), ago(30), ago(40)},
       {ago(30), ago(40)}},
      {"three recent stay", {ago(1), ago(2), ago(3)}, {}},
      {"one old backup goes alone", {ago(5 * 24)}, {ago(5 * 24)}},
      {"age applies below the count limit", {ago(1), ago(71), ago(73)}, {ago(73)}},
      {"a name and its .gz count once", {ago(1), ago(1) + ".gz", ago(2), ago(3), ago(4)}, {ago(4)}},
      {"other files are never touched",
       {"cvn-cli.log", "cvn-cli-notatime.log", "cvn-cli-2021-07-14T08-22-33.log", "notes.txt",
        "cvn-cli-2001-01-01T00-00-00.000.txt", ago(1), ago(200)},
       {ago(200)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    // The files are all written now, whatever their names say, so the ages can come from the names
    // alone.
    for (const auto& f : c.files) WriteFile(dir / f, "x");
    RotatingFileOptions o;
    o.filename = dir / "cvn-cli.log";
    EXPECT_TRUE(RemoveOldBackups(o, now).ok());
    std::vector<std::string> want;
    // What must remain is the case's files less the removed ones, sorted to match Names.
    for (const auto& f : c.files)
      if (std::find(c.removed.begin(), c.removed.end(), f) == c.removed.end()) want.push_back(f);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(Names(dir.path()), want);
  }
}

TEST(RemoveOldBackupsTest, FoldersAndDisabledLimits) {
  const auto now = At(2021, 7, 14, 12, 0, 0);
  TempDir dir;
  // The folder carries the older time, so its name sorts before the file's in the listing expected
  // below.
  const std::string old_dir = Backup(now - hours(500));
  const std::string old_file = Backup(now - hours(400));
  fs::create_directory(dir / old_dir);
  WriteFile(dir / old_file, "x");
  RotatingFileOptions o;
  o.filename = dir / "cvn-cli.log";
  // Zero switches a limit off; it does not mean that no backup may stay.
  o.max_backups = 0;
  o.max_age = hours(0);
  EXPECT_TRUE(RemoveOldBackups(o, now).ok());
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{old_dir, old_file}));
  // The count limit is still off, so age alone removes the file. The folder is older yet, but a
  // folder is not removed even under a backup's name.
  o.max_age = hours(72);
  EXPECT_TRUE(RemoveOldBackups(o, now).ok());
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{old_dir});
}

TEST(RemoveOldBackupsTest, UnreadableFolder) {
  RotatingFileOptions o;
  o.filename = "/nonexistent-corvane-dir/cvn-cli.log";
  corvane::error err = RemoveOldBackups(o, At(2021, 1, 1, 0, 0, 0));
  // The rest of the text is the system's own reason, so the fixed beginning alone is compared.
  EXPECT_TRUE(err.Text().starts_with("can't read log file directory: ")) << err.Text();
}

// The first write starts the background clean-up; the test waits for it, bounded.
TEST(RotatingFileCleanupTest, RunsInTheBackgroundAfterFirstWrite) {
  TempDir dir;
  // The writer is given no time to use, so the names must be recent by the real clock to stay
  // within the age limit.
  const auto now = std::chrono::system_clock::now();
  std::vector<std::string> backups;
  for (int h : {1, 2, 3, 4, 5}) backups.push_back(Backup(now - hours(h)));
  for (const auto& b : backups) WriteFile(dir / b, "x");
  WriteFile(dir / "cvn-cli-notatime.log", "keep");
  RotatingFileOptions o;
  o.filename = dir / "cvn-cli.log";
  {
    RotatingFileWriter w(o);
    std::string err;
    ASSERT_TRUE(w.Write("line\n", &err)) << err;
  }
  // The two oldest of the five go. The list needs sorting before the comparison because "-" comes
  // before "." in byte order.
  const std::vector<std::string> want = {"cvn-cli-notatime.log", "cvn-cli.log", backups[2],
                                         backups[1], backups[0]};
  std::vector<std::string> sorted_want = want;
  std::sort(sorted_want.begin(), sorted_want.end());
  // A steady clock keeps the limit of ten seconds true even if the system time is changed
  // meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (Names(dir.path()) != sorted_want && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(10));
  // After a timeout this fails and prints the names that were there.
  EXPECT_EQ(Names(dir.path()), sorted_want);
}

}  // namespace
}  // namespace corvane::logutils
