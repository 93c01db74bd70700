// OpenRegular on the kinds of file that only POSIX systems have by name, and
// who closes a File's descriptor.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/fsutil/fsutil.h"
#include "tests/testutil/temp_dir.h"

namespace corvane::fsutil {
namespace {

// A FIFO, read or not, or a device is refused without waiting for a peer;
// a regular file comes back as a blocking descriptor.
TEST(FilesPosixTest, OpenRegularTakesOnlyARegularFile) {
  testutil::TempDir tmp;
  const std::string fifo = tmp / "fifo", file = tmp / "file";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  testutil::WriteFile(file, "");
  File reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK));
  ASSERT_TRUE(reader.is_open());
  struct Case {
    std::string path;
    int flags;
    bool regular;
  } cases[] = {
      {fifo, O_WRONLY | O_APPEND, false},  // with a reader
      {fifo, O_RDONLY, false},
      {"/dev/null", O_WRONLY, false},
      {file, O_WRONLY | O_APPEND, true},
      {tmp / "new", O_WRONLY | O_CREAT | O_APPEND, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::error_code err;
    const File file = OpenRegular(c.path, c.flags, 0600, &err);
    if (!c.regular) {
      EXPECT_FALSE(file.is_open());
      EXPECT_EQ(err, NotRegularFile());
      EXPECT_EQ(PathError("open", c.path, err).Text(), "open " + c.path + ": not a regular file");
      continue;
    }
    ASSERT_TRUE(file.is_open()) << Reason(err);
    EXPECT_EQ(::fcntl(file.fd(), F_GETFL) & O_NONBLOCK, 0);
  }
  ASSERT_FALSE(reader.Close());
  // Without a reader, the open for writing would wait for one.
  std::error_code err;
  EXPECT_FALSE(OpenRegular(fifo, O_WRONLY, 0, &err).is_open());
  EXPECT_EQ(err, NotRegularFile());
}

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// The descriptor is closed once, by whichever File holds it last, and not at
// all once released.
TEST(FilesPosixTest, AFileClosesItsDescriptorOnce) {
  testutil::TempDir tmp;
  const std::string path = tmp / "f";
  testutil::WriteFile(path, "");
  std::error_code err;
  File first = Open(path, O_RDONLY, 0, &err);
  const int fd = first.fd();
  ASSERT_TRUE(IsOpen(fd));
  File second = std::move(first);
  EXPECT_FALSE(first.is_open());
  EXPECT_EQ(second.fd(), fd);
  second = Open(path, O_RDONLY, 0, &err);  // assigned over: the old one goes
  EXPECT_FALSE(IsOpen(fd));
  const int other = second.fd();
  { File moved(std::move(second)); }
  EXPECT_FALSE(IsOpen(other));
  EXPECT_FALSE(second.Close()) << "nothing to close";

  const int kept = Open(path, O_RDONLY, 0, &err).Release();
  EXPECT_TRUE(IsOpen(kept));
  EXPECT_FALSE(File(kept).Close());
  EXPECT_FALSE(IsOpen(kept));
}

}  // namespace
}  // namespace corvane::fsutil
