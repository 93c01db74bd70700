// Request authorization for the Docker Registry v2 token scheme: the bearer
// token handler (anonymous pull tokens, cached until they expire), the basic
// handler (no credentials exist, so it always fails) and the authorizer that
// picks handlers by the challenges a ping recorded.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/Errors/errors.h"
#include "internal/httpclient/http_client.h"
#include "internal/notaryclient/challenge.h"

namespace corvane::notaryclient {

using Clock = std::function<std::chrono::system_clock::time_point()>;

// Text that must not outlive its use: wiped (OPENSSL_cleanse) when replaced or
// destroyed. Holds bearer tokens; never log or print its value.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string value) : value_(std::move(value)) {}
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;
  SecretString(SecretString&& other) noexcept;
  SecretString& operator=(SecretString&& other) noexcept;
  ~SecretString() { Wipe(); }

  void Assign(std::string value);
  void Wipe();
  const std::string& value() const { return value_; }
  bool empty() const { return value_.empty(); }

 private:
  std::string value_;
};

// Overwrites a string's bytes and clears it.
void WipeString(std::string* s);

// The error a failed token request answers with, by the Docker Registry v2
// conventions: "received unexpected HTTP status: ..." outside 4xx; OAuth
// errors of a 401's bearer challenge; the JSON error forms of the body.
corvane::error HandleErrorResponse(const http::Response& response, std::string_view body);

// Reads a token service's answer: the token ("access_token" before "token")
// and its expiry ("issued_at", or `now`, plus "expires_in" of at least 60 s).
corvane::error DecodeTokenResponse(std::string_view body, std::chrono::system_clock::time_point now,
                                   SecretString* token,
                                   std::chrono::system_clock::time_point* expiry);

// The query of a token request: the realm's own parameters plus service (when
// not empty) and scope, sorted by name and form encoded.
std::string TokenRequestQuery(std::string_view realm_query, const std::string& service,
                              const std::string& scope);

// Fails like an HTTP client does for a URL whose scheme it cannot send.
corvane::error CheckScheme(const Url& url, const std::string& raw_url);

class AuthHandler {
 public:
  virtual ~AuthHandler() = default;
  // The challenge scheme handled, in lower case.
  virtual std::string Scheme() const = 0;
  // Adds authorization to `request` for a challenge with `parameters`.
  virtual corvane::error AuthorizeRequest(http::Request* request,
                                          const std::map<std::string, std::string>& parameters) = 0;
};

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
  TokenHandler(std::shared_ptr<http::Client> client, const std::string& repository_name, Clock now);

  std::string Scheme() const override { return "bearer"; }
  corvane::error AuthorizeRequest(http::Request* request,
                                  const std::map<std::string, std::string>& parameters) override;

 private:
  corvane::error FetchToken(const std::map<std::string, std::string>& parameters,
                            SecretString* token, std::chrono::system_clock::time_point* expiry);

  std::shared_ptr<http::Client> client_;
  std::string scope_;
  Clock now_;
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

// Authorizes requests under a recorded /v2/ endpoint with the handlers, in
// order, for each recorded challenge of the handler's scheme.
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
