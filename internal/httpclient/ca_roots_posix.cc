#include "internal/httpclient/ca_roots.h"

namespace corvane::http {

// libcurl's own roots are the system's bundle.
CURLcode ApplySystemCaRoots(CURL* /*handle*/) { return CURLE_OK; }

}  // namespace corvane::http
