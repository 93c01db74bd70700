// The dates of signed metadata: read as RFC 3339, written as the trust
// server's error texts show them. Plain functions of their arguments, safe on
// any thread.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::tuf {

// A point in time with the range of metadata dates (years 1 to 9999), which
// system_clock's nanosecond time_point cannot hold.
struct Instant {
  int64_t seconds = 0;  // since the Unix epoch
  int32_t nanos = 0;
  friend auto operator<=>(const Instant&, const Instant&) = default;
};
Instant ToInstant(std::chrono::system_clock::time_point t);
// RFC 3339 ("2026-12-28T06:03:18.919381673Z", or with a numeric offset).
bool ParseTime(std::string_view text, Instant* out);
// "Mon Jan 2 15:04:05 UTC 2006": weekday, month, unpadded day, time, zone, year.
std::string FormatTime(Instant t);
// t plus six calendar months (a day past the month's end rolls over).
Instant AddSixMonths(Instant t);

}  // namespace corvane::tuf
