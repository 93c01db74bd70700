#include "internal/strutil/strutil.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::strutil {
namespace {

// What reaches a terminal: nothing that can move the cursor, clear the
// screen or start an escape sequence, and readable text unchanged.
TEST(EscapeControlsTest, ControlCharactersBecomeHexEscapes) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"plain text, ünïcødé €, 日本", "plain text, ünïcødé €, 日本"},
      {"two\n\tlines", "two\n\tlines"},
      {"\x1b[2K\rdone.", "\\x1b[2K\\x0ddone."},
      {std::string("nul\0bel\a", 8), "nul\\x00bel\\x07"},
      {"\x1f \x7f", "\\x1f \\x7f"},
      // C1 as UTF-8 (U+0085, U+009B); the byte 0x9b or 0x85 inside a longer
      // character is not touched.
      {"\xc2\x85 \xc2\x9bK", "\\x85 \\x9bK"},
      {"\xe2\x80\x9b \xe0\xa1\x85", "\xe2\x80\x9b \xe0\xa1\x85"},
      {"\xc2\xa0 nbsp", "\xc2\xa0 nbsp"},
      // Lone bytes 0x80..0x9f (C1 to an 8-bit terminal); other invalid bytes
      // pass as they are.
      {"\x9bK \x80", "\\x9bK \\x80"},
      {"caf\xe9 \xff", "caf\xe9 \xff"},
      // A backslash is text.
      {"C:\\dir\\x1b", "C:\\dir\\x1b"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControls(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace corvane::strutil
