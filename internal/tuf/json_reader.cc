/*
 * Small helpers between the metadata code and simdjson's on-demand parser. Strings and names are
 * returned as views, either into the document's own text or into the parser's buffer, so they last
 * no longer than the document and have to be copied to be kept.
 */
#include "internal/tuf/json_reader.h"

#include <cstdint>

namespace corvane::tuf::jsonr {

simdjson::padded_string_view Padded(const SharedText& text) {
  // A null text is read as an empty document, which still needs real padding behind it.
  static const PaddedBuffer kNone;
  if (!text) return simdjson::padded_string_view(kNone.data(), 0, PaddedBuffer::kPadding);
  return simdjson::padded_string_view(text.data(), text.size(), text.readable());
}

od::parser& Parser() {
  static od::parser* parser = new od::parser();
  return *parser;
}

std::optional<std::string_view> WithoutEscapes(const char* raw) {
  const char* p = raw;
  while (*p != '"') {
    if (*p == '\\') return std::nullopt;
    ++p;
  }
  return std::string_view(raw, static_cast<size_t>(p - raw));
}

simdjson::error_code GetString(od::value v, std::string_view* out) {
  // Peeking leaves the value unread, which the walk of its container allows.
  std::string_view token = v.raw_json_token();
  // Other tokens go to get_string, which reports the type error.
  if (!token.empty() && token[0] == '"') {
    if (auto plain = WithoutEscapes(token.data() + 1)) {
      *out = *plain;
      return simdjson::SUCCESS;
    }
  }
  return v.get_string().get(*out);
}

simdjson::error_code GetKey(od::field& field, std::string_view* out) {
  if (auto plain = WithoutEscapes(field.key().raw())) {
    *out = *plain;
    return simdjson::SUCCESS;
  }
  return field.unescaped_key().get(*out);
}

corvane::error JsonError(simdjson::error_code code) {
  if (code == simdjson::DEPTH_ERROR) {
    return corvane::error::Plain("invalid JSON: nested too deeply");
  }
  return corvane::error::Plain("invalid JSON");
}

bool AtEnd(od::document& doc) {
  const char* at = nullptr;
  return doc.current_location().get(at) == simdjson::OUT_OF_BOUNDS;
}

bool GetInt(od::value v, int64_t* out) {
  od::number_type type;
  if (v.get_number_type().get(type)) return false;
  // Fractions and exponents are refused even when the value is whole, such as 1.0; the largest
  // number accepted is 9223372036854775807.
  if (type == od::number_type::signed_integer) return !v.get_int64().get(*out);
  if (type == od::number_type::unsigned_integer) {
    uint64_t u = 0;
    if (v.get_uint64().get(u) || u > static_cast<uint64_t>(INT64_MAX)) return false;
    *out = static_cast<int64_t>(u);
    return true;
  }
  return false;
}

}  // namespace corvane::tuf::jsonr
