#include <arpa/inet.h>

#include "internal/httpclient/ip_address.h"

namespace corvane::http {

bool ParseIpv4(const std::string& text, unsigned char* out) {
  return ::inet_pton(AF_INET, text.c_str(), out) == 1;
}

bool ParseIpv6(const std::string& text, unsigned char* out) {
  return ::inet_pton(AF_INET6, text.c_str(), out) == 1;
}

}  // namespace corvane::http
