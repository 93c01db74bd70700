// Whole-text matching with std::regex (ECMAScript), the same on every
// platform: GoogleTest's MatchesRegex takes POSIX expressions on Linux but
// only a small dialect of its own on Windows.
#pragma once

#include <gmock/gmock.h>

#include <regex>
#include <string>

namespace corvane::testutil {

MATCHER_P(FullyMatches, pattern,
          std::string(negation ? "doesn't match" : "matches") + " regular expression \"" +
              std::string(pattern) + "\"") {
  return std::regex_match(std::string(arg), std::regex(std::string(pattern)));
}

}  // namespace corvane::testutil
