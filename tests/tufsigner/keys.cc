/*
 * Makes key pairs with OpenSSL and gives them the shapes that metadata needs: public JSON, key
 * IDs, certificates and signatures. A Key acts as a value: the With methods, Bare and Compressed
 * return changed copies that share one EVP_PKEY. PublicJson chooses the published form and
 * ComputedId hashes it, so a certificate or a compressed point changes the ID, while Sign depends
 * on the key pair alone. OpenSSL failures are thrown as std::runtime_error by Check.
 */
#include "tests/tufsigner/keys.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

#include "tests/testutil/digest.h"
#include "tests/tufsigner/encoding.h"

namespace corvane::tufsigner {
namespace {

using testutil::Hex;
using testutil::Sha256;

// Adds the oldest error in OpenSSL's queue to the message, then empties the queue so that a later
// failure does not report leftovers of this one.
void Check(bool ok, const char* what) {
  if (ok) return;
  std::string detail;
  unsigned long e = ERR_get_error();
  if (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    detail = std::string(": ") + buf;
  }
  ERR_clear_error();
  throw std::runtime_error(std::string("tufsigner: ") + what + detail);
}

// One overload for each OpenSSL type lets Ptr pick the right free function; a new type used with
// Ptr needs its own line here.
struct Deleter {
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
};
template <typename T>
using Ptr = std::unique_ptr<T, Deleter>;

// The data pointer belongs to the BIO and has no closing NUL, so the text is copied by length
// while the BIO is alive.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, n);
}

bool IsPrintableString(const std::string& s) {
  for (unsigned char c : s) {
    if (isalnum(c) || c == ' ' || c == '\'' || c == '(' || c == ')' || c == '+' || c == ',' ||
        c == '-' || c == '.' || c == '/' || c == ':' || c == '=' || c == '?')
      continue;
    return false;
  }
  return true;
}

void AddExtension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  Ptr<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, ctx, nid, value));
  Check(ext != nullptr, "certificate extension");
  Check(X509_add_ext(cert, ext.get(), -1) == 1, "certificate extension");
}

void SetTime(ASN1_TIME* field, std::chrono::system_clock::time_point t) {
  Check(ASN1_TIME_set(field, std::chrono::system_clock::to_time_t(t)) != nullptr,
        "certificate validity");
}

}  // namespace

Key Key::Generate(KeyType type) {
  EVP_PKEY* pkey = nullptr;
  switch (type) {
    case KeyType::kEcdsa:
      pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
      break;
    case KeyType::kEd25519:
      pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
      break;
    case KeyType::kRsa2048:
      // The bit count is read as a variadic size_t, so a plain int would have the wrong type.
      pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
      break;
    case KeyType::kRsa1024:
      pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024));
      break;
  }
  Check(pkey != nullptr, "key generation");
  Key key;
  key.type_ = type;
  key.pkey_ = std::shared_ptr<EVP_PKEY>(pkey, EVP_PKEY_free);
  return key;
}

Key Key::WithCertificate(const CertOptions& options) const {
  if (type_ == KeyType::kEd25519) {
    throw std::runtime_error("tufsigner: Ed25519 keys are never published as certificates");
  }
  using namespace std::chrono;
  auto not_before = options.not_before.value_or(floor<seconds>(system_clock::now()));
  // Counts from the chosen start: with only not_before set, to 2020-01-01, the end is 2029-12-29.
  auto not_after = options.not_after.value_or(not_before + days(3650));

  Ptr<X509> cert(X509_new());
  Check(cert != nullptr, "X509_new");
  Check(X509_set_version(cert.get(), X509_VERSION_3) == 1, "certificate version");

  unsigned char serial[16];
  Check(RAND_bytes(serial, sizeof serial) == 1, "serial");
  // Clearing the top bit avoids an extra leading zero byte in DER, and setting the next keeps the
  // first byte from being zero: 0x9A becomes 0x5A and 0x05 becomes 0x45.
  serial[0] = (serial[0] & 0x7F) | 0x40;  // positive, and 16 bytes long
  Ptr<BIGNUM> bn(BN_bin2bn(serial, sizeof serial, nullptr));
  Check(bn && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())) != nullptr, "serial");

  X509_NAME* name = X509_get_subject_name(cert.get());
  int str_type = IsPrintableString(options.cn) ? V_ASN1_PRINTABLESTRING : V_ASN1_UTF8STRING;
  Check(X509_NAME_add_entry_by_NID(name, NID_commonName, str_type,
                                   reinterpret_cast<const unsigned char*>(options.cn.data()),
                                   static_cast<int>(options.cn.size()), -1, 0) == 1,
        "common name");
  Check(X509_set_issuer_name(cert.get(), name) == 1, "issuer");
  SetTime(X509_getm_notBefore(cert.get()), not_before);
  SetTime(X509_getm_notAfter(cert.get()), not_after);
  Check(X509_set_pubkey(cert.get(), pkey_.get()) == 1, "certificate key");

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  AddExtension(cert.get(), &ctx, NID_key_usage,
               options.ca ? "critical,digitalSignature,keyEncipherment,keyCertSign,cRLSign"
                          : "critical,digitalSignature,keyEncipherment");
  AddExtension(cert.get(), &ctx, NID_ext_key_usage, "codeSigning");
  AddExtension(cert.get(), &ctx, NID_basic_constraints,
               options.ca ? "critical,CA:TRUE" : "critical,CA:FALSE");

  const EVP_MD* md = options.digest == CertDigest::kSha1 ? EVP_sha1() : EVP_sha256();
  // Signs last, since the signature covers all the fields set above. The random serial gives each
  // call a new certificate and so a new ComputedId.
  Check(X509_sign(cert.get(), pkey_.get(), md) > 0, "certificate signature");

  Ptr<BIO> bio(BIO_new(BIO_s_mem()));
  Check(PEM_write_bio_X509(bio.get(), cert.get()) == 1, "certificate PEM");
  return WithCertificatePem(BioText(bio.get()));
}

Key Key::WithCertificate(const std::string& cn) const {
  CertOptions options;
  options.cn = cn;
  return WithCertificate(options);
}

// Stores the text without parsing it. An empty text leaves the key bare, because has_certificate()
// tests only for that.
Key Key::WithCertificatePem(std::string pem) const {
  Key copy = *this;
  copy.cert_pem_ = std::move(pem);
  return copy;
}

Key Key::Bare() const {
  Key copy = *this;
  copy.cert_pem_.clear();
  return copy;
}

Key Key::WithId(std::string id) const {
  Key copy = *this;
  copy.id_override_ = std::move(id);
  return copy;
}

std::string Key::KeyTypeName() const {
  std::string base;
  switch (type_) {
    case KeyType::kEcdsa:
      base = "ecdsa";
      break;
    case KeyType::kEd25519:
      base = "ed25519";
      break;
    case KeyType::kRsa2048:
    case KeyType::kRsa1024:
      base = "rsa";
      break;
  }
  return has_certificate() ? base + "-x509" : base;
}

// Starts from Bare because PublicJson would prefer a certificate over the DER form that the flag
// changes.
Key Key::Compressed() const {
  Key copy = Bare();
  copy.compressed_ = true;
  return copy;
}

std::string Key::SpkiDer() const {
  Ptr<EVP_PKEY> compressed;
  if (compressed_) {
    // Works on a duplicate: pkey_ is shared with other copies, and setting the format on it would
    // change their DER and IDs too. A P-256 point shrinks from 65 bytes to 33.
    compressed.reset(EVP_PKEY_dup(pkey_.get()));
    Check(compressed && EVP_PKEY_set_utf8_string_param(
                            compressed.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                            OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_COMPRESSED) == 1,
          "compressed point");
  }
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(compressed ? compressed.get() : pkey_.get(), &der);
  Check(n > 0, "public key DER");
  std::string out(reinterpret_cast<char*>(der), n);
  OPENSSL_free(der);
  return out;
}

std::string Key::PublicPem() const {
  Ptr<BIO> bio(BIO_new(BIO_s_mem()));
  Check(PEM_write_bio_PUBKEY(bio.get(), pkey_.get()) == 1, "public key PEM");
  return BioText(bio.get());
}

// A certificate goes in as its PEM text, an Ed25519 key as its 32 raw bytes and other keys as
// SubjectPublicKeyInfo DER; Base64 is applied on top of each.
nlohmann::json Key::PublicJson() const {
  std::string pub;
  if (has_certificate()) {
    pub = cert_pem_;
  } else if (type_ == KeyType::kEd25519) {
    size_t len = 32;
    pub.resize(len);
    Check(EVP_PKEY_get_raw_public_key(pkey_.get(), reinterpret_cast<unsigned char*>(pub.data()),
                                      &len) == 1,
          "raw public key");
    pub.resize(len);
  } else {
    pub = SpkiDer();
  }
  return {{"keytype", KeyTypeName()}, {"keyval", {{"private", nullptr}, {"public", Base64(pub)}}}};
}

// The hash covers the key type and the null private member too, so the same pair has different IDs
// bare and as a certificate.
std::string Key::ComputedId() const { return Hex(Sha256(Canonical(PublicJson()))); }

// An empty override means none, so WithId("") returns to the computed ID.
std::string Key::Id() const { return id_override_.empty() ? ComputedId() : id_override_; }

std::string Key::Method() const {
  switch (type_) {
    case KeyType::kEcdsa:
      return "ecdsa";
    case KeyType::kEd25519:
      return "eddsa";
    default:
      return "rsapss";
  }
}

std::string Key::Sign(std::string_view message) const {
  Ptr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  // Ed25519 does its own hashing and needs a null digest; it also takes the message in one call,
  // which is why EVP_DigestSign is used for all types.
  const EVP_MD* md = type_ == KeyType::kEd25519 ? nullptr : EVP_sha256();
  Check(EVP_DigestSignInit(ctx.get(), &pctx, md, nullptr, pkey_.get()) == 1, "sign init");
  if (type_ == KeyType::kRsa2048 || type_ == KeyType::kRsa1024) {
    Check(EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
              EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 32) == 1 &&
              EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) == 1,
          "PSS parameters");
  }
  size_t len = 0;
  const auto* msg = reinterpret_cast<const unsigned char*>(message.data());
  // The first call only asks for a maximum size. An ECDSA signature in DER can come out shorter,
  // so len is applied again after the second.
  Check(EVP_DigestSign(ctx.get(), nullptr, &len, msg, message.size()) == 1, "sign");
  std::string sig(len, '\0');
  Check(EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, msg,
                       message.size()) == 1,
        "sign");
  sig.resize(len);
  if (type_ != KeyType::kEcdsa) return sig;

  // DER SEQUENCE{r, s} -> 32-byte big-endian r || s.
  const auto* p = reinterpret_cast<const unsigned char*>(sig.data());
  Ptr<ECDSA_SIG> es(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size())));
  Check(es != nullptr, "ECDSA signature");
  std::string raw(64, '\0');
  auto* out = reinterpret_cast<unsigned char*>(raw.data());
  // Pads on the left with zeros: an r of 31 bytes gets one zero byte in front, so s still begins
  // at offset 32.
  Check(BN_bn2binpad(ECDSA_SIG_get0_r(es.get()), out, 32) == 32 &&
            BN_bn2binpad(ECDSA_SIG_get0_s(es.get()), out + 32, 32) == 32,
        "ECDSA r||s");
  return raw;
}

}  // namespace corvane::tufsigner
