/*
 * Decides which handlers may authorize a request: its path is cut back to the /v2/ endpoint, the
 * challenges filed under that endpoint are fetched, and each handler is offered those of its
 * scheme.
 */
#include "internal/notaryclient/authorizer.h"

namespace corvane::notaryclient {

Authorizer::Authorizer(std::shared_ptr<const ChallengeManager> challenges,
                       std::vector<std::shared_ptr<AuthHandler>> handlers)
    : challenges_(std::move(challenges)), handlers_(std::move(handlers)) {}

bool EndpointPath(std::string_view path, std::string* endpoint) {
  // The 4 keeps the marker itself: "/reg/v2/app/tags" gives "/reg/v2/". Likewise "/reg/v1/search"
  // gives "/reg/v2/" below.
  if (size_t v2 = path.find("/v2/"); v2 != std::string_view::npos) {
    *endpoint = std::string(path.substr(0, v2 + 4));
    return true;
  }
  if (size_t v1 = path.find("/v1/"); v1 != std::string_view::npos) {
    *endpoint = std::string(path.substr(0, v1)) + "/v2/";
    return true;
  }
  return false;
}

corvane::error Authorizer::ModifyRequest(http::Request* request) {
  strutil::Url url;
  if (corvane::error err = ParseUrl(request->url, &url)) return err;
  std::string endpoint;
  if (!EndpointPath(url.path, &endpoint)) return {};
  // A copy of the filed list, so the manager's lock is not held while the handlers work.
  std::vector<Challenge> challenges = challenges_->GetChallenges(url, endpoint);
  for (const auto& handler : handlers_) {
    for (const Challenge& c : challenges) {
      if (c.scheme != handler->Scheme()) continue;
      if (corvane::error err = handler->AuthorizeRequest(request, c.parameters)) return err;
    }
  }
  return {};
}

}  // namespace corvane::notaryclient
