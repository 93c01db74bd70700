// Numeric IP addresses, read by the system's inet_pton.
//
// Platform files: ip_address_posix.cc, ip_address_windows.cc (Winsock's
// header, nothing else differs).
#pragma once

#include <string>

namespace corvane::http {

// Whether `text` is a dotted IPv4 address, or with `v6` an IPv6 address
// (without brackets); its bytes in out[0..3], or out[0..15] for IPv6.
bool ParseIpAddress(const std::string& text, bool v6, unsigned char* out);

}  // namespace corvane::http
