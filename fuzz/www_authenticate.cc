// WWW-Authenticate parsing and the endpoint bookkeeping of the authorizer:
// the input is a header value, then split at line feeds into the headers of a
// 401 answer, and read as a URL.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "internal/notaryclient/authorizer.h"
#include "internal/notaryclient/challenge.h"
#include "internal/notaryclient/token_handler.h"

// Drives challenge parsing with arbitrary bytes in three readings: one header value, a list of
// header values, and a URL. The headers built for the second reading are reused in the third,
// where a 401 answer is stored in a manager and must come back as the same challenges that direct
// parsing gave.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane;
  using namespace corvane::notaryclient;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  Challenge challenge;
  if (ParseChallenge(text, &challenge)) {
    FUZZ_CHECK(!challenge.scheme.empty());
    for (char c : challenge.scheme) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
    for (const auto& [name, value] : challenge.parameters) {
      FUZZ_CHECK(!name.empty());
      for (char c : name) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
    }
  }

  http::Headers headers;
  size_t start = 0;
  // The bound is inclusive, so empty input still gives one empty header, and "a\n" gives "a" and
  // an empty one. At the last piece end equals the size, so start passes it and the loop stops.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    headers.push_back({"WWW-Authenticate", std::string(text.substr(start, end - start))});
    start = end + 1;
  }
  std::vector<Challenge> challenges = ResponseChallenges(401, headers);
  FUZZ_CHECK(challenges.size() <= headers.size());
  FUZZ_CHECK(ResponseChallenges(200, headers).empty());

  strutil::Url url;
  // A false error means the URL parsed; other text skips the rest.
  if (!ParseUrl(text, &url)) {
    std::string endpoint;
    if (EndpointPath(url.path, &endpoint)) {
      FUZZ_CHECK(endpoint.ends_with("/v2/"));
      (void)EndpointKey(url, endpoint);
    }
    http::Response response;
    response.status = 401;
    response.url = std::string(text);
    response.headers = headers;
    ChallengeManager manager;
    if (!manager.AddResponse(response)) {
      FUZZ_CHECK(manager.GetChallenges(url, url.path) == challenges);
    }
    (void)CheckScheme(url, std::string(text));
  }
  return 0;
}
