// The token service's answers: a body read as a token response, and as the
// error body of a failed token request under the statuses that reach it.
#include "internal/notaryclient/token_response.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "internal/notaryclient/registry_errors.h"
#include "internal/notaryclient/secret_string.h"
#include "internal/notaryclient/token_handler.h"

// Feeds arbitrary bytes to the token code and checks what must hold whatever they are. The same
// bytes serve first as a successful token answer, then as the error body under five statuses, and
// last as the first argument of the token request query. The current time is a constant, so an
// expiry worked out from it does not vary between runs.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane;
  using namespace corvane::notaryclient;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1797249600));

  SecretString token;
  std::chrono::system_clock::time_point expiry;
  // A false error means success, and a successful decode must yield a token.
  if (!DecodeTokenResponse(body, now, &token, &expiry)) FUZZ_CHECK(!token.empty());

  const char* challenge =
      "Bearer realm=\"http://127.0.0.1:5000/auth\",service=\"notary-lab\","
      "error=\"invalid_token\",error_description=\"token expired\"";
  for (long status : {400L, 401L, 404L, 429L, 500L}) {
    http::Response response;
    response.status = status;
    response.reason = "Reason";
    if (status == 401) response.headers.push_back({"WWW-Authenticate", challenge});
    FUZZ_CHECK(HandleErrorResponse(response, body));
  }

  std::string query = TokenRequestQuery(body, "notary-lab", "repository:cmVwbw==:pull");
  // Must hold for every input: the scope's colons become %3A and its equals signs %3D.
  FUZZ_CHECK(query.find("scope=repository%3AcmVwbw%3D%3D%3Apull") != std::string::npos);
  return 0;
}
