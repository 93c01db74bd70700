// The transport end to end against the scripted test server: the ping and
// its challenge, the token exchange and its failures, the authorizer's
// endpoint matching and the byte cap of Get.
#include "internal/notaryclient/hub_transport.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "internal/strutil/strutil.h"
#include "tests/testutil/capture_log.h"
#include "tests/testutil/http_test_server.h"
#include "tests/testutil/string_body.h"

namespace corvane::notaryclient {
namespace {

using testutil::HttpTestServer;
using testutil::Reply;
using testutil::Request;
using namespace std::chrono_literals;

const std::string kRepo = "MTI3LjAuMC4xOjgwODAvZmlsZXM+Pz4=";  // has '+' and '='

// Content-Type is appended after the caller's headers, so extra headers such as a WWW-Authenticate
// come first in the reply and are kept.
Reply Json(int status, std::string body, testutil::Headers headers = {}) {
  headers.push_back({"Content-Type", "application/json"});
  return Reply{status, std::move(headers), std::move(body)};
}

// Each challenge goes out in a WWW-Authenticate header of its own, so a Bearer and a Basic
// challenge arrive as two headers, not as one comma-separated value.
Reply Challenge401(std::vector<std::string> challenges) {
  Reply r =
      Json(401, R"({"errors":[{"code":"UNAUTHORIZED","message":"authentication required"}]})");
  for (auto& c : challenges) r.headers.push_back({"WWW-Authenticate", c});
  return r;
}

// The two markers turn a missing or repeated header into an ordinary string, so one comparison
// covers all cases. A request with two Authorization headers yields "<several>" and fails the
// check even if one of them is right.
std::string Header(const Request& r, std::string_view name) {
  auto v = r.Values(name);
  return v.empty() ? "<none>" : v.size() == 1 ? v[0] : "<several>";
}

// A trust server that demands bearer tokens from its own /token endpoint and
// accepts exactly the last token it issued.
class TokenLab {
 public:
  // An extra challenge, if given, is offered after the Bearer one in each 401. The handler
  // captures `this`, so the object has to stay where it was built.
  explicit TokenLab(std::string extra_challenge = "")
      : extra_(std::move(extra_challenge)),
        server_([this](const Request& r) { return Handle(r); }) {}

  // Answers by path: /token issues a token, /v2/ is challenged whether or not a token came with
  // it, and anything else needs the newest token. Before the first token is issued the accepted
  // value would be "Bearer tok-0", which /token never hands out, as its count starts at 1. The
  // lock covers the whole answer because requests can arrive at the same time.
  Reply Handle(const Request& r) {
    std::lock_guard lock(mu_);
    if (r.path == "/token") {
      // The scripted reply gets the number of this token request, already counted, so a reply that
      // builds "tok-" plus that number matches the check below. It runs with mu_ held and must not
      // call SetTokenReply, which would lock the same mutex again.
      if (token_reply_) return token_reply_(++issued_);
      ++issued_;
      // The JSON is cut in two around the number: the first request gets
      // {"token":"tok-1","expires_in":300}.
      return Json(200, R"({"token":"tok-)" + std::to_string(issued_) + R"(","expires_in":300})");
    }
    // The scope offered here differs from the repository:<name>:pull that the token request is
    // expected to carry, so a transport that merely copied the challenge's scope would fail the
    // query check. The space in the service name has to be form encoded as '+'.
    std::vector<std::string> challenges = {
        R"(Bearer realm=")" + server_.url() +
        R"(/token",service="fake notary",scope="registry:catalog:*")"};
    if (!extra_.empty()) challenges.push_back(extra_);
    if (r.path == "/v2/") return Challenge401(challenges);
    // Only the newest token passes: once tok-2 is issued, a request that still carries tok-1 is
    // answered 401.
    if (Header(r, "Authorization") != "Bearer tok-" + std::to_string(issued_)) {
      return Challenge401(challenges);
    }
    return Reply{200, {}, "metadata for " + r.path};
  }

  // Takes the lock because Handle reads the function while serving requests. The function is given
  // 1 for the first token request, 2 for the second and so on.
  void SetTokenReply(std::function<Reply(int)> reply) {
    std::lock_guard lock(mu_);
    token_reply_ = std::move(reply);
  }
  std::string Url(std::string_view path) const { return server_.url() + std::string(path); }
  HttpTestServer& server() { return server_; }

 private:
  std::mutex mu_;
  std::string extra_;
  int issued_ = 0;
  std::function<Reply(int)> token_reply_;
  // Declared last, so that it is built after the members Handle uses and destroyed before them.
  // Moved further up, a request could meet a mutex or counter that does not exist yet or no longer
  // does.
  HttpTestServer server_;
};

std::string MetaPath(const std::string& role) { return "/v2/" + kRepo + "/_trust/tuf/" + role; }

TEST(HubTransport, PingAnswered200SendsUnauthorizedWithUserAgent) {
  HttpTestServer server([](const Request& r) {
    return Reply{200, {}, r.path == "/v2/" ? "{}" : "body of " + r.path};
  });
  std::shared_ptr<tuf::Remote> transport;
  {
    // The capture ends with this block, so it holds what was logged while the transport was made
    // and nothing from the Get below. The whole list is compared, so one additional log line fails
    // the test.
    testutil::CapturedLog log;
    corvane::error err = makeHubTransport(server.url(), kRepo, /*first_use=*/false, &transport);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"info: Creating new transport"});
  }
  ASSERT_NE(transport, nullptr);

  tuf::RemoteResponse resp;
  testutil::StringBody body;
  ASSERT_FALSE(transport->Get(server.url() + MetaPath("root.json"), 1 << 20, &body, &resp));
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(body.bytes, "body of " + MetaPath("root.json"));

  auto requests = server.requests();
  // One ping and one Get. As the ping was answered 200, no token request may appear between them.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/v2/");
  for (const auto& r : requests) {
    EXPECT_EQ(Header(r, "User-Agent"), "corvane") << r.path;
    EXPECT_EQ(Header(r, "Authorization"), "<none>") << r.path;
  }
}

TEST(HubTransport, BearerTokenFetchedOnceWithScopeAndServiceThenReused) {
  TokenLab lab;
  std::shared_ptr<HubTransport> transport;
  ASSERT_FALSE(NewHubTransport(lab.Url(""), kRepo, {}, &transport));

  for (const char* role : {"root.json", "timestamp.json", "snapshot.json", "targets.json"}) {
    tuf::RemoteResponse resp;
    testutil::StringBody body;
    ASSERT_FALSE(transport->Get(lab.Url(MetaPath(role)), 1 << 20, &body, &resp)) << role;
    EXPECT_EQ(resp.status, 200) << role << ": " << body.bytes;
  }

  // Four files were fetched but one token request is expected. The token is good for 300 s, so a
  // second one would mean that it was not kept.
  auto tokens = lab.server().requests("/token");
  ASSERT_EQ(tokens.size(), 1u);
  // Alphabetical, form encoded: the '+' and '=' of the name survive.
  EXPECT_EQ(tokens[0].query,
            "scope=repository%3AMTI3LjAuMC4xOjgwODAvZmlsZXM%2BPz4%3D%3Apull&service=fake+notary");
  EXPECT_EQ(Header(tokens[0], "Authorization"), "<none>");
  // The longer prefix leaves out the ping, whose path is just /v2/ and which went out before there
  // was a token.
  for (const auto& r : lab.server().requests("/v2/" + kRepo)) {
    EXPECT_EQ(Header(r, "Authorization"), "Bearer tok-1") << r.path;
    EXPECT_EQ(Header(r, "User-Agent"), "corvane") << r.path;
  }

  // The caller's request is never changed.
  http::Request request{lab.Url(MetaPath("root.json")), {{"Accept", "*/*"}}};
  const http::Request before = request;
  http::Response response;
  ASSERT_FALSE(transport->Send(
      request, [](const http::Response&) { return false; }, nullptr, &response));
  EXPECT_EQ(response.status, 200);
  // The token has to go on a copy of the request: added to this one, it would raise the header
  // count from 1 to 2.
  ASSERT_EQ(request.headers.size(), before.headers.size());
  EXPECT_EQ(request.headers[0].value, "*/*");
}

TEST(HubTransport, TokenRequestKeepsRealmQueryAndSendsNoCredentials) {
  // Filled in once the server is up, since the port is not known earlier. The handler reads it by
  // reference, and the first request is the ping sent by NewHubTransport, after the assignment.
  std::string self;
  HttpTestServer server([&](const Request& r) {
    if (r.path == "/token") return Json(200, R"({"token":"t"})");
    const std::string realm = "http://user:secret@" + self.substr(7) + "/token?z=last&account=me";
    return r.path == "/v2/" ? Challenge401({"Bearer realm=\"" + realm + "\",service=\"svc\""})
                            : Reply{200, {}, "ok"};
  });
  self = server.url();
  std::shared_ptr<HubTransport> transport;
  ASSERT_FALSE(NewHubTransport(server.url(), "R1VO", {}, &transport));
  tuf::RemoteResponse resp;
  testutil::StringBody body;
  ASSERT_FALSE(transport->Get(server.url() + "/v2/R1VO/_trust/tuf/root.json", 100, &body, &resp));
  EXPECT_EQ(resp.status, 200);
  auto tokens = server.requests("/token");
  ASSERT_EQ(tokens.size(), 1u);
  // The realm's own parameters are merged with scope and service and the whole is sorted by name:
  // account, scope, service, z. Appending the new ones to the realm's query would give another
  // order.
  EXPECT_EQ(tokens[0].query, "account=me&scope=repository%3AR1VO%3Apull&service=svc&z=last");
  // The user part of the realm must not be turned into a Basic Authorization header.
  EXPECT_EQ(Header(tokens[0], "Authorization"), "<none>");
}

TEST(HubTransport, TokenLifetimeAtLeast60sAndAccessTokenPreferred) {
  TokenLab lab;
  // Both token fields are present, but only access_token holds the value the server accepts. A
  // transport that took "other" would get 401 from the first Get on.
  lab.SetTokenReply([](int n) {
    return Json(200, R"({"token":"other","access_token":"tok-)" + std::to_string(n) +
                         R"(","expires_in":10})");
  });
  // The test's clock is a fixed start plus this offset, so time moves only when the test says so
  // and no sleeping is needed. It is atomic because the transport may read the clock on another
  // thread, and it is declared before the transport, which keeps a function that refers to it.
  std::atomic<int> offset{0};
  const auto start = std::chrono::system_clock::now();
  HubTransportOptions options;
  options.now = [&] { return start + std::chrono::seconds(offset.load()); };
  std::shared_ptr<HubTransport> transport;
  ASSERT_FALSE(NewHubTransport(lab.Url(""), kRepo, options, &transport));

  auto get = [&] {
    tuf::RemoteResponse resp;
    testutil::StringBody body;
    corvane::error err = transport->Get(lab.Url(MetaPath("timestamp.json")), 4096, &body, &resp);
    EXPECT_FALSE(err) << err.Text();
    return resp.status;
  };
  EXPECT_EQ(get(), 200);
  offset = 59;  // 10 s were promised, 60 s are assumed: no renewal yet
  EXPECT_EQ(get(), 200);
  EXPECT_EQ(lab.server().requests("/token").size(), 1u);
  // Just past the assumed 60 s, so a second token is fetched. The server now accepts tok-2 alone,
  // hence the 200 also shows that the new token was sent and not the old one.
  offset = 62;
  EXPECT_EQ(get(), 200);
  EXPECT_EQ(lab.server().requests("/token").size(), 2u);
}

// Each row is one bad answer of the token endpoint. Creating the transport still succeeds, since
// the ping only records the challenge; the failure shows at the first Get, as a transport error
// that names the metadata URL and not the token URL.
TEST(HubTransport, TokenFailuresStopTheRequest) {
  struct Case {
    const char* name;
    Reply reply;
    std::string reason;
  };
  // The reasons follow from where parsing stops. "<html>" fails at offset 0, but the 'n' of "no
  // such page" could still begin null, so there it is the 'o' at offset 1. In the invalid_token
  // row the first error comes from the challenge header and the second from the body. A run of '['
  // is valid JSON so far, so the cut body ends in "unexpected end" and not in a bad character.
  const Case cases[] = {
      {"no token", Json(200, R"({"expires_in":300})"),
       "authorization server did not include a token in the response"},
      {"not json", Reply{200, {}, "<html>"},
       "unable to decode token response: invalid character '<' at offset 0"},
      {"invalid_token",
       Json(401, R"({"errors":[{"code":"UNAUTHORIZED","message":"bad token"}]})",
            {{"WWW-Authenticate", R"(Bearer realm="x",error="invalid_token")"}}),
       "errors:\nunauthorized: authentication required\nunauthorized: bad token\n"},
      {"429 details", Json(429, R"({"details":"slow down"})"), "toomanyrequests: slow down"},
      {"404 text body", Reply{404, {}, "no such page"},
       R"(error parsing HTTP 404 response body: invalid character 'o' at offset 1: "no such page")"},
      {"500", Json(500, "{}"), "received unexpected HTTP status: 500 Internal Server Error"},
      {"token with CR LF", Json(200, R"({"token":"tok-1\r\nX-Smuggled: 1"})"),
       "authorization server returned a token that is not valid in an Authorization header"},
      // Of an error answer 64 KiB are read and quoted, not the whole body.
      {"endless error body", Reply{403, {}, std::string(200 * 1024, '[')},
       "error parsing HTTP 403 response body: unexpected end of JSON input: \"" +
           std::string(64 * 1024, '[') + "\""},
  };
  // A new lab for each case, so that the recorded requests and the token count start from nothing.
  for (const auto& c : cases) {
    TokenLab lab;
    lab.SetTokenReply([&](int) { return c.reply; });
    std::shared_ptr<HubTransport> transport;
    ASSERT_FALSE(NewHubTransport(lab.Url(""), kRepo, {}, &transport)) << c.name;
    const std::string url = lab.Url(MetaPath("root.json"));
    tuf::RemoteResponse resp;
    testutil::StringBody body;
    corvane::error err = transport->Get(url, 4096, &body, &resp);
    EXPECT_EQ(err.Text(), "Get \"" + url + "\": " + c.reason) << c.name;
    EXPECT_TRUE(err.IsTransport()) << c.name;
    // The prefix excludes the ping, which did reach the server. What must be missing is the
    // metadata request itself, because it may not go out without its token.
    EXPECT_TRUE(lab.server().requests("/v2/" + kRepo).empty()) << c.name << ": request was sent";
  }
}

TEST(HubTransport, RealmProblems) {
  struct Case {
    std::string challenge;
    std::string reason;
  };
  const Case cases[] = {
      {R"(Bearer service="s")", "no realm specified for token auth challenge"},
      {R"(Bearer realm="http://h:port/token")",
       R"(invalid token auth challenge realm: parse "http://h:port/token": invalid port ":port" after host)"},
  };
  for (const auto& c : cases) {
    HttpTestServer server([&](const Request&) { return Challenge401({c.challenge}); });
    std::shared_ptr<HubTransport> transport;
    // An unusable challenge does not fail the creation of the transport. The realm is looked at
    // only when a request needs a token, so the error is expected from Get.
    ASSERT_FALSE(NewHubTransport(server.url(), kRepo, {}, &transport));
    const std::string url = server.url() + MetaPath("root.json");
    tuf::RemoteResponse resp;
    testutil::StringBody body;
    EXPECT_EQ(transport->Get(url, 4096, &body, &resp).Text(), "Get \"" + url + "\": " + c.reason);
    EXPECT_EQ(server.requests().size(), 1u);  // the ping only
  }
}

// Run once with Basic alone and once with Basic after Bearer. In both cases the Get fails before
// it is sent, as there are no credentials for Basic, even when a bearer token could be had.
TEST(HubTransport, BasicChallengeFailsWithoutSending) {
  for (bool with_bearer : {false, true}) {
    TokenLab bearer_lab(R"(Basic realm="registry")");
    HttpTestServer basic_only([](const Request&) { return Challenge401({R"(Basic realm="x")"}); });
    const std::string base = with_bearer ? bearer_lab.Url("") : basic_only.url();
    std::shared_ptr<HubTransport> transport;
    ASSERT_FALSE(NewHubTransport(base, kRepo, {}, &transport));
    const std::string url = base + MetaPath("root.json");
    tuf::RemoteResponse resp;
    testutil::StringBody body;
    EXPECT_EQ(transport->Get(url, 4096, &body, &resp).Text(),
              "Get \"" + url + "\": no basic auth credentials");
    if (with_bearer) {
      // The Bearer challenge is handled before the Basic one fails, so one token is fetched
      // although the request is then given up.
      EXPECT_EQ(bearer_lab.server().requests("/token").size(), 1u);
      EXPECT_TRUE(bearer_lab.server().requests("/v2/" + kRepo).empty());
    } else {
      EXPECT_EQ(basic_only.requests().size(), 1u);
    }
  }
}

TEST(HubTransport, ChallengeAppliesOnlyToTheRecordedEndpoint) {
  TokenLab lab;
  HttpTestServer other([](const Request&) { return Reply{200, {}, "ok"}; });
  const std::string port = std::to_string(lab.server().port());
  // The ping names the host in capitals: the record is kept in lower case.
  std::shared_ptr<HubTransport> transport;
  ASSERT_FALSE(NewHubTransport("http://LocalHost:" + port, kRepo, {}, &transport));

  struct Case {
    std::string url;
    bool authorized;
  };
  const Case cases[] = {
      {"http://localhost:" + port + MetaPath("root.json"), true},
      {"http://LOCALHOST:" + port + MetaPath("root.json"), true},
      {"http://127.0.0.1:" + port + MetaPath("root.json"), false},     // another host
      {"http://localhost:" + port + "/_notary_server/health", false},  // no /v2/ or /v1/
      {other.url() + MetaPath("root.json"), false},                    // another port
  };
  for (const auto& c : cases) {
    tuf::RemoteResponse resp;
    testutil::StringBody body;
    ASSERT_FALSE(transport->Get(c.url, 4096, &body, &resp)) << c.url;
    // A request outside the recorded endpoint is sent without a token and not refused: the other
    // server answers 200 to anything, while the lab's 401 comes back as a plain status with no
    // error.
    EXPECT_EQ(resp.status, c.authorized                     ? 200
                           : c.url.starts_with(other.url()) ? 200
                                                            : 401)
        << c.url;
  }
  EXPECT_EQ(lab.server().requests("/token").size(), 1u);
  for (const auto& r : other.requests()) EXPECT_EQ(Header(r, "Authorization"), "<none>");
  for (const auto& r : lab.server().requests()) {
    bool sent_token = Header(r, "Authorization") != "<none>";
    bool to_localhost = strutil::ToLower(Header(r, "Host")).starts_with("localhost:");
    EXPECT_EQ(sent_token, r.path.starts_with("/v2/" + kRepo) && to_localhost)
        << r.path << " " << Header(r, "Host");
  }
}

TEST(HubTransport, ConcurrentRequestsShareOneToken) {
  TokenLab lab;
  std::shared_ptr<HubTransport> transport;
  ASSERT_FALSE(NewHubTransport(lab.Url(""), kRepo, {}, &transport));
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Failures are counted through `ok` and not asserted here, since a fatal assertion in a
    // thread's function would leave only that function. Each thread has its own body and response;
    // the transport is what they share.
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        tuf::RemoteResponse resp;
        testutil::StringBody body;
        if (!transport->Get(lab.Url(MetaPath("root.json")), 4096, &body, &resp) &&
            resp.status == 200) {
          ++ok;
        }
      }
    });
  }
  // Joined before the counts are read: 4 threads with 5 requests each make 20.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 20);
  EXPECT_EQ(lab.server().requests("/token").size(), 1u);
}

// Requests started together wait for one token; a token service that fails
// is asked once for all those in flight, and again only once they are gone.
TEST(HubTransport, StartedRequestsShareOneTokenOrItsFailure) {
  TokenLab lab;
  std::shared_ptr<HubTransport> transport;
  ASSERT_FALSE(NewHubTransport(lab.Url(""), kRepo, {}, &transport));
  // Sized before the first Start, because each request is given the address of its element and a
  // growing vector would move them.
  std::vector<testutil::StringBody> bodies(20);
  std::vector<std::unique_ptr<tuf::PendingGet>> pending;
  for (int i = 0; i < 20; ++i) {
    // Each request has its own path, and the server echoes it in the body, so an answer delivered
    // to the wrong sink is noticed. The -1 says that no length is known beforehand.
    pending.push_back(
        transport->Start(lab.Url(MetaPath(std::to_string(i) + ".json")), 4096, -1, &bodies[i]));
  }
  for (size_t i = 0; i < pending.size(); ++i) {
    tuf::RemoteResponse resp;
    ASSERT_FALSE(pending[i]->Wait(&resp)) << i;
    EXPECT_EQ(resp.status, 200) << i;
    EXPECT_EQ(bodies[i].bytes, "metadata for " + MetaPath(std::to_string(i) + ".json"));
  }
  EXPECT_EQ(lab.server().requests("/token").size(), 1u);

  TokenLab failing;
  failing.SetTokenReply([](int) { return Json(500, "{}"); });
  ASSERT_FALSE(NewHubTransport(failing.Url(""), kRepo, {}, &transport));
  const std::string url = failing.Url(MetaPath("root.json"));
  const std::string want =
      "Get \"" + url + "\": received unexpected HTTP status: 500 Internal Server Error";
  // Five requests a round share one failed token request, so the total equals the round: 1, then
  // 2. A total still at 1 after the second round would mean that the failure was remembered for
  // later requests.
  for (size_t round = 1; round <= 2; ++round) {
    pending.clear();
    for (int i = 0; i < 5; ++i) pending.push_back(transport->Start(url, 4096, -1, &bodies[i]));
    for (auto& p : pending) {
      tuf::RemoteResponse resp;
      EXPECT_EQ(p->Wait(&resp).Text(), want);
    }
    EXPECT_EQ(failing.server().requests("/token").size(), round);
  }
  EXPECT_TRUE(failing.server().requests("/v2/" + kRepo).empty());
}

TEST(HubTransport, GetCapsTheBody) {
  // A file's body is capped by the caller; an error's body at 64 KiB,
  // whatever the caller's cap, and what lies past a cap is not kept. The
  // sink is told the length of a 200 that is known up front (declared, or
  // the caller's signed length) and fits the cap, so that it can make room
  // for the whole body at once.
  const std::string body(1000, 'x');
  // Longer than the 64 KiB kept of an error body, so it shows the cut; small_error is well below
  // that and must arrive whole.
  const std::string error_body(100 * 1024, '[');
  const std::string small_error = R"({"errors":[{"code":"BAD","detail":"no"}]})";
  HttpTestServer server([&](const Request& r) {
    if (r.path == "/v2/") return Reply{200, {}, "{}"};
    Reply reply{200, {}, body};
    // "/small-error" does not contain "/error", as a '-' stands before the word, so the two
    // conditions never both apply.
    if (r.path.find("/error") != std::string::npos) reply = Reply{400, {}, error_body};
    if (r.path.find("/small-error") != std::string::npos) reply = Reply{400, {}, small_error};
    reply.chunked = r.path.ends_with("chunked");
    return reply;
  });
  std::shared_ptr<HubTransport> transport;
  ASSERT_FALSE(NewHubTransport(server.url(), kRepo, {}, &transport));
  const int64_t error_length = static_cast<int64_t>(error_body.size());
  struct Case {
    std::string path;
    int64_t cap;
    long status;
    int64_t declared;
    std::string got;
    bool cut;
    int64_t hint = -1;
    int64_t expected = -1;  // the length the sink was told to expect
  };
  // The two long error rows differ only in framing. With a declared length of 102400, above 65536,
  // nothing is read; chunked, the excess shows only while reading, so the first 65536 bytes are
  // kept. The small error survives a cap of 5, and its hint is not passed on because it is no 200.
  // A hint of 1000 over a cap of 10 is not passed on either.
  const Case cases[] = {
      {"/v2/x/fixed", 1000, 200, 1000, body, false, -1, 1000},
      {"/v2/x/fixed", 999, 200, 1000, "", true},  // declared above the cap: not read
      {"/v2/x/chunked", 1000, 200, -1, body, false},
      {"/v2/x/chunked", 1000, 200, -1, body, false, 1000, 1000},
      {"/v2/x/chunked", 1000, 200, -1, body, false, 400, 400},  // a short hint only costs copies
      {"/v2/x/chunked", 10, 200, -1, body.substr(0, 10), true, 1000},  // cut while reading
      {"/v2/x/chunked", 0, 200, -1, "", true},
      {"/v2/x/error-chunked", 1 << 20, 400, -1, error_body.substr(0, 64 * 1024), true},
      {"/v2/x/error-fixed", 1 << 20, 400, error_length, "", true},
      {"/v2/x/small-error-chunked", 5, 400, -1, small_error, false, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.cap) + " " + std::to_string(c.hint));
    tuf::RemoteResponse resp;
    testutil::StringBody body;
    corvane::error err = transport->Get(server.url() + c.path, c.cap, c.hint, &body, &resp);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(resp.declared_length, c.declared);
    // Compared before the bytes, so that a failure also reports two plain numbers next to a dump
    // of up to 64 KiB.
    EXPECT_EQ(body.bytes.size(), c.got.size());
    EXPECT_EQ(body.bytes, c.got);
    EXPECT_EQ(resp.cut, c.cut);
    EXPECT_EQ(body.expected, c.expected);
  }
}

TEST(HubTransport, MetadataDeadlineIsThirtySecondsAndTheSizeAt64KiBPerSecond) {
  // The deadline is 30 s plus the size divided by 65536, rounded up: 1 MiB gives 16 and so 46 s,
  // 100 MiB gives 1600 and so 1630 s. For INT64_MAX, rounding up by first adding 65535 would
  // overflow, so that row guards the arithmetic as well as the limit.
  const struct {
    int64_t expected;
    std::chrono::seconds want;
  } cases[] = {
      {0, 30s},              // the base alone
      {1, 31s},              // rounded up to whole seconds
      {64 * 1024, 31s},      // one second's worth
      {64 * 1024 + 1, 32s},  // a byte more: the next second
      {1 << 20, 46s},        // the timestamp's cap
      {100 << 20, 1630s},    // the root's
      {INT64_MAX, 24h},      // never above a day
  };
  for (const auto& c : cases) EXPECT_EQ(MetadataDeadline(c.expected), c.want) << c.expected;
}

TEST(MakeHubTransport, Failures) {
  // Nothing listens on a port that was bound and released.
  const std::string closed = "http://127.0.0.1:" + std::to_string(testutil::UnusedPort());
  struct Case {
    std::string server_url;
    std::string prefix;
  };
  // A bad URL is reported before anything is sent, hence the other wording of the first row. Only
  // the start of each text is compared, as the end of a refused connection's message depends on
  // the system.
  const Case cases[] = {
      {"http://h:port",
       R"(Could not create new GET request: parse "http://h:port/v2/": invalid port ":port" after host)"},
      {closed, "Could not reach client at: " + closed + "/v2/: Get \"" + closed + "/v2/\": "},
      {"ftp://127.0.0.1",
       R"(Could not reach client at: ftp://127.0.0.1/v2/: Get "ftp://127.0.0.1/v2/": unsupported protocol scheme "ftp")"},
  };
  for (const auto& c : cases) {
    std::shared_ptr<tuf::Remote> transport;
    corvane::error err = makeHubTransport(c.server_url, kRepo, /*first_use=*/false, &transport);
    EXPECT_TRUE(err.Text().starts_with(c.prefix)) << err.Text();
    ASSERT_NE(err.AsError(), nullptr);
    EXPECT_TRUE(err.AsError()->Op.empty());
    EXPECT_EQ(transport, nullptr);
  }
}

// The ping and the requests after it go through one client: on a server that
// keeps connections open, they share one connection.
TEST(MakeHubTransport, PingAndRequestsShareOneConnection) {
  HttpTestServer server;
  ASSERT_EQ(server.error(), "");
  std::shared_ptr<tuf::Remote> transport;
  ASSERT_FALSE(makeHubTransport(server.url(), kRepo, /*first_use=*/false, &transport));
  for (int i = 0; i < 2; ++i) {
    tuf::RemoteResponse resp;
    testutil::StringBody body;
    ASSERT_FALSE(transport->Get(server.Url("/client-port"), 1024, &body, &resp));
    EXPECT_EQ(resp.status, 200);
  }
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0]["path"], "/v2/");
  // The client's port identifies its end of the TCP connection, so equal ports on the ping and
  // both Gets mean that one connection carried all three.
  for (const auto& r : requests) EXPECT_EQ(r["client_port"], requests[0]["client_port"]) << r;
}

TEST(MakeHubTransport, SlowPingGivesUpAfterFiveSeconds) {
  // The answer is held back for 8 s. The accepted span of 4.5 to 7 s lies around the five-second
  // limit and ends before the answer would come, so waiting for the reply cannot pass.
  HttpTestServer slow([](const Request&) { return Reply{200, {}, "{}", 8s}; });
  const auto started = std::chrono::steady_clock::now();
  std::shared_ptr<tuf::Remote> transport;
  corvane::error err = makeHubTransport(slow.url(), kRepo, /*first_use=*/false, &transport);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(err.Text().starts_with("Could not reach client at: " + slow.url() + "/v2/: Get \""))
      << err.Text();
  EXPECT_EQ(transport, nullptr);
  EXPECT_GE(took, 4500ms);
  EXPECT_LT(took, 7s);
}

}  // namespace
}  // namespace corvane::notaryclient
