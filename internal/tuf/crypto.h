// Digests, encodings, public keys and signature checks on OpenSSL 3.
//
// Key objects are the metadata's {"keytype","keyval":{"public"}} records:
// "ecdsa" and "rsa" carry a DER SubjectPublicKeyInfo, "ed25519" the raw 32
// bytes, "ecdsa-x509" and "rsa-x509" a PEM certificate. Anything malformed
// yields no key (and so counts as an invalid signature), never a crash.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "internal/Errors/errors.h"
#include "internal/digest/digest.h"
#include "internal/strutil/strutil.h"

typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

namespace corvane::tuf {

struct PkeyFree {
  void operator()(EVP_PKEY* pkey) const;
};
// An OpenSSL key and its one owner, freed when it ends.
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Strict standard base64 with padding; false on anything else.
bool Base64Decode(std::string_view text, std::string* out);
// Whether Base64Decode would accept text (without decoding it).
bool IsBase64(std::string_view text);

// Decodes a DER SubjectPublicKeyInfo with nothing after it; nullptr when it
// is malformed. *spki receives the key's SubjectPublicKeyInfo as OpenSSL
// encodes it. With fast, the usual P-256 form is read without OpenSSL's
// generic decoder and encoder (same keys accepted, same keys refused, same
// encoding); everything else goes through d2i_PUBKEY.
PkeyPtr DecodeSpki(std::string_view der, bool fast, std::string* spki);

// A certificate's facts that the root checks need.
struct CertificateFacts {
  bool is_ca = false;
  int common_name_count = 0;
  std::string common_name;  // UTF-8, when common_name_count == 1
  int64_t not_before = 0;   // Unix seconds
  int64_t not_after = 0;
  bool weak_signature = false;  // signed with SHA-1 or an older digest
  int key_bits = 0;
  bool rsa = false;
  std::string pem;  // as served: the certificate, and any intermediates after it
};

// A parsed public key, shared read-only.
class PublicKey {
 public:
  PublicKey(const PublicKey&) = delete;
  PublicKey& operator=(const PublicKey&) = delete;

  // Parses a key object; nullptr when it is malformed or of an unknown type.
  // Without `certificate_facts` a certificate is read only as far as its
  // public key (well-formed DER up to there, nothing after its end), and
  // certificate() is empty: for keys whose certificates nothing checks, a
  // delegation's, which OpenSSL's full reading makes ten times dearer.
  static std::shared_ptr<const PublicKey> FromJson(const nlohmann::json& key,
                                                   bool certificate_facts = true);

  const std::string& key_type() const { return key_type_; }
  // DER SubjectPublicKeyInfo of the key itself: the same for a bare key and
  // for a certificate carrying it.
  const std::string& spki() const { return spki_; }
  // The certificate's facts for the x509 key types.
  const std::optional<CertificateFacts>& certificate() const { return certificate_; }

  // Whether sig is a valid signature of message under method ("ecdsa",
  // "eddsa", "rsapss") by this key. Unknown methods and methods that do not
  // fit the key type are false.
  bool Verify(std::string_view method, std::string_view message, std::string_view sig) const;

 private:
  PublicKey() = default;
  std::string key_type_;
  std::string spki_;
  std::optional<CertificateFacts> certificate_;
  PkeyPtr pkey_;
};

}  // namespace corvane::tuf
