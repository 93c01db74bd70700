// CA certificates that a repository's root certificates may be pinned to.
#pragma once

#include <cstdint>
#include <string_view>

typedef struct x509_store_st X509_STORE;

namespace corvane::tuf {

class CaBundle {
 public:
  // The certificates of the PEM text `pem` that are valid at `now` (Unix
  // seconds); anything else in it is skipped.
  CaBundle(std::string_view pem, int64_t now);
  ~CaBundle();
  CaBundle(const CaBundle&) = delete;
  CaBundle& operator=(const CaBundle&) = delete;

  // How many certificates were kept.
  int size() const { return size_; }

  // Whether the first certificate of the PEM text `chain` is issued, at `now`,
  // by a certificate of the bundle, directly or through the further
  // certificates of `chain` as intermediates. A certificate of the bundle
  // counts as an anchor even when it is not self-signed.
  bool Issued(std::string_view chain, int64_t now) const;

 private:
  X509_STORE* store_ = nullptr;
  int size_ = 0;
};

}  // namespace corvane::tuf
