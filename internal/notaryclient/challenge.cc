/*
 * Turns the WWW-Authenticate values of a 401 into challenges and keeps them by endpoint.
 * AddResponse parses a response before it takes the exclusive lock and files the result;
 * GetChallenges copies it out under a shared lock. Both build their key with EndpointKey, so a
 * host spelled in another case, or without its default port, still finds the same entry.
 */
#include "internal/notaryclient/challenge.h"

#include <cctype>
#include <mutex>

#include "internal/strutil/strutil.h"

namespace corvane::notaryclient {
namespace {

// Token characters of HTTP: printable ASCII except the separators.
bool IsTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u < 33 || u > 126) return false;
  static constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={}";
  return kSeparators.find(c) == std::string_view::npos;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view SkipSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsSpace(s[i])) ++i;
  return s.substr(i);
}

// Splits the leading token off `s`; empty when `s` does not begin with one.
std::string_view ExpectToken(std::string_view s, std::string_view* rest) {
  size_t i = 0;
  while (i < s.size() && IsTokenChar(s[i])) ++i;
  *rest = s.substr(i);
  return s.substr(0, i);
}

// A token or a double-quoted string (a backslash makes the next character
// literal). Empty, with an empty rest, for an unterminated quoted string.
std::string ExpectTokenOrQuoted(std::string_view s, std::string_view* rest) {
  // An unquoted value ends at the first separator character, and what follows it is left in `rest`
  // for the caller to judge.
  if (s.empty() || s[0] != '"') return std::string(ExpectToken(s, rest));
  std::string value;
  bool escape = false;
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (escape) {
      escape = false;
      value += c;
    } else if (c == '\\') {
      escape = true;
    } else if (c == '"') {
      *rest = s.substr(i + 1);
      return value;
    } else {
      value += c;
    }
  }
  *rest = {};
  return "";
}

// Whether host[:port] names a port: its last colon follows its last ']'.
bool HasPort(std::string_view host) {
  size_t colon = host.rfind(':');
  if (colon == std::string_view::npos) return false;
  // "[::1]" has its last colon inside the brackets and so no port; "[::1]:4443" has one.
  size_t bracket = host.rfind(']');
  return bracket == std::string_view::npos || colon > bracket;
}

}  // namespace

bool ParseChallenge(std::string_view header_value, Challenge* out) {
  std::string_view s;
  std::string_view scheme = ExpectToken(header_value, &s);
  if (scheme.empty()) return false;
  out->scheme = strutil::ToLower(scheme);
  out->parameters.clear();
  // The first pair needs no comma before it.
  std::string with_comma(1, ',');
  with_comma.append(SkipSpace(s));
  // A view into with_comma, which must therefore outlive the loop.
  std::string_view rest = with_comma;
  // Each turn takes one comma, name, "=" and value. From `,realm="r",service="s"` the first turn
  // stores realm and leaves `,service="s"`; the second leaves nothing, which ends the loop.
  while (!rest.empty() && rest[0] == ',') {
    std::string_view after_name;
    std::string_view name = ExpectToken(SkipSpace(rest.substr(1)), &after_name);
    if (name.empty()) break;
    if (after_name.empty() || after_name[0] != '=') break;
    std::string_view after_value;
    std::string value = ExpectTokenOrQuoted(after_name.substr(1), &after_value);
    // An unterminated quoted string comes back empty, so an empty value ends the reading; a plain
    // `scope=""` ends it too.
    if (value.empty()) break;
    // Of two parameters with the same name the later one stays.
    out->parameters[strutil::ToLower(name)] = std::move(value);
    rest = SkipSpace(after_value);
  }
  return true;
}

std::vector<Challenge> ResponseChallenges(long status, const http::Headers& headers) {
  std::vector<Challenge> out;
  if (status != 401) return out;
  for (const auto& value : http::HeaderValues(headers, "WWW-Authenticate")) {
    Challenge c;
    if (ParseChallenge(value, &c)) out.push_back(std::move(c));
  }
  return out;
}

corvane::error ParseUrl(std::string_view raw, strutil::Url* out) {
  std::string why;
  if (strutil::SplitUrl(raw, out, &why)) return {};
  return corvane::error::Url("parse " + strutil::Quote(raw) + ": " + why);
}

std::string EndpointKey(const strutil::Url& url, std::string_view path) {
  std::string host = strutil::ToLower(url.host);
  // Under https, host "Registry" becomes "registry:443" and "[::1]" becomes "[::1]:443"; a port
  // already there is kept.
  if (!HasPort(host)) {
    if (url.scheme == "http") host += ":80";
    if (url.scheme == "https") host += ":443";
  }
  return url.scheme + "://" + host + std::string(path);
}

corvane::error ChallengeManager::AddResponse(const http::Response& response) {
  if (response.url.empty()) return corvane::error::Plain("missing request reference");
  strutil::Url url;
  if (corvane::error err = ParseUrl(response.url, &url)) return err;
  std::vector<Challenge> challenges = ResponseChallenges(response.status, response.headers);
  std::unique_lock lock(mu_);
  // Replaces what was filed before: an answer other than 401 leaves an empty list. The path is
  // filed as it stands, so it must equal what EndpointPath later cuts from a request, ending in
  // "/v2/".
  challenges_[EndpointKey(url, url.path)] = std::move(challenges);
  return {};
}

std::vector<Challenge> ChallengeManager::GetChallenges(const strutil::Url& url,
                                                       std::string_view endpoint_path) const {
  std::shared_lock lock(mu_);
  auto it = challenges_.find(EndpointKey(url, endpoint_path));
  if (it == challenges_.end()) return {};
  // Copied while the lock is held, so a later AddResponse cannot change the caller's list.
  return it->second;
}

}  // namespace corvane::notaryclient
