// The reader's conversions and path cleaning.
#include "internal/service/config/reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "internal/service/config/value.h"

namespace corvane::config {
namespace {

// Failure gives 0 and cannot be told from the input "0". The sign comes before the base prefix, so
// -0x10 is -16 but 0x-5 fails. The negative range reaches one further: 9223372036854775808 is
// accepted only with a minus sign.
TEST(ParseIntegerTest, Table) {
  const struct {
    const char* in;
    int64_t want;
  } cases[] = {
      {"0", 0},
      {"5000", 5000},
      {"+42", 42},
      {"-42", -42},
      {"0x10", 16},
      {"0X1f", 31},
      {"-0x10", -16},
      {"0o17", 15},
      {"017", 15},
      {"-017", -15},
      {"0b101", 5},
      {"00", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"0x7fffffffffffffff", INT64_MAX},
      // Everything below is not an integer in this notation, or out of range.
      {"9223372036854775808", 0},
      {"-9223372036854775809", 0},
      {"0x8000000000000000", 0},
      {"99999999999999999999999", 0},
      {"", 0},
      {"-", 0},
      {"+", 0},
      {"0x", 0},
      {"0b", 0},
      {"08", 0},
      {"0b2", 0},
      {"abc", 0},
      {" 5", 0},
      {"5 ", 0},
      {"5.0", 0},
      {"1e3", 0},
      {"1_000", 0},
      {"--5", 0},
      {"+-5", 0},
      {"0x-5", 0},
      {"0x+5", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseInteger(c.in), c.want) << "input: " << c.in;
}

// The digits are the fewest that read back as the same double, filled up with zeros:
// 123456789012345678 becomes 123456789012345680. The literal 9007199254740993 has no exact double
// and is already 9007199254740992 when passed.
TEST(FormatNumberTest, ShortestDecimalWithoutExponent) {
  const struct {
    double in;
    const char* want;
  } cases[] = {
      {12, "12"},
      {4443.9, "4443.9"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {123456789012345678.0, "123456789012345680"},
      {9007199254740993.0, "9007199254740992"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatNumber(c.in), c.want) << "input: " << c.in;
  // A one followed by 308 zeros makes 309 characters.
  EXPECT_EQ(FormatNumber(1e308).size(), 309u);
  EXPECT_EQ(FormatNumber(5e-324).substr(0, 4), "0.00");
}

// Works on the text alone. A ".." at the root disappears, while in a relative path one with
// nothing left to cancel stays: a/../.. gives "..".
TEST(CleanPathTest, Table) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},           {".", "."},         {"/", "/"},
      {"//a//b/", "/a/b"}, {"/a/./b", "/a/b"}, {"/a/../b", "/b"},
      {"/../a", "/a"},     {"a/../..", ".."},  {"a/b/../../c", "c"},
      {"./a/", "a"},       {"/a/b/..", "/a"},
  };
  for (const auto& c : cases) EXPECT_EQ(fsutil::CleanPath(c.in), c.want) << "input: " << c.in;
}

}  // namespace
}  // namespace corvane::config
