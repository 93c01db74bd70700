/*
 * Keeps sockets whose connect was begun early and passes them to libcurl through its socket
 * callbacks. Want records how many to make, and Apply installs the callbacks on a handle.
 * OnOpenSocket then hands out a finished spare or opens a fresh socket and begins the wanted
 * spares beside it. The counters and lists are shared between callbacks, so mu_ guards them.
 */
#include "internal/httpclient/spare_connections.h"

namespace corvane::http {
namespace {

// The raw bytes serve as an equality key only; the port is part of the socket address, so another
// port gives another key.
std::string AddressKey(const curl_sockaddr& a) {
  std::string key;
  for (int v : {a.family, a.socktype, a.protocol})
    key.append(reinterpret_cast<const char*>(&v), sizeof v);
  key.append(reinterpret_cast<const char*>(&a.addr), a.addrlen);
  return key;
}

}  // namespace

SpareConnections::~SpareConnections() {
  for (const Spare& s : spares_) spare_socket::Close(s.fd);
}

void SpareConnections::Want(int n) {
  if (!spare_socket::Supported()) return;
  std::lock_guard<std::mutex> lock(mu_);
  // Replaces the earlier count rather than adding to it.
  wanted_ = n;
}

CURLcode SpareConnections::Apply(CURL* easy, const std::string& scheme) {
  if (!spare_socket::Supported() || scheme != "http") return CURLE_OK;
  {
    // Only while a spare is wanted or waiting: other handles open their
    // sockets as libcurl does.
    std::lock_guard<std::mutex> lock(mu_);
    if (wanted_ == 0 && spares_.empty()) return CURLE_OK;
  }
  CURLcode rc = curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &OnOpenSocket);
  if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
  if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &OnSocketOptions);
  if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, this);
  return rc;
}

curl_socket_t SpareConnections::OnOpenSocket(void* self, curlsocktype purpose,
                                             curl_sockaddr* address) {
  auto* spares = static_cast<SpareConnections*>(self);
  if (purpose != CURLSOCKTYPE_IPCXN) return spare_socket::Open(*address);
  const std::string key = AddressKey(*address);
  std::lock_guard<std::mutex> lock(spares->mu_);
  for (auto it = spares->spares_.begin(); it != spares->spares_.end(); ++it) {
    if (it->address != key) continue;
    const curl_socket_t fd = it->fd;
    // The spare leaves the list whether or not it proves usable, so it is tried once.
    spares->spares_.erase(it);
    if (spare_socket::Connected(fd)) {
      spares->handed_out_.insert(fd);
      return fd;
    }
    spare_socket::Close(fd);
    break;
  }
  const curl_socket_t fd = spare_socket::Open(*address);
  if (fd == CURL_SOCKET_BAD) return fd;
  for (; spares->wanted_ > 0; --spares->wanted_) {
    const curl_socket_t spare = spare_socket::BeginConnect(*address);
    if (spare == CURL_SOCKET_BAD) break;
    spares->spares_.push_back(Spare{key, spare});
  }
  // Reset even when a connect could not be begun, so later connections do not try again.
  spares->wanted_ = 0;
  return fd;
}

int SpareConnections::OnSocketOptions(void* self, curl_socket_t fd, curlsocktype) {
  auto* spares = static_cast<SpareConnections*>(self);
  std::lock_guard<std::mutex> lock(spares->mu_);
  // Erasing matters because the system reuses descriptor numbers: a later socket with this number
  // must still be connected by libcurl.
  return spares->handed_out_.erase(fd) > 0 ? CURL_SOCKOPT_ALREADY_CONNECTED : CURL_SOCKOPT_OK;
}

}  // namespace corvane::http
