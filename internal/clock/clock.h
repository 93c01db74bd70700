// The wall clock as a value, so that a test can stand in for it.
#pragma once

#include <chrono>
#include <functional>

namespace corvane::clock {

using Now = std::function<std::chrono::system_clock::time_point()>;

inline std::chrono::system_clock::time_point SystemNow() {
  return std::chrono::system_clock::now();
}

}  // namespace corvane::clock
