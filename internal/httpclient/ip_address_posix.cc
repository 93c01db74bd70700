/*
 * Reads address text into network-order bytes, counting only inet_pton's result of 1 as success.
 */
#include <arpa/inet.h>

#include "internal/httpclient/ip_address.h"

namespace corvane::http {

bool ParseIpAddress(const std::string& text, bool v6, unsigned char* out) {
  return ::inet_pton(v6 ? AF_INET6 : AF_INET, text.c_str(), out) == 1;
}

}  // namespace corvane::http
