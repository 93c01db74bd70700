// The descriptor-level file calls, on whatever platform the test runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "internal/fsutil/fsutil.h"
#include "tests/testutil/temp_dir.h"

namespace corvane::fsutil {
namespace {

// A failed open comes back as its reason in angle brackets, so a comparison against expected
// content prints why it failed instead of showing an empty string.
std::string Content(const std::string& path) {
  std::error_code err;
  const int fd = Open(path, O_RDONLY, 0, &err);
  if (fd < 0) return "<" + Reason(err) + ">";
  std::string out;
  char buf[256];
  // Both 0 at end of file and -1 on a read error end the loop. Appending by count keeps any zero
  // bytes in the data.
  for (int n; (n = static_cast<int>(::read(fd, buf, sizeof buf))) > 0;) out.append(buf, n);
  ::close(fd);
  return out;
}

// Returns void because ASSERT_GE needs that; a failed open leaves this helper only, and the
// calling test goes on.
void Put(const std::string& path, std::string_view data) {
  std::error_code err;
  const int fd = Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666, &err);
  ASSERT_GE(fd, 0) << Reason(err);
  EXPECT_EQ(WriteAll(fd, data), 0);
  ::close(fd);
}

TEST(FilesTest, RenameReplacesAnExistingFileAndNamesMayBeAnyUtf8) {
  testutil::TempDir tmp;
  // Two nested folders whose names hold a space and UTF-8 sequences of two and three bytes, so one
  // MkdirAll call has to make both.
  const std::string folder = JoinPath(tmp.path(), "d\xc3\xa9j\xc3\xa0 vu/\xe6\x97\xa5\xe6\x9c\xac");
  // The returned error tests true on failure, so ASSERT_FALSE here means the call must succeed.
  ASSERT_FALSE(MkdirAll(folder, 0700));
  ASSERT_FALSE(MkdirAll(folder, 0700)) << "an existing folder is fine";
  const std::string staged = JoinPath(folder, ".staged"), final_name = JoinPath(folder, "\xc3\xa9t\xc3\xa9.txt");
  Put(final_name, "old");
  Put(staged, "new\ncontent\n");  // binary: no line end is rewritten
  ASSERT_FALSE(Rename(staged, final_name));
  EXPECT_EQ(Content(final_name), "new\ncontent\n");
  FileInfo info;
  ASSERT_FALSE(Stat(final_name, &info));
  EXPECT_TRUE(info.regular);
  // 3 + 1 + 7 + 1 bytes; it would be 14 if each "\n" had been written as "\r\n".
  EXPECT_EQ(info.size, 12);
  EXPECT_TRUE(IsNotExist(Stat(staged, &info)));
}

TEST(FilesTest, FailuresNameThePathAndTheReason) {
  testutil::TempDir tmp;
  const std::string missing = JoinPath(tmp.path(), "missing/f");
  std::error_code err;
  EXPECT_LT(Open(missing, O_RDONLY, 0, &err), 0);
  EXPECT_TRUE(IsNotExist(err));
  // Only the operation and path are compared, since the rest is the system's own wording.
  EXPECT_TRUE(PathError("open", missing, err).Text().starts_with("open " + missing + ": "));
  // A folder opened to write, and a file in the way of a folder: the
  // reasons are worded alike on every platform.
  EXPECT_LT(Open(tmp.path(), O_WRONLY, 0, &err), 0);
  EXPECT_EQ(PathError("open", tmp.path(), err).Text(), "open " + tmp.path() + ": is a directory");
  const std::string file = JoinPath(tmp.path(), "file");
  Put(file, "x");
  // The error names the part that is in the way, "file", and not the full path that was asked for.
  EXPECT_EQ(MkdirAll(JoinPath(file, "sub"), 0700).Text(), "mkdir " + file + ": not a directory");
  EXPECT_TRUE(IsNotExist(Remove(missing)));
}

TEST(FilesTest, AppendingDescriptorsBothWriteAtTheEnd) {
  testutil::TempDir tmp;
  const std::string log = JoinPath(tmp.path(), "log");
  std::error_code err;
  const int a = Open(log, O_WRONLY | O_CREAT | O_APPEND, 0644, &err);
  // No O_CREAT here: this open relies on the one above having made the file.
  const int b = Open(log, O_WRONLY | O_APPEND, 0644, &err);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_EQ(WriteAll(a, "one\n"), 0);
  EXPECT_EQ(WriteAll(b, "two\n"), 0);
  // The first descriptor has written 4 bytes so far, so without O_APPEND this line would land at
  // offset 4, on top of "two\n".
  EXPECT_EQ(WriteAll(a, "three\n"), 0);
  // Still open, the file can be moved aside, as a log rotation does.
  EXPECT_FALSE(Rename(log, log + ".1"));
  ::close(a);
  ::close(b);
  EXPECT_EQ(Content(log + ".1"), "one\ntwo\nthree\n");
}

TEST(FilesTest, CreateTempMakesANewFileEachTime) {
  testutil::TempDir tmp;
  // The argument is a prefix on the way in and the full name on the way out, which is why two
  // copies of it are needed.
  std::string first = JoinPath(tmp.path(), "root.json.tmp-"), second = first;
  std::error_code err;
  const int f1 = CreateTemp(&first, &err), f2 = CreateTemp(&second, &err);
  ASSERT_GE(f1, 0);
  ASSERT_GE(f2, 0);
  EXPECT_NE(first, second);
  // Six characters are added to the prefix.
  EXPECT_EQ(first.size(), JoinPath(tmp.path(), "root.json.tmp-").size() + 6);
  EXPECT_EQ(WriteAll(f1, "x"), 0);
  FileInfo info;
  ASSERT_FALSE(Stat(f1, &info));
  EXPECT_EQ(info.size, 1);
  ::close(f1);
  ::close(f2);
  EXPECT_FALSE(Remove(first));
  EXPECT_FALSE(Remove(second));
}

}  // namespace
}  // namespace corvane::fsutil
