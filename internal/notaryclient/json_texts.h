// What a JSON decoding failure of a token service's answer says, in the
// registry client's own words, and the member lookup those answers need.
// Shared by the token response and the registry error body readers.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace corvane::notaryclient {

// Object member by name: an exact match first, else one differing only in
// letter case (token services are not consistent about it). Null when
// `object` is no object or has no such member.
const nlohmann::json* Member(const nlohmann::json& object, std::string_view name);

// "object", "array", "string", "bool", "null" or "number".
std::string JsonTypeName(const nlohmann::json& j);

// A syntax error of `text` in a short form: where it broke, not the parser's
// internal wording. At the end of the text: "unexpected EOF" when `eof_name`,
// else "unexpected end of JSON input".
std::string SyntaxErrorText(std::string_view text, const nlohmann::json::parse_error& e,
                            bool eof_name);

// The JSON reader's text for a fault other than a syntax error (a number too
// large for a double), without its "[json.exception...] " identifier.
std::string ReaderFaultText(const nlohmann::json::exception& e);

}  // namespace corvane::notaryclient
