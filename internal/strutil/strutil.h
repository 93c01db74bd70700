// Small text helpers shared by every package: printf-style formatting with the
// verbs the program's messages use, and quoting in the %q style.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace corvane::strutil {

// A value's default text form: texts as they are, numbers in decimal,
// booleans as true/false, anything with operator<< through it.
template <typename T>
std::string ToText(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_convertible_v<T, std::string_view>) {
    return std::string(std::string_view(v));
  } else if constexpr (std::is_arithmetic_v<T>) {
    return std::to_string(v);
  } else {
    std::ostringstream os;
    os << v;
    return os.str();
  }
}

// Double-quoted text with backslash escapes for quotes, backslashes and
// non-printable characters (\n, \t, \xNN, \uNNNN ...); invalid UTF-8 bytes as \xNN.
std::string Quote(std::string_view s);

// Text safe to print on a terminal: every control character but line feed
// and tab is written as \x and two lower-case hex digits ("\x1b" for ESC).
// Controls are C0, DEL and C1 (U+0080..U+009F). C1 is recognised in its UTF-8
// form, and as a lone byte 0x80..0x9F that belongs to no UTF-8 sequence (what
// an 8-bit terminal takes for C1); the bytes of valid UTF-8 text are never
// split, and other bytes are left as they are. Backslashes are not escaped.
std::string EscapeControls(std::string_view s);

// Fills a format with %s, %d and %v (the value's text), %q (Quote of the text)
// and %% (a percent sign). A verb without a value writes %!v(MISSING).
std::string FormatArgs(std::string_view format, const std::vector<std::string>& args);

template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  return FormatArgs(format, std::vector<std::string>{ToText(args)...});
}

// Decodes the UTF-8 sequence at s[i]: its length, or 0 when the bytes there
// are not valid UTF-8 (overlong forms and surrogates included).
size_t DecodeRune(std::string_view s, size_t i, uint32_t* rune);

// RFC 3339 date and time ("2026-12-28T06:03:18.919381673Z", or with a
// numeric offset) as seconds since the Unix epoch and nanoseconds; years 1 to
// 9999, real calendar dates only.
bool ParseRfc3339(std::string_view s, int64_t* seconds, int32_t* nanos);

// The UTF-8 form of UTF-16 text `bytes` (little- or big-endian, no
// byte-order mark); false for an odd length or a lone surrogate.
bool Utf16ToUtf8(std::string_view bytes, bool big_endian, std::string* out);

std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);

// Base64 of `bytes` in the standard alphabet, with "=" padding.
std::string Base64Encode(std::string_view bytes);

// The hexadecimal digits in lower case, by value.
inline constexpr char kHexDigits[] = "0123456789abcdef";

// Two lower-case hex digits a byte.
std::string HexEncode(std::string_view bytes);

// Form encoding, the inverse of FormDecode: letters, digits and "-_.~" stay as
// they are, a blank becomes "+", any other byte "%" and two upper-case hex
// digits.
std::string FormEncode(std::string_view text);

// Decodes form-encoded text: "+" is a blank and "%" with two hex digits (of
// either case) a byte. A "%" without two hex digits fails with *err set to
// `invalid URL escape "<the % and up to two characters after it>"`; *out is
// then left as it was.
bool FormDecode(std::string_view text, std::string* out, std::string* err);

}  // namespace corvane::strutil
