// WWW-Authenticate parsing, URL splitting, endpoint keys and the authorizer's
// path rules: pure functions, no network.
#include "internal/notaryclient/challenge.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "internal/notaryclient/authorizer.h"

namespace corvane::notaryclient {
namespace {

using Params = std::map<std::string, std::string>;

// Each row goes through ParseChallenge alone. The return value only says whether a scheme token
// was found at the very start; trouble in a later pair still returns true with the pairs read so
// far. So "Bearer realm=r,,service=s" gives true and just realm, because the empty pair ends the
// parsing before service.
TEST(ParseChallenge, Table) {
  struct Case {
    std::string header;
    bool ok;
    std::string scheme;
    Params params;
  };
  const Case cases[] = {
      // What notary-server sends.
      {R"(Bearer realm="http://127.0.0.1:5000/auth",service="notary",scope="registry:catalog:*")",
       true,
       "bearer",
       {{"realm", "http://127.0.0.1:5000/auth"},
        {"service", "notary"},
        {"scope", "registry:catalog:*"}}},
      {"Basic realm=\"x\"", true, "basic", {{"realm", "x"}}},
      {"BEARER", true, "bearer", {}},
      // Names are lower-cased, values kept; token values need no quotes.
      {"Bearer REALM=Notary-Lab.1", true, "bearer", {{"realm", "Notary-Lab.1"}}},
      // Blanks, tabs, CR and LF around pairs are skipped.
      {"Bearer \t realm=\"a\" ,\r\n service=\"b\"  ",
       true,
       "bearer",
       {{"realm", "a"}, {"service", "b"}}},
      // A backslash makes the next character literal; commas inside quotes stay.
      {R"(Bearer realm="a\"b\\c",scope="repository:x:push,pull")",
       true,
       "bearer",
       {{"realm", R"(a"b\c)"}, {"scope", "repository:x:push,pull"}}},
      {R"(Bearer error="invalid_token",error_description="token \"expired\"")",
       true,
       "bearer",
       {{"error", "invalid_token"}, {"error_description", "token \"expired\""}}},
      // Later duplicates win.
      {"Bearer a=1,a=2", true, "bearer", {{"a", "2"}}},
      // A malformed pair stops parsing quietly; earlier pairs stay.
      {"Bearer realm=\"r\",service", true, "bearer", {{"realm", "r"}}},
      {"Bearer realm=\"r\",=x,service=s", true, "bearer", {{"realm", "r"}}},
      {"Bearer realm=\"r\",service=\"\",scope=s", true, "bearer", {{"realm", "r"}}},
      {"Bearer realm=\"r\",service=\"unterminated", true, "bearer", {{"realm", "r"}}},
      {"Bearer realm=\"r\",service=\"a\\", true, "bearer", {{"realm", "r"}}},
      {"Bearer realm =\"r\"", true, "bearer", {}},
      {"Bearer realm= \"r\"", true, "bearer", {}},
      {"Bearer realm=r service=s", true, "bearer", {{"realm", "r"}}},
      {"Bearer,realm=r", true, "bearer", {}},
      {"Bearer realm=r,,service=s", true, "bearer", {{"realm", "r"}}},
      // One challenge per header value: a second scheme inside stops parsing.
      {"Bearer realm=r, Basic realm=b", true, "bearer", {{"realm", "r"}}},
      // Separators end a token value; what follows is not a pair.
      {"Bearer realm=a/b,service=s", true, "bearer", {{"realm", "a"}}},
      {"Bearer realm=a@b", true, "bearer", {{"realm", "a"}}},
      {"Bearer(x) realm=r", true, "bearer", {}},
      // No leading token: no challenge.
      {"", false, "", {}},
      {" Bearer realm=r", false, "", {}},
      {"\"Bearer\" realm=r", false, "", {}},
      {"=x", false, "", {}},
      {"\x80"
       "Bearer",
       false,
       "",
       {}},
  };
  for (const auto& c : cases) {
    // Made anew for each row, so no parameter from an earlier header can make this one pass.
    Challenge got;
    EXPECT_EQ(ParseChallenge(c.header, &got), c.ok) << c.header;
    // For a refused header the table fixes only the return value; scheme and params in those rows
    // are fillers and are not compared.
    if (!c.ok) continue;
    EXPECT_EQ(got.scheme, c.scheme) << c.header;
    // Comparing the whole map catches a surplus pair as well as a missing one, which is what the
    // rows with malformed pairs rely on.
    EXPECT_EQ(got.parameters, c.params) << c.header;
  }
}

// Four headers give two challenges: names match in any letter case, Content-Type is passed over,
// and the blank value yields nothing instead of an empty challenge. The order of the headers is
// kept.
TEST(ResponseChallenges, OnlyFor401EachHeaderValueOneChallenge) {
  http::Headers headers = {{"Www-Authenticate", "Bearer realm=\"r\""},
                           {"Content-Type", "application/json"},
                           {"WWW-AUTHENTICATE", "Basic realm=\"b\""},
                           {"www-authenticate", "  "}};
  auto got = ResponseChallenges(401, headers);
  // Has to be fatal: the next lines index got[0] and got[1], which would be out of range in a
  // shorter list.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (Challenge{"bearer", {{"realm", "r"}}}));
  EXPECT_EQ(got[1], (Challenge{"basic", {{"realm", "b"}}}));
  // The headers are the same as before, so only the status can account for the empty result.
  EXPECT_TRUE(ResponseChallenges(200, headers).empty());
  EXPECT_TRUE(ResponseChallenges(403, headers).empty());
}

TEST(ParseUrl, SplitsAndRejects) {
  struct Case {
    std::string raw;
    std::string error;  // empty: parses
    strutil::Url want;
  };
  const Case cases[] = {
      {"http://127.0.0.1:4443/v2/", "", {"http", "127.0.0.1:4443", "/v2/", ""}},
      {"HTTPS://User:pw@Notary.Example.com/a/v2/x.json?q=1#frag",
       "",
       {"https", "Notary.Example.com", "/a/v2/x.json", "q=1"}},
      {"http://[::1]:80/v2/", "", {"http", "[::1]:80", "/v2/", ""}},
      {"http://host", "", {"http", "host", "", ""}},
      {"http://host//v2/", "", {"http", "host", "//v2/", ""}},
      {"notary.example.com/v2/", "", {"", "", "notary.example.com/v2/", ""}},
      {"http://h:abc/v2/", R"(parse "http://h:abc/v2/": invalid port ":abc" after host)", {}},
      {"http://[::1/v2/", R"(parse "http://[::1/v2/": missing ']' in host)", {}},
      {"http://h a/v2/", R"(parse "http://h a/v2/": invalid character " " in host name)", {}},
      {"://h/v2/", R"(parse "://h/v2/": missing protocol scheme)", {}},
      {"127.0.0.1:4443/v2/",
       R"(parse "127.0.0.1:4443/v2/": first path segment in URL cannot contain colon)",
       {}},
      {"http://h/a%zz/v2/", R"(parse "http://h/a%zz/v2/": invalid URL escape "%zz")", {}},
      {"http://h/a%2/", R"(parse "http://h/a%2/": invalid URL escape "%2/")", {}},
      {"http://h/v2/\n",
       R"(parse "http://h/v2/\n": net/url: invalid control character in URL)",
       {}},
  };
  for (const auto& c : cases) {
    strutil::Url got;
    corvane::error err = ParseUrl(c.raw, &got);
    // The full message is compared, so any change of wording in ParseUrl's errors has to be made
    // in the table as well. The parts of the URL are not looked at after an error.
    if (!c.error.empty()) {
      EXPECT_EQ(err.Text(), c.error) << c.raw;
      continue;
    }
    ASSERT_FALSE(err) << c.raw << ": " << err.Text();
    EXPECT_EQ(got.scheme, c.want.scheme) << c.raw;
    EXPECT_EQ(got.host, c.want.host) << c.raw;
    EXPECT_EQ(got.path, c.want.path) << c.raw;
    EXPECT_EQ(got.raw_query, c.want.raw_query) << c.raw;
  }
}

TEST(EndpointKey, LowerCaseHostAndDefaultPort) {
  struct Case {
    std::string url;
    std::string key;
  };
  const Case cases[] = {
      {"http://Notary.EXAMPLE.com/v2/", "http://notary.example.com:80/v2/"},
      {"http://notary.example.com:80/v2/", "http://notary.example.com:80/v2/"},
      {"https://notary.example.com/v2/", "https://notary.example.com:443/v2/"},
      {"https://notary.example.com:4443/v2/", "https://notary.example.com:4443/v2/"},
      {"http://[::1]/v2/", "http://[::1]:80/v2/"},
      {"http://[::1]:8080/v2/", "http://[::1]:8080/v2/"},
      {"ftp://host/v2/", "ftp://host/v2/"},
  };
  for (const auto& c : cases) {
    strutil::Url u;
    ASSERT_FALSE(ParseUrl(c.url, &u)) << c.url;
    // The path is an argument of its own rather than taken from the URL; here the URL's own path
    // is passed, so it must come back unchanged at the end of the key.
    EXPECT_EQ(EndpointKey(u, u.path), c.key) << c.url;
  }
}

// The path is cut after its first "/v2/", and only when there is none does the first "/v1/" count,
// rewritten to "/v2/". Hence "/v1/a/v2/b" gives "/v1/a/v2/" and not "/v2/". The closing slash is
// needed and case matters, so "/v2" and "/V2/x" find nothing.
TEST(EndpointPath, V2AndV1Rules) {
  struct Case {
    std::string path;
    bool found;
    std::string endpoint;
  };
  const Case cases[] = {
      {"/v2/", true, "/v2/"},
      {"/v2/R1VO/_trust/tuf/root.json", true, "/v2/"},
      {"/prefix/v2/x/v2/y", true, "/prefix/v2/"},
      {"/v1/search", true, "/v2/"},
      {"/prefix/v1/x", true, "/prefix/v2/"},
      {"/v1/a/v2/b", true, "/v1/a/v2/"},
      {"/v2", false, ""},
      {"/V2/x", false, ""},
      {"/_notary_server/health", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    std::string got;
    EXPECT_EQ(EndpointPath(c.path, &got), c.found) << c.path;
    if (c.found) {
      EXPECT_EQ(got, c.endpoint) << c.path;
    }
  }
}

// A handler that records what it was asked and may fail.
class RecordingHandler : public AuthHandler {
 public:
  // An empty `fail` makes each call succeed; other text becomes the error that each call returns.
  RecordingHandler(std::string scheme, std::string fail) : scheme_(scheme), fail_(fail) {}
  std::string Scheme() const override { return scheme_; }
  // The call is noted before the failure is returned, so a failed attempt shows up in `calls` too,
  // while the X-Auth header is added only on success. The count check keeps at() from throwing
  // when a challenge has no realm.
  corvane::error AuthorizeRequest(http::Request* request, const Params& params) override {
    calls.push_back(scheme_ + ":" + (params.count("realm") ? params.at("realm") : ""));
    if (!fail_.empty()) return corvane::error::Plain(fail_);
    request->headers.push_back({"X-Auth", scheme_});
    return {};
  }
  // One "scheme:realm" entry per call, in call order. It grows until a test clears it.
  std::vector<std::string> calls;

 private:
  std::string scheme_, fail_;
};

// Builds a 401 answer from `url` with one WWW-Authenticate header per challenge, in the order
// given.
http::Response Ping(const std::string& url, std::vector<std::string> challenges) {
  http::Response r;
  r.status = 401;
  r.url = url;
  for (auto& c : challenges) r.headers.push_back({"WWW-Authenticate", c});
  return r;
}

// One recorded ping with four challenges is tried against request URLs that differ from it in one
// respect or another. Both bearer challenges reach the one bearer handler, and Digest, which has
// no handler, is passed over without an error.
TEST(Authorizer, MatchesEndpointAndSchemesInHandlerOrder) {
  auto manager = std::make_shared<ChallengeManager>();
  ASSERT_FALSE(manager->AddResponse(Ping(
      "http://Notary.Test/base/v2/",
      {"Basic realm=\"b1\"", "Bearer realm=\"t1\"", "Bearer realm=\"t2\"", "Digest realm=\"d\""})));
  auto token = std::make_shared<RecordingHandler>("bearer", "");
  auto basic = std::make_shared<RecordingHandler>("basic", "");
  Authorizer authorizer(manager, {token, basic});

  struct Case {
    std::string url;
    bool authorized;
  };
  const Case cases[] = {
      {"http://notary.test/base/v2/R1VO/_trust/tuf/root.json", true},
      {"http://NOTARY.test:80/base/v2/x", true},
      {"http://notary.test/base/v1/x", true},
      {"http://notary.test/v2/x", false},            // another endpoint path
      {"http://notary.test:8080/base/v2/x", false},  // another port
      {"https://notary.test/base/v2/x", false},      // another scheme (and port)
      {"http://other.test/base/v2/x", false},        // another host
      {"http://notary.test/base/x", false},          // neither /v2/ nor /v1/
  };
  for (const auto& c : cases) {
    // The handlers outlive the rows, so calls left from the row before would spoil the comparison.
    token->calls.clear();
    basic->calls.clear();
    http::Request request{c.url, {}};
    // Success is expected for unmatched URLs too: a request to an endpoint with no record goes out
    // unchanged and is no error.
    ASSERT_FALSE(authorizer.ModifyRequest(&request)) << c.url;
    if (c.authorized) {
      EXPECT_EQ(token->calls, (std::vector<std::string>{"bearer:t1", "bearer:t2"})) << c.url;
      EXPECT_EQ(basic->calls, (std::vector<std::string>{"basic:b1"})) << c.url;
      // Two headers from the bearer handler and one from the basic handler; a fourth would mean
      // that Digest had been handled.
      ASSERT_EQ(request.headers.size(), 3u);
    } else {
      EXPECT_TRUE(token->calls.empty()) << c.url;
      // This covers the basic handler as well, since each of its successful calls adds a header.
      EXPECT_TRUE(request.headers.empty()) << c.url;
    }
  }
}

TEST(Authorizer, FirstFailureStopsAndEmptyRecordSendsUnauthorized) {
  auto manager = std::make_shared<ChallengeManager>();
  ASSERT_FALSE(
      manager->AddResponse(Ping("http://h/v2/", {"Bearer realm=\"t\"", "Basic realm=\"b\""})));
  auto token = std::make_shared<RecordingHandler>("bearer", "token failed");
  auto basic = std::make_shared<RecordingHandler>("basic", "");
  Authorizer authorizer(manager, {token, basic});
  http::Request request{"http://h/v2/x", {}};
  // The handler's error comes back with its text unchanged.
  EXPECT_EQ(authorizer.ModifyRequest(&request).Text(), "token failed");
  // The basic challenge was recorded and its handler would have succeeded, so an empty list shows
  // that the failure ended the run.
  EXPECT_TRUE(basic->calls.empty());

  // A ping answered 200 records an empty list: nothing to authorize.
  auto open = std::make_shared<ChallengeManager>();
  // The challenge header stays in place while the status becomes 200, so the empty record is owed
  // to the status alone.
  http::Response ok = Ping("http://h/v2/", {"Bearer realm=\"t\""});
  ok.status = 200;
  ASSERT_FALSE(open->AddResponse(ok));
  Authorizer none(open, {token, basic});
  // Still holds "bearer:t" from the failed request above, which would break the last check.
  token->calls.clear();
  // The token handler is still set to fail, so calling it would also surface here as an error.
  EXPECT_FALSE(none.ModifyRequest(&request));
  EXPECT_TRUE(token->calls.empty());
}

// The status is one that normally yields challenges; only the URL is left unset, and without it
// there is no endpoint to file them under.
TEST(ChallengeManager, ResponseWithoutUrlIsRejected) {
  ChallengeManager manager;
  http::Response r;
  r.status = 401;
  EXPECT_EQ(manager.AddResponse(r).Text(), "missing request reference");
}

}  // namespace
}  // namespace corvane::notaryclient
