// The transport against a real notary-server: without auth, with token auth
// over http, and with token auth over TLS where the test CA is trusted only
// through SSL_CERT_FILE.
#include <cstdlib>
#include <fstream>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "internal/notaryclient/hub_transport.h"
#include "tests/peer/peer.h"
#include "tests/testutil/string_body.h"

namespace corvane::notaryclient {
namespace {

const std::string kGun = "MTI3LjAuMC4xOjgwODAvZmlsZXM=";  // base64 of 127.0.0.1:8080/files
const char* const kRoles[] = {"root.json", "timestamp.json", "snapshot.json", "targets.json"};

// Sets or clears an environment variable for one scope.
class ScopedEnv {
 public:
  // A null value clears the variable. The old value is copied, since a later setenv may invalidate
  // what getenv returned, but the name is kept as a pointer and must outlive the object; the
  // callers pass literals.
  ScopedEnv(const char* name, const std::string* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  // A variable that was unset is unset again and not left empty, which is why the old value is
  // optional.
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

struct PeerCase {
  const char* name;
  peer::PeerOptions options;
};
// GoogleTest finds this by argument lookup, so it has to stay in the namespace of PeerCase. It
// prints the case name in place of the struct's raw bytes.
void PrintTo(const PeerCase& c, std::ostream* os) { *os << c.name; }

class PeerTransport : public ::testing::TestWithParam<PeerCase> {
 protected:
  // Runs for each test, so each has its own server with one published file. The environment is
  // changed last, after the server was started and the file published, and before the test body
  // makes its transport.
  void SetUp() override {
    std::string err;
    ASSERT_TRUE(server_.Start(GetParam().options, &err)) << err;
    std::string file = server_.workdir() + "/hello.txt";
    std::ofstream(file) << "hello\n";
    ASSERT_TRUE(server_.Publish(kGun, file, "hello.txt", &err)) << err;
    // Only the CA given through SSL_CERT_FILE makes the test server trusted.
    if (!server_.ca_file().empty()) ca_ = server_.ca_file();
    // Without TLS there is no CA file, and the variable is cleared so that no setting from outside
    // has an effect. SSL_CERT_DIR is cleared in either case, as a directory set there could add
    // further trusted certificates.
    cert_file_.emplace("SSL_CERT_FILE", ca_ ? &*ca_ : nullptr);
    cert_dir_.emplace("SSL_CERT_DIR", nullptr);
  }
  // A transport for kGun, made now.
  std::shared_ptr<tuf::Remote> NewTransport() {
    // A function that returns a value cannot use ASSERT_FALSE, so a failure is only recorded here
    // and the callers must check the pointer before they use it.
    std::shared_ptr<tuf::Remote> transport;
    corvane::error err = makeHubTransport(server_.url(), kGun, /*first_use=*/false, &transport);
    EXPECT_FALSE(err) << err.Text();
    return transport;
  }
  std::string Meta(const std::string& role) const {
    return server_.url() + "/v2/" + kGun + "/_trust/tuf/" + role;
  }
  peer::PeerServer server_;
  std::optional<std::string> ca_;
  // Declared after the server and the CA path, so the variables are restored first when the
  // fixture is destroyed.
  std::optional<ScopedEnv> cert_file_, cert_dir_;
};

TEST_P(PeerTransport, FetchesMetadataWithOneAnonymousToken) {
  const bool auth = GetParam().options.auth;
  // Publishing in SetUp may already have caused requests of its own. The counts taken here let the
  // test drop those and look only at what the transport sent.
  const size_t tokens_before = server_.TokenRequests().size();
  const size_t requests_before = server_.ServerRequests().size();
  const std::shared_ptr<tuf::Remote> transport = NewTransport();
  ASSERT_TRUE(transport);
  corvane::error err;

  for (int round = 0; round < 2; ++round) {
    for (const char* role : kRoles) {
      tuf::RemoteResponse resp;
      testutil::StringBody body;
      err = transport->Get(Meta(role), 1 << 20, &body, &resp);
      ASSERT_FALSE(err) << role << ": " << err.Text();
      EXPECT_EQ(resp.status, 200) << role << ": " << body.bytes;
      // Ten characters are exactly the length of {"signed":, enough to tell signed metadata from
      // an error body.
      EXPECT_EQ(body.bytes.substr(0, 10), "{\"signed\":") << role;
    }
  }

  // Every request reached the server as ours; the ping was challenged only
  // with auth on.
  auto requests = server_.ServerRequests();
  requests.erase(requests.begin(), requests.begin() + static_cast<long>(requests_before));
  // The ping plus two rounds of four roles, 9 in all. A request first refused with 401 and then
  // repeated would raise the count.
  ASSERT_EQ(requests.size(), 1u + 2 * std::size(kRoles));
  EXPECT_EQ(requests[0].uri, "/v2/");
  EXPECT_EQ(requests[0].status, auth ? 401 : 200);
  for (const auto& r : requests) EXPECT_EQ(r.user_agent, "corvane") << r.uri;

  auto tokens = server_.TokenRequests();
  tokens.erase(tokens.begin(), tokens.begin() + static_cast<long>(tokens_before));
  if (!auth) {
    EXPECT_TRUE(tokens.empty());
    return;
  }
  ASSERT_EQ(tokens.size(), 1u) << "the token is fetched once and reused";
  EXPECT_EQ(tokens[0].path, "/auth");
  EXPECT_EQ(tokens[0].auth_scheme, "") << "token requests are anonymous";
  EXPECT_EQ(tokens[0].service, "corvane-test-notary");
  EXPECT_EQ(tokens[0].scopes, std::vector<std::string>{"repository:" + kGun + ":pull"});
  // The last character of kGun is '=', so it is cut off and written as %3D. The rest is letters
  // and digits, which form encoding leaves as they are.
  EXPECT_EQ(tokens[0].raw_query, "scope=repository%3A" + kGun.substr(0, kGun.size() - 1) +
                                     "%3D%3Apull&service=corvane-test-notary");
}

// Requests started together are in flight together, on a few connections
// (notary-server speaks HTTP/1.1 only, with TLS too); with auth on one token
// serves them all.
TEST_P(PeerTransport, StartedRequestsShareTheirConnectionsAndToken) {
  const size_t tokens_before = server_.TokenRequests().size();
  const size_t requests_before = server_.ServerRequests().size();
  const std::shared_ptr<tuf::Remote> transport = NewTransport();
  ASSERT_TRUE(transport);
  corvane::error err;

  constexpr int kRounds = 8;
  // 8 rounds of 4 roles give 32 bodies, allocated before the first Start because the requests keep
  // pointers to them.
  std::vector<testutil::StringBody> bodies(kRounds * std::size(kRoles));
  std::vector<std::unique_ptr<tuf::PendingGet>> pending;
  for (int round = 0; round < kRounds; ++round) {
    for (const char* role : kRoles) {
      // The index is computed before the push, so it is the number of requests started so far: 0
      // for the first, 31 for the last.
      pending.push_back(transport->Start(Meta(role), 1 << 20, -1, &bodies[pending.size()]));
    }
  }
  for (size_t i = 0; i < pending.size(); ++i) {
    tuf::RemoteResponse resp;
    err = pending[i]->Wait(&resp);
    ASSERT_FALSE(err) << i << ": " << err.Text();
    EXPECT_EQ(resp.status, 200) << i << ": " << bodies[i].bytes;
    EXPECT_EQ(bodies[i].bytes.substr(0, 10), "{\"signed\":") << i;
  }

  auto requests = server_.ServerRequests();
  requests.erase(requests.begin(), requests.begin() + static_cast<long>(requests_before));
  ASSERT_EQ(requests.size(), 1u + kRounds * std::size(kRoles));
  // Distinct remote addresses stand for distinct connections. More than one shows that the
  // requests did not simply queue on the ping's connection, and the upper bound shows that 32
  // requests did not open 32 of them.
  std::set<std::string> connections;
  for (const auto& r : requests) connections.insert(r.remote_addr);
  EXPECT_GT(connections.size(), 1u);
  EXPECT_LE(connections.size(), static_cast<size_t>(http::kMaxHostConnections));
  EXPECT_EQ(server_.TokenRequests().size() - tokens_before, GetParam().options.auth ? 1u : 0u);
}

// The case name becomes the end of the test's name, so it may hold only letters, digits and
// underscores and has to be unique.
INSTANTIATE_TEST_SUITE_P(Peers, PeerTransport,
                         ::testing::Values(PeerCase{"plain", {}},
                                           PeerCase{"token_auth", {.tls = false, .auth = true}},
                                           PeerCase{"token_auth_tls", {.tls = true, .auth = true}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PeerTransportTls, UntrustedCertificateFailsThePing) {
  peer::PeerServer server;
  std::string err;
  // Auth is off, so the certificate is the one thing that can make this ping fail; compare the TLS
  // case above, which passes with the test CA.
  ASSERT_TRUE(server.Start({.tls = true, .auth = false}, &err)) << err;
  // The system bundle, which does not hold the test CA.
  const std::string nowhere = "/etc/ssl/certs/ca-certificates.crt";
  ScopedEnv cert_file("SSL_CERT_FILE", &nowhere);
  ScopedEnv cert_dir("SSL_CERT_DIR", nullptr);
  std::shared_ptr<tuf::Remote> transport;
  corvane::error got = makeHubTransport(server.url(), kGun, /*first_use=*/false, &transport);
  EXPECT_TRUE(got.Text().starts_with("Could not reach client at: " + server.url() + "/v2/: Get \""))
      << got.Text();
  // The prefix alone would also match a refused connection. Looking for "certificate" makes sure
  // that the handshake failed over trust.
  EXPECT_NE(got.Text().find("certificate"), std::string::npos) << got.Text();
  EXPECT_EQ(transport, nullptr);
  // Nothing but the attempted handshake reached the server.
  EXPECT_TRUE(server.ServerRequests().empty());
}

}  // namespace
}  // namespace corvane::notaryclient
