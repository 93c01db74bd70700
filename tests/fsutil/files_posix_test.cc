// OpenRegular on the kinds of file that only POSIX systems have by name.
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
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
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
    const int fd = OpenRegular(c.path, c.flags, 0600, &err);
    if (!c.regular) {
      EXPECT_LT(fd, 0);
      EXPECT_EQ(err, NotRegularFile());
      EXPECT_EQ(PathError("open", c.path, err).Text(), "open " + c.path + ": not a regular file");
      continue;
    }
    ASSERT_GE(fd, 0) << Reason(err);
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    ::close(fd);
  }
  ::close(reader);
  // Without a reader, the open for writing would wait for one.
  std::error_code err;
  EXPECT_LT(OpenRegular(fifo, O_WRONLY, 0, &err), 0);
  EXPECT_EQ(err, NotRegularFile());
}

}  // namespace
}  // namespace corvane::fsutil
