/*
 * Makes spare sockets with POSIX calls: BeginConnect starts a connect without blocking, and
 * Connected later polls for its outcome.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "internal/httpclient/spare_connections.h"

namespace corvane::http::spare_socket {

bool Supported() { return true; }

curl_socket_t Open(const curl_sockaddr& address) {
  return ::socket(address.family, address.socktype | SOCK_CLOEXEC, address.protocol);
}

curl_socket_t BeginConnect(const curl_sockaddr& address) {
  const int fd =
      ::socket(address.family, address.socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, address.protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  // EINPROGRESS is the normal answer of a non-blocking connect, whose result comes later.
  if (::connect(fd, &address.addr, address.addrlen) == 0 || errno == EINPROGRESS) return fd;
  ::close(fd);
  return CURL_SOCKET_BAD;
}

bool Connected(curl_socket_t fd) {
  // Writable and nothing to read: connected, and not closed by the server.
  pollfd p{fd, POLLOUT | POLLIN, 0};
  // The zero timeout keeps this from waiting. Demanding exactly POLLOUT also rejects sockets
  // reporting POLLERR or POLLHUP.
  if (::poll(&p, 1, 0) != 1 || p.revents != POLLOUT) return false;
  int err = 0;
  socklen_t len = sizeof err;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

void Close(curl_socket_t fd) { ::close(fd); }

}  // namespace corvane::http::spare_socket
