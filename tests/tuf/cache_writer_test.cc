// The cache writer against a real trust directory: what lands, which write of
// a role stays, and how failures come back.
#include "internal/tuf/cache_writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/testutil/files.h"
#include "tests/testutil/no_threads.h"
#include "tests/testutil/temp_dir.h"

namespace corvane::tuf {
namespace {

struct WriterCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> writes;  // role, bytes, in order
  std::vector<std::string> blocked;  // folders below metadata/ made files: no role there saves
  std::map<std::string, std::string> want_files;
  std::vector<std::string> want_failed;  // in the order queued
};

// One write of each kind of role, top-level and delegated at two depths.
const std::vector<std::pair<std::string, std::string>> kEveryKind = {
    {"root", "r"},    {"timestamp", "t"}, {"snapshot", "s"},
    {"targets", "x"}, {"targets/a", "a"}, {"targets/a/b", "ab"}};

std::vector<std::pair<std::string, std::string>> ManyWrites() {
  std::vector<std::pair<std::string, std::string>> w;
  for (int i = 0; i < 200; ++i) {
    w.emplace_back("targets/d" + std::to_string(i), "role " + std::to_string(i));
    w.emplace_back("timestamp", "version " + std::to_string(i));
  }
  return w;
}

std::map<std::string, std::string> ManyFiles() {
  std::map<std::string, std::string> f;
  for (int i = 0; i < 200; ++i) f["targets/d" + std::to_string(i)] = "role " + std::to_string(i);
  f["timestamp"] = "version 199";
  return f;
}

class CacheWriterTest : public ::testing::TestWithParam<WriterCase> {};

// Also where no thread can be started: then Finish writes.
TEST_P(CacheWriterTest, WritesEverythingBeforeFinishReturns) {
  const WriterCase& c = GetParam();
  for (bool thread : {true, false}) {
    SCOPED_TRACE(thread ? "thread" : "no thread to be had");
    testutil::TempDir temp;
    MetadataCache cache;
    ASSERT_FALSE(MetadataCache::Open(temp.path() + "/trust", "example.com/app", &cache));
    for (const auto& folder : c.blocked) {
      std::filesystem::create_directories(
          std::filesystem::path(cache.metadata_dir() + "/" + folder).parent_path());
      testutil::WriteFile(cache.metadata_dir() + "/" + folder, "not a folder");
    }
    CacheWriter writer(&cache, thread ? threads::Starter(threads::StartQuiet)
                                      : threads::Starter(testutil::NoThreadLeft));
    for (const auto& [role, bytes] : c.writes) writer.Write(role, ShareCopy(bytes));
    std::vector<std::string> failed;
    for (const auto& [role, err] : writer.Finish()) {
      EXPECT_TRUE(err) << role;
      failed.push_back(role);
    }
    EXPECT_EQ(failed, c.want_failed);
    // Checked while the writer lives: Finish alone must have waited.
    for (const auto& [role, bytes] : c.want_files) {
      EXPECT_EQ(testutil::ReadFile(cache.metadata_dir() + "/" + role + ".json"), bytes) << role;
    }
    for (const auto& folder : c.blocked) {
      EXPECT_EQ(testutil::ReadFile(cache.metadata_dir() + "/" + folder), "not a folder");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CacheWriterTest,
    ::testing::Values(
        WriterCase{"Nothing", {}, {}, {}, {}},
        WriterCase{
            "TopLevelAndDelegated", kEveryKind, {}, {kEveryKind.begin(), kEveryKind.end()}, {}},
        // A root rotated after its first use, a timestamp fetched again on
        // a retry: the write queued last is the file that stays.
        WriterCase{"LastWriteOfARoleStays",
                   {{"root", "v1"},
                    {"timestamp", "1"},
                    {"root", "v2"},
                    {"timestamp", "2"},
                    {"snapshot", "s"},
                    {"timestamp", "3"}},
                   {},
                   {{"root", "v2"}, {"timestamp", "3"}, {"snapshot", "s"}},
                   {}},
        WriterCase{"FailuresInTheOrderQueued",
                   {{"targets/x/c", "c"},
                    {"root", "r"},
                    {"targets/x/a", "a"},
                    {"targets/y", "y"},
                    {"targets/x/b", "b"}},
                   {"targets/x"},
                   {{"root", "r"}, {"targets/y", "y"}},
                   {"targets/x/c", "targets/x/a", "targets/x/b"}},
        WriterCase{"ManyRolesBesideOneRewritten", ManyWrites(), {}, ManyFiles(), {}}),
    [](const ::testing::TestParamInfo<WriterCase>& info) { return info.param.name; });

}  // namespace
}  // namespace corvane::tuf
