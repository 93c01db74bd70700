/*
 * Checks the text of a download's progress and how it is drawn on a terminal. The formatting is
 * tested as a pure function of bytes, total and elapsed time. The drawing tests feed byte counts
 * to a line whose clock they advance by hand, then compare exactly what reached the descriptor.
 */
#include "internal/downloader/progress.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/testutil/terminal.h"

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
  // A total of -1 means unknown, which drops the percentage and the time left. Percentages round
  // down: 1536 of 4096 is 37.5%, shown as 37%. With 1023 MiB to go at 1 MiB/s, 1023 s reads as 17
  // min 03 s.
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

TEST(ProgressLineTest, RedrawsInPlaceAtMostEveryIntervalAndErases) {
  testutil::Pty pty;
  ASSERT_GE(pty.slave(), 0);
  std::chrono::steady_clock::time_point now{};
  // The clock is captured by reference, so each change to now takes effect without sleeping.
  ProgressLine line(pty.slave(), [&] { return now; });
  ASSERT_TRUE(line.enabled());

  line.Start(4000);
  line.Add(1000);  // too early: a short download shows nothing
  EXPECT_EQ(pty.Drain(), "");
  now += milliseconds(250);
  line.Add(1000);
  // 2000 bytes in 250 ms is 8000 B/s, or 7.8 KiB/s; the remaining 0.25 s shows as 1 s.
  EXPECT_EQ(pty.Drain(), "\r2.0 KiB of 3.9 KiB (50%), 7.8 KiB/s, 1 s left");
  now += milliseconds(100);
  line.Add(1000);  // within the interval: not redrawn
  EXPECT_EQ(pty.Drain(), "");
  now += milliseconds(150);
  line.Add(1000);  // shorter text: blanks cover the rest of the old one
  // The old text had 45 characters and this one has 36, hence nine blanks.
  EXPECT_EQ(pty.Drain(), "\r3.9 KiB of 3.9 KiB (100%), 7.8 KiB/s" + std::string(9, ' '));
  line.Erase();
  EXPECT_EQ(pty.Drain(), "\r" + std::string(36, ' ') + "\r");
  line.Erase();  // nothing shown: nothing written
  EXPECT_EQ(pty.Drain(), "");
}

TEST(ProgressLineTest, SilentWhenNotATerminal) {
  testutil::Pipe pipe;
  ASSERT_TRUE(pipe.write.is_open());
  std::chrono::steady_clock::time_point now{};
  {
    // The inner scope destroys the line before the pipe is checked, so output from its destructor
    // would fail the test too.
    ProgressLine line(pipe.write.fd(), [&] { return now; });
    EXPECT_FALSE(line.enabled());
    line.Start(-1);
    for (int i = 0; i < 10; ++i) {
      now += seconds(1);
      line.Add(1000);
    }
  }
  EXPECT_TRUE(pipe.CloseAndFindEmpty());
}

}  // namespace
}  // namespace corvane::downloader
