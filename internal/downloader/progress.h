// A progress line for a running download: bytes so far, rate, and time left
// when the length is known, redrawn in place on a terminal.
//
// It draws only when its descriptor (standard error by default) is a
// terminal, at most kRedrawInterval apart and not before kRedrawInterval has
// passed (a short download shows nothing), and erases itself on Erase or
// destruction, so that the next line written to the terminal starts clean.
// It never writes a newline.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace corvane::downloader {

inline constexpr std::chrono::milliseconds kRedrawInterval{250};

// The text of the line, e.g. "12.5 MiB of 100.0 MiB (12%), 25.0 MiB/s, 4 s
// left" or, without a known total (total < 0), "12.5 MiB, 25.0 MiB/s".
// The rate is the mean since the start; it and the time left are omitted
// while no time has passed or nothing has arrived.
std::string FormatProgress(int64_t bytes, int64_t total, std::chrono::nanoseconds elapsed);

// What a caller is told of a running transfer, for a progress display.
// Every member is optional.
struct TransferObserver {
  // The body begins; its declared length, -1 when unknown.
  std::function<void(int64_t length)> started;
  // `n` more bytes of it were written.
  std::function<void(size_t n)> arrived;
  // The transfer is over, however it ended; called before anything else is
  // logged or printed.
  std::function<void()> ended;
};

class ProgressLine {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Draws on `fd` (not owned) if it is a terminal; `clock` is for tests.
  explicit ProgressLine(int fd = 2, Clock clock = nullptr);
  ~ProgressLine() { Erase(); }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // The transfer begins; `total` is the declared length, -1 when unknown.
  void Start(int64_t total);
  // `n` more bytes arrived.
  void Add(size_t n);
  // Removes the line if one is shown.
  void Erase();

  bool enabled() const { return enabled_; }

  // Start, Add and Erase as an observer of a transfer; nothing when the line
  // is not enabled. The line must outlive the transfer.
  TransferObserver Observer();

 private:
  std::chrono::steady_clock::time_point Now() const;
  void Draw(std::string text);

  int fd_;
  Clock clock_;
  bool enabled_;
  bool started_ = false;
  int64_t total_ = -1;
  int64_t bytes_ = 0;
  std::chrono::steady_clock::time_point start_, next_draw_;
  size_t shown_ = 0;  // width of the line on screen, 0 when none
};

}  // namespace corvane::downloader
