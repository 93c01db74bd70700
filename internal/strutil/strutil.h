// Small text helpers shared by every package: printf-style formatting with the
// verbs the program's messages use, and quoting in the %q style.
#pragma once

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

// Fills a format with %s, %d and %v (the value's text), %q (Quote of the text)
// and %% (a percent sign). A verb without a value writes %!v(MISSING).
std::string FormatArgs(std::string_view format, const std::vector<std::string>& args);

template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  return FormatArgs(format, std::vector<std::string>{ToText(args)...});
}

std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);

}  // namespace corvane::strutil
