// The shortcut for P-256 keys accepts, refuses and encodes exactly as
// OpenSSL's generic decoder does.
#include "tests/tufsigner/keys.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "internal/tuf/crypto.h"

namespace corvane::tuf {
namespace {

using strutil::Base64Encode;

// Keys are made with OpenSSL on each run, encoded to DER and decoded again with and without the
// shortcut, and both results must agree in acceptance, encoding and key. Der and EcDer supply the
// encodings, which the tests then damage or convert to another point form. The last two tests
// enter through PublicKey::FromJson instead, with a raw key and with a certificate.
std::string Der(EVP_PKEY* pkey) {
  unsigned char* buf = nullptr;
  int len = i2d_PUBKEY(pkey, &buf);
  EXPECT_GT(len, 0);
  std::string out(reinterpret_cast<char*>(buf), static_cast<size_t>(len));
  // i2d_PUBKEY allocated the buffer because buf was null, so it is ours to free, after the copy
  // into out.
  OPENSSL_free(buf);
  return out;
}

std::string EcDer(const char* curve, const char* form) {
  PkeyPtr key(EVP_EC_gen(curve));
  EXPECT_TRUE(key);
  EXPECT_EQ(
      EVP_PKEY_set_utf8_string_param(key.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, form),
      1);
  return Der(key.get());
}

TEST(KeyDecoding, P256ShortcutMatchesOpenSsl) {
  const std::string p256 = EcDer("P-256", "uncompressed");
  ASSERT_EQ(p256.size(), 91u);
  // A 26-byte header is followed by the form byte at 26, then 32 bytes each of x and y: 27 + 32 =
  // 59 and 59 + 32 = 91. The size check above must stop the test first if this layout does not
  // hold.
  const size_t x = 27, y = 59;  // where the point's coordinates start
  auto with = [&](size_t at, std::string bytes) {
    std::string der = p256;
    der.replace(at, bytes.size(), bytes);
    return der;
  };
  const std::string field_prime =  // p of P-256: a coordinate out of range
      "\xff\xff\xff\xff\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00"
      "\x00\x00\x00\x00\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff";
  std::string off_curve = p256;
  // This flips the lowest bit of y. For a given x only y and its negative lie on the curve, so the
  // neighbouring value misses it.
  off_curve.back() ^= 1;
  PkeyPtr rsa(EVP_RSA_gen(2048));

  struct Case {
    const char* what;
    std::string der;
    bool valid;
  };
  // Compressed, P-384 and RSA keys do not have the 91-byte layout but must still decode with the
  // shortcut on. A hybrid point's form byte carries the parity of y, 06 for even and 07 for odd,
  // hence the look at the last byte. The outer length is 0x59, 89 bytes after the first two, so
  // 0x5a claims one too many.
  const Case cases[] = {
      {"P-256, uncompressed", p256, true},
      {"another P-256 key", EcDer("P-256", "uncompressed"), true},
      {"P-256, compressed", EcDer("P-256", "compressed"), true},
      {"P-384", EcDer("P-384", "uncompressed"), true},
      {"RSA", Der(rsa.get()), true},
      {"point off the curve", off_curve, false},
      {"x equal to the field prime", with(x, field_prime), false},
      {"y equal to the field prime", with(y, field_prime), false},
      {"point all zeros", with(x, std::string(64, '\0')), false},
      {"hybrid point form", with(x - 1, (p256.back() & 1) ? "\x07" : "\x06"), true},
      {"a byte after the key", p256 + '\0', false},
      {"cut short", p256.substr(0, 90), false},
      {"outer length off by one", with(1, "\x5a"), false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    std::string fast_spki, slow_spki;
    const PkeyPtr fast = DecodeSpki(c.der, /*fast=*/true, &fast_spki);
    const PkeyPtr slow = DecodeSpki(c.der, /*fast=*/false, &slow_spki);
    // The table is held against OpenSSL's own answer first, so a wrong expectation shows up here
    // and not as a fault of the shortcut.
    EXPECT_EQ(static_cast<bool>(slow), c.valid) << c.what;
    ASSERT_EQ(static_cast<bool>(fast), static_cast<bool>(slow)) << c.what;
    if (!fast) continue;
    EXPECT_EQ(fast_spki, slow_spki) << c.what;
    // EVP_PKEY_eq can also return negative values, for instance for different key types, so only 1
    // counts as equal.
    EXPECT_EQ(EVP_PKEY_eq(fast.get(), slow.get()), 1) << c.what;
  }
}

// One P-256 key, whatever form its point is published in, is one key when
// signatures are counted toward a threshold.
TEST(KeyDecoding, EveryPointFormOfOneKeyHasOneIdentity) {
  PkeyPtr key(EVP_EC_gen("P-256"));
  ASSERT_TRUE(key);
  const std::string uncompressed = Der(key.get());
  for (const char* form : {"uncompressed", "compressed", "hybrid"}) {
    PkeyPtr copy(EVP_PKEY_dup(key.get()));
    ASSERT_EQ(EVP_PKEY_set_utf8_string_param(copy.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                             form),
              1);
    for (bool fast : {true, false}) {
      std::string spki;
      const PkeyPtr decoded = DecodeSpki(Der(copy.get()), fast, &spki);
      ASSERT_TRUE(decoded) << form;
      // The identity is the re-encoded key, not the input: the compressed form has 59 bytes and
      // must still give the 91 uncompressed ones. Otherwise one key could count twice.
      EXPECT_EQ(spki, uncompressed) << form << (fast ? ", fast" : ", generic");
    }
  }
}

// A signature made with the key verifies under the shortcut's key object.
TEST(KeyDecoding, ShortcutKeyVerifies) {
  PkeyPtr key(EVP_EC_gen("P-256"));
  ASSERT_TRUE(key);
  const std::string der = Der(key.get());
  const std::string message = "signed part";
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t len = 0;
  ASSERT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()), 1);
  ASSERT_EQ(EVP_DigestSign(ctx.get(), nullptr, &len,
                           reinterpret_cast<const unsigned char*>(message.data()), message.size()),
            1);
  std::string sig(len, '\0');
  ASSERT_EQ(EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                           reinterpret_cast<const unsigned char*>(message.data()), message.size()),
            1);
  // The first call gave only an upper bound for the length. A DER signature is often shorter, and
  // the second call stored its real size in len.
  sig.resize(len);
  // DER (r, s) to the r||s form of the metadata.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(sig.data());
  ECDSA_SIG* parsed = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
  ASSERT_NE(parsed, nullptr);
  unsigned char raw[64];
  // Padding to 32 bytes matters when r or s starts with zero bytes: unpadded, r would be shorter
  // and s would no longer start at byte 32.
  BN_bn2binpad(ECDSA_SIG_get0_r(parsed), raw, 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(parsed), raw + 32, 32);
  // The get0 calls lent r and s without giving them away, so the structure can be freed only once
  // both are copied.
  ECDSA_SIG_free(parsed);
  const std::string raw_sig(reinterpret_cast<char*>(raw), 64);

  auto public_key = PublicKey::FromJson(
      {{"keytype", "ecdsa"}, {"keyval", {{"private", nullptr}, {"public", Base64Encode(der)}}}});
  ASSERT_TRUE(public_key);
  EXPECT_EQ(public_key->spki(), der);
  EXPECT_TRUE(public_key->Verify("ecdsa", message, raw_sig));
  EXPECT_FALSE(public_key->Verify("ecdsa", message + "!", raw_sig));
}

// A delegation's certificate is read only as far as its key: the same key as
// a full reading gives, and a certificate that is not well-formed DER up to
// its end gives none.
TEST(KeyDecoding, CertificateReadAsFarAsItsKey) {
  using tufsigner::Key;
  using tufsigner::KeyType;
  const auto with_pem = [](nlohmann::json key, const std::string& pem) {
    key["keyval"]["public"] = Base64Encode(pem);
    return key;
  };
  for (const KeyType type : {KeyType::kEcdsa, KeyType::kRsa2048}) {
    SCOPED_TRACE(static_cast<int>(type));
    const nlohmann::json json = Key::Generate(type).WithCertificate("delegate").PublicJson();
    const auto full = PublicKey::FromJson(json, /*certificate_facts=*/true);
    const auto quick = PublicKey::FromJson(json, /*certificate_facts=*/false);
    ASSERT_TRUE(full && quick);
    EXPECT_EQ(quick->spki(), full->spki());
    EXPECT_TRUE(full->certificate().has_value());
    EXPECT_FALSE(quick->certificate().has_value());

    std::string pem;
    ASSERT_TRUE(Base64Decode(json["keyval"]["public"].get<std::string>(), &pem));
    const size_t body = pem.find('\n') + 1;
    std::string der;
    ASSERT_TRUE(Base64Decode(
        [&] {
          std::string b64;
          for (size_t i = body; i < pem.find("-----END"); ++i) {
            if (pem[i] != '\n') b64 += pem[i];
          }
          return b64;
        }(),
        &der));
    const auto as_pem = [](const std::string& bytes) {
      return "-----BEGIN CERTIFICATE-----\n" + Base64Encode(bytes) +
             "\n-----END CERTIFICATE-----\n";
    };
    // The undamaged certificate must pass in this one-line wrapping first. That ties the refusals
    // below to the damage and not to the way as_pem writes its text.
    ASSERT_TRUE(PublicKey::FromJson(with_pem(json, as_pem(der)), false));
    // The fourth entry holds the intact DER under another label, so the PEM label counts as well
    // as the content.
    const std::string broken[] = {
        as_pem(der + std::string("\0", 1)),     // a byte after the certificate
        as_pem(der.substr(0, der.size() - 1)),  // cut short
        as_pem(der.substr(0, der.size() / 2)),
        "-----BEGIN PUBLIC KEY-----\n" + Base64Encode(der) + "\n-----END PUBLIC KEY-----\n",
        "not PEM at all",
    };
    for (const std::string& text : broken) {
      EXPECT_FALSE(PublicKey::FromJson(with_pem(json, text), false)) << text.substr(0, 40);
    }
  }
}

}  // namespace
}  // namespace corvane::tuf
