#include "internal/downloader/progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace corvane::downloader {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int64_t kMiB = 1024 * 1024;

TEST(FormatProgressTest, Table) {
  struct Case {
    int64_t bytes, total;
    std::chrono::nanoseconds elapsed;
    const char* want;
  };
  const Case cases[] = {
      {0, -1, seconds(0), "0 B"},
      {0, 100, seconds(0), "0 B of 100 B (0%)"},
      {512, -1, seconds(1), "512 B, 512 B/s"},
      {1023, -1, seconds(0), "1023 B"},
      {1024, -1, seconds(0), "1.0 KiB"},
      {1536, 4096, seconds(0), "1.5 KiB of 4.0 KiB (37%)"},
      {kMiB - 1, -1, seconds(0), "1.0 MiB"},  // rounds up into the next unit
      {10 * kMiB, 100 * kMiB, seconds(2), "10.0 MiB of 100.0 MiB (10%), 5.0 MiB/s, 18 s left"},
      {10 * kMiB, -1, seconds(2), "10.0 MiB, 5.0 MiB/s"},
      {kMiB, 1024 * kMiB, seconds(1), "1.0 MiB of 1.0 GiB (0%), 1.0 MiB/s, 17 min 03 s left"},
      {kMiB, 8192 * kMiB, seconds(1), "1.0 MiB of 8.0 GiB (0%), 1.0 MiB/s, 2 h 16 min left"},
      {999, 1000, seconds(1), "999 B of 1000 B (99%), 999 B/s, 1 s left"},  // never "0 s"
      {100, 100, milliseconds(500), "100 B of 100 B (100%), 200 B/s"},
      {150, 100, seconds(1), "150 B of 100 B (100%), 150 B/s"},  // more than declared
      {0, 0, seconds(1), "0 B of 0 B"},
      {5, -1, milliseconds(0), "5 B"},
      {3 * 1024 * 1024 * kMiB, -1, seconds(1), "3.0 TiB, 3.0 TiB/s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatProgress(c.bytes, c.total, c.elapsed), c.want) << c.bytes << " of " << c.total;
  }
}

// A pseudo-terminal: the line is drawn where a user would see it.
class Pty {
 public:
  Pty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
  }
  ~Pty() {
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }
  int slave() const { return slave_; }
  // Everything written to the slave so far.
  std::string Drain() {
    std::string out;
    char buf[4096];
    pollfd p{master_, POLLIN, 0};
    while (::poll(&p, 1, 100) > 0 && (p.revents & POLLIN)) {
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
};

TEST(ProgressLineTest, RedrawsInPlaceAtMostEveryIntervalAndErases) {
  Pty pty;
  ASSERT_GE(pty.slave(), 0);
  std::chrono::steady_clock::time_point now{};
  ProgressLine line(pty.slave(), [&] { return now; });
  ASSERT_TRUE(line.enabled());

  line.Start(4000);
  line.Add(1000);  // too early: a short download shows nothing
  EXPECT_EQ(pty.Drain(), "");
  now += milliseconds(250);
  line.Add(1000);
  EXPECT_EQ(pty.Drain(), "\r2.0 KiB of 3.9 KiB (50%), 7.8 KiB/s, 1 s left");
  now += milliseconds(100);
  line.Add(1000);  // within the interval: not redrawn
  EXPECT_EQ(pty.Drain(), "");
  now += milliseconds(150);
  line.Add(1000);  // shorter text: blanks cover the rest of the old one
  EXPECT_EQ(pty.Drain(), "\r3.9 KiB of 3.9 KiB (100%), 7.8 KiB/s" + std::string(9, ' '));
  line.Erase();
  EXPECT_EQ(pty.Drain(), "\r" + std::string(36, ' ') + "\r");
  line.Erase();  // nothing shown: nothing written
  EXPECT_EQ(pty.Drain(), "");
}

TEST(ProgressLineTest, SilentWhenNotATerminal) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::chrono::steady_clock::time_point now{};
  {
    ProgressLine line(fds[1], [&] { return now; });
    EXPECT_FALSE(line.enabled());
    line.Start(-1);
    for (int i = 0; i < 10; ++i) {
      now += seconds(1);
      line.Add(1000);
    }
  }
  ::close(fds[1]);
  char c;
  EXPECT_EQ(::read(fds[0], &c, 1), 0);
  ::close(fds[0]);
}

}  // namespace
}  // namespace corvane::downloader
