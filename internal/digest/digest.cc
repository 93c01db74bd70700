/*
 * Computes raw SHA-256 and SHA-512 digests through OpenSSL's EVP calls, in one shot or over
 * pieces. A running digest carries one success flag from construction through each update to the
 * end, so an early failure surfaces as an empty result.
 */
#include "internal/digest/digest.h"

#include <openssl/evp.h>

namespace corvane::digest {
namespace {

const EVP_MD* Md(Algorithm algorithm) {
  return algorithm == Algorithm::kSha256 ? EVP_sha256() : EVP_sha512();
}

std::string OneShot(Algorithm algorithm, std::string_view data) {
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), buf, &len, Md(algorithm), nullptr) != 1) return {};
  return std::string(reinterpret_cast<char*>(buf), len);
}

}  // namespace

Running::Running(Algorithm algorithm) : ctx_(EVP_MD_CTX_new()) {
  ok_ = ctx_ != nullptr && EVP_DigestInit_ex(ctx_, Md(algorithm), nullptr) == 1;
}

Running::~Running() { EVP_MD_CTX_free(ctx_); }

void Running::Update(std::string_view bytes) {
  // Once a step has failed, later pieces are skipped and a null context is never used.
  if (ok_) ok_ = EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) == 1;
}

std::string Running::Finish() {
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!ok_ || EVP_DigestFinal_ex(ctx_, buf, &len) != 1) {
    ok_ = false;
    return {};
  }
  // The context is finalized now, so a further Update does nothing and a second Finish returns
  // empty.
  ok_ = false;
  return std::string(reinterpret_cast<char*>(buf), len);
}

std::string Sha256(std::string_view data) { return OneShot(Algorithm::kSha256, data); }
std::string Sha512(std::string_view data) { return OneShot(Algorithm::kSha512, data); }

}  // namespace corvane::digest
