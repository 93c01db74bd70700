#include "internal/httpclient/ca_roots.h"

#include <cstdlib>

namespace corvane::http {
namespace {

// The variable's value, or nullptr when it is unset or empty.
const char* Setting(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

}  // namespace

CURLcode ApplyCaRoots(CURL* handle) {
  CURLcode rc = CURLE_OK;
  const char* file = Setting("SSL_CERT_FILE");
  if (file != nullptr) {
    rc = curl_easy_setopt(handle, CURLOPT_CAINFO, file);
    if (rc == CURLE_OK) rc = curl_easy_setopt(handle, CURLOPT_PROXY_CAINFO, file);
  }
  // OpenSSL splits the list itself, at its platform's separator.
  const char* dir = Setting("SSL_CERT_DIR");
  if (rc == CURLE_OK && dir != nullptr) {
    rc = curl_easy_setopt(handle, CURLOPT_CAPATH, dir);
    if (rc == CURLE_OK) rc = curl_easy_setopt(handle, CURLOPT_PROXY_CAPATH, dir);
  }
  if (rc == CURLE_OK && file == nullptr && dir == nullptr) rc = ApplySystemCaRoots(handle);
  return rc;
}

}  // namespace corvane::http
