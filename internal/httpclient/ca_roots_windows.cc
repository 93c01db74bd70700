#include "internal/httpclient/ca_roots.h"

namespace corvane::http {

CURLcode ApplySystemCaRoots(CURL* handle) {
  // A libcurl for Windows has no bundle of its own to fall back on.
  CURLcode rc =
      curl_easy_setopt(handle, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
  if (rc == CURLE_OK) {
    rc = curl_easy_setopt(handle, CURLOPT_PROXY_SSL_OPTIONS,
                          static_cast<long>(CURLSSLOPT_NATIVE_CA));
  }
  return rc;
}

}  // namespace corvane::http
