// The signer must produce what the trust server serves: these tests check its
// output with an independent verifier (keys taken from the published JSON,
// OpenSSL doing the crypto), against bytes captured from the real server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "tests/testutil/digest.h"
#include "tests/testutil/files.h"
#include "tests/testutil/string_body.h"
#include "tests/tufsigner/fake_remote.h"
#include "tests/tufsigner/repo.h"
#include "tests/tufsigner/repo_server.h"

namespace corvane::tufsigner {
namespace {

using nlohmann::json;
using testutil::Hex;
using testutil::ReadFile;
using testutil::Sha256;
using testutil::Sha512;

// The trailing "=" is part of the name. Two tests request the same repository with that character
// percent-escaped, as %3d and as %3D, and expect the same files as with the plain spelling.
const char kGun[] = "MTI3LjAuMC4xOjgwODAvZmlsZXM=";

// Samples are found through the source directory compiled in as CORVANE_SOURCE_DIR, so the tests
// do not depend on the working directory.
std::string Sample(const std::string& name) {
  return ReadFile(std::string(CORVANE_SOURCE_DIR) + "/tests/tufsigner/testdata/" + name);
}

// The public key of a published key object.
EVP_PKEY* PublishedKey(const json& key) {
  // The key type decides how the decoded bytes are read: a "-x509" type holds a PEM certificate,
  // "ed25519" the bare public key, and other types a DER SubjectPublicKeyInfo. The caller owns the
  // returned key and must free it; null means the bytes did not parse.
  const std::string type = key.at("keytype");
  const std::string pub = Unbase64(key.at("keyval").at("public").get<std::string>());
  if (type.ends_with("-x509")) {
    // The memory BIO reads straight from `pub` without copying it, so `pub` has to outlive the
    // BIO.
    BIO* bio = BIO_new_mem_buf(pub.data(), static_cast<int>(pub.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!cert) return nullptr;
    // X509_get_pubkey hands out a reference of its own, so the key stays valid after the
    // certificate is freed.
    EVP_PKEY* pkey = X509_get_pubkey(cert);
    X509_free(cert);
    return pkey;
  }
  // d2i_PUBKEY moves the pointer it is given past what it parsed; `p` is a separate variable so
  // that `pub` itself is left alone.
  const auto* p = reinterpret_cast<const unsigned char*>(pub.data());
  if (type == "ed25519")
    return EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, p, pub.size());
  return d2i_PUBKEY(nullptr, &p, static_cast<long>(pub.size()));
}

// Takes the signature as published, in base64, and returns false both for a key that cannot be
// read and for a signature that does not match. `method` selects the signature format and padding;
// the key's own type is not compared with it.
bool VerifyPublished(const json& key, const std::string& method, const std::string& msg,
                     const std::string& sig_b64) {
  EVP_PKEY* pkey = PublishedKey(key);
  if (!pkey) return false;
  std::string sig = Unbase64(sig_b64);
  if (method == "ecdsa") {
    // An ECDSA signature is published as r and s side by side, 32 big-endian bytes each, so
    // another length cannot be valid here. OpenSSL wants a DER sequence instead, which the
    // following lines build from the two halves.
    if (sig.size() != 64) return false;
    ECDSA_SIG* es = ECDSA_SIG_new();
    const auto* b = reinterpret_cast<const unsigned char*>(sig.data());
    // ECDSA_SIG_set0 takes ownership of both numbers, so ECDSA_SIG_free releases them and they
    // must not be freed separately.
    ECDSA_SIG_set0(es, BN_bin2bn(b, 32, nullptr), BN_bin2bn(b + 32, 32, nullptr));
    unsigned char* der = nullptr;
    // With a null output pointer i2d_ECDSA_SIG allocates the buffer itself, which is why it is
    // released with OPENSSL_free once copied into `sig`.
    int n = i2d_ECDSA_SIG(es, &der);
    sig.assign(reinterpret_cast<char*>(der), n);
    OPENSSL_free(der);
    ECDSA_SIG_free(es);
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  // Ed25519 hashes internally and OpenSSL rejects an explicit digest for it, hence the null for
  // "eddsa". `pctx` belongs to `ctx` and is freed along with it.
  int ok =
      EVP_DigestVerifyInit(ctx, &pctx, method == "eddsa" ? nullptr : EVP_sha256(), nullptr, pkey);
  // PSS parameters are not carried in the signature, so they have to be set to what the signer
  // used: a salt of 32 bytes, the length of a SHA-256 digest, and SHA-256 for MGF1 as well.
  if (ok == 1 && method == "rsapss") {
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 32);
    EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256());
  }
  if (ok == 1) {
    // The one-shot call is needed because OpenSSL does not support Ed25519 through the update and
    // final calls.
    ok = EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
  }
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  // A failed verification leaves entries in OpenSSL's per-thread error queue. Some tests expect
  // failures, so the queue is emptied to keep them from showing up in later calls.
  ERR_clear_error();
  return ok == 1;
}

// Distinct listed keys whose signature verifies over the canonical "signed".
int ValidSigners(const json& envelope, const json& keys, const json& keyids) {
  // The signed message is rebuilt from the parsed JSON instead of being cut out of the served
  // bytes, so a signature verifies only if the canonical form matches what the signer hashed.
  const std::string msg = Canonical(envelope.at("signed"));
  // A set of IDs, so a key that signed twice counts once towards the result.
  std::set<std::string> valid;
  for (const auto& s : envelope.at("signatures")) {
    const std::string id = s.at("keyid");
    // Signatures by keys outside the role are skipped, not treated as errors: a rotated root also
    // carries its predecessor's signature. The second test keeps keys.at(id) from throwing when a
    // role lists an ID that has no key object.
    if (std::find(keyids.begin(), keyids.end(), id) == keyids.end() || !keys.contains(id)) continue;
    if (VerifyPublished(keys.at(id), s.at("method"), msg, s.at("sig"))) valid.insert(id);
  }
  return static_cast<int>(valid.size());
}

// A key ID is the hex SHA-256 of the canonical form of the whole key object, so the same public
// key published bare and as a certificate has two IDs. A key given an ID through WithId would fail
// here.
void ExpectKeyIdsRecompute(const json& keys) {
  for (auto it = keys.begin(); it != keys.end(); ++it) {
    EXPECT_EQ(it.key(), Hex(Sha256(Canonical(it.value()))));
  }
}

// Digests inside the metadata are base64, while those in file names are hex. at() throws when a
// member is absent, which fails the test instead of reading a missing member of a const object.
void ExpectMetaMatches(const json& entry, const std::string& bytes) {
  EXPECT_EQ(entry.at("length"), bytes.size());
  EXPECT_EQ(entry.at("hashes").at("sha256"), Base64(Sha256(bytes)));
  EXPECT_EQ(entry.at("hashes").at("sha512"), Base64(Sha512(bytes)));
}

// Our canonical writer and our verifier agree with the real server's bytes:
// the served envelope is re-created byte for byte (HTML escapes included),
// every key ID recomputes and every signature verifies.
TEST(TufSignerEncoding, ReproducesTheServersBytes) {
  std::map<std::string, json> doc;
  for (const char* name :
       {"deleg-root", "deleg-snapshot", "deleg-timestamp", "deleg-targets",
        "deleg-targets_releases", "deleg-targets_releases_beta", "targets-special"}) {
    const std::string bytes = Sample(std::string(name) + ".json");
    // Stops the test with the sample's name, since parsing empty input would throw without saying
    // which file was involved.
    ASSERT_FALSE(bytes.empty()) << name;
    doc[name] = json::parse(bytes);
    EXPECT_EQ(Envelope(doc[name]["signed"], doc[name]["signatures"]), bytes) << name;
  }
  const json& root = doc["deleg-root"]["signed"];
  ExpectKeyIdsRecompute(root["keys"]);
  for (const char* role : {"root", "snapshot", "timestamp", "targets"}) {
    const std::string file =
        role == std::string("root") ? "deleg-root" : std::string("deleg-") + role;
    // The result is the number of distinct valid signers, so 1 shows that the single expected key
    // signed and that its published form can be used to check it.
    EXPECT_EQ(ValidSigners(doc[file], root["keys"], root["roles"][role]["keyids"]), 1) << role;
  }
  const json& deleg = doc["deleg-targets"]["signed"]["delegations"];
  ExpectKeyIdsRecompute(deleg["keys"]);
  // A delegated role is verified with the keys in its parent's "delegations", not with those in
  // root. Index 0 relies on the sample listing this delegation first.
  EXPECT_EQ(ValidSigners(doc["deleg-targets_releases"], deleg["keys"], deleg["roles"][0]["keyids"]),
            1);
  const json& nested = doc["deleg-targets_releases"]["signed"]["delegations"];
  EXPECT_EQ(ValidSigners(doc["deleg-targets_releases_beta"], nested["keys"],
                         nested["roles"][0]["keyids"]),
            1);
  // The fraction loses its trailing zeros: 882444700 ns is written as .8824447, not .882444700.
  EXPECT_EQ(FormatExpires(std::chrono::system_clock::time_point(
                std::chrono::seconds(1891835806) + std::chrono::nanoseconds(882444700))),
            "2029-12-13T05:56:46.8824447Z");
}

// A repository with every key kind, nested delegations and two root
// rotations: every file verifies with the keys its parent publishes, every
// key ID recomputes, every checksum matches the served bytes, and every root
// is signed by its own keys and by its predecessor's.
TEST(TufSignerRepo, EverythingVerifiesWithThePublishedKeys) {
  Repo repo(kGun);
  repo.AddTarget("targets", "hello.txt", "hello world\n", json{{"a", 1}});
  repo.Delegate("targets", "targets/releases", {Key::Generate().WithCertificate("rel")},
                std::vector<std::string>{"rel/", "dir/"});
  repo.Delegate("targets/releases", "targets/releases/beta",
                {Key::Generate(KeyType::kRsa2048).WithCertificate("beta")},
                std::vector<std::string>{"rel/beta/"});
  repo.Delegate("targets", "targets/all", {Key::Generate(KeyType::kEd25519)},
                std::vector<std::string>{""});
  // Declared with no "paths" and never published: its parent lists it, but the build must leave
  // out its file and its snapshot entry. Both are checked below.
  repo.Delegate("targets", "targets/none", {Key::Generate()}, std::nullopt).published = false;
  repo.AddTarget("targets/releases", "rel/app.bin", "app");
  repo.AddTarget("targets/releases/beta", "rel/beta/a<b>&\xE2\x80\xA8.bin", "beta");
  Files first = repo.Build();
  // ECDSA signatures are normally randomised, so signing the same content again would give
  // different bytes. Equality therefore shows that the earlier signatures were kept.
  EXPECT_EQ(repo.Build(), first);  // unchanged roles keep their bytes
  // Two rotations without a build in between still have to yield versions 2 and 3, because each
  // one keeps the root as it stood. The second switches to an RSA key, so that root carries
  // signatures of two different kinds.
  repo.RotateRoot();
  repo.RotateRoot({repo.NewRootKey(KeyType::kRsa2048)});
  Files files = repo.Build();
  EXPECT_EQ(files["1.root.json"], first["root.json"]);
  EXPECT_EQ(files["targets.json"], first["targets.json"]);

  // A fresh repository has targets and snapshot at version 2 but timestamp and delegated roles at
  // 1, which explains the mixed numbers. The three root versions come from the first root and the
  // two rotations.
  for (const char* name :
       {"root.json", "1.root.json", "2.root.json", "3.root.json", "timestamp.json",
        "1.timestamp.json", "snapshot.json", "2.snapshot.json", "targets.json", "2.targets.json",
        "targets/releases.json", "1.targets/releases.json", "targets/releases/beta.json",
        "targets/all.json"}) {
    EXPECT_TRUE(files.count(name)) << name;
  }
  EXPECT_FALSE(files.count("targets/none.json"));
  EXPECT_EQ(files["root.json"], files["3.root.json"]);
  for (const auto& [name, bytes] : files) {
    // ROLE.<sha256 hex>.json names the SHA-256 of its bytes.
    size_t dot = name.rfind('.', name.size() - 6);
    // The search for the dot starts at the last character before ".json". For "1.root.json", 11
    // characters long, it finds the dot at 1 and takes 11 - 6 - 1 = 4 characters, "root"; for
    // "root.json" there is no earlier dot and the result is empty.
    std::string middle =
        dot == std::string::npos ? "" : name.substr(dot + 1, name.size() - 6 - dot);
    // A hex SHA-256 has 64 characters, which separates the hash-named files from
    // VERSION.ROLE.json, where this part is the role name.
    if (middle.size() == 64) {
      EXPECT_EQ(middle, Hex(Sha256(bytes))) << name;
    }
    EXPECT_EQ(Envelope(json::parse(bytes)["signed"], json::parse(bytes)["signatures"]), bytes);
  }

  // The root chain.
  json prev;
  // Walks the chain as a client would, from the oldest root on; `prev` holds the preceding version
  // and is not read in the first round.
  for (int v = 1; v <= 3; ++v) {
    json env = json::parse(files[std::to_string(v) + ".root.json"]);
    const json& keys = env["signed"]["keys"];
    ExpectKeyIdsRecompute(keys);
    EXPECT_EQ(env["signed"]["version"], v);
    // One valid signer although a rotated root has two signatures: the root role lists just the
    // new key, and the old key's signature is counted against the previous root below.
    EXPECT_EQ(ValidSigners(env, keys, env["signed"]["roles"]["root"]["keyids"]), 1) << v;
    if (v > 1) {
      EXPECT_EQ(
          ValidSigners(env, prev["signed"]["keys"], prev["signed"]["roles"]["root"]["keyids"]), 1)
          << v;
      EXPECT_EQ(env["signatures"].size(), 2u);
    }
    // Version 1 has four keys, for root, targets, snapshot and timestamp. Each rotation adds one
    // new certificate and drops none, which gives 5 and then 6.
    EXPECT_EQ(keys.size(), 3u + v);  // old root certificates stay listed
    prev = env;
  }

  json root = json::parse(files["root.json"])["signed"];
  for (const char* role : {"timestamp", "snapshot", "targets"}) {
    json env = json::parse(files[std::string(role) + ".json"]);
    EXPECT_EQ(ValidSigners(env, root["keys"], root["roles"][role]["keyids"]), 1) << role;
    EXPECT_EQ(env["signatures"].size(), 1u);
  }
  for (const char* role : {"targets/releases", "targets/releases/beta", "targets/all"}) {
    json env = json::parse(files[std::string(role) + ".json"]);
    // The Repo supplies just the parent's name; the keys used for checking come from the parent's
    // served file, as they would for a client.
    const std::string parent_name = repo.role(role).parent;
    json parent = json::parse(files[parent_name + ".json"])["signed"]["delegations"];
    ExpectKeyIdsRecompute(parent["keys"]);
    json entry;
    for (const auto& r : parent["roles"]) {
      if (r["name"] == role) entry = r;
    }
    // `entry` stays null when the parent does not list the role. Stopping here gives a clear
    // message instead of a lookup in a null value.
    ASSERT_FALSE(entry.is_null()) << role;
    EXPECT_EQ(ValidSigners(env, parent["keys"], entry["keyids"]), 1) << role;
  }

  json snapshot = json::parse(files["snapshot.json"])["signed"];
  EXPECT_EQ(snapshot["meta"].size(), 5u);  // root, targets and the three published delegations
  for (auto it = snapshot["meta"].begin(); it != snapshot["meta"].end(); ++it) {
    // Snapshot entries are named by role, slashes included, so adding ".json" gives the file name
    // in `files`, for example "targets/releases.json".
    ExpectMetaMatches(it.value(), files[it.key() + ".json"]);
  }
  json timestamp = json::parse(files["timestamp.json"])["signed"];
  ExpectMetaMatches(timestamp["meta"]["snapshot"], files["snapshot.json"]);
}

// Paths of every member (maps keyed by IDs, names or roles folded into "*")
// with their JSON types.
void Shape(const json& v, const std::string& path, bool fold, std::set<std::string>* out) {
  // Each value adds one "path:type" string, such as ".signed.keys.*.keytype:string". type_name()
  // says "number" for integers and floats alike, so the two are not told apart.
  out->insert(path + ":" + v.type_name());
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string& k = it.key();
      // Folding covers just the names directly below these members. Key IDs and file names differ
      // between two repositories, so comparing them literally would never match.
      bool child_fold = k == "keys" || k == "targets" || k == "meta";
      // "custom" holds free-form data chosen by the publisher, so neither its presence nor its
      // contents count as part of the shape.
      if (k == "custom") continue;
      Shape(it.value(), path + "." + (fold ? "*" : k), child_fold, out);
    }
  } else if (v.is_array()) {
    // Elements share the path "[]", so the number of elements makes no difference and the shapes
    // of unlike elements are merged.
    for (const auto& e : v) Shape(e, path + "[]", false, out);
  }
}

std::set<std::string> ShapeOf(const std::string& bytes) {
  std::set<std::string> out;
  Shape(json::parse(bytes), "", false, &out);
  return out;
}

// Same members, types and envelope order as the server's files.
TEST(TufSignerRepo, SameShapeAsTheServersFiles) {
  Repo repo(kGun);
  repo.AddTarget("targets", "hello.txt", "hello world\n");
  repo.Delegate("targets", "targets/releases", {Key::Generate().WithCertificate("rel")},
                std::vector<std::string>{"rel/", "dir/"});
  repo.Delegate("targets/releases", "targets/releases/beta",
                {Key::Generate(KeyType::kRsa2048).WithCertificate("beta")},
                std::vector<std::string>{"rel/beta/"});
  repo.AddTarget("targets/releases", "rel/app.bin", "app");
  repo.AddTarget("targets/releases/beta", "rel/beta/app.bin", "beta");
  Files files = repo.Build();
  for (const auto& [ours, theirs] : std::map<std::string, std::string>{
           {"root", "deleg-root"},
           {"timestamp", "deleg-timestamp"},
           {"snapshot", "deleg-snapshot"},
           {"targets", "deleg-targets"},
           {"targets/releases", "deleg-targets_releases"},
           {"targets/releases/beta", "deleg-targets_releases_beta"}}) {
    const std::string& bytes = files[ours + ".json"];
    // Compares structure alone; key IDs, signatures, dates and lengths naturally differ from the
    // captured files.
    EXPECT_EQ(ShapeOf(bytes), ShapeOf(Sample(theirs + ".json"))) << ours;
    // The order of members has to be checked on the raw text, because nlohmann::json sorts object
    // members when it parses them.
    EXPECT_TRUE(bytes.starts_with("{\"signed\":{\"_type\":")) << ours;
    EXPECT_NE(bytes.find("},\"signatures\":[{\"keyid\":\""), std::string::npos) << ours;
    EXPECT_TRUE(bytes.ends_with("\"}]}")) << ours;
  }
}

// Each documented manipulation changes exactly what it says.
TEST(TufSignerRepo, ManipulationsLandWhereDocumented) {
  Repo repo(kGun);
  repo.AddTarget("targets", "a.txt", "a");
  Key k = Key::Generate();
  Key k_cert = k.WithCertificate("t");
  // The same private key listed under three IDs: bare, as a certificate, and with a made-up ID.
  // Just the first is named as signer below, so the build produces one signature before the hook
  // runs.
  repo.targets().keys = {k, k_cert, k.WithId(std::string(64, 'a'))};
  repo.targets().signers = std::vector<Key>{k};
  // Runs after signing, so the new version invalidates the signature, and the copy of it is
  // equally invalid. That is why two signatures but no valid signer are expected below.
  repo.targets().edit_envelope = [](json& s, json& sigs) {
    s["version"] = 7;
    sigs.push_back(sigs[0]);
  };
  // Trailing spaces are legal after a JSON document, so the file still parses although its bytes,
  // length and hashes change.
  repo.snapshot().edit_bytes = [](std::string& b) { b.append(10, ' '); };
  // An edit_meta hook acts on the file that lists the role: this one changes the timestamp's entry
  // for snapshot, and the root's hook below changes the snapshot's entry for root.
  repo.snapshot().edit_meta = [](json& e) { e["hashes"].erase("sha256"); };
  repo.root().edit_meta = [](json& e) { e["length"] = 1; };
  Files files = repo.Build();

  json root = json::parse(files["root.json"])["signed"];
  // The IDs must appear in the order in which the keys were listed, so this compares arrays, not
  // sets.
  EXPECT_EQ(root["roles"]["targets"]["keyids"], (json{k.Id(), k_cert.Id(), std::string(64, 'a')}));
  EXPECT_NE(k.Id(), k_cert.Id());
  json targets = json::parse(files["targets.json"]);
  EXPECT_EQ(targets["signed"]["version"], 7);  // changed after signing: no longer verifies
  EXPECT_EQ(targets["signatures"].size(), 2u);
  EXPECT_EQ(ValidSigners(targets, root["keys"], root["roles"]["targets"]["keyids"]), 0);
  EXPECT_TRUE(files["snapshot.json"].ends_with("}]}          "));
  json snapshot = json::parse(files["snapshot.json"])["signed"];
  EXPECT_EQ(snapshot["meta"]["root"]["length"], 1);
  // The tampering on targets happened before its checksums were taken, so the snapshot still
  // describes the served bytes.
  ExpectMetaMatches(snapshot["meta"]["targets"], files["targets.json"]);
  json timestamp = json::parse(files["timestamp.json"])["signed"];
  EXPECT_FALSE(timestamp["meta"]["snapshot"]["hashes"].contains("sha256"));
  // The listed length includes the ten appended spaces, which shows that the entry is computed
  // after edit_bytes.
  EXPECT_EQ(timestamp["meta"]["snapshot"]["length"], files["snapshot.json"].size());

  // Weak certificates for the trust-on-first-use cases.
  CertOptions weak = repo.RootCertOptions();
  weak.cn = "other";
  weak.digest = CertDigest::kSha1;
  weak.ca = true;
  weak.not_after = repo.now() - std::chrono::hours(1);
  Key rsa = Key::Generate(KeyType::kRsa1024).WithCertificate(weak);
  EXPECT_EQ(rsa.KeyTypeName(), "rsa-x509");
  BIO* bio = BIO_new_mem_buf(rsa.cert_pem().data(), static_cast<int>(rsa.cert_pem().size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(X509_get_signature_nid(cert), NID_sha1WithRSAEncryption);
  EXPECT_TRUE(X509_get_extension_flags(cert) & EXFLAG_CA);
  // X509_check_ca returns other non-zero values for certificates that merely might be a CA; 1
  // means a version 3 certificate whose basic constraints say so.
  EXPECT_EQ(X509_check_ca(cert), 1);
  EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(cert)), 1024);
  // A null time means the current time. The result is negative for a past date and 0 for an error,
  // so testing for less than 0 also rules out an unreadable date.
  EXPECT_LT(X509_cmp_time(X509_get0_notAfter(cert), nullptr), 0);
  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "other");
  X509_free(cert);
}

TEST(TufSignerFakeRemote, ServesLikeTheTrustServer) {
  Repo repo(kGun);
  // Enough targets to push targets.json beyond 2048 bytes, from where the replies are expected
  // without a declared length. The assertion on its size below guards this.
  for (int i = 0; i < 40; ++i) repo.AddTarget("targets", "t" + std::to_string(i), "x");
  Files files = repo.Build();
  const std::string base = "http://h:1/v2/" + std::string(kGun) + "/_trust/tuf/";
  FakeRemote remote("http://h:1", kGun, files);
  ASSERT_EQ(remote.base(), base);
  // Applies to one request: the first fetch of snapshot.json gets the 503 and the second the
  // normal reply, so the order of the cases matters.
  remote.Override("snapshot.json", FakeOverride().WithStatus(503).Times(1));
  remote.Override("1.root.json", FakeOverride().WithError("dial tcp: connection refused"));
  remote.Override("2.targets.json", FakeOverride().WithDeclaredLength(1 << 30));

  struct Case {
    std::string url;
    int64_t cap;
    long status;
    // -1 stands for a reply that declares no length.
    int64_t declared;
    std::string body;
    std::string error;
  };
  const std::string& ts = files["timestamp.json"];
  const std::string& targets = files["targets.json"];
  ASSERT_GT(targets.size(), 2048u);
  const std::string not_found = FakeRemote::kNotFoundBody;
  // The expected bodies show how `cap` works: with no declared length the body is cut at the cap,
  // here 100 bytes, without an error, while a declared length above the cap, 1 << 30 against 1 <<
  // 20, delivers no body at all.
  std::vector<Case> cases = {
      {base + "timestamp.json", 1 << 20, 200, static_cast<int64_t>(ts.size()), ts, ""},
      {base + "targets.json", 1 << 20, 200, -1, targets, ""},  // "chunked"
      {base + "targets.json", 100, 200, -1, targets.substr(0, 100), ""},
      {base + "2.targets.json", 1 << 20, 200, 1 << 30, "", ""},
      {base + "snapshot.json", 1 << 20, 503, -1, files["snapshot.json"], ""},
      {base + "snapshot.json", 1 << 20, 200, -1, files["snapshot.json"], ""},
      {base + "9.root.json", 1 << 20, 404, 116, not_found, ""},
      {"http://h:1/v2/MTI3LjAuMC4xOjgwODAvZmlsZXM%3d/_trust/tuf/timestamp.json", 1 << 20, 200,
       static_cast<int64_t>(ts.size()), ts, ""},
      {base + "1.root.json", 1 << 20, 0, -1, "", "dial tcp: connection refused"},
  };
  // The snapshot's size is not fixed by the test, so its two cases start with -1 and get the real
  // size when it is at most 2048 bytes. Indices 4 and 5 are their positions in the table and must
  // follow if cases are inserted before them.
  files["snapshot.json"].size() > 2048
      ? void()
      : void(cases[4].declared = cases[5].declared = files["snapshot.json"].size());
  for (const auto& c : cases) {
    tuf::RemoteResponse r;
    testutil::StringBody body;
    corvane::error err = remote.Get(c.url, c.cap, &body, &r);
    EXPECT_EQ(err.Text(), c.error) << c.url;
    EXPECT_EQ(r.status, c.status) << c.url;
    EXPECT_EQ(r.declared_length, c.declared) << c.url;
    EXPECT_EQ(body.bytes, c.body) << c.url;
  }
  std::vector<std::string> want = {"timestamp.json", "targets.json",   "targets.json",
                                   "2.targets.json", "snapshot.json",  "snapshot.json",
                                   "9.root.json",    "timestamp.json", "1.root.json"};
  EXPECT_EQ(remote.requested_files(), want);
  // Request 2 is the third, the one for targets.json with the cap of 100.
  EXPECT_EQ(remote.requests()[2].max_bytes, 100);
}

// A raw HTTP/1.1 exchange: everything the server sent until it closed, or
// until nothing came for `quiet_ms` or `max_bytes` arrived.
std::string RawGet(int port, const std::string& path, int quiet_ms = 5000,
                   size_t max_bytes = 1 << 20) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Splits milliseconds into seconds and microseconds: 300 becomes 0 s and 300000 us. The timeout
  // applies to each read separately, so a slow but steady answer is not cut off.
  timeval tv{quiet_ms / 1000, (quiet_ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // "Connection: close" makes the server end the connection after its answer; otherwise the loop
    // would wait for the quiet timeout on each request.
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      // The size is checked before each read, so the result can exceed max_bytes by almost one
      // buffer. End of stream, a timeout and an error all end the loop and keep what has arrived.
      char buf[65536];
      ssize_t n;
      while (out.size() < max_bytes && (n = read(fd, buf, sizeof buf)) > 0) out.append(buf, n);
    }
  }
  close(fd);
  return out;
}

// Returns what follows the first blank line as it came over the wire; chunk framing is not
// removed.
std::string BodyOf(const std::string& response) {
  size_t p = response.find("\r\n\r\n");
  return p == std::string::npos ? "" : response.substr(p + 4);
}

TEST(TufSignerRepoServer, ServesTreeFilesAndKnobs) {
  Repo repo(kGun);
  repo.AddTarget("targets", "hello.txt", "hello\n");
  Files files = repo.Build();
  RepoServer server;
  server.ServeRepo(kGun, files);
  server.AddFile("files/hello.txt", "hello\n");
  const std::string tuf = "/v2/" + std::string(kGun) + "/_trust/tuf/";
  // The snapshot's 503 is used up by one request. The timestamp stalls for longer than the 300 ms
  // its request waits below, and the endless file is cut short by the reader's own byte limit.
  server.SetKnobs({{tuf + "snapshot.json", {{"status", 503}, {"times", 1}}},
                   {tuf + "targets.json", {{"content_length", 100000}}},
                   {tuf + "timestamp.json", {{"stall", 3}}},
                   {"/files/endless", {{"body", "x"}, {"endless", true}, {"endless_limit", 20}}}});

  std::string ping = RawGet(server.port(), "/v2/");
  EXPECT_TRUE(ping.starts_with("HTTP/1.1 200 OK\r\n")) << ping;
  EXPECT_NE(ping.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
  EXPECT_EQ(BodyOf(RawGet(server.port(), "/v2/")), "{}");
  std::string root = RawGet(server.port(), tuf + "root.json");
  EXPECT_NE(root.find("Transfer-Encoding: chunked"), std::string::npos);
  std::string root_hash = tuf + "root." + Hex(Sha256(files["root.json"])) + ".json";
  // Two names for the same root bytes are compared with each other and not with
  // files["root.json"], because this reply is chunked and BodyOf keeps the framing.
  EXPECT_EQ(
      BodyOf(RawGet(server.port(), "/v2/MTI3LjAuMC4xOjgwODAvZmlsZXM%3D/_trust/tuf/1.root.json")),
      BodyOf(RawGet(server.port(), root_hash)));
  EXPECT_EQ(BodyOf(RawGet(server.port(), tuf + "9.root.json")), FakeRemote::kNotFoundBody);
  EXPECT_EQ(BodyOf(RawGet(server.port(), "/files/hello.txt")), "hello\n");
  EXPECT_EQ(Unbase64(server.StoreGun()), "127.0.0.1:" + std::to_string(server.port()) + "/files");
  EXPECT_TRUE(RawGet(server.port(), tuf + "snapshot.json").starts_with("HTTP/1.1 503"));
  EXPECT_EQ(BodyOf(RawGet(server.port(), tuf + "snapshot.json")), files["snapshot.json"]);
  std::string short_body = RawGet(server.port(), tuf + "targets.json");
  EXPECT_NE(short_body.find("Content-Length: 100000\r\n"), std::string::npos);
  EXPECT_EQ(BodyOf(short_body), files["targets.json"]);               // then the connection closes
  // An empty result means that not even a status line came within 300 ms. RawGet also returns this
  // when it cannot connect, but the earlier requests have shown that the server is up.
  EXPECT_EQ(RawGet(server.port(), tuf + "timestamp.json", 300), "");  // nothing yet
  EXPECT_GE(RawGet(server.port(), "/files/endless", 5000, 1 << 20).size(), 1u << 20);

  auto requests = server.Requests();
  // Twelve requests were sent, so the bound tolerates one missing from the log. It also has to be
  // fatal, as the next lines index the first entry.
  ASSERT_GE(requests.size(), 11u);
  EXPECT_EQ(requests[0]["path"], "/v2/");
  EXPECT_EQ(requests[0]["method"], "GET");
  EXPECT_EQ(requests[0]["headers"]["Host"], "127.0.0.1");
}

}  // namespace
}  // namespace corvane::tufsigner
