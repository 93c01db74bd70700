// Runs one fuzz target's entry point on its whole corpus: its seeds
// (fuzz/corpus/<target>/, which every target must have) and the inputs its
// fuzzing found crashing (kept here, in a folder named after the target, when
// there are any). A crash, a sanitizer report or a failed check ends the test
// process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/testutil/files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> Inputs(const fs::path& dir) {
  std::vector<fs::path> files;
  if (!fs::is_directory(dir)) return files;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

void RunAll(const fs::path& dir) {
  for (const fs::path& file : Inputs(dir)) {
    SCOPED_TRACE(file.string());
    const std::string input = corvane::testutil::ReadFile(file);
    // A copy of exactly the input's size, so that reads past its end show.
    std::vector<uint8_t> exact(input.begin(), input.end());
    EXPECT_EQ(LLVMFuzzerTestOneInput(exact.data(), exact.size()), 0);
  }
}

const fs::path kSource = CORVANE_SOURCE_DIR;

TEST(FUZZ_SUITE, CorpusRunsClean) {
  const fs::path seeds = kSource / "fuzz/corpus" / FUZZ_TARGET_NAME;
  ASSERT_FALSE(Inputs(seeds).empty()) << "no seeds in " << seeds;
  RunAll(seeds);
  RunAll(kSource / "tests/fuzz_regressions" / FUZZ_TARGET_NAME);
}

}  // namespace
