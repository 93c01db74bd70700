// Connections begun ahead of need. When a client that expects requests to go
// out together opens its first connection, one more to the same address is
// begun beside it, so that the second of two requests sent together finds a
// connection ready instead of waiting a round trip for its own set-up (over
// HTTP/1.1 each request in flight needs a connection of its own).
//
// A spare is handed to libcurl only once its set-up ended well; one still
// connecting, or one that failed, is closed and libcurl connects as usual,
// so every failure reads as it always did. Spares go to plain HTTP only: a
// TLS server would log a connection closed before its handshake, and over
// HTTP/2 the requests share one connection anyway.
#pragma once

#include <curl/curl.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace corvane::http {

class SpareConnections {
 public:
  ~SpareConnections();

  // The next connection opened for a plain-HTTP request gets `n` spares to
  // its address. Where spares cannot be made (Windows), nothing.
  void Want(int n);
  // Installs the socket callbacks on a handle about to send to `scheme`,
  // while a spare is wanted or waiting.
  CURLcode Apply(CURL* easy, const std::string& scheme);

 private:
  static curl_socket_t OnOpenSocket(void* self, curlsocktype purpose, curl_sockaddr* address);
  static int OnSocketOptions(void* self, curl_socket_t fd, curlsocktype purpose);

  struct Spare {
    std::string address;  // family, socket type, protocol and address bytes
    curl_socket_t fd;
  };
  std::mutex mu_;
  int wanted_ = 0;
  std::vector<Spare> spares_;
  std::set<curl_socket_t> handed_out_;  // connected already: libcurl must not connect them
};

// The platform's part (spare_socket_*.cc).
namespace spare_socket {
// Whether spares can be made here at all.
bool Supported();
// A socket as libcurl opens it (close-on-exec where there is such a flag).
curl_socket_t Open(const curl_sockaddr& address);
// A socket whose connect to address was begun without waiting; CURL_SOCKET_BAD
// when it could not be begun.
curl_socket_t BeginConnect(const curl_sockaddr& address);
// Whether fd's connect ended, and ended well, without waiting.
bool Connected(curl_socket_t fd);
void Close(curl_socket_t fd);
}  // namespace spare_socket

}  // namespace corvane::http
