/*
 * Decides whether a request goes through a proxy or direct, from settings copied out of the
 * environment. ProxyFor picks the variable by URL scheme, then lets loopback hosts and NO_PROXY
 * matches override it. Hosts and NO_PROXY entries are both lower-cased before comparing, and
 * numeric addresses are compared as 16 bytes, never as text. An empty result means a direct
 * connection.
 */
#include "internal/httpclient/proxy.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "internal/httpclient/ip_address.h"
#include "internal/strutil/strutil.h"

namespace corvane::http {
namespace {

std::string FirstSet(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    // An empty value counts as unset, so an empty HTTP_PROXY still lets http_proxy apply.
    if (v != nullptr && *v != '\0') return v;
  }
  return "";
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// An IPv4 address as its IPv4-mapped IPv6 form, so that both compare alike.
struct Ip {
  std::array<unsigned char, 16> bytes{};
  bool v4 = false;
};

std::optional<Ip> ParseIp(std::string_view text) {
  std::string s(text);
  Ip ip;
  unsigned char v4[4];
  if (ParseIpAddress(s, /*v6=*/false, v4)) {
    ip.bytes[10] = ip.bytes[11] = 0xff;
    std::memcpy(&ip.bytes[12], v4, 4);
    ip.v4 = true;
    return ip;
  }
  if (ParseIpAddress(s, /*v6=*/true, ip.bytes.data())) return ip;
  return std::nullopt;
}

bool IsLoopback(const Ip& ip) {
  if (ip.v4) return ip.bytes[12] == 127;
  static constexpr std::array<unsigned char, 16> kLoopback6{0, 0, 0, 0, 0, 0, 0, 0,
                                                            0, 0, 0, 0, 0, 0, 0, 1};
  return ip.bytes == kLoopback6;
}

bool InPrefix(const Ip& ip, const Ip& net, int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    // Whole bytes compare under 0xff, and the last partial byte keeps its high bits: with 4 bits
    // left the mask is 0xf0.
    const unsigned mask = bits >= 8 ? 0xff : (0xff << (8 - bits)) & 0xff;
    if ((ip.bytes[i] & mask) != (net.bytes[i] & mask)) return false;
  }
  return true;
}

// Splits "host:port" or "[v6]:port"; false when there is no port part.
bool SplitHostPort(std::string_view s, std::string_view* host, std::string_view* port) {
  if (!s.empty() && s.front() == '[') {
    const size_t close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') {
      return false;
    }
    *host = s.substr(1, close - 1);
    *port = s.substr(close + 2);
    return true;
  }
  const size_t colon = s.find(':');
  // More than one colon means a bare IPv6 address such as ::1, which has no port part. The outputs
  // are written only on success, so callers can preset them.
  if (colon == std::string_view::npos || s.find(':', colon + 1) != std::string_view::npos) {
    return false;
  }
  *host = s.substr(0, colon);
  *port = s.substr(colon + 1);
  return true;
}

// True when NO_PROXY sends the host direct.
bool Bypassed(std::string_view no_proxy, const std::string& host, const std::optional<Ip>& ip,
              const std::string& port) {
  size_t start = 0;
  // The last entry sets start to size + 1, which ends the loop. With "a,b" start goes 0, 2, 4.
  while (start <= no_proxy.size()) {
    size_t comma = no_proxy.find(',', start);
    if (comma == std::string_view::npos) comma = no_proxy.size();
    const std::string entry = strutil::ToLower(Trim(no_proxy.substr(start, comma - start)));
    start = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;

    const size_t slash = entry.find('/');
    if (slash != std::string::npos) {
      const auto net = ParseIp(std::string_view(entry).substr(0, slash));
      const std::string bits_text = entry.substr(slash + 1);
      char* end = nullptr;
      const long bits = std::strtol(bits_text.c_str(), &end, 10);
      // A malformed range is skipped and the entries after it still count. The prefix may be at
      // most 32 for IPv4 and 128 for IPv6.
      if (!net || bits_text.empty() || *end != '\0' || bits < 0 || bits > (net->v4 ? 32 : 128)) {
        continue;
      }
      if (ip && ip->v4 == net->v4 && InPrefix(*ip, *net, net->v4 ? 96 + bits : bits)) return true;
      continue;
    }

    std::string_view phost = entry;
    std::string_view pport;
    // Without a port part phost stays the whole entry and pport stays empty, which matches every
    // port. An entry such as ":8080" names no host and is skipped.
    if (SplitHostPort(entry, &phost, &pport) && phost.empty()) continue;
    if (const auto pip = ParseIp(phost)) {
      if (ip && ip->bytes == pip->bytes && (pport.empty() || pport == port)) return true;
      continue;
    }
    // Dropping the star turns "*.example.com" into ".example.com", so both spellings share the
    // subdomain-only rule below.
    if (phost.starts_with("*.")) phost.remove_prefix(1);
    const bool match_host = !phost.starts_with(".");
    // Built by appending: g++ 12 at -O3 reports a false -Wrestrict overlap for
    // a literal prefixed to a temporary string ("." + std::string(...)).
    std::string suffix = match_host ? "." : "";
    suffix += phost;
    // The suffix begins with a dot, so "example.com" matches "a.example.com" and itself but not
    // "badexample.com".
    const bool matched = host.ends_with(suffix) || (match_host && host == phost);
    if (matched && (pport.empty() || pport == port)) return true;
  }
  return false;
}

}  // namespace

ProxyConfig ProxyConfig::FromEnvironment() {
  ProxyConfig c;
  c.http_proxy = FirstSet("HTTP_PROXY", "http_proxy");
  c.https_proxy = FirstSet("HTTPS_PROXY", "https_proxy");
  c.no_proxy = FirstSet("NO_PROXY", "no_proxy");
  const char* method = std::getenv("REQUEST_METHOD");
  c.cgi = method != nullptr && *method != '\0';
  return c;
}

std::string ProxyConfig::ProxyFor(std::string_view scheme, std::string_view host, int port) const {
  std::string proxy;
  const std::string lower_scheme = strutil::ToLower(scheme);
  if (lower_scheme == "https") {
    proxy = https_proxy;
  } else if (lower_scheme == "http" && !cgi) {
    proxy = http_proxy;
  }
  if (proxy.empty()) return "";

  const std::string lower_host = strutil::ToLower(host);
  const auto ip = ParseIp(lower_host);
  // Tested before NO_PROXY, so no setting can send loopback traffic to a proxy.
  if (lower_host == "localhost" || (ip && IsLoopback(*ip))) return "";
  if (Bypassed(no_proxy, lower_host, ip, std::to_string(port))) return "";

  // A bare "host:port" means a plain HTTP proxy.
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

}  // namespace corvane::http
