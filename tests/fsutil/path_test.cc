// Both platforms' path rules are checked on either; the program uses its own.
#include <gtest/gtest.h>

#include "internal/fsutil/fsutil.h"

namespace corvane::fsutil {
namespace {

// An input path and the result wanted for it, used for CleanPath and for DirName.
struct Case {
  const char* in;
  const char* want;
};

// For example, "c:/a//b\\./c\\" has its slashes turned, its empty and "." elements dropped and its
// last separator removed, while the drive letter keeps its case.
TEST(PathTest, WindowsClean) {
  const Case cases[] = {
      {"", "."},
      {"C:\\a\\..\\b", "C:\\b"},
      {"a/b/../c", "a\\c"},
      {"c:/a//b\\./c\\", "c:\\a\\b\\c"},
      {"C:\\..\\a", "C:\\a"},  // ".." stops at the drive's root
      {"C:..\\a", "C:..\\a"},  // a drive's current folder has a parent
      {"C:", "C:."},
      {"C:\\", "C:\\"},
      {"\\\\host\\share\\..\\x", "\\\\host\\share\\x"},
      {"//host/share/a/../b", "\\\\host\\share\\b"},
      {"\\\\host\\share", "\\\\host\\share"},
      {"\\a\\..\\..\\b", "\\b"},
      {"a\\..\\..", ".."},
      {"./c:x", ".\\c:x"},  // stays relative, not drive c:
  };
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in, PathStyle::kWindows), c.want) << c.in;
}

TEST(PathTest, WindowsJoinAndDir) {
  const PathStyle w = PathStyle::kWindows;
  EXPECT_EQ(JoinPath("C:\\dl", "dir/file.txt", w), "C:\\dl\\dir\\file.txt");
  // A leading separator in the second part does not restart at the root; the result stays under
  // dl.
  EXPECT_EQ(JoinPath("dl/", "/etc/passwd", w), "dl\\etc\\passwd");
  EXPECT_EQ(JoinPath("dl", "\\\\host\\share\\f", w), "dl\\host\\share\\f");  // lands below
  EXPECT_EQ(JoinPath("C:", "\\f", w), "C:f");  // below the drive's current folder
  EXPECT_EQ(JoinPath("\\\\host\\share", "f", w), "\\\\host\\share\\f");
  // The joined path is cleaned too, so ".." takes b away.
  EXPECT_EQ(JoinPath("a\\b", "..\\c", w), "a\\c");
  // A folder loses its trailing separator unless it is a root: "C:\\f" gives "C:\\", but
  // "C:\\dl\\sub\\f" gives "C:\\dl\\sub".
  const Case dirs[] = {
      {"C:\\dl\\sub\\f", "C:\\dl\\sub"},           {"C:\\f", "C:\\"},  {"C:f", "C:."}, {"f", "."},
      {"\\\\host\\share\\f", "\\\\host\\share\\"}, {"a/b\\c", "a\\b"},
  };
  for (const Case& c : dirs) EXPECT_EQ(DirName(c.in, w), c.want) << c.in;
}

// Here a backslash is an ordinary character, so "a\\..\\b" is a single name with no ".." element
// in it, and "C:" is a plain folder name.
TEST(PathTest, PosixKeepsBackslashesAndColons) {
  const PathStyle p = PathStyle::kPosix;
  EXPECT_EQ(CleanPath("a\\..\\b", p), "a\\..\\b");
  EXPECT_EQ(CleanPath("C:/a/../b", p), "C:/b");
  EXPECT_EQ(JoinPath("dl", "a\\b", p), "dl/a\\b");
  EXPECT_EQ(DirName("/f", p), "/");
}

// Without a style argument the calls follow the platform's own rules. A slash separates on both, a
// backslash on Windows alone.
TEST(PathTest, NativeSeparator) {
  const std::string s(1, kSeparator);
  EXPECT_EQ(JoinPath("dl", "dir/file.txt"), "dl" + s + "dir" + s + "file.txt");
  EXPECT_TRUE(IsSeparator('/'));
  EXPECT_EQ(IsSeparator('\\'), kNativeStyle == PathStyle::kWindows);
}

}  // namespace
}  // namespace corvane::fsutil
