// Folder creation on Windows paths, whose roots can be network shares.
#include <gtest/gtest.h>

#include "internal/fsutil/fsutil.h"

namespace corvane::fsutil {
namespace {

// A share, like a drive, is the root of its paths: MkdirAll never makes one,
// nor its host above it. A missing share is the failure, named as given.
TEST(FilesWindowsTest, MkdirAllStopsAtAShare) {
  struct Case {
    std::string path;
    std::string named;
  } cases[] = {
      {"\\\\corvane-nohost\\share\\dir", "\\\\corvane-nohost\\share"},
      {"\\\\corvane-nohost\\share\\a\\\\b\\", "\\\\corvane-nohost\\share"},
      {"//corvane-nohost/share/dir", "//corvane-nohost/share"},
      {"\\\\corvane-nohost\\share", "\\\\corvane-nohost\\share"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string text = MkdirAll(c.path, 0700).Text();
    EXPECT_TRUE(text.starts_with("mkdir " + c.named + ": ")) << text;
  }
}

}  // namespace
}  // namespace corvane::fsutil
