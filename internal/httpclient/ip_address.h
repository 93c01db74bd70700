// Numeric IP addresses, read by the system's inet_pton.
//
// Platform files: ip_address_posix.cc, ip_address_windows.cc (Winsock's
// header, nothing else differs).
#pragma once

#include <string>

namespace corvane::http {

// Whether `text` is a dotted IPv4 address; its 4 bytes in out[0..3].
bool ParseIpv4(const std::string& text, unsigned char* out);

// Whether `text` is an IPv6 address (without brackets); its 16 bytes in
// out[0..15].
bool ParseIpv6(const std::string& text, unsigned char* out);

}  // namespace corvane::http
