// Proxy choice for one request, from the environment.
//
// HTTP_PROXY serves http URLs and HTTPS_PROXY https URLs; NO_PROXY lists the
// hosts that go direct. The upper-case name wins when both forms are set and
// non-empty. Requests to "localhost" and to loopback addresses never go
// through a proxy. In a CGI environment (REQUEST_METHOD set) HTTP_PROXY can
// come from a request header, so it is ignored there.
#pragma once

#include <string>
#include <string_view>

namespace corvane::http {

struct ProxyConfig {
  std::string http_proxy;
  std::string https_proxy;
  // Comma-separated: "*", IP addresses, CIDR ranges, host names (matching the
  // host and its subdomains; a leading "." or "*." matches subdomains only),
  // each optionally with ":port".
  std::string no_proxy;
  bool cgi = false;

  // Read from the process environment now.
  static ProxyConfig FromEnvironment();

  // The proxy URL for a request (a scheme is added when the variable has
  // none), or "" for a direct connection. `host` is the URL's host name
  // without brackets, `port` its port (the scheme's default when absent).
  std::string ProxyFor(std::string_view scheme, std::string_view host, int port) const;
};

}  // namespace corvane::http
