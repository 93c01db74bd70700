// The descriptor-level file calls, on whatever platform the test runs.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "internal/fsutil/fsutil.h"
#include "tests/testutil/temp_dir.h"

namespace corvane::fsutil {
namespace {

// A failed open or read comes back as text in angle brackets, so a comparison with the wanted
// content fails and shows what went wrong. The read is bounded at 1 MiB.
std::string Content(const std::string& path) {
  std::error_code err;
  const File file = Open(path, O_RDONLY, 0, &err);
  if (!file.is_open()) return "<" + Reason(err) + ">";
  std::string out;
  if (file.ReadAll(&out, 1 << 20)) return "<unread>";
  return out;
}

// The ASSERT returns from Put alone, not from the calling test, which goes on with the failure
// recorded. O_TRUNC lets a second Put on the same path replace the old bytes.
void Put(const std::string& path, std::string_view data) {
  std::error_code err;
  const File file = Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666, &err);
  ASSERT_TRUE(file.is_open()) << Reason(err);
  EXPECT_FALSE(file.WriteAll(data));
}

TEST(FilesTest, RenameReplacesAnExistingFileAndNamesMayBeAnyUtf8) {
  testutil::TempDir tmp;
  // The name holds a slash, so two levels of folder are missing and MkdirAll has to make both,
  // with a space and multi-byte characters in them.
  const std::string folder = JoinPath(tmp.path(), "d\xc3\xa9j\xc3\xa0 vu/\xe6\x97\xa5\xe6\x9c\xac");
  ASSERT_FALSE(MkdirAll(folder, 0700));
  ASSERT_FALSE(MkdirAll(folder, 0700)) << "an existing folder is fine";
  const std::string staged = JoinPath(folder, ".staged"),
                    final_name = JoinPath(folder, "\xc3\xa9t\xc3\xa9.txt");
  Put(final_name, "old");
  Put(staged, "new\ncontent\n");  // binary: no line end is rewritten
  ASSERT_FALSE(Rename(staged, final_name));
  EXPECT_EQ(Content(final_name), "new\ncontent\n");
  FileInfo info;
  ASSERT_FALSE(Stat(final_name, &info));
  EXPECT_TRUE(info.regular);
  // "new\n" is 4 bytes and "content\n" is 8. Line ends rewritten as CR LF would make it 14.
  EXPECT_EQ(info.size, 12);
  EXPECT_TRUE(IsNotExist(Stat(staged, &info)));
}

TEST(FilesTest, FailuresNameThePathAndTheReason) {
  testutil::TempDir tmp;
  // The folder "missing" does not exist either, so the lookup already fails at the parent.
  const std::string missing = JoinPath(tmp.path(), "missing/f");
  std::error_code err;
  EXPECT_FALSE(Open(missing, O_RDONLY, 0, &err).is_open());
  EXPECT_TRUE(IsNotExist(err));
  EXPECT_TRUE(PathError("open", missing, err).Text().starts_with("open " + missing + ": "));
  // A folder opened to write, and a file in the way of a folder: the
  // reasons are worded alike on every platform.
  EXPECT_FALSE(Open(tmp.path(), O_WRONLY, 0, &err).is_open());
  EXPECT_EQ(PathError("open", tmp.path(), err).Text(), "open " + tmp.path() + ": is a directory");
  const std::string file = JoinPath(tmp.path(), "file");
  Put(file, "x");
  // The error names the file that stands in the way, not the longer path that was asked for.
  EXPECT_EQ(MkdirAll(JoinPath(file, "sub"), 0700).Text(), "mkdir " + file + ": not a directory");
  EXPECT_TRUE(IsNotExist(Remove(missing)));
}

TEST(FilesTest, AppendingDescriptorsBothWriteAtTheEnd) {
  testutil::TempDir tmp;
  const std::string log = JoinPath(tmp.path(), "log");
  std::error_code err;
  // Each descriptor has its own offset, so the test depends on O_APPEND. Without it, b would start
  // at 0 and overwrite "one\n"; with it, b writes at 4 and a, whose last write ended at 4, goes on
  // at 8.
  File a = Open(log, O_WRONLY | O_CREAT | O_APPEND, 0644, &err);
  File b = Open(log, O_WRONLY | O_APPEND, 0644, &err);
  ASSERT_TRUE(a.is_open());
  ASSERT_TRUE(b.is_open());
  EXPECT_FALSE(a.WriteAll("one\n"));
  EXPECT_FALSE(b.WriteAll("two\n"));
  EXPECT_FALSE(a.WriteAll("three\n"));
  // Still open, the file can be moved aside, as a log rotation does.
  EXPECT_FALSE(Rename(log, log + ".1"));
  EXPECT_FALSE(a.Close());
  EXPECT_FALSE(b.Close());
  EXPECT_EQ(Content(log + ".1"), "one\ntwo\nthree\n");
}

TEST(FilesTest, CreateTempMakesANewFileEachTime) {
  testutil::TempDir tmp;
  // The string is the name's prefix on the way in and the finished path on the way out, so each
  // call needs its own copy.
  std::string first = JoinPath(tmp.path(), "root.json.tmp-"), second = first;
  std::error_code err;
  File f1 = CreateTemp(&first, &err), f2 = CreateTemp(&second, &err);
  ASSERT_TRUE(f1.is_open());
  ASSERT_TRUE(f2.is_open());
  EXPECT_NE(first, second);
  // Six characters are added to the prefix.
  EXPECT_EQ(first.size(), JoinPath(tmp.path(), "root.json.tmp-").size() + 6);
  EXPECT_FALSE(f1.WriteAll("x"));
  FileInfo info;
  ASSERT_FALSE(f1.Stat(&info));
  EXPECT_EQ(info.size, 1);
  // Assigning an empty File closes the descriptor held before, so both files are closed when their
  // names are removed.
  f1 = File();
  f2 = File();
  EXPECT_FALSE(Remove(first));
  EXPECT_FALSE(Remove(second));
}

// A file's reads: a whole rest within the bound, a bound exceeded, a count
// that the file is too short for.
TEST(FilesTest, ReadsStopAtTheBoundAndAtTheEnd) {
  testutil::TempDir tmp;
  const std::string path = JoinPath(tmp.path(), "f");
  Put(path, "0123456789");
  std::error_code err;
  const File file = Open(path, O_RDONLY, 0, &err);
  ASSERT_TRUE(file.is_open()) << Reason(err);
  char head[4];
  // This moves the file position to 4, which is where the ReadAll below starts.
  ASSERT_FALSE(file.ReadFull(head, sizeof head));
  EXPECT_EQ(std::string_view(head, sizeof head), "0123");
  std::string rest = "kept:";
  // ReadAll appends to what the string holds. The bound of 11 is the length of the result, 5
  // characters kept plus 6 read.
  EXPECT_FALSE(file.ReadAll(&rest, 11));
  EXPECT_EQ(rest, "kept:456789");
  EXPECT_EQ(file.ReadFull(head, 1), std::errc::io_error) << "at the end";

  std::string whole;
  // The bound is inclusive: ten bytes pass a limit of 10 and fail a limit of 9.
  EXPECT_FALSE(ReadFileContents(path, 10, &whole));
  EXPECT_EQ(whole, "0123456789");
  EXPECT_EQ(ReadFileContents(path, 9, &whole), std::errc::file_too_large);
}

}  // namespace
}  // namespace corvane::fsutil
