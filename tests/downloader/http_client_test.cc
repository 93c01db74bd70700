// The libcurl HTTP client: proxy choice, redirects, errors, connection reuse.
#include "internal/httpclient/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "internal/httpclient/proxy.h"
#include "tests/testutil/http_test_server.h"
#include "tests/testutil/run_process.h"
#include "tests/testutil/temp_dir.h"

namespace corvane::http {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

TEST(ProxyConfigTest, ChoosesProxyPerSchemeAndHost) {
  ProxyConfig c;
  c.http_proxy = "proxy:3128";
  c.https_proxy = "https://secure-proxy:443";
  c.no_proxy =
      " internal.example ,.corp.example, *.wild.example, 10.0.0.0/8, 192.168.1.5, "
      "[2001:db8::1]:8080, ported.example:8443";
  struct Case {
    std::string scheme, host;
    int port;
    std::string want;
  } cases[] = {
      {"http", "files.example", 80, "http://proxy:3128"},
      {"HTTP", "files.example", 80, "http://proxy:3128"},
      {"https", "files.example", 443, "https://secure-proxy:443"},
      {"http", "localhost", 80, ""},
      {"http", "127.0.0.9", 80, ""},
      {"http", "::1", 80, ""},
      {"http", "internal.example", 80, ""},
      {"http", "a.internal.example", 80, ""},
      {"http", "xinternal.example", 80, "http://proxy:3128"},
      {"http", "corp.example", 80, "http://proxy:3128"},  // leading dot: subdomains only
      {"http", "a.corp.example", 80, ""},
      {"http", "A.WILD.example", 80, ""},
      {"http", "10.1.2.3", 80, ""},
      {"http", "11.1.2.3", 80, "http://proxy:3128"},
      {"http", "192.168.1.5", 80, ""},
      {"http", "2001:db8::1", 8080, ""},
      {"http", "2001:db8::1", 80, "http://proxy:3128"},
      {"https", "ported.example", 8443, ""},
      {"https", "ported.example", 443, "https://secure-proxy:443"},
  };
  for (const auto& t : cases) {
    EXPECT_EQ(c.ProxyFor(t.scheme, t.host, t.port), t.want) << t.scheme << " " << t.host;
  }

  c.no_proxy = "*";
  EXPECT_EQ(c.ProxyFor("http", "files.example", 80), "");
  c.no_proxy = "";
  c.cgi = true;  // HTTP_PROXY may come from a request header there
  EXPECT_EQ(c.ProxyFor("http", "files.example", 80), "");
  EXPECT_EQ(c.ProxyFor("https", "files.example", 443), "https://secure-proxy:443");
}

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(server_.error(), ""); }

  // GET of url; the body read in full.
  corvane::error Fetch(Client& client, const Request& req, std::string* body, Response* resp) {
    return client.Get(
        req, [](const Response&) { return true; },
        [body](std::string_view piece) -> corvane::error {
          body->append(piece);
          return {};
        },
        resp);
  }

  // Starts n requests together, each answered 0.2 s late with the port of
  // the connection it came on, and gives those ports in the order started
  // (empty when one failed).
  std::vector<std::string> PortsOfStalledRequests(Client& client, int n) {
    server_.SetKnobs({{"/client-port", {{"stall", 0.2}}}});
    std::vector<std::string> ports(n);
    std::vector<std::unique_ptr<Client::Pending>> pending;
    for (auto& port : ports) {
      pending.push_back(client.Start({server_.Url("/client-port"), {}}, nullptr,
                                     [&port](std::string_view piece) -> corvane::error {
                                       port.append(piece);
                                       return {};
                                     }));
    }
    Response resp;
    for (auto& p : pending) {
      if (p->Wait(&resp)) return {};
    }
    return ports;
  }

  testutil::HttpTestServer server_;
};

TEST_F(HttpClientTest, ReusesConnections) {
  Client client;
  std::string first, second;
  Response resp;
  ASSERT_FALSE(Fetch(client, {server_.Url("/client-port"), {}}, &first, &resp));
  ASSERT_FALSE(Fetch(client, {server_.Url("/client-port"), {}}, &second, &resp));
  EXPECT_EQ(first, second);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.reason, "OK");
  EXPECT_EQ(HeaderValues(resp.headers, "content-type"), std::vector<std::string>{"text/plain"});
}

TEST_F(HttpClientTest, ResponseHandlerCanLeaveBodyUnread) {
  Client client;
  bool body_seen = false;
  Response resp;
  corvane::error err = client.Get(
      {server_.Url("/bytes/10000000"), {}}, [](const Response& r) { return r.status != 200; },
      [&](std::string_view) -> corvane::error {
        body_seen = true;
        return {};
      },
      &resp);
  EXPECT_FALSE(err);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.content_length, 10000000);
  EXPECT_FALSE(body_seen);
}

// A handler that throws (out of memory, say) ends the transfer; the
// exception comes out of Get, not through libcurl, and the client stays usable.
TEST_F(HttpClientTest, HandlerExceptionLeavesGetAsThrown) {
  Client client;
  const Request req{server_.Url("/bytes/1000000"), {}};
  Response resp;
  EXPECT_THROW(client.Get(
                   req, [](const Response&) -> bool { throw std::bad_alloc(); }, nullptr, &resp),
               std::bad_alloc);
  EXPECT_THROW(
      client.Get(
          req, nullptr, [](std::string_view) -> corvane::error { throw std::bad_alloc(); }, &resp),
      std::bad_alloc);
  std::string body;
  ASSERT_FALSE(Fetch(client, {server_.Url("/bytes/1000"), {}}, &body, &resp));
  EXPECT_EQ(body.size(), 1000u);
}

TEST_F(HttpClientTest, BodyHandlerErrorAbortsTransfer) {
  Client client;
  Response resp;
  corvane::error err = client.Get(
      {server_.Url("/bytes/1000000"), {}}, nullptr,
      [](std::string_view) { return corvane::error::Plain("disk says no"); }, &resp);
  EXPECT_EQ(err.Text(), "disk says no");
  EXPECT_EQ(resp.status, 200);
}

TEST_F(HttpClientTest, RedirectKeepsCredentialsOnlyForSameHost) {
  Client client;
  const std::string port = std::to_string(server_.port());
  struct Case {
    std::string target;
    bool keeps_credentials;
  } cases[] = {
      {"http://127.0.0.1:" + port + "/echo-headers", true},
      {"http://localhost:" + port + "/echo-headers", false},
  };
  for (const auto& c : cases) {
    Request req{server_.Url("/redirect-to?" + c.target),
                {{"Authorization", "Bearer t0ken"}, {"X-Other", "kept"}}};
    std::string body;
    Response resp;
    ASSERT_FALSE(Fetch(client, req, &body, &resp));
    EXPECT_EQ(resp.url, c.target);
    EXPECT_THAT(body, HasSubstr("X-Other: kept"));
    if (c.keeps_credentials) {
      EXPECT_THAT(body, HasSubstr("Authorization: Bearer t0ken"));
    } else {
      EXPECT_THAT(body, Not(HasSubstr("t0ken")));
    }
  }
}

TEST_F(HttpClientTest, RedirectLimitFollowsMaxRequests) {
  Options o;
  o.max_requests = 3;
  Client client(o);
  std::string body;
  Response resp;
  ASSERT_FALSE(Fetch(client, {server_.Url("/redirect/2"), {}}, &body, &resp));
  EXPECT_EQ(body, "arrived");
  EXPECT_EQ(resp.url, server_.Url("/redirect/0"));

  corvane::error err = Fetch(client, {server_.Url("/redirect/3"), {}}, &body, &resp);
  EXPECT_EQ(err.Text(), "Get \"" + server_.Url("/redirect/0") + "\": stopped after 3 redirects");
  EXPECT_EQ(resp.status, 0);
}

TEST_F(HttpClientTest, NoResponseErrors) {
  Options o;
  o.rate_window = std::chrono::milliseconds(0);
  Client client(o);
  const std::string refused =
      "http://user:secret@127.0.0.1:" + std::to_string(testutil::UnusedPort()) + "/f";
  struct Case {
    std::string url;
    std::string want_prefix;
    std::string want_part;
  } cases[] = {
      {"ftp://host/f", "Get \"ftp://host/f\": unsupported protocol scheme \"ftp\"", ""},
      {"http://host/a\tb", "Get \"http://host/a\\tb\": ", "invalid URL"},
      {server_.Url("/stall-headers"),
       "Get \"" + server_.Url("/stall-headers") + "\": ", "timed out after 300ms"},
      {server_.Url("/redirect-to?gopher://x/"),
       "Get \"gopher://x/\": unsupported protocol scheme \"gopher\"", ""},
      {refused, "Get \"http://user:***@127.0.0.1:", "connection refused"},
  };
  for (const auto& c : cases) {
    std::string body;
    Response resp;
    corvane::error err = Fetch(client, {c.url, {}, std::chrono::milliseconds(300)}, &body, &resp);
    ASSERT_TRUE(err) << c.url;
    EXPECT_EQ(resp.status, 0);
    EXPECT_TRUE(err.IsTransport());
    EXPECT_THAT(err.Text(), StartsWith(c.want_prefix));
    EXPECT_THAT(err.Text(), HasSubstr(c.want_part));
    EXPECT_THAT(err.Text(), Not(HasSubstr("secret")));
  }
}

// A request started with Start answers as Get does: bodies, redirects, the
// errors of no response, a handler's error and exception.
// libcurl's connection failures say how long they took ("after 3 ms").
std::string WithoutElapsed(const std::string& text) {
  return std::regex_replace(text, std::regex("after [0-9]+ ms"), "after N ms");
}

TEST_F(HttpClientTest, StartedRequestsAnswerAsGetDoes) {
  Options o;
  o.rate_window = std::chrono::milliseconds(0);
  o.max_requests = 3;
  Client client(o);
  const std::string refused = "http://127.0.0.1:" + std::to_string(testutil::UnusedPort()) + "/f";
  const std::string urls[] = {
      server_.Url("/bytes/100000"),
      server_.Url("/redirect/2"),
      server_.Url("/redirect/3"),
      server_.Url("/status/404"),
      server_.Url("/stall-headers"),
      server_.Url("/redirect-to?gopher://x/"),
      server_.Url("/short"),
      "ftp://host/f",
      refused,
  };
  struct Answer {
    std::string error, body, url;
    long status;
  };
  auto handlers = [](std::string* body) {
    return std::make_pair([](const Response&) { return true; },
                          [body](std::string_view piece) -> corvane::error {
                            body->append(piece);
                            return {};
                          });
  };
  std::vector<Answer> by_get;
  for (const auto& url : urls) {
    Answer a;
    Response resp;
    auto [on_response, on_body] = handlers(&a.body);
    a.error =
        client.Get({url, {}, std::chrono::milliseconds(300)}, on_response, on_body, &resp).Text();
    a.status = resp.status;
    a.url = resp.url;
    by_get.push_back(a);
  }
  std::vector<Answer> started(std::size(urls));
  std::vector<std::unique_ptr<Client::Pending>> pending;
  for (size_t i = 0; i < std::size(urls); ++i) {
    auto [on_response, on_body] = handlers(&started[i].body);
    pending.push_back(
        client.Start({urls[i], {}, std::chrono::milliseconds(300)}, on_response, on_body));
  }
  for (size_t i = 0; i < std::size(urls); ++i) {
    Response resp;
    started[i].error = pending[i]->Wait(&resp).Text();
    started[i].status = resp.status;
    started[i].url = resp.url;
    EXPECT_EQ(WithoutElapsed(started[i].error), WithoutElapsed(by_get[i].error)) << urls[i];
    EXPECT_EQ(started[i].status, by_get[i].status) << urls[i];
    EXPECT_EQ(started[i].url, by_get[i].url) << urls[i];
    EXPECT_EQ(started[i].body, by_get[i].body) << urls[i];
  }
  EXPECT_EQ(by_get[0].body, testutil::Pattern(100000));
  EXPECT_EQ(by_get[1].body, "arrived");

  auto failing = client.Start({server_.Url("/bytes/1000000"), {}}, nullptr, [](std::string_view) {
    return corvane::error::Plain("disk says no");
  });
  auto throwing = client.Start(
      {server_.Url("/bytes/1000000"), {}}, [](const Response&) -> bool { throw std::bad_alloc(); },
      nullptr);
  Response resp;
  EXPECT_EQ(failing->Wait(&resp).Text(), "disk says no");
  EXPECT_EQ(resp.status, 200);
  EXPECT_THROW(throwing->Wait(&resp), std::bad_alloc);
}

// Requests started together are in flight together: over HTTP/1.1 on at
// most kMaxHostConnections connections, the first of them the one Get left
// open. Those given up before their answer are cut off and the client goes
// on.
TEST_F(HttpClientTest, StartedRequestsShareAFewConnections) {
  Client client;
  std::string first;
  Response resp;
  ASSERT_FALSE(Fetch(client, {server_.Url("/client-port"), {}}, &first, &resp));
  const std::vector<std::string> ports = PortsOfStalledRequests(client, 3 * kMaxHostConnections);
  ASSERT_FALSE(ports.empty());
  EXPECT_EQ(ports[0], first);
  EXPECT_EQ(std::set<std::string>(ports.begin(), ports.end()).size(),
            static_cast<size_t>(kMaxHostConnections));

  std::vector<std::unique_ptr<Client::Pending>> pending;
  for (int i = 0; i < 2 * kMaxHostConnections; ++i) {
    pending.push_back(client.Start({server_.Url("/stall-headers"), {}}, nullptr, nullptr));
  }
  pending.clear();
  std::string body;
  ASSERT_FALSE(Fetch(client, {server_.Url("/text/after"), {}}, &body, &resp));
  EXPECT_EQ(body, "after");
  auto again = client.Start({server_.Url("/text/again"), {}}, nullptr, nullptr);
  ASSERT_FALSE(again->Wait(&resp));
  EXPECT_EQ(resp.status, 200);
}

// A self-signed certificate for 127.0.0.1, made with the openssl tool, and
// the CA variables restored afterwards.
// The local ports of this machine's established TCP connections to `port`.
std::set<std::string> ConnectionsTo(int port) {
  std::set<std::string> local;
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // the heading
  char remote_port[8];
  std::snprintf(remote_port, sizeof remote_port, "%04X", port);
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local_address, remote_address, state;
    fields >> slot >> local_address >> remote_address >> state;
    if (state != "01" || !remote_address.ends_with(std::string(":") + remote_port)) continue;
    local.insert(
        std::to_string(std::stoi(local_address.substr(local_address.find(':') + 1), nullptr, 16)));
  }
  return local;
}

// A spare connection begun beside the first one carries the second of two
// requests sent together, instead of a connection set up only then.
TEST_F(HttpClientTest, SpareConnectionCarriesTheSecondOfTwoRequests) {
  Client client;
  client.WantSpareConnection();
  std::string first;
  Response resp;
  ASSERT_FALSE(Fetch(client, {server_.Url("/client-port"), {}}, &first, &resp));
  std::set<std::string> open = ConnectionsTo(server_.port());
  ASSERT_EQ(open.size(), 2u) << "the first request's connection and the spare";
  ASSERT_TRUE(open.erase(first));
  const std::string spare = *open.begin();

  const std::vector<std::string> ports = PortsOfStalledRequests(client, 2);
  EXPECT_EQ(std::set<std::string>(ports.begin(), ports.end()),
            (std::set<std::string>{first, spare}));
}

class HttpClientTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(dir_ / "roots");
    const std::string cmd =
        "cd " + dir_.string() +
        " && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 2"
        " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1"
        " && cp cert.pem roots/ && openssl rehash roots >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    for (const char* name : {"SSL_CERT_FILE", "SSL_CERT_DIR"}) {
      if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
      unsetenv(name);
    }
  }
  void TearDown() override {
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
    for (const auto& [n, v] : saved_) setenv(n.c_str(), v.c_str(), 1);
  }
  std::vector<std::string> ServerArgs() const {
    return {"--cert", (dir_ / "cert.pem").string(), "--key", (dir_ / "key.pem").string()};
  }
  corvane::error Get(Client& client, const std::string& url, std::string* body) {
    Response resp;
    return client.Get(
        {url, {}}, nullptr,
        [body](std::string_view piece) -> corvane::error {
          body->append(piece);
          return {};
        },
        &resp);
  }

  testutil::TempDir temp_;
  std::filesystem::path dir_ = temp_.path();
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(HttpClientTlsTest, RootsComeFromEnvironment) {
  testutil::HttpTestServer server(ServerArgs());
  ASSERT_EQ(server.error(), "");
  const std::string url = server.Url("/text/secret");
  Client client;

  std::string body;
  corvane::error err = Get(client, url, &body);
  EXPECT_THAT(err.Text(), StartsWith("Get \"" + url + "\": SSL certificate problem"));
  EXPECT_EQ(body, "");

  setenv("SSL_CERT_FILE", (dir_ / "cert.pem").c_str(), 1);
  EXPECT_FALSE(Get(client, url, &body));
  EXPECT_EQ(body, "secret");
  unsetenv("SSL_CERT_FILE");

  body.clear();
  setenv("SSL_CERT_DIR", (dir_ / "roots").c_str(), 1);
  EXPECT_FALSE(Get(client, url, &body));
  EXPECT_EQ(body, "secret");
}

TEST_F(HttpClientTlsTest, TrustServerPolicyWantsForwardSecrecy) {
  setenv("SSL_CERT_FILE", (dir_ / "cert.pem").c_str(), 1);
  Options trust_server;
  trust_server.tls = TlsPolicy::kTrustServer;
  struct Case {
    std::string server_ciphers;  // TLS 1.2 only
    bool platform_ok, trust_server_ok;
  } cases[] = {
      {"AES128-GCM-SHA256", true, false},  // RSA key exchange
      {"ECDHE-RSA-AES128-GCM-SHA256", true, true},
      {"ECDHE-RSA-CHACHA20-POLY1305", true, false},
  };
  for (const auto& c : cases) {
    auto args = ServerArgs();
    args.insert(args.end(), {"--tls12-ciphers", c.server_ciphers});
    testutil::HttpTestServer server(args);
    ASSERT_EQ(server.error(), "");
    for (bool strict : {false, true}) {
      Client client(strict ? trust_server : Options{});
      std::string body;
      corvane::error err = Get(client, server.Url("/text/x"), &body);
      EXPECT_EQ(!err, strict ? c.trust_server_ok : c.platform_ok)
          << c.server_ciphers << (strict ? " trust-server: " : " platform: ") << err;
    }
  }
}

// Over TLS to a server that offers HTTP/2 (nginx), requests started
// together before any connection exists wait for the first one and go out
// as its streams.
TEST_F(HttpClientTlsTest, StartedRequestsAreStreamsOfOneHttp2Connection) {
  if (std::system("command -v nginx >/dev/null") != 0) GTEST_SKIP() << "nginx is not installed";
  setenv("SSL_CERT_FILE", (dir_ / "cert.pem").c_str(), 1);
  std::filesystem::create_directories(dir_ / "www" / "m");
  for (int i = 0; i < 3 * kMaxStreams; ++i) {
    std::ofstream(dir_ / "www" / "m" / std::to_string(i)) << "file " << i;
  }
  const int port = testutil::UnusedPort();
  std::ofstream(dir_ / "nginx.conf")
      << "worker_processes 1; master_process off; daemon off; user root;\n"
      << "pid " << (dir_ / "nginx.pid").string() << "; error_log " << (dir_ / "error.log").string()
      << ";\n"
      << "events { worker_connections 64; }\n"
      << "http { log_format c '$connection $server_protocol $uri';\n"
      << "  access_log " << (dir_ / "access.log").string() << " c;\n"
      << "  server { listen 127.0.0.1:" << port << " ssl http2;\n"
      << "    ssl_certificate " << (dir_ / "cert.pem").string() << ";\n"
      << "    ssl_certificate_key " << (dir_ / "key.pem").string() << ";\n"
      << "    root " << (dir_ / "www").string() << "; } }\n";
  // Stopped with the test, also when it dies: the shell ends nginx once its
  // standard input closes.
  testutil::ProcessOptions options;
  options.stdin_pipe = true;
  options.own_group = true;
  testutil::Process nginx(
      {"/bin/sh", "-c", "nginx -p \"$0\" -c \"$0/nginx.conf\" & n=$!; cat >/dev/null; kill $n",
       dir_.string()},
      options);
  const std::string base = "https://127.0.0.1:" + std::to_string(port);
  Client probe;
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    std::string body;
    up = !Get(probe, base + "/probe", &body);
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(up) << "nginx did not come up";

  Client client;
  std::vector<std::string> bodies(3 * kMaxStreams);
  std::vector<std::unique_ptr<Client::Pending>> pending;
  for (size_t i = 0; i < bodies.size(); ++i) {
    pending.push_back(client.Start({base + "/m/" + std::to_string(i), {}}, nullptr,
                                   [&body = bodies[i]](std::string_view piece) -> corvane::error {
                                     body.append(piece);
                                     return {};
                                   }));
  }
  for (size_t i = 0; i < bodies.size(); ++i) {
    Response resp;
    corvane::error err = pending[i]->Wait(&resp);
    ASSERT_FALSE(err) << i << ": " << err.Text();
    EXPECT_EQ(bodies[i], "file " + std::to_string(i));
  }
  std::ifstream log(dir_ / "access.log");
  std::set<std::string> connections;
  int lines = 0;
  for (std::string connection, protocol, uri; log >> connection >> protocol >> uri;) {
    if (uri == "/probe") continue;
    ++lines;
    connections.insert(connection);
    EXPECT_EQ(protocol, "HTTP/2.0") << uri;
  }
  EXPECT_EQ(lines, 3 * kMaxStreams);
  EXPECT_EQ(connections.size(), 1u);
}

}  // namespace
}  // namespace corvane::http
