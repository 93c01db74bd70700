// A tuf::BodySink that keeps the body in a string, and the length it was
// told to expect.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/tuf/remote.h"

namespace corvane::testutil {

struct StringBody final : tuf::BodySink {
  void Expect(size_t length) override {
    EXPECT_TRUE(bytes.empty()) << "told to expect " << length << " bytes after a piece";
    expected = static_cast<int64_t>(length);
  }
  void Append(std::string_view piece) override { bytes.append(piece); }

  std::string bytes;
  int64_t expected = -1;  // -1 while not told
};

}  // namespace corvane::testutil
