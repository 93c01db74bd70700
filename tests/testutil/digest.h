// The raw SHA-256 and SHA-512 digests of a test's bytes, as the trust data
// lists them (OpenSSL's one-shot functions), and hex as file names carry them.
// Written apart from the program's own encoders, so that a test does not
// share their faults.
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

// Two lower-case hex digits a byte.
inline std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

}  // namespace corvane::testutil
