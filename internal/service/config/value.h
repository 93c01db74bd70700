// A configuration value as a lookup found it, and its conversions to text
// and integer.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace corvane::config {

// A value as found by a lookup, before conversion.
struct Found {
  enum class Type { kNone, kText, kNumber, kInteger, kBool, kComposite };
  Type type = Type::kNone;
  std::string text;
  double number = 0;
  int64_t integer = 0;
  bool boolean = false;

  // Text: a text as it is; a JSON number in the shortest decimal form that
  // reads back to it, never with an exponent; an integer in decimal digits;
  // "true"/"false"; "" for objects, arrays and nothing.
  std::string AsText() const;
  // Integer: a text by ParseInteger; a JSON number truncated toward zero (0
  // outside the signed 64-bit range); a boolean as 1/0; 0 for objects, arrays
  // and nothing.
  int64_t AsInt64() const;

  // A JSON value as found: null as nothing, an integer that fits in 64
  // signed bits as kInteger, any other number as kNumber, objects and arrays
  // as kComposite.
  static Found FromJson(const nlohmann::json& j);
};

// Reads an integer with an optional sign, in base 10, or in base 16, 8 or 2
// after a prefix 0x, 0o or 0b (either case), or in base 8 after a leading 0.
// Any other text, and a value outside the signed 64-bit range, gives 0.
int64_t ParseInteger(std::string_view text);

// The shortest decimal form of d that reads back to d, without exponent.
std::string FormatNumber(double d);

}  // namespace corvane::config
