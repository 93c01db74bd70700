// Request authorization for the Docker Registry v2 token scheme: the bearer
// token handler (anonymous pull tokens, cached until they expire) and the
// basic handler (no credentials exist, so it always fails).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/Errors/errors.h"
#include "internal/clock/clock.h"
#include "internal/httpclient/http_client.h"
#include "internal/notaryclient/authorizer.h"
#include "internal/notaryclient/challenge.h"
#include "internal/notaryclient/secret_string.h"

namespace corvane::notaryclient {

// The query of a token request: the realm's own parameters plus service (when
// not empty) and scope, sorted by name and form encoded.
std::string TokenRequestQuery(std::string_view realm_query, const std::string& service,
                              const std::string& scope);

// Fails like an HTTP client does for a URL whose scheme it cannot send.
corvane::error CheckScheme(const strutil::Url& url, const std::string& raw_url);

// The time limit of one token request.
inline constexpr std::chrono::seconds kTokenTimeout{15};

// Anonymous bearer tokens for "repository:<name>:pull". Safe for concurrent
// use: fetching and caching happen under one lock, so concurrent requests
// wait for one fetch and share its token.
class TokenHandler : public AuthHandler {
 public:
  // Tokens are fetched through `client` (the trust server's, with its
  // User-Agent), each request within kTokenTimeout; `now` is the clock for
  // expiry.
  TokenHandler(std::shared_ptr<http::Client> client, const std::string& repository_name,
               clock::Now now);

  std::string Scheme() const override { return "bearer"; }
  corvane::error AuthorizeRequest(http::Request* request,
                                  const std::map<std::string, std::string>& parameters) override;

 private:
  corvane::error FetchToken(const std::map<std::string, std::string>& parameters,
                            SecretString* token, std::chrono::system_clock::time_point* expiry);

  std::shared_ptr<http::Client> client_;
  std::string scope_;
  clock::Now now_;
  std::mutex mu_;
  SecretString token_;
  // Starts at the earliest time, so that the first request fetches a token.
  std::chrono::system_clock::time_point expiry_ = std::chrono::system_clock::time_point::min();
};

// Basic authentication without credentials: always "no basic auth credentials".
class BasicHandler : public AuthHandler {
 public:
  std::string Scheme() const override { return "basic"; }
  corvane::error AuthorizeRequest(http::Request* request,
                                  const std::map<std::string, std::string>& parameters) override;
};

}  // namespace corvane::notaryclient
