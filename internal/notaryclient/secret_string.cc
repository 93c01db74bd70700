/*
 * Overwrites token text through OPENSSL_cleanse, which compilers do not drop as a dead store the
 * way they may a plain memset.
 */
#include "internal/notaryclient/secret_string.h"

#include <openssl/crypto.h>

namespace corvane::notaryclient {

void WipeString(std::string* s) {
  if (!s->empty()) OPENSSL_cleanse(s->data(), s->size());
  s->clear();
}

SecretString::SecretString(SecretString&& other) noexcept : value_(std::move(other.value_)) {
  other.Wipe();
}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
  // Without this test a self-move would wipe the very value it should keep.
  if (this != &other) {
    Wipe();
    value_ = std::move(other.value_);
    other.Wipe();
  }
  return *this;
}

void SecretString::Assign(std::string value) {
  Wipe();
  value_ = std::move(value);
}

void SecretString::Wipe() { WipeString(&value_); }

}  // namespace corvane::notaryclient
