#include "internal/tuf/padded_buffer.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::tuf {
namespace {

// Reads the padding after the bytes, as the parser may: out of bounds under
// the sanitizers when it is missing.
void ExpectPadded(const PaddedBuffer& b) {
  volatile char sink = 0;
  for (size_t i = 0; i < PaddedBuffer::kPadding; ++i) sink = sink ^ b.data()[b.size() + i];
  (void)sink;
}

// Every change keeps the bytes a string would hold, growth included, and the
// padding after them; a buffer moved from is empty and still padded.
TEST(PaddedBufferTest, KeepsItsBytesAndPaddingThroughEveryChange) {
  PaddedBuffer b;
  std::string model;
  auto check = [&](const char* step) {
    EXPECT_EQ(b.view(), model) << step;
    ExpectPadded(b);
  };
  check("empty");
  b.Append("");
  check("nothing appended");
  b.Reserve(3);
  b.Append("abc");
  model += "abc";
  check("within the room reserved");
  for (int i = 0; i < 1000; ++i) {
    const std::string piece(static_cast<size_t>(i % 97), static_cast<char>('a' + i % 26));
    b.Append(piece);
    b.Append('.');
    model += piece + '.';
  }
  check("grown piece by piece");
  b.Resize(10);
  model.resize(10);
  check("cut");
  b.Resize(5000);
  std::fill(b.mutable_data() + 10, b.mutable_data() + 5000, 'z');
  model.resize(5000, 'z');
  check("lengthened and written through mutable_data");

  PaddedBuffer moved(std::move(b));
  EXPECT_EQ(moved.view(), model);
  model.clear();
  check("moved from");
  EXPECT_EQ(PaddedBuffer(std::string(3 << 20, 'x')).view(), std::string(3 << 20, 'x'));
}

}  // namespace
}  // namespace corvane::tuf
