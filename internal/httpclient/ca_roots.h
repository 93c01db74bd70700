// Trusted CA roots for libcurl handles.
//
// libcurl uses the roots it was built with (the system's bundle) and ignores
// SSL_CERT_FILE and SSL_CERT_DIR. Every handle the program makes goes through
// ApplyCaRoots, so that those variables choose the roots when they are set:
// SSL_CERT_FILE a PEM bundle, SSL_CERT_DIR a directory (or a colon-separated
// list) of hashed certificates. The same roots check HTTPS proxies.
#pragma once

#include <curl/curl.h>

namespace corvane::http {

// Sets CURLOPT_CAINFO / CURLOPT_CAPATH (and their proxy forms) from the
// environment; leaves the handle's defaults when neither variable is set.
CURLcode ApplyCaRoots(CURL* handle);

}  // namespace corvane::http
