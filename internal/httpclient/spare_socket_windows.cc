#include "internal/httpclient/spare_connections.h"

// libcurl opens and connects every socket itself here.
namespace corvane::http::spare_socket {

bool Supported() { return false; }
curl_socket_t Open(const curl_sockaddr&) { return CURL_SOCKET_BAD; }
curl_socket_t BeginConnect(const curl_sockaddr&) { return CURL_SOCKET_BAD; }
bool Connected(curl_socket_t) { return false; }
void Close(curl_socket_t) {}

}  // namespace corvane::http::spare_socket
