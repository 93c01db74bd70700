/*
 * Converts configuration values between JSON, text and integers. FromJson sorts a JSON value into
 * one of the types of Found and fills the one matching field; AsText and AsInt64 then switch on
 * that type and read only that field. Conversions do not report errors: what cannot be converted
 * becomes an empty text or 0, so a caller cannot tell a bad number from a real 0.
 */
#include "internal/service/config/value.h"

#include <charconv>
#include <nlohmann/json.hpp>

namespace corvane::config {

using json = nlohmann::json;

// Strips sign and prefix by hand, because from_chars accepts neither a plus sign nor a base
// prefix. "-0x1F" becomes "1F" in base 16 and gives -31.
int64_t ParseInteger(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() >= 2 && s[0] == '0') {
    // Setting bit 0x20 turns a capital letter into its small one, so "0X" is treated like "0x".
    const char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else if (p == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (p == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else {
      // "010" gives 8, and "08" gives 0 because 8 is no octal digit. A lone "0" is too short to
      // come here and is read in base 10.
      base = 8;
      s.remove_prefix(1);
    }
  }
  // Reached by an empty text, a bare sign or a bare prefix such as "0x".
  if (s.empty()) return 0;
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  // from_chars stops at the first character that does not fit, so the end is checked too: "12a"
  // gives 0, not 12.
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  if (negative) {
    // The negative side reaches one further, to 2^63. The subtraction is done unsigned, where
    // wrapping is defined, so that value becomes INT64_MIN without a signed overflow.
    if (magnitude > static_cast<uint64_t>(INT64_MAX) + 1) return 0;
    return static_cast<int64_t>(0 - magnitude);
  }
  if (magnitude > static_cast<uint64_t>(INT64_MAX)) return 0;
  return static_cast<int64_t>(magnitude);
}

std::string FormatNumber(double d) {
  // Wide enough for the longest fixed form of a double (about 330 digits).
  char buf[512];
  // Without a precision, to_chars gives the shortest digits that read back: 4443.0 becomes "4443"
  // and 0.1 becomes "0.1".
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (ec != std::errc()) return "";
  return std::string(buf, end);
}

std::string Found::AsText() const {
  switch (type) {
    case Type::kText:
      return text;
    case Type::kNumber:
      return FormatNumber(number);
    case Type::kInteger:
      return std::to_string(integer);
    case Type::kBool:
      return boolean ? "true" : "false";
    default:
      return "";
  }
}

int64_t Found::AsInt64() const {
  switch (type) {
    case Type::kText:
      return ParseInteger(text);
    case Type::kNumber:
      // -2^63 and 2^63 are exact doubles; outside that range a conversion
      // would be undefined.
      if (!(number >= -9223372036854775808.0 && number < 9223372036854775808.0)) return 0;
      // NaN fails both comparisons, so the negated test above has already returned 0 for it. 3.9
      // gives 3 and -3.9 gives -3.
      return static_cast<int64_t>(number);
    case Type::kInteger:
      return integer;
    case Type::kBool:
      return boolean ? 1 : 0;
    default:
      return 0;
  }
}

Found Found::FromJson(const json& j) {
  Found f;
  switch (j.type()) {
    case json::value_t::string:
      f.type = Found::Type::kText;
      f.text = j.get<std::string>();
      break;
    case json::value_t::number_float:
      f.type = Found::Type::kNumber;
      f.number = j.get<double>();
      break;
    case json::value_t::number_integer:
      f.type = Found::Type::kInteger;
      f.integer = j.get<int64_t>();
      break;
    case json::value_t::number_unsigned:
      // A value of 2^63 or more does not fit in the signed field and is kept as a double; AsInt64
      // then gives 0 for it.
      if (j.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
        f.type = Found::Type::kInteger;
        f.integer = static_cast<int64_t>(j.get<uint64_t>());
      } else {
        f.type = Found::Type::kNumber;
        f.number = j.get<double>();
      }
      break;
    case json::value_t::boolean:
      f.type = Found::Type::kBool;
      f.boolean = j.get<bool>();
      break;
    case json::value_t::object:
    case json::value_t::array:
    case json::value_t::binary:
      f.type = Found::Type::kComposite;
      break;
    default:
      break;  // null and discarded count as absent
  }
  return f;
}

}  // namespace corvane::config
