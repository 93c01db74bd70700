// The raw SHA-256 and SHA-512 digests of a test's bytes, as the trust data
// lists them (OpenSSL's one-shot functions).
#pragma once

#include <openssl/sha.h>

#include <string>
#include <string_view>

namespace corvane::testutil {

inline std::string Sha256(std::string_view s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return std::string(reinterpret_cast<char*>(d), sizeof d);
}

inline std::string Sha512(std::string_view s) {
  unsigned char d[SHA512_DIGEST_LENGTH];
  SHA512(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return std::string(reinterpret_cast<char*>(d), sizeof d);
}

}  // namespace corvane::testutil
