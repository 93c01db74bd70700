// Signing keys of the test signer, in the forms the trust server publishes:
// bare keys (`ecdsa`, `ed25519`, `rsa`) and self-signed certificates
// (`ecdsa-x509`, `rsa-x509`).
#pragma once

#include <openssl/evp.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::tufsigner {

enum class KeyType {
  kEcdsa,    // P-256, the default
  kEd25519,  // what the server signs timestamps with
  kRsa2048,
  kRsa1024,  // too weak: for negative cases
};

enum class CertDigest { kSha256, kSha1 };

struct CertOptions {
  std::string cn;  // subject and issuer common name
  // Default: now (whole seconds) and 3650 days later, as the publisher makes them.
  std::optional<std::chrono::system_clock::time_point> not_before;
  std::optional<std::chrono::system_clock::time_point> not_after;
  CertDigest digest = CertDigest::kSha256;
  bool ca = false;  // a CA: basicConstraints CA:TRUE and keyCertSign
};

// A private key, optionally published as a certificate. Copies share the key.
class Key {
 public:
  static Key Generate(KeyType type = KeyType::kEcdsa);

  // The same key published as a fresh self-signed certificate.
  Key WithCertificate(const CertOptions& options) const;
  // The same with only the common name chosen.
  Key WithCertificate(const std::string& cn) const;
  // The same key published as the given PEM certificate text (which may hold
  // another key: the signatures still come from this one).
  Key WithCertificatePem(std::string pem) const;
  // The same key published bare.
  Key Bare() const;
  // The same key listed and referenced under `id` instead of its own ID.
  Key WithId(std::string id) const;
  // The same (EC) key published bare, its point in compressed form.
  Key Compressed() const;

  KeyType type() const { return type_; }
  bool has_certificate() const { return !cert_pem_.empty(); }
  const std::string& cert_pem() const { return cert_pem_; }
  EVP_PKEY* pkey() const { return pkey_.get(); }

  // "ecdsa", "ecdsa-x509", "ed25519", "rsa", "rsa-x509".
  std::string KeyTypeName() const;
  // {"keytype":...,"keyval":{"private":null,"public":...}}
  nlohmann::json PublicJson() const;
  // The ID it is listed under (its computed one unless overridden).
  std::string Id() const;
  // SHA-256 hex of the canonical PublicJson().
  std::string ComputedId() const;
  // "ecdsa", "eddsa" or "rsapss".
  std::string Method() const;
  // The signature bytes as published: ECDSA raw r||s (64 bytes), Ed25519,
  // RSASSA-PSS with SHA-256 and a 32-byte salt.
  std::string Sign(std::string_view message) const;
  // DER SubjectPublicKeyInfo, and the same as PEM.
  std::string SpkiDer() const;
  std::string PublicPem() const;

 private:
  KeyType type_ = KeyType::kEcdsa;
  std::shared_ptr<EVP_PKEY> pkey_;
  std::string cert_pem_;
  std::string id_override_;
  bool compressed_ = false;
};

}  // namespace corvane::tufsigner
