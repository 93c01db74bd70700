// JSON parsing and the canonical form that TUF signatures are made over.
//
// The canonical form is the compact serialisation with object members sorted
// by the UTF-8 bytes of their names, only '"' and '\' escaped in strings (every
// other character written as itself) and integers only. Signed metadata is
// read once and written in this form; the served bytes are never signed over
// directly (the server escapes <, >, & and U+2028/9).
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "internal/Errors/errors.h"

namespace corvane::tuf {

// Deepest nesting of arrays and objects accepted in served JSON; real
// metadata is at most a handful of levels deep.
inline constexpr int kMaxJsonDepth = 128;

// Writes the canonical form of the JSON text (an object or an array) to *out.
// Fails on malformed text, invalid UTF-8, a member name given twice in one
// object, floating-point numbers (they have no canonical form) and nesting
// deeper than kMaxJsonDepth.
corvane::error CanonicalJson(std::string_view text, std::string* out);

// Parses small JSON documents that are not signed (error bodies). Fails
// (without throwing) on malformed text, invalid UTF-8 and nesting deeper than
// kMaxJsonDepth.
corvane::error ParseJson(std::string_view text, nlohmann::json* out);

}  // namespace corvane::tuf
