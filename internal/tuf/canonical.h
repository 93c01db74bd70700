// JSON parsing and the canonical form that TUF signatures are made over.
//
// The canonical form is the compact serialisation with object members sorted
// by the UTF-8 bytes of their names, only '"' and '\' escaped in strings (every
// other character written as itself) and integers only. Signed metadata is
// parsed once and re-serialised in this form; the served bytes are never
// signed over directly (the server escapes <, >, & and U+2028/9).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "internal/Errors/errors.h"

namespace corvane::tuf {

// Deepest nesting of arrays and objects accepted in served metadata; real
// metadata is at most a handful of levels deep.
inline constexpr int kMaxJsonDepth = 128;

// Parses text as JSON. Fails (without throwing) on malformed text, invalid
// UTF-8 and nesting deeper than kMaxJsonDepth.
corvane::error ParseJson(std::string_view text, nlohmann::json* out);

// Appends the canonical form of value to *out. Fails on floating-point
// numbers, which have no canonical form, and on nesting deeper than
// kMaxJsonDepth.
corvane::error AppendCanonicalJson(const nlohmann::json& value, std::string* out);

}  // namespace corvane::tuf
