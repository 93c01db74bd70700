/*
 * Turns byte counts and elapsed time into one line of text and keeps that line drawn on a
 * terminal. Start records the total and the start time, Add sums the bytes and redraws once the
 * next redraw is due, and Erase blanks the line. All of it hangs on the terminal check in the
 * constructor: without a terminal Start does nothing, so Add returns at once and Erase finds no
 * width to blank. Observer hands out callbacks that hold a pointer to the line.
 */
#include "internal/downloader/progress.h"

#include <cmath>
#include <cstdio>

#include "internal/fsutil/fsutil.h"

namespace corvane::downloader {
namespace {

// Bytes print without decimals up to 1023; 1023.5 would round to "1024 B", so it becomes "1.0 KiB"
// instead.
std::string Size(double bytes) {
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  char buf[32];
  if (bytes < 1023.5) {
    std::snprintf(buf, sizeof buf, "%.0f B", bytes);
    return buf;
  }
  // -1 because the first division already yields KiB. 1048570 bytes give 1023.99, so a second
  // division makes "1.0 MiB". Index 4 is the last unit, and larger values stay in PiB.
  int unit = -1;
  // Rounding to one decimal may reach 1024.0: move up a unit then.
  do {
    bytes /= 1024;
    ++unit;
  } while (unit < 4 && bytes >= 1023.95);
  std::snprintf(buf, sizeof buf, "%.1f %s", bytes, kUnits[unit]);
  return buf;
}

std::string Duration(double seconds) {
  // Rounded up: "0 s left" would read as done.
  const int64_t s = static_cast<int64_t>(std::ceil(seconds));
  char buf[48];
  if (s < 60) {
    std::snprintf(buf, sizeof buf, "%lld s", static_cast<long long>(s));
  } else if (s < 3600) {
    std::snprintf(buf, sizeof buf, "%lld min %02lld s", static_cast<long long>(s / 60),
                  static_cast<long long>(s % 60));
  } else {
    // Leftover seconds are dropped: 3725 s gives "1 h 02 min".
    std::snprintf(buf, sizeof buf, "%lld h %02lld min", static_cast<long long>(s / 3600),
                  static_cast<long long>(s / 60 % 60));
  }
  return buf;
}

}  // namespace

std::string FormatProgress(int64_t bytes, int64_t total, std::chrono::nanoseconds elapsed) {
  std::string out = Size(static_cast<double>(bytes));
  if (total >= 0) {
    out += " of " + Size(static_cast<double>(total));
    if (total > 0) {
      // Integer division rounds down, so 999 of 1000 bytes is 99% and 100% appears only when
      // everything arrived. A body longer than declared stays at 100%.
      const int64_t pct = bytes >= total ? 100 : bytes * 100 / total;
      out += " (" + std::to_string(pct) + "%)";
    }
  }
  const double seconds = std::chrono::duration<double>(elapsed).count();
  if (seconds <= 0 || bytes <= 0) return out;
  const double rate = static_cast<double>(bytes) / seconds;
  out += ", " + Size(rate) + "/s";
  if (total >= 0 && bytes < total) {
    out += ", " + Duration(static_cast<double>(total - bytes) / rate) + " left";
  }
  return out;
}

ProgressLine::ProgressLine(int fd, Clock clock)
    : fd_(fd), clock_(std::move(clock)), enabled_(fsutil::IsTerminal(fd)) {}

std::chrono::steady_clock::time_point ProgressLine::Now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void ProgressLine::Start(int64_t total) {
  if (!enabled_) return;
  started_ = true;
  total_ = total;
  bytes_ = 0;
  start_ = Now();
  next_draw_ = start_ + kRedrawInterval;
}

void ProgressLine::Add(size_t n) {
  if (!started_) return;
  bytes_ += static_cast<int64_t>(n);
  const auto now = Now();
  if (now < next_draw_) return;
  // Counted from now, not from the missed due time, so a stall is not followed by a burst of
  // redraws.
  next_draw_ = now + kRedrawInterval;
  Draw(FormatProgress(bytes_, total_, now - start_));
}

void ProgressLine::Draw(std::string text) {
  // Overwrite what a longer previous line left behind.
  const size_t width = text.size();
  if (width < shown_) text.append(shown_ - width, ' ');
  std::string line(1, '\r');
  line += text;
  (void)fsutil::WriteAll(fd_, line);  // the line is a courtesy: failures are ignored
  // The width without the padding, since the padding leaves only blanks on screen.
  shown_ = width;
}

TransferObserver ProgressLine::Observer() {
  if (!enabled_) return {};
  return {[this](int64_t total) { Start(total); }, [this](size_t n) { Add(n); },
          [this] { Erase(); }};
}

void ProgressLine::Erase() {
  if (shown_ == 0) return;
  std::string blank(1, '\r');
  blank.append(shown_, ' ').push_back('\r');
  (void)fsutil::WriteAll(fd_, blank);
  shown_ = 0;
}

}  // namespace corvane::downloader
