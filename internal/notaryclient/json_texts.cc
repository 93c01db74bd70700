/*
 * Words the failures of JSON decoding and looks up object members regardless of letter case.
 */
#include "internal/notaryclient/json_texts.h"

#include <cstdio>

#include "internal/strutil/strutil.h"

namespace corvane::notaryclient {
namespace {

using json = nlohmann::json;

std::string QuoteChar(char c) {
  auto u = static_cast<unsigned char>(c);
  // The quote and the backslash are written in hex like control and non-ASCII bytes: a newline
  // gives '\x0a'.
  if (u >= 0x20 && u < 0x7f && c != '\'' && c != '\\') return std::string("'") + c + "'";
  char buf[16];
  std::snprintf(buf, sizeof buf, "'\\x%02x'", u);
  return buf;
}

}  // namespace

const json* Member(const json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(name));
  if (it != object.end()) return &*it;
  // Among several members that differ only in case, the first in the object's order wins.
  for (auto m = object.begin(); m != object.end(); ++m) {
    if (strutil::ToLower(m.key()) == strutil::ToLower(name)) return &*m;
  }
  return nullptr;
}

std::string JsonTypeName(const json& j) {
  switch (j.type()) {
    case json::value_t::object:
      return "object";
    case json::value_t::array:
      return "array";
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

std::string SyntaxErrorText(std::string_view text, const json::parse_error& e, bool eof_name) {
  // e.byte counts from one, and 0 must not wrap around. Byte 5 of a four-character text gives
  // offset 4, past its end, so the text broke off early.
  size_t pos = e.byte == 0 ? 0 : e.byte - 1;
  if (pos >= text.size()) return eof_name ? "unexpected EOF" : "unexpected end of JSON input";
  return "invalid character " + QuoteChar(text[pos]) + " at offset " + std::to_string(pos);
}

std::string ReaderFaultText(const json::exception& e) {
  std::string_view what = e.what();
  // Without a "] " the text is returned whole.
  size_t end = what.find("] ");
  if (end != std::string_view::npos) what.remove_prefix(end + 2);
  return std::string(what);
}

}  // namespace corvane::notaryclient
