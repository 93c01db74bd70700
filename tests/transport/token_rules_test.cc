// The token exchange's rules as pure functions: error responses by the
// registry conventions, token response decoding and the request query.
#include <chrono>
#include <string>

#include "gtest/gtest.h"
#include "internal/notaryclient/registry_errors.h"
#include "internal/notaryclient/secret_string.h"
#include "internal/notaryclient/token_handler.h"
#include "internal/notaryclient/token_response.h"

namespace corvane::notaryclient {
namespace {

using std::chrono::seconds;
using TimePoint = std::chrono::system_clock::time_point;

// The tests pass literal responses, bodies and parameters to the token exchange's functions and
// compare the complete result, so one changed word in an error text fails them. Resp makes the
// responses for the error table without a body, because HandleErrorResponse takes that as its
// second argument. Rows in a table often differ in a single input, to show which of two sources
// wins. The decoder is handed the current time, so its expiry can be checked exactly.
http::Response Resp(long status, std::string reason, http::Headers headers = {}) {
  http::Response r;
  r.status = status;
  r.reason = std::move(reason);
  r.headers = std::move(headers);
  r.url = "http://127.0.0.1:1/auth";
  return r;
}

TEST(HandleErrorResponse, Table) {
  // This challenge serves a 401 row and a 403 row. With 401 its error stands beside the one listed
  // in the body, hence the same line twice; with 403 the body alone counts.
  const http::Headers invalid_token = {
      {"WWW-Authenticate", R"(Bearer realm="r",error="invalid_token")"}};
  // insufficient_scope comes out as "denied", and error_description replaces that code's usual
  // message. The row's body is not JSON, so its parse failure follows as a second entry.
  const http::Headers insufficient = {
      {"WWW-Authenticate",
       R"(Bearer realm="r",error="insufficient_scope",error_description="pull only")"}};
  struct Case {
    const char* name;
    http::Response response;
    std::string body;
    std::string want;
  };
  // Listed codes appear in lower case with underscores as blanks, so NAME_UNKNOWN becomes "name
  // unknown", and DENIED without a message gets a default one. A single error is shown bare; two
  // or more get an "errors:" heading and a line each, with a newline after the last. For 500 and
  // 503 the body plays no part.
  const Case cases[] = {
      {"server error", Resp(500, "Internal Server Error"), "{}",
       "received unexpected HTTP status: 500 Internal Server Error"},
      {"5xx without reason", Resp(503, ""), "",
       "received unexpected HTTP status: 503 Service Unavailable"},
      {"details form 401", Resp(401, "Unauthorized"), R"({"details":"bad creds"})",
       "unauthorized: bad creds"},
      {"details form 429", Resp(429, "Too Many Requests"), R"({"details":"slow down"})",
       "toomanyrequests: slow down"},
      {"details form other", Resp(403, "Forbidden"), R"({"Details":"nope"})", "unknown: nope"},
      {"one listed error", Resp(400, "Bad Request"),
       R"({"errors":[{"code":"UNSUPPORTED","message":"unknown service"}]})",
       "unsupported: unknown service"},
      {"listed error without message", Resp(403, "Forbidden"), R"({"errors":[{"code":"DENIED"}]})",
       "denied: requested access to the resource is denied"},
      {"several listed errors", Resp(404, "Not Found"),
       R"({"errors":[{"code":"NAME_UNKNOWN","message":"no repo"},{"code":"TOO_MANY","message":"x"}]})",
       "errors:\nname unknown: no repo\ntoo many: x\n"},
      {"empty list", Resp(404, "Not Found"), R"({"errors":[]})",
       R"(error parsing HTTP 404 response body: no error details found in HTTP response body: "{\"errors\":[]}")"},
      {"not json", Resp(429, "Too Many Requests"), "slow down\n",
       R"(error parsing HTTP 429 response body: invalid character 's' at offset 0: "slow down\n")"},
      {"empty body", Resp(400, "Bad Request"), "",
       R"(error parsing HTTP 400 response body: unexpected end of JSON input: "")"},
      {"wrong shape", Resp(400, "Bad Request"), R"({"errors":"x"})",
       R"(error parsing HTTP 400 response body: json: cannot unmarshal string into field errors: "{\"errors\":\"x\"}")"},
      {"401 unparsable body", Resp(401, "Unauthorized"), "<html>no</html>",
       "unauthorized: authentication required"},
      {"401 invalid_token, listed body", Resp(401, "Unauthorized", invalid_token),
       R"({"errors":[{"code":"UNAUTHORIZED","message":"authentication required"}]})",
       "errors:\nunauthorized: authentication required\nunauthorized: authentication required\n"},
      {"401 insufficient_scope with description, plain body",
       Resp(401, "Unauthorized", insufficient), "denied",
       "errors:\ndenied: pull only\nerror parsing HTTP 401 response body: invalid character 'd' at "
       "offset 0: \"denied\"\n"},
      {"401 bearer without error parameter",
       Resp(401, "Unauthorized", {{"WWW-Authenticate", "Bearer realm=r"}}), "",
       "unauthorized: authentication required"},
      {"403 ignores OAuth error of challenge", Resp(403, "Forbidden", invalid_token),
       R"({"details":"d"})", "unknown: d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HandleErrorResponse(c.response, c.body).Text(), c.want) << c.name;
  }
}

// The message is fixed and quotes nothing of the token. Since the rows compare the full text, they
// also prove that a refused token does not leak into the error.
const char kMalformedToken[] =
    "authorization server returned a token that is not valid in an Authorization header";

// A non-empty access_token wins over token. The lifetime is raised to at least 60 seconds and
// counted from issued_at, or from now when that is missing: expires_in 10 gives now + 60 s, and 90
// gives now + 90 s.
TEST(DecodeTokenResponse, Table) {
  const TimePoint now = std::chrono::system_clock::from_time_t(1'800'000'000);
  // This lies about 32 days before now, so an expiry counted from the wrong base cannot pass by
  // chance. It also means that the first row's token has already expired and still decodes without
  // an error. In the offset row, 07:05:01.250+01:00 is this instant plus 250 ms.
  const TimePoint issued =
      std::chrono::system_clock::from_time_t(1'797'228'301);  // 2026-12-14T06:05:01Z
  struct Case {
    const char* name;
    std::string body;
    std::string error;  // empty: success
    std::string token = "";
    TimePoint expiry = {};
  };
  const Case cases[] = {
      {"full answer",
       R"({"token":"T","access_token":"A","expires_in":300,"issued_at":"2026-12-14T06:05:01Z"})",
       "", "A", issued + seconds(300)},
      {"token only, no lifetime", R"({"token":"T"})", "", "T", now + seconds(60)},
      {"empty access_token falls back", R"({"token":"T","access_token":""})", "", "T",
       now + seconds(60)},
      {"short lifetime raised to 60 s", R"({"access_token":"A","expires_in":10})", "", "A",
       now + seconds(60)},
      {"negative lifetime raised", R"({"token":"T","expires_in":-5})", "", "T", now + seconds(60)},
      {"offset time",
       R"({"token":"T","expires_in":120,"issued_at":"2026-12-14T07:05:01.250+01:00"})", "", "T",
       issued + seconds(120) + std::chrono::milliseconds(250)},
      {"null members count as missing", R"({"token":"T","expires_in":null,"issued_at":null})", "",
       "T", now + seconds(60)},
      {"member names in other case", R"({"Access_Token":"A","EXPIRES_IN":90})", "", "A",
       now + seconds(90)},
      {"refresh token read, unused", R"({"token":"T","refresh_token":"R"})", "", "T",
       now + seconds(60)},
      {"trailing data after the value", "{\"token\":\"T\"}\ngarbage", "", "T", now + seconds(60)},
      {"no token", R"({"expires_in":300})",
       "authorization server did not include a token in the response"},
      {"both empty", R"({"token":"","access_token":""})",
       "authorization server did not include a token in the response"},
      {"null", "null", "authorization server did not include a token in the response"},
      {"empty body", "", "unable to decode token response: EOF"},
      {"cut short", R"({"token":"T)", "unable to decode token response: unexpected EOF"},
      {"not json", "<html>", "unable to decode token response: invalid character '<' at offset 0"},
      {"array", "[]",
       "unable to decode token response: json: cannot unmarshal array into a token response"},
      {"token not text", R"({"token":5})",
       "unable to decode token response: json: cannot unmarshal number into field token of type "
       "string"},
      {"fractional lifetime", R"({"token":"T","expires_in":1.5})",
       "unable to decode token response: json: cannot unmarshal number 1.5 into field expires_in "
       "of type int"},
      {"bad time", R"({"token":"T","issued_at":"yesterday"})",
       "unable to decode token response: parsing time \"yesterday\": not in RFC 3339 form"},
      // Only token68 text goes into the Authorization header.
      {"every token68 character", R"({"token":"AZaz09-._~+/=="})", "",
       "AZaz09-._~+/==", now + seconds(60)},
      {"CR LF smuggling a header", R"({"token":"t0k\r\nX-Smuggled: 1"})", kMalformedToken},
      {"lone LF", R"({"token":"t0k\n"})", kMalformedToken},
      {"blank", R"({"access_token":"a b"})", kMalformedToken},
      {"quote", R"({"token":"a\"b"})", kMalformedToken},
      {"'=' before the end", R"({"token":"a=b"})", kMalformedToken},
      {"padding only", R"({"token":"=="})", kMalformedToken},
      {"non-ASCII", "{\"token\":\"t\u00e9\"}", kMalformedToken},
      {"NUL", R"({"token":"t\u0000k"})", kMalformedToken},
      {"bad access_token is not replaced by token", R"({"token":"T","access_token":"A;B"})",
       kMalformedToken},
  };
  for (const auto& c : cases) {
    SecretString token;
    TimePoint expiry{};
    corvane::error err = DecodeTokenResponse(c.body, now, &token, &expiry);
    if (!c.error.empty()) {
      EXPECT_EQ(err.Text(), c.error) << c.name;
      // A failed decode must leave the token empty, so that a caller who misses the error has no
      // refused text to send.
      EXPECT_TRUE(token.empty()) << c.name;
      continue;
    }
    // Token and expiry mean nothing after an unexpected error, so this ends the test instead of
    // going on to compare them.
    ASSERT_FALSE(err) << c.name << ": " << err.Text();
    EXPECT_EQ(token.value(), c.token) << c.name;
    EXPECT_EQ(expiry, c.expiry) << c.name;
  }
}

TEST(TokenRequestQuery, SortedFormEncodedKeepsRealmParameters) {
  struct Case {
    std::string realm_query, service, scope, want;
  };
  // A plain '+' would be read back as a blank, so it goes out as %2B while a blank goes out as
  // '+'. An empty service is left out altogether. When the realm already names a service, its
  // value comes first and ours follows. Pairs with a bad escape or a semicolon are dropped, and a
  // bare "flag" becomes "flag=".
  const Case cases[] = {
      {"", "notary", "repository:MTI3LjAuMC4xOjgwODAvZmlsZXM=:pull",
       "scope=repository%3AMTI3LjAuMC4xOjgwODAvZmlsZXM%3D%3Apull&service=notary"},
      // '+' and '/' of base64 names must survive the query.
      {"", "", "repository:a+b/c=:pull", "scope=repository%3Aa%2Bb%2Fc%3D%3Apull"},
      {"", "my service", "s", "scope=s&service=my+service"},
      // The realm's own parameters stay, decoded and re-encoded, sorted by name.
      {"z=1&account=me&a=b+c", "svc", "s", "a=b+c&account=me&scope=s&service=svc&z=1"},
      {"service=first", "second", "s", "scope=s&service=first&service=second"},
      {"bad=%zz&semi=a;b&flag", "svc", "s", "flag=&scope=s&service=svc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TokenRequestQuery(c.realm_query, c.service, c.scope), c.want) << c.realm_query;
  }
}

TEST(SecretString, WipesOnReplaceAndMove) {
  SecretString a("secret-token");
  SecretString b = std::move(a);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): moved-from is wiped
  EXPECT_EQ(b.value(), "secret-token");
  // The new text is shorter than the 12 characters it replaces, so a tail of the old secret left
  // behind would show in the next comparison.
  b.Assign("next");
  EXPECT_EQ(b.value(), "next");
  b.Wipe();
  EXPECT_TRUE(b.empty());
}

}  // namespace
}  // namespace corvane::notaryclient
