// The seam through which the TUF client reads from the trust server.
//
// Every metadata request goes through a Remote: a GET of a URL with a byte
// cap. The real one sends through the trust-server transport; tests serve
// fixtures.
#pragma once

#include <cstdint>
#include <string>

#include "internal/Errors/errors.h"

namespace corvane::tuf {

struct RemoteResponse {
  long status = 0;
  int64_t declared_length = -1;  // Content-Length, -1 when none was sent
  std::string body;              // at most max_bytes; empty when declared_length > max_bytes
};

class Remote {
 public:
  virtual ~Remote() = default;
  // An error means no response at all (its text is shown to the user, after
  // form decoding when it is an HTTP client's URL error). A response whose
  // declared length exceeds max_bytes comes back with its status and
  // declared_length and an unread body; a longer body is cut at max_bytes.
  virtual corvane::error Get(const std::string& url, int64_t max_bytes, RemoteResponse* out) = 0;
};

}  // namespace corvane::tuf
