// Trusted CA roots for libcurl handles.
//
// libcurl uses the roots it was built with and ignores SSL_CERT_FILE and
// SSL_CERT_DIR. Every handle the program makes goes through ApplyCaRoots, so
// that those variables choose the roots when they are set: SSL_CERT_FILE a PEM
// bundle, SSL_CERT_DIR a directory (or a list, separated by ":" and on Windows
// by ";") of hashed certificates. The same roots check HTTPS proxies.
//
// With neither set, Linux keeps libcurl's roots (the system's bundle), and
// Windows trusts the roots of its certificate store, which libcurl then loads
// into OpenSSL.
#pragma once

#include <curl/curl.h>

namespace corvane::http {

// Sets CURLOPT_CAINFO / CURLOPT_CAPATH (and their proxy forms) from the
// environment; with neither variable set, ApplySystemCaRoots.
CURLcode ApplyCaRoots(CURL* handle);

// The roots of a handle when neither variable is set: the handle's defaults
// on Linux (ca_roots_posix.cc), the system's certificate store on Windows
// (ca_roots_windows.cc).
CURLcode ApplySystemCaRoots(CURL* handle);

}  // namespace corvane::http
