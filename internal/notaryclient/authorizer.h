// Authorization of requests to the trust server by the challenges its /v2/
// ping recorded: each handler adds what its scheme asks for.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/Errors/errors.h"
#include "internal/httpclient/http_client.h"
#include "internal/notaryclient/challenge.h"

namespace corvane::notaryclient {

class AuthHandler {
 public:
  virtual ~AuthHandler() = default;
  // The challenge scheme handled, in lower case.
  virtual std::string Scheme() const = 0;
  // Adds authorization to `request` for a challenge with `parameters`.
  virtual corvane::error AuthorizeRequest(http::Request* request,
                                          const std::map<std::string, std::string>& parameters) = 0;
};

// Authorizes requests under a recorded /v2/ endpoint with the handlers, in
// order, for each recorded challenge of the handler's scheme. The first
// failure ends it; a request outside any endpoint goes as it is. Safe for
// concurrent use when the handlers are.
class Authorizer {
 public:
  Authorizer(std::shared_ptr<const ChallengeManager> challenges,
             std::vector<std::shared_ptr<AuthHandler>> handlers);
  corvane::error ModifyRequest(http::Request* request);

 private:
  std::shared_ptr<const ChallengeManager> challenges_;
  std::vector<std::shared_ptr<AuthHandler>> handlers_;
};

// The endpoint path of a request path: up to and including the first "/v2/",
// else the part before the first "/v1/" followed by "/v2/". False when the
// path holds neither.
bool EndpointPath(std::string_view path, std::string* endpoint);

}  // namespace corvane::notaryclient
