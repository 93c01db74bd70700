// Byte-level helpers of the test signer: canonical JSON, the envelope as the
// trust server serves it, base64 and expiry times. Digests and hex are
// tests/testutil/digest.h.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace corvane::tufsigner {

// The bytes that get signed: members sorted by their UTF-8 bytes, no
// whitespace, only `"` and `\` escaped, integers in plain decimal.
std::string Canonical(const nlohmann::json& value);

// The same with the trust server's HTML-safe escaping on top (`<` `>` `&`
// U+2028 U+2029 written as \uXXXX): what ends up on the wire.
std::string CanonicalServed(const nlohmann::json& value);

// `{"signed":...,"signatures":[...]}` in the server's member order.
std::string Envelope(const nlohmann::json& signed_body, const nlohmann::json& signatures);

std::string Base64(std::string_view bytes);   // standard, padded
std::string Unbase64(std::string_view text);  // throws on bad input

// RFC 3339 in UTC with `Z`, the fraction of a second without trailing zeros
// (none when zero), e.g. 2029-12-13T05:56:46.8824447Z.
std::string FormatExpires(std::chrono::system_clock::time_point t);

}  // namespace corvane::tufsigner
