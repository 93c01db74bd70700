// The signer must produce what the trust server serves: these tests check its
// output with an independent verifier (keys taken from the published JSON,
// OpenSSL doing the crypto), against bytes captured from the real server.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <set>
#include <sstream>

#include "tests/tufsigner/fake_remote.h"
#include "tests/tufsigner/repo.h"

namespace corvane::tufsigner {
namespace {

using nlohmann::json;

const char kGun[] = "MTI3LjAuMC4xOjgwODAvZmlsZXM=";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Sample(const std::string& name) {
  return ReadFile(std::string(CORVANE_SOURCE_DIR) + "/tests/tufsigner/testdata/" + name);
}

// The public key of a published key object.
EVP_PKEY* PublishedKey(const json& key) {
  const std::string type = key.at("keytype");
  const std::string pub = Unbase64(key.at("keyval").at("public").get<std::string>());
  if (type.ends_with("-x509")) {
    BIO* bio = BIO_new_mem_buf(pub.data(), static_cast<int>(pub.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!cert) return nullptr;
    EVP_PKEY* pkey = X509_get_pubkey(cert);
    X509_free(cert);
    return pkey;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(pub.data());
  if (type == "ed25519")
    return EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, p, pub.size());
  return d2i_PUBKEY(nullptr, &p, static_cast<long>(pub.size()));
}

bool VerifyPublished(const json& key, const std::string& method, const std::string& msg,
                     const std::string& sig_b64) {
  EVP_PKEY* pkey = PublishedKey(key);
  if (!pkey) return false;
  std::string sig = Unbase64(sig_b64);
  if (method == "ecdsa") {
    if (sig.size() != 64) return false;
    ECDSA_SIG* es = ECDSA_SIG_new();
    const auto* b = reinterpret_cast<const unsigned char*>(sig.data());
    ECDSA_SIG_set0(es, BN_bin2bn(b, 32, nullptr), BN_bin2bn(b + 32, 32, nullptr));
    unsigned char* der = nullptr;
    int n = i2d_ECDSA_SIG(es, &der);
    sig.assign(reinterpret_cast<char*>(der), n);
    OPENSSL_free(der);
    ECDSA_SIG_free(es);
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  int ok =
      EVP_DigestVerifyInit(ctx, &pctx, method == "eddsa" ? nullptr : EVP_sha256(), nullptr, pkey);
  if (ok == 1 && method == "rsapss") {
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 32);
    EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256());
  }
  if (ok == 1) {
    ok = EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
  }
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  ERR_clear_error();
  return ok == 1;
}

// Distinct listed keys whose signature verifies over the canonical "signed".
int ValidSigners(const json& envelope, const json& keys, const json& keyids) {
  const std::string msg = Canonical(envelope.at("signed"));
  std::set<std::string> valid;
  for (const auto& s : envelope.at("signatures")) {
    const std::string id = s.at("keyid");
    if (std::find(keyids.begin(), keyids.end(), id) == keyids.end() || !keys.contains(id)) continue;
    if (VerifyPublished(keys.at(id), s.at("method"), msg, s.at("sig"))) valid.insert(id);
  }
  return static_cast<int>(valid.size());
}

void ExpectKeyIdsRecompute(const json& keys) {
  for (auto it = keys.begin(); it != keys.end(); ++it) {
    EXPECT_EQ(it.key(), Hex(Sha256(Canonical(it.value()))));
  }
}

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
    ASSERT_FALSE(bytes.empty()) << name;
    doc[name] = json::parse(bytes);
    EXPECT_EQ(Envelope(doc[name]["signed"], doc[name]["signatures"]), bytes) << name;
  }
  const json& root = doc["deleg-root"]["signed"];
  ExpectKeyIdsRecompute(root["keys"]);
  for (const char* role : {"root", "snapshot", "timestamp", "targets"}) {
    const std::string file =
        role == std::string("root") ? "deleg-root" : std::string("deleg-") + role;
    EXPECT_EQ(ValidSigners(doc[file], root["keys"], root["roles"][role]["keyids"]), 1) << role;
  }
  const json& deleg = doc["deleg-targets"]["signed"]["delegations"];
  ExpectKeyIdsRecompute(deleg["keys"]);
  EXPECT_EQ(ValidSigners(doc["deleg-targets_releases"], deleg["keys"], deleg["roles"][0]["keyids"]),
            1);
  const json& nested = doc["deleg-targets_releases"]["signed"]["delegations"];
  EXPECT_EQ(ValidSigners(doc["deleg-targets_releases_beta"], nested["keys"],
                         nested["roles"][0]["keyids"]),
            1);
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
  repo.Delegate("targets", "targets/none", {Key::Generate()}, std::nullopt).published = false;
  repo.AddTarget("targets/releases", "rel/app.bin", "app");
  repo.AddTarget("targets/releases/beta", "rel/beta/a<b>&\xE2\x80\xA8.bin", "beta");
  repo.RotateRoot();
  repo.RotateRoot({repo.NewRootKey(KeyType::kRsa2048)});
  Files files = repo.Build();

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
    std::string middle =
        dot == std::string::npos ? "" : name.substr(dot + 1, name.size() - 6 - dot);
    if (middle.size() == 64) {
      EXPECT_EQ(middle, Hex(Sha256(bytes))) << name;
    }
    EXPECT_EQ(Envelope(json::parse(bytes)["signed"], json::parse(bytes)["signatures"]), bytes);
  }

  // The root chain.
  json prev;
  for (int v = 1; v <= 3; ++v) {
    json env = json::parse(files[std::to_string(v) + ".root.json"]);
    const json& keys = env["signed"]["keys"];
    ExpectKeyIdsRecompute(keys);
    EXPECT_EQ(env["signed"]["version"], v);
    EXPECT_EQ(ValidSigners(env, keys, env["signed"]["roles"]["root"]["keyids"]), 1) << v;
    if (v > 1) {
      EXPECT_EQ(
          ValidSigners(env, prev["signed"]["keys"], prev["signed"]["roles"]["root"]["keyids"]), 1)
          << v;
      EXPECT_EQ(env["signatures"].size(), 2u);
    }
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
    const std::string parent_name = repo.role(role).parent;
    json parent = json::parse(files[parent_name + ".json"])["signed"]["delegations"];
    ExpectKeyIdsRecompute(parent["keys"]);
    json entry;
    for (const auto& r : parent["roles"]) {
      if (r["name"] == role) entry = r;
    }
    ASSERT_FALSE(entry.is_null()) << role;
    EXPECT_EQ(ValidSigners(env, parent["keys"], entry["keyids"]), 1) << role;
  }

  json snapshot = json::parse(files["snapshot.json"])["signed"];
  EXPECT_EQ(snapshot["meta"].size(), 5u);  // root, targets and the three published delegations
  for (auto it = snapshot["meta"].begin(); it != snapshot["meta"].end(); ++it) {
    ExpectMetaMatches(it.value(), files[it.key() + ".json"]);
  }
  json timestamp = json::parse(files["timestamp.json"])["signed"];
  ExpectMetaMatches(timestamp["meta"]["snapshot"], files["snapshot.json"]);
}

// Paths of every member (maps keyed by IDs, names or roles folded into "*")
// with their JSON types.
void Shape(const json& v, const std::string& path, bool fold, std::set<std::string>* out) {
  out->insert(path + ":" + v.type_name());
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string& k = it.key();
      bool child_fold = k == "keys" || k == "targets" || k == "meta";
      if (k == "custom") continue;
      Shape(it.value(), path + "." + (fold ? "*" : k), child_fold, out);
    }
  } else if (v.is_array()) {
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
    EXPECT_EQ(ShapeOf(bytes), ShapeOf(Sample(theirs + ".json"))) << ours;
    EXPECT_TRUE(bytes.starts_with("{\"signed\":{\"_type\":")) << ours;
    EXPECT_NE(bytes.find("},\"signatures\":[{\"keyid\":\""), std::string::npos) << ours;
    EXPECT_TRUE(bytes.ends_with("\"}]}")) << ours;
  }
}

}  // namespace
}  // namespace corvane::tufsigner
