#include "internal/tuf/crypto.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <chrono>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "internal/tuf/openssl_ptr.h"

namespace corvane::tuf {
namespace {

using MdCtxPtr = OpensslPtr<EVP_MD_CTX, EVP_MD_CTX_free>;
using EcSigPtr = OpensslPtr<ECDSA_SIG, ECDSA_SIG_free>;
using BasicConstraintsPtr = OpensslPtr<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free>;

// The value of each base64 character, -1 for any other byte. Target
// metadata carries two digests per entry, so this runs over megabytes.
constexpr std::array<int8_t, 256> kBase64Values = [] {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (int i = 0; i < 26; ++i) {
    t['A' + i] = static_cast<int8_t>(i);
    t['a' + i] = static_cast<int8_t>(26 + i);
  }
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<int8_t>(52 + i);
  t['+'] = 62;
  t['/'] = 63;
  return t;
}();

int Base64Value(char c) { return kBase64Values[static_cast<unsigned char>(c)]; }

// The key's identity when keys are counted toward a threshold. An EC point
// is always encoded uncompressed here: the same key published compressed,
// uncompressed or hybrid is one key, not two.
std::string Spki(EVP_PKEY* pkey) {
  if (EVP_PKEY_get_base_id(pkey) == EVP_PKEY_EC) {
    EVP_PKEY_set_utf8_string_param(pkey, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                   OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_UNCOMPRESSED);
  }
  unsigned char* buf = nullptr;
  int len = i2d_PUBKEY(pkey, &buf);
  if (len <= 0) return {};
  std::string out(reinterpret_cast<char*>(buf), static_cast<size_t>(len));
  OPENSSL_free(buf);
  return out;
}

bool AsnTime(const ASN1_TIME* t, int64_t* out) {
  struct tm tm;
  std::memset(&tm, 0, sizeof(tm));
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return false;
  using namespace std::chrono;
  const sys_days day = year(tm.tm_year + 1900) / month(tm.tm_mon + 1) / tm.tm_mday;
  *out = duration_cast<seconds>(day.time_since_epoch()).count() + tm.tm_hour * 3600 +
         tm.tm_min * 60 + tm.tm_sec;
  return true;
}

bool IsP256(EVP_PKEY* pkey) {
  char name[64];
  size_t len = 0;
  if (EVP_PKEY_get_group_name(pkey, name, sizeof(name), &len) != 1) return false;
  return std::string_view(name, len) == SN_X9_62_prime256v1;
}

bool WeakDigest(int md_nid) {
  return md_nid == NID_sha1 || md_nid == NID_md5 || md_nid == NID_md4 || md_nid == NID_md2 ||
         md_nid == NID_mdc2;
}

bool ReadCertificate(std::string_view pem, X509Ptr* cert, CertificateFacts* facts) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return false;
  X509Ptr c(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!c) return false;

  int crit = 0;
  BasicConstraintsPtr bc(static_cast<BASIC_CONSTRAINTS*>(
      X509_get_ext_d2i(c.get(), NID_basic_constraints, &crit, nullptr)));
  if (!bc && crit != -1) return false;  // present but unreadable, or repeated
  facts->is_ca = bc && bc->ca;

  const X509_NAME* subject = X509_get_subject_name(c.get());
  int count = 0;
  for (int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) {
    ++count;
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, i);
    unsigned char* utf8 = nullptr;
    int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
    if (len < 0) return false;
    facts->common_name.assign(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
    OPENSSL_free(utf8);
  }
  facts->common_name_count = count;

  if (!AsnTime(X509_get0_notBefore(c.get()), &facts->not_before) ||
      !AsnTime(X509_get0_notAfter(c.get()), &facts->not_after)) {
    return false;
  }
  int md_nid = NID_undef;
  int pk_nid = NID_undef;
  if (OBJ_find_sigid_algs(X509_get_signature_nid(c.get()), &md_nid, &pk_nid) != 1) return false;
  facts->weak_signature = WeakDigest(md_nid);
  *cert = std::move(c);
  return true;
}

// A P-256 key in the form notary writes it: a SubjectPublicKeyInfo with the
// named curve and an uncompressed point. d2i_PUBKEY would do, but OpenSSL 3
// sets up a whole decoder chain for every call, which dominates the cost of
// a repository with many delegation keys. This prefix is everything but the
// point's 64 coordinate bytes.
constexpr unsigned char kP256SpkiPrefix[] = {
    0x30, 0x59,                                                  // SEQUENCE, 89 bytes
    0x30, 0x13,                                                  // algorithm: SEQUENCE, 19 bytes
    0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01,        // id-ecPublicKey
    0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07,  // prime256v1
    0x03, 0x42, 0x00,  // BIT STRING, 66 bytes, no unused bits
    0x04,              // uncompressed point
};
constexpr size_t kP256SpkiSize = sizeof(kP256SpkiPrefix) + 64;

// The curve's parameters alone, made once per thread: building the group
// from its name for every key cost more than decoding the key's point.
EVP_PKEY* P256Parameters() {
  thread_local const PkeyPtr params = [] {
    OpensslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free> ctx(
        EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return PkeyPtr();
    char group[] = SN_X9_62_prime256v1;
    OSSL_PARAM fields[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_end(),
    };
    EVP_PKEY* out = nullptr;
    if (EVP_PKEY_fromdata(ctx.get(), &out, EVP_PKEY_KEY_PARAMETERS, fields) != 1) return PkeyPtr();
    return PkeyPtr(out);
  }();
  return params.get();
}

// Builds the key from the point alone; OpenSSL checks that the point lies on
// the curve, as it does when decoding the whole structure. nullptr when der
// is not exactly such a key or the point is invalid.
PkeyPtr DecodeP256Spki(std::string_view der) {
  if (der.size() != kP256SpkiSize ||
      std::memcmp(der.data(), kP256SpkiPrefix, sizeof(kP256SpkiPrefix)) != 0) {
    return nullptr;
  }
  EVP_PKEY* params = P256Parameters();
  if (params == nullptr) return nullptr;
  PkeyPtr pkey(EVP_PKEY_dup(params));
  if (!pkey) return nullptr;
  const auto* point =
      reinterpret_cast<const unsigned char*>(der.data()) + sizeof(kP256SpkiPrefix) - 1;
  if (EVP_PKEY_set1_encoded_public_key(pkey.get(), point, 65) != 1)
    return nullptr;  // 0x04 || X || Y
  return pkey;
}

// Failed parses and verifications leave entries on OpenSSL's per-thread
// error queue; drop them so that they are not mistaken later for an error of
// another user of OpenSSL on this thread (the TLS client reads that queue).
struct ClearErrorsOnExit {
  ~ClearErrorsOnExit() { ERR_clear_error(); }
};

}  // namespace

bool Base64Decode(std::string_view text, std::string* out) {
  // Line breaks are ignored, as the server's own decoder does.
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') clean.push_back(c);
  }
  if (clean.size() % 4 != 0) return false;
  std::string result;
  result.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = clean[i + j];
      if (c == '=') {
        // Padding only in the last group's last two places.
        if (i + 4 != clean.size() || j < 2) return false;
        ++pad;
        v[j] = 0;
      } else {
        if (pad > 0) return false;
        v[j] = Base64Value(c);
        if (v[j] < 0) return false;
      }
    }
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    result.push_back(static_cast<char>((n >> 16) & 0xff));
    if (pad < 2) result.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) result.push_back(static_cast<char>(n & 0xff));
  }
  *out = std::move(result);
  return true;
}

bool IsBase64(std::string_view text) {
  size_t n = 0;    // characters other than line breaks
  size_t pad = 0;  // '=' seen so far
  for (char c : text) {
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      ++pad;
    } else if (pad > 0 || Base64Value(c) < 0) {
      return false;
    }
    ++n;
  }
  if (n % 4 != 0 || pad > 2) return false;
  // Padding must sit in the last group's last places.
  return pad == 0 || n >= 4;
}

void PkeyFree::operator()(EVP_PKEY* pkey) const { EVP_PKEY_free(pkey); }

PkeyPtr DecodeSpki(std::string_view der, bool fast, std::string* spki) {
  ClearErrorsOnExit clear_errors;
  if (fast) {
    if (PkeyPtr pkey = DecodeP256Spki(der)) {
      spki->assign(der);  // already in the one DER form of such a key
      return pkey;
    }
  }
  const auto* start = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* p = start;
  PkeyPtr pkey(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!pkey || p != start + der.size()) return nullptr;  // malformed, or bytes after the key
  *spki = Spki(pkey.get());
  if (spki->empty()) return nullptr;
  return pkey;
}

// One DER element at the front of *in: its tag and contents, *in moved past
// it. Definite lengths of up to four bytes only, as DER writes them.
bool ReadElement(std::string_view* in, unsigned char* tag, std::string_view* contents) {
  if (in->size() < 2) return false;
  *tag = static_cast<unsigned char>((*in)[0]);
  size_t length = static_cast<unsigned char>((*in)[1]);
  size_t header = 2;
  if (length & 0x80) {
    const size_t bytes = length & 0x7f;
    if (bytes == 0 || bytes > 4 || in->size() < 2 + bytes) return false;
    length = 0;
    for (size_t i = 0; i < bytes; ++i)
      length = length << 8 | static_cast<unsigned char>((*in)[2 + i]);
    if (length < 0x80) return false;  // not the shortest form
    header += bytes;
  }
  if (in->size() - header < length) return false;
  *contents = in->substr(header, length);
  in->remove_prefix(header + length);
  return true;
}

// The SubjectPublicKeyInfo element (tag and all) of a DER certificate:
// Certificate ::= SEQUENCE { tbsCertificate SEQUENCE { [0] version OPTIONAL,
// serialNumber, signature, issuer, validity, subject, subjectPublicKeyInfo,
// ... }, signatureAlgorithm, signatureValue }.
bool CertificateSpki(std::string_view der, std::string_view* spki) {
  unsigned char tag;
  std::string_view cert, tbs, part;
  if (!ReadElement(&der, &tag, &cert) || tag != 0x30 || !der.empty()) return false;
  if (!ReadElement(&cert, &tag, &tbs) || tag != 0x30) return false;
  std::string_view rest = cert;
  if (!ReadElement(&rest, &tag, &part) || tag != 0x30) return false;  // signatureAlgorithm
  if (!ReadElement(&rest, &tag, &part) || tag != 0x03 || !rest.empty()) return false;
  if (!tbs.empty() && static_cast<unsigned char>(tbs[0]) == 0xa0 &&
      !ReadElement(&tbs, &tag, &part)) {
    return false;
  }
  const unsigned char kBefore[] = {0x02, 0x30, 0x30, 0x30, 0x30};  // serial .. subject
  for (unsigned char want : kBefore) {
    if (!ReadElement(&tbs, &tag, &part) || tag != want) return false;
  }
  const std::string_view at = tbs;
  if (!ReadElement(&tbs, &tag, &part) || tag != 0x30) return false;
  *spki = at.substr(0, at.size() - tbs.size());
  return true;
}

// The DER of the first certificate in a PEM text, as PEM_read_bio_X509 finds it.
bool FirstCertificateDer(std::string_view pem, std::string* der) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return false;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) return false;
  const std::string_view kind(name);
  const bool ok = kind == PEM_STRING_X509 || kind == PEM_STRING_X509_OLD;
  if (ok) der->assign(reinterpret_cast<char*>(data), static_cast<size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return ok;
}

std::shared_ptr<const PublicKey> PublicKey::FromJson(const nlohmann::json& key,
                                                     bool certificate_facts) {
  ClearErrorsOnExit clear_errors;
  if (!key.is_object()) return nullptr;
  auto type_it = key.find("keytype");
  auto val_it = key.find("keyval");
  if (type_it == key.end() || !type_it->is_string() || val_it == key.end() ||
      !val_it->is_object()) {
    return nullptr;
  }
  auto pub_it = val_it->find("public");
  if (pub_it == val_it->end() || !pub_it->is_string()) return nullptr;
  std::string raw;
  if (!Base64Decode(pub_it->get_ref<const std::string&>(), &raw)) return nullptr;
  const std::string& type = type_it->get_ref<const std::string&>();

  std::shared_ptr<PublicKey> out(new PublicKey());
  out->key_type_ = type;
  PkeyPtr pkey;
  if (type == "ed25519") {
    if (raw.size() != 32) return nullptr;
    pkey.reset(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw.data()), raw.size()));
  } else if (type == "ecdsa" || type == "rsa") {
    pkey = DecodeSpki(raw, /*fast=*/true, &out->spki_);
  } else if ((type == "ecdsa-x509" || type == "rsa-x509") && !certificate_facts) {
    std::string der;
    std::string_view spki;
    if (!FirstCertificateDer(raw, &der) || !CertificateSpki(der, &spki)) return nullptr;
    pkey = DecodeSpki(spki, /*fast=*/true, &out->spki_);
  } else if (type == "ecdsa-x509" || type == "rsa-x509") {
    X509Ptr cert;
    CertificateFacts facts;
    if (!ReadCertificate(raw, &cert, &facts)) return nullptr;
    EVP_PKEY* inner = X509_get0_pubkey(cert.get());
    if (inner == nullptr || EVP_PKEY_up_ref(inner) != 1) return nullptr;
    pkey.reset(inner);
    facts.pem = std::move(raw);
    out->certificate_ = std::move(facts);
  } else {
    return nullptr;
  }
  if (!pkey) return nullptr;

  bool ec = type == "ecdsa" || type == "ecdsa-x509";
  bool rsa = type == "rsa" || type == "rsa-x509";
  if (ec && (EVP_PKEY_get_base_id(pkey.get()) != EVP_PKEY_EC || !IsP256(pkey.get()))) {
    return nullptr;
  }
  if (rsa && EVP_PKEY_get_base_id(pkey.get()) != EVP_PKEY_RSA) return nullptr;
  if (out->certificate_) {
    out->certificate_->key_bits = EVP_PKEY_get_bits(pkey.get());
    out->certificate_->rsa = rsa;
  }
  if (out->spki_.empty()) out->spki_ = Spki(pkey.get());
  if (out->spki_.empty()) return nullptr;
  out->pkey_ = std::move(pkey);
  return out;
}

bool PublicKey::Verify(std::string_view method, std::string_view message,
                       std::string_view sig) const {
  ClearErrorsOnExit clear_errors;
  const auto* msg = reinterpret_cast<const unsigned char*>(message.data());
  int base = EVP_PKEY_get_base_id(pkey_.get());
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) return false;

  if (method == "eddsa") {
    if (base != EVP_PKEY_ED25519 || sig.size() != 64) return false;
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey_.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()),
                            sig.size(), msg, message.size()) == 1;
  }

  if (method == "ecdsa") {
    if (base != EVP_PKEY_EC || sig.size() != 64) return false;
    // The signature is r||s, 32 bytes each; OpenSSL wants DER.
    const auto* raw = reinterpret_cast<const unsigned char*>(sig.data());
    EcSigPtr ec_sig(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(raw, 32, nullptr);
    BIGNUM* s = BN_bin2bn(raw + 32, 32, nullptr);
    if (!ec_sig || r == nullptr || s == nullptr || ECDSA_SIG_set0(ec_sig.get(), r, s) != 1) {
      BN_free(r);
      BN_free(s);
      return false;
    }
    unsigned char* der = nullptr;
    int der_len = i2d_ECDSA_SIG(ec_sig.get(), &der);
    if (der_len <= 0) return false;
    bool ok =
        EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pkey_.get()) == 1 &&
        EVP_DigestVerify(ctx.get(), der, static_cast<size_t>(der_len), msg, message.size()) == 1;
    OPENSSL_free(der);
    return ok;
  }

  if (method == "rsapss") {
    if (base != EVP_PKEY_RSA || sig.size() != static_cast<size_t>(EVP_PKEY_get_size(pkey_.get()))) {
      return false;
    }
    EVP_PKEY_CTX* pctx = nullptr;  // owned by ctx
    if (EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha256(), nullptr, pkey_.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 32) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) != 1) {
      return false;
    }
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()),
                            sig.size(), msg, message.size()) == 1;
  }
  return false;
}

}  // namespace corvane::tuf
