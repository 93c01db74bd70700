/*
 * Puts an Authorization header on requests to the trust server, getting a bearer token from the
 * token service that the challenge's realm names. AuthorizeRequest reuses the cached token until
 * its expiry has passed, and otherwise has FetchToken build the URL, read a size-limited answer
 * and hand it to DecodeTokenResponse or HandleErrorResponse. Token, expiry and the fetch itself
 * share one mutex, and a failed fetch leaves the cached pair as it was.
 */
#include "internal/notaryclient/token_handler.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "internal/notaryclient/registry_errors.h"
#include "internal/notaryclient/token_response.h"
#include "internal/strutil/strutil.h"

namespace corvane::notaryclient {
namespace {

using TimePoint = std::chrono::system_clock::time_point;

// A token service's answer is a few kilobytes; more than this is not read.
constexpr size_t kMaxTokenResponseBytes = 1 << 20;
// Of an error answer only this much is read, as of the trust server's.
constexpr size_t kMaxErrorResponseBytes = 64 * 1024;

// Compares names without regard to case and removes every earlier header of that name, so
// authorizing the same request twice leaves one value rather than two.
void SetHeader(http::Request* request, std::string_view name, std::string value) {
  auto& h = request->headers;
  for (auto it = h.begin(); it != h.end();) {
    if (strutil::ToLower(it->name) == strutil::ToLower(name)) {
      // The old value may be an earlier bearer token; erasing the entry would free its memory
      // without overwriting it.
      WipeString(&it->value);
      it = h.erase(it);
    } else {
      ++it;
    }
  }
  h.push_back({std::string(name), std::move(value)});
}

}  // namespace

// For example, the realm query "b=2&a=1" with service "reg" comes out in the order a, b, scope,
// service. A parameter already named "scope" or "service" in the realm is kept next to the added
// one.
std::string TokenRequestQuery(std::string_view realm_query, const std::string& service,
                              const std::string& scope) {
  std::vector<std::pair<std::string, std::string>> params;
  size_t pos = 0;
  while (pos <= realm_query.size()) {
    size_t amp = realm_query.find('&', pos);
    std::string_view pair =
        realm_query.substr(pos, amp == std::string_view::npos ? amp : amp - pos);
    // One past the end stops the loop after the last pair. Stopping at size() itself would not do,
    // as the loop still runs for that position.
    pos = amp == std::string_view::npos ? realm_query.size() + 1 : amp + 1;
    // Pairs with a semicolon or a bad escape are dropped, as query parsers do.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // Without "=", eq is npos: substr(0, npos) takes the whole pair as the name, and the value
    // stays empty.
    size_t eq = pair.find('=');
    std::string name, value, bad_escape;
    if (!strutil::FormDecode(pair.substr(0, eq), &name, &bad_escape)) continue;
    if (eq != std::string_view::npos &&
        !strutil::FormDecode(pair.substr(eq + 1), &value, &bad_escape)) {
      continue;
    }
    params.emplace_back(std::move(name), std::move(value));
  }
  if (!service.empty()) params.emplace_back("service", service);
  params.emplace_back("scope", scope);
  // The sort is stable, so parameters with the same name keep their order: the realm's own before
  // the added ones.
  std::stable_sort(params.begin(), params.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out += '&';
    out += strutil::FormEncode(name) + "=" + strutil::FormEncode(value);
  }
  return out;
}

// A realm without a scheme fails here too: "/token" becomes the URL "/token?..." and is refused
// with an empty scheme quoted in the error.
corvane::error CheckScheme(const strutil::Url& url, const std::string& raw_url) {
  if (url.scheme == "http" || url.scheme == "https") return {};
  return corvane::error::Url("Get " + strutil::Quote(raw_url) + ": unsupported protocol scheme " +
                             strutil::Quote(url.scheme));
}

TokenHandler::TokenHandler(std::shared_ptr<http::Client> client, const std::string& repository_name,
                           clock::Now now)
    : client_(std::move(client)),
      scope_(strutil::Sprintf("%s:%s:%s", "repository", repository_name, "pull")),
      now_(std::move(now)) {}

corvane::error TokenHandler::AuthorizeRequest(
    http::Request* request, const std::map<std::string, std::string>& parameters) {
  std::lock_guard lock(mu_);
  // A token is still used at the exact moment of its expiry. The challenge parameters matter only
  // when a token is fetched; a cached one is sent without looking at them.
  if (now_() > expiry_) {
    // Fetched into locals first, so that a failure returns before token_ and expiry_ change and
    // the next request tries again.
    SecretString token;
    TimePoint expiry;
    if (corvane::error err = FetchToken(parameters, &token, &expiry)) return err;
    token_ = std::move(token);
    expiry_ = expiry;
  }
  SetHeader(request, "Authorization", "Bearer " + token_.value());
  return {};
}

corvane::error TokenHandler::FetchToken(const std::map<std::string, std::string>& parameters,
                                        SecretString* token, TimePoint* expiry) {
  auto realm = parameters.find("realm");
  if (realm == parameters.end())
    return corvane::error::Plain("no realm specified for token auth challenge");
  strutil::Url realm_url;
  if (corvane::error err = ParseUrl(realm->second, &realm_url)) {
    return corvane::error::Plain(
        strutil::Sprintf("invalid token auth challenge realm: %s", err.Text()));
  }
  auto service = parameters.find("service");
  const std::string query = TokenRequestQuery(
      realm_url.raw_query, service != parameters.end() ? service->second : "", scope_);
  // Rebuilt from its parts: user information in the realm is dropped, so that
  // the request carries no credentials of any kind.
  std::string url = realm_url.scheme.empty()
                        ? realm_url.path + "?" + query
                        : realm_url.scheme + "://" + realm_url.host + realm_url.path + "?" + query;
  // Tested before the client is called, so no request goes out for another scheme; the URL is
  // built first because the error quotes it.
  if (corvane::error err = CheckScheme(realm_url, url)) return err;

  std::string body;
  bool too_big = false;
  size_t cap = kMaxTokenResponseBytes;
  http::Response response;
  corvane::error err = client_->Get(
      http::Request{url, {}, kTokenTimeout},
      [&](const http::Response& r) {
        // Once the status shows an error answer, the smaller limit applies to its body. 3xx counts
        // as success here, as it does in the test after the request.
        if (r.status < 200 || r.status > 399) cap = kMaxErrorResponseBytes;
        return true;
      },
      [&](std::string_view chunk) -> corvane::error {
        // Fills the body exactly up to the cap before stopping: with 65000 bytes held, a cap of
        // 65536 and a chunk of 1000, the first 536 are kept.
        if (body.size() + chunk.size() > cap) {
          body.append(chunk.substr(0, cap - body.size()));
          // Marks the failure as our own stop, so that it can be told from a transport error once
          // Get returns.
          too_big = true;
          return corvane::error::Plain("token response too large");
        }
        body.append(chunk);
        return {};
      },
      &response);
  // Declared ahead of the returns below, so that the body, which may hold a token, is wiped on
  // each of those paths.
  struct BodyWiper {
    std::string* body;
    ~BodyWiper() { WipeString(body); }
  } wipe_body{&body};
  if (err && !too_big) return err;

  // Comes before the size test so that an error answer cut at its cap is still reported by its
  // status and the part that was read.
  if (response.status < 200 || response.status > 399) return HandleErrorResponse(response, body);
  if (too_big) {
    return corvane::error::Plain("unable to decode token response: body larger than " +
                                 std::to_string(kMaxTokenResponseBytes) + " bytes");
  }
  // The clock is read again after the answer has arrived; a lifetime without "issued_at" counts
  // from this moment, not from the start of the request.
  return DecodeTokenResponse(body, now_(), token, expiry);
}

// Leaves the request untouched and asks no one for credentials, whatever the challenge says.
corvane::error BasicHandler::AuthorizeRequest(http::Request*,
                                              const std::map<std::string, std::string>&) {
  return corvane::error::Plain("no basic auth credentials");
}

}  // namespace corvane::notaryclient
