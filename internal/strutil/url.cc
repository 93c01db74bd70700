#include "internal/strutil/url.h"

#include <cctype>

#include "internal/strutil/strutil.h"

namespace corvane::strutil {
namespace {

bool Fail(std::string* why, std::string reason) {
  *why = std::move(reason);
  return false;
}

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Checks the percent escapes of `s`; the bad one (at most three characters)
// in *bad.
bool ValidEscapes(std::string_view s, std::string* bad) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // The length test comes first, so neither index runs past the end: "a%4" stops here with i = 1
    // and reports "%4".
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
      *bad = std::string(s.substr(i, 3));
      return false;
    }
  }
  return true;
}

}  // namespace

bool SplitUrl(std::string_view raw, Url* out, std::string* why) {
  *out = Url{};
  for (char c : raw) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return Fail(why, "net/url: invalid control character in URL");
  }
  std::string_view rest = raw.substr(0, raw.find('#'));

  // A scheme is a letter followed by letters, digits, '+', '-' or '.', then ':'.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    bool letter = std::isalpha(static_cast<unsigned char>(c)) != 0;
    bool more =
        std::isdigit(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
    // A digit or sign cannot open a scheme, so "1a:b" ends the loop without one, while
    // "localhost:80/x" yields the scheme "localhost" and leaves "80/x".
    if (letter || (more && i > 0)) continue;
    if (c == ':') {
      if (i == 0) return Fail(why, "missing protocol scheme");
      out->scheme = ToLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }

  // Cut before the authority is looked for, so a '/' or '@' inside the query cannot be taken for
  // part of the host.
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    out->raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (out->scheme.empty() && !rest.starts_with("/")) {
    size_t colon = rest.find(':');
    size_t slash = rest.find('/');
    // A colon after the first slash is harmless: "a/b:c" passes, "1a:b" does not.
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return Fail(why, "first path segment in URL cannot contain colon");
    }
  }

  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    size_t end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    // The last '@' counts, so one inside the user information does not end up in the host.
    size_t at = authority.rfind('@');
    std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
    std::string_view port;
    if (host.starts_with("[")) {
      size_t close = host.find(']');
      if (close == std::string_view::npos) return Fail(why, "missing ']' in host");
      std::string_view after = host.substr(close + 1);
      if (!after.empty() && after[0] != ':') {
        return Fail(why, "invalid port " + Quote(after) + " after host");
      }
      port = after;
    } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
      port = host.substr(colon);
    }
    // Index 0 is the colon itself; a bare ":" passes as an empty port.
    for (size_t i = 1; i < port.size(); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(port[i]))) {
        return Fail(why, "invalid port " + Quote(port) + " after host");
      }
    }
    for (char c : host) {
      if (c == ' ' || c == '{' || c == '}' || c == '|' || c == '\\' || c == '^' || c == '`') {
        return Fail(why, "invalid character " + Quote(std::string(1, c)) + " in host name");
      }
    }
    std::string bad;
    if (!ValidEscapes(host, &bad)) return Fail(why, "invalid URL escape " + Quote(bad));
    out->host = std::string(host);
  }

  std::string bad;
  if (!ValidEscapes(rest, &bad)) return Fail(why, "invalid URL escape " + Quote(bad));
  out->path = std::string(rest);
  return true;
}

}  // namespace corvane::strutil
