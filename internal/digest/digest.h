// SHA-256 and SHA-512 on OpenSSL: a running digest for data that arrives in
// pieces, and the one-shot forms.
//
// A failure of OpenSSL gives an empty digest, which no listed digest equals:
// callers that compare fail closed.
#pragma once

#include <string>
#include <string_view>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace corvane::digest {

enum class Algorithm { kSha256, kSha512 };

// One digest over pieces of data. Not safe for concurrent use.
class Running {
 public:
  explicit Running(Algorithm algorithm);
  ~Running();
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  void Update(std::string_view bytes);
  // The raw digest of everything updated so far; empty if OpenSSL failed at
  // any step. Call once.
  std::string Finish();

 private:
  EVP_MD_CTX* ctx_;
  bool ok_;
};

// The raw digest of `data`; empty if OpenSSL failed.
std::string Sha256(std::string_view data);
std::string Sha512(std::string_view data);

}  // namespace corvane::digest
