// A threads::Starter for a system with no thread to give: every start fails
// as std::thread does then.
#pragma once

#include <functional>
#include <system_error>
#include <thread>

namespace corvane::testutil {

inline std::thread NoThreadLeft(std::function<void()>) {
  throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

}  // namespace corvane::testutil
