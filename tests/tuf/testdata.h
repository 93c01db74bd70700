// Shared helpers of the trust-client tests: captured server bytes and a
// pinned clock.
#pragma once

#include <chrono>
#include <string>

#include "internal/tuf/metadata.h"
#include "tests/testutil/files.h"

namespace corvane::tuf::testing {

// The repository name the captured files were published under.
inline const std::string kFilesGun = "MTI3LjAuMC4xOjgwODAvZmlsZXM=";
inline const std::string kSlashGun = "MTI3LjAuMC4xOjgwODAvZmlsZXM/eD0+fg==";

inline std::string ReadTestData(const std::string& rel) {
  return testutil::ReadFile(std::string(CORVANE_SOURCE_DIR) + "/tests/tuf/testdata/" + rel);
}

inline std::chrono::system_clock::time_point TimeOf(const std::string& rfc3339) {
  Instant t;
  ParseTime(rfc3339, &t);
  return std::chrono::system_clock::time_point(std::chrono::seconds(t.seconds));
}

// A few hours after the captures were made: everything in them is valid then.
inline std::chrono::system_clock::time_point CaptureTime() {
  return TimeOf("2026-12-14T12:00:00Z");
}

}  // namespace corvane::tuf::testing
