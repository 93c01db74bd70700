// Memory for bearer tokens that is wiped once the token is no longer needed.
#pragma once

#include <string>

namespace corvane::notaryclient {

// Text that must not outlive its use: wiped (OPENSSL_cleanse) when replaced or
// destroyed, and a moved-from value is wiped too. Holds bearer tokens; never
// log or print its value. Not safe for concurrent use.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string value) : value_(std::move(value)) {}
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;
  SecretString(SecretString&& other) noexcept;
  SecretString& operator=(SecretString&& other) noexcept;
  ~SecretString() { Wipe(); }

  void Assign(std::string value);
  void Wipe();
  const std::string& value() const { return value_; }
  bool empty() const { return value_.empty(); }

 private:
  std::string value_;
};

// Overwrites a string's bytes and clears it.
void WipeString(std::string* s);

}  // namespace corvane::notaryclient
