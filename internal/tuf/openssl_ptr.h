// Owners of OpenSSL objects, each freed by its own free function when it
// ends.
#pragma once

#include <openssl/bio.h>
#include <openssl/x509.h>

#include <memory>

namespace corvane::tuf {

template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
template <typename T, void (*F)(T*)>
using OpensslPtr = std::unique_ptr<T, Deleter<T, F>>;

using BioPtr = OpensslPtr<BIO, BIO_free_all>;
using X509Ptr = OpensslPtr<X509, X509_free>;

}  // namespace corvane::tuf
