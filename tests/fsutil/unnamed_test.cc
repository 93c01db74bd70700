// Files named only once complete, and the sweep of those a killed run left.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "internal/fsutil/fsutil.h"
#include "internal/fsutil/unnamed_posix.h"
#include "tests/testutil/files.h"
#include "tests/testutil/temp_dir.h"

namespace corvane::fsutil {
namespace {

using testutil::ReadFile;

namespace fs = std::filesystem;

std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST(UnnamedFileTest, NamedOnlyWhenPublishedAndGoneWhenNot) {
  testutil::TempDir tmp;
  const File folder(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(folder.is_open());
  const int dir = folder.fd();
  std::ofstream(fs::path(tmp.path()) / "f") << "old";

  File file = OpenUnnamed(dir, 0600);
  if (!file.is_open()) GTEST_SKIP() << "no unnamed files on this file system";
  ASSERT_FALSE(file.WriteAll("new"));
  EXPECT_EQ(Names(tmp.path()), std::set<std::string>{"f"}) << "nameless while written";
  int taken = 0;
  const auto name = [&] { return ++taken == 1 ? std::string("f") : "tmp" + std::to_string(taken); };
  EXPECT_EQ(PublishUnnamed(file.fd(), dir, name, "f"), 0);
  EXPECT_EQ(taken, 2) << "a taken temporary name is not reused";
  file = File();
  EXPECT_EQ(Names(tmp.path()), std::set<std::string>{"f"});
  EXPECT_EQ(ReadFile(fs::path(tmp.path()) / "f"), "new");

  file = OpenUnnamed(dir, 0600);
  ASSERT_TRUE(file.is_open());
  ASSERT_FALSE(file.WriteAll("never published"));
  file = File();
  EXPECT_EQ(Names(tmp.path()), std::set<std::string>{"f"});
  EXPECT_EQ(ReadFile(fs::path(tmp.path()) / "f"), "new");

  // A move that fails leaves no temporary name.
  fs::create_directories(fs::path(tmp.path()) / "taken" / "x");
  file = OpenUnnamed(dir, 0600);
  ASSERT_TRUE(file.is_open());
  EXPECT_NE(PublishUnnamed(
                file.fd(), dir, [] { return std::string("tmp"); }, "taken"),
            0);
  file = File();
  EXPECT_EQ(Names(tmp.path()), (std::set<std::string>{"f", "taken"}));
}

// Only a temporary file that is old enough and whose owner's lock is gone
// goes.
TEST(UnnamedFileTest, SweepRemovesOnlyAbandonedTemporaryFiles) {
  testutil::TempDir tmp;
  const fs::path d = tmp.path();
  for (const char* name : {"old.tmp", "held.tmp", "young.tmp", "old.keep"}) {
    std::ofstream(d / name) << name;
  }
  fs::create_directories(d / "dir.tmp");
  const timespec minutes_ago[2] = {{::time(nullptr) - 120, 0}, {::time(nullptr) - 120, 0}};
  for (const char* name : {"old.tmp", "held.tmp", "old.keep", "dir.tmp"}) {
    ASSERT_EQ(::utimensat(AT_FDCWD, (d / name).c_str(), minutes_ago, 0), 0);
  }
  const File owner(::open((d / "held.tmp").c_str(), O_RDONLY));
  ASSERT_TRUE(owner.is_open());
  LockAsOwner(owner.fd());

  const File dir(::open(d.c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(dir.is_open());
  SweepAbandoned(dir.fd(), [](std::string_view name) { return name.ends_with(".tmp"); });
  EXPECT_EQ(Names(d), (std::set<std::string>{"held.tmp", "young.tmp", "old.keep", "dir.tmp"}));
}

// ReplaceFileContents leaves no temporary name, and the sweep of a folder tree
// removes only its abandoned temporary files, in subfolders too.
TEST(UnnamedFileTest, ReplaceFileAndTheSweepOfItsLeftovers) {
  testutil::TempDir tmp;
  const fs::path d = tmp.path();
  fs::create_directories(d / "targets");
  ASSERT_FALSE(ReplaceFileContents((d / "root.json").string(), "first"));
  ASSERT_FALSE(ReplaceFileContents((d / "root.json").string(), "second"));
  EXPECT_EQ(ReadFile(d / "root.json"), "second");
  EXPECT_EQ(Names(d), (std::set<std::string>{"root.json", "targets"}));

  // A role's own cache file may hold ".tmp-" in its name; only the shape of
  // a temporary file goes.
  for (const char* name : {"snapshot.json.tmp-AbCdEf", "targets/a.json.tmp-123456",
                           "targets/rel.tmp-abcdef.json", "targets/c.json.tmp-12345"}) {
    std::ofstream(d / name) << "abandoned";
    const timespec minutes_ago[2] = {{::time(nullptr) - 120, 0}, {::time(nullptr) - 120, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (d / name).c_str(), minutes_ago, 0), 0);
  }
  std::ofstream(d / "targets" / "b.json.tmp-654321") << "being written";
  SweepReplaceLeftovers(d.string());
  EXPECT_EQ(Names(d), (std::set<std::string>{"root.json", "targets"}));
  EXPECT_EQ(Names(d / "targets"), (std::set<std::string>{"b.json.tmp-654321", "rel.tmp-abcdef.json",
                                                         "c.json.tmp-12345"}));
}

// Files replaced together: each lands whole under its name, a folder that is
// not there fails only its own files, and of one path given twice the later
// bytes stay.
struct BatchCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;  // path below the folder, bytes
  std::vector<bool> want_ok;
  std::map<std::string, std::string> want;  // what each folder then holds, by path
};

class ReplaceFilesTest : public ::testing::TestWithParam<BatchCase> {};

TEST_P(ReplaceFilesTest, ReplacesEachWholeAndLeavesNoTemporaryName) {
  const BatchCase& c = GetParam();
  testutil::TempDir tmp;
  const fs::path d = tmp.path();
  fs::create_directories(d / "a");
  fs::create_directories(d / "b");
  std::ofstream(d / "a" / "x.json") << "old";
  std::vector<FileReplacement> files;
  for (const auto& [path, bytes] : c.files) files.push_back({(d / path).string(), bytes});
  const std::vector<std::error_code> got = ReplaceFilesContents(files);
  ASSERT_EQ(got.size(), c.want_ok.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(!got[i], c.want_ok[i]) << c.files[i].first;
  std::map<std::string, std::string> held;
  for (const char* folder : {"a", "b"}) {
    for (const auto& e : fs::directory_iterator(d / folder)) {
      held[std::string(folder) + "/" + e.path().filename().string()] = ReadFile(e.path());
    }
  }
  EXPECT_EQ(held, c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplaceFilesTest,
    ::testing::Values(
        BatchCase{"Nothing", {}, {}, {{"a/x.json", "old"}}},
        BatchCase{
            "TwoFoldersAndOneMissing",
            {{"a/x.json", "new x"}, {"b/z.json", "z"}, {"missing/w.json", "w"}, {"a/y.json", "y"}},
            {true, true, false, true},
            {{"a/x.json", "new x"}, {"a/y.json", "y"}, {"b/z.json", "z"}}},
        BatchCase{"SamePathTwice",
                  {{"a/x.json", "first"}, {"b/z.json", "z"}, {"a/x.json", "second"}},
                  {true, true, true},
                  {{"a/x.json", "second"}, {"b/z.json", "z"}}}),
    [](const ::testing::TestParamInfo<BatchCase>& info) { return info.param.name; });

}  // namespace
}  // namespace corvane::fsutil
