/*
 * Keeps the pinned CA certificates in an OpenSSL store and verifies chains against it. The
 * constructor fills the store once with those valid at its `now`; Issued then builds a fresh
 * verification context per call. A store that could not be made or stayed empty makes Issued
 * answer false.
 */
#include "internal/tuf/ca_bundle.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <ctime>
#include <memory>

#include "internal/tuf/openssl_ptr.h"

namespace corvane::tuf {
namespace {

void FreeCertificates(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }
using CertificatesPtr = OpensslPtr<STACK_OF(X509), FreeCertificates>;
using StoreCtxPtr = OpensslPtr<X509_STORE_CTX, X509_STORE_CTX_free>;

// Every certificate of a PEM text, in order; the rest is skipped.
CertificatesPtr ReadAll(std::string_view pem) {
  CertificatesPtr out(sk_X509_new_null());
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!out || !bio) return out;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    // The stack owns a certificate only once the push succeeds.
    if (sk_X509_push(out.get(), cert) <= 0) X509_free(cert);
  }
  ERR_clear_error();  // the end of the text reads as an error
  return out;
}

bool ValidAt(X509* cert, int64_t now) {
  const time_t t = static_cast<time_t>(now);
  // X509_cmp_time gives -1 for earlier or equal, 1 for later and 0 on error, so an unreadable date
  // fails both tests. Validity from 100 to 200 includes 100 but not 200.
  return X509_cmp_time(X509_get0_notBefore(cert), const_cast<time_t*>(&t)) < 0 &&
         X509_cmp_time(X509_get0_notAfter(cert), const_cast<time_t*>(&t)) > 0;
}

}  // namespace

CaBundle::CaBundle(std::string_view pem, int64_t now) : store_(X509_STORE_new()) {
  if (store_ == nullptr) return;
  auto certs = ReadAll(pem);
  for (int i = 0; certs && i < sk_X509_num(certs.get()); ++i) {
    X509* cert = sk_X509_value(certs.get(), i);
    // The store takes its own reference, so `certs` may be freed afterwards.
    if (ValidAt(cert, now) && X509_STORE_add_cert(store_, cert) == 1) ++size_;
  }
  ERR_clear_error();
}

CaBundle::~CaBundle() { X509_STORE_free(store_); }

bool CaBundle::Issued(std::string_view chain, int64_t now) const {
  if (store_ == nullptr || size_ == 0) return false;
  auto certs = ReadAll(chain);
  if (!certs || sk_X509_num(certs.get()) == 0) return false;
  // Shifting hands the leaf's ownership over and leaves only the intermediates in `certs`. The
  // context, declared later, is freed before both.
  X509Ptr leaf(sk_X509_shift(certs.get()));
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store_, leaf.get(), certs.get()) != 1) return false;
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  // Expiry is judged at the caller's time, not the system clock.
  X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(now));
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  const bool ok = X509_verify_cert(ctx.get()) == 1;
  ERR_clear_error();
  return ok;
}

}  // namespace corvane::tuf
