// The HTTP client on libcurl, shared by the file downloader and the
// trust-server transport.
//
// A Client owns its own connection pool and TLS session cache, so requests to
// one server go through one client (reused across requests, at most 100
// idle connections, each closed after 90 s idle) and sends GET requests with
// the process's settings: connection set-up bounded together with the TLS
// handshake (libcurl has no separate handshake limit), TCP keep-alive 30 s,
// HTTP/2 over TLS and HTTP/1.1 otherwise, 1 s for a 100-continue answer, and
// a floor on the rate at which the answer arrives (kRateFloorBytes).
// Redirects are followed by our own loop, so that the proxy is chosen for each
// hop from HTTP_PROXY / HTTPS_PROXY / NO_PROXY (and their lower-case forms);
// a redirect answering the last allowed request fails with
// "stopped after 10 redirects". CA roots are the system's, or SSL_CERT_FILE /
// SSL_CERT_DIR when set.
//
// Errors of a request that got no response read like
//   Get "<url>": <reason>
// (the URL quoted with escapes) and answer IsTransport().
// Get runs on the calling thread; requests started with Start run on the
// client's transfer thread beside it. Not safe for concurrent calls of Get
// or Start on one Client.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/Errors/errors.h"

namespace corvane::http {

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// Every value of the named header, compared without regard to letter case.
std::vector<std::string> HeaderValues(const Headers& headers, std::string_view name);

struct Request {
  std::string url;
  Headers headers;  // sent as given, in order
  // Limit for the whole request, headers, body and redirects included; zero:
  // none. A request that runs out fails with "timed out after <limit> (the
  // request's time limit)", or once its final headers arrived with
  // "transfer too slow: not done within <limit>".
  std::chrono::milliseconds timeout{0};
};

struct Response {
  long status = 0;              // 0 until a final response arrived
  std::string reason;           // reason phrase, e.g. "Not Found"
  Headers headers;              // of the final response
  std::string url;              // the URL that produced it (after redirects)
  int64_t content_length = -1;  // as declared, -1 when unknown
};

// Every transfer of the program must receive at least kRateFloorBytes in
// each kRateWindow, or it fails: silence is the zero-rate case, and a server
// that trickles a byte now and then cannot hold a run for ever. They are
// defined on their own (rate_floor.cc), so that a test build of the program
// can link lower ones.
extern const int64_t kRateFloorBytes;                // 65,536
extern const std::chrono::milliseconds kRateWindow;  // 60 s

enum class TlsPolicy {
  kPlatformDefault,  // the library's defaults (file downloads)
  kTrustServer,      // TLS 1.2+; for 1.2 only ECDHE-{ECDSA,RSA}-AES{256,128}-GCM
};

struct Options {
  TlsPolicy tls = TlsPolicy::kPlatformDefault;
  // The rate floor: a request that receives fewer than rate_floor_bytes
  // (status line, headers and body together) in a rate_window fails, the
  // windows counted one after the other from the request's start. A zero
  // window: no floor.
  int64_t rate_floor_bytes = kRateFloorBytes;
  std::chrono::milliseconds rate_window = kRateWindow;
  // Requests per call, the first one and the redirected ones.
  int max_requests = 10;
  // Sent as User-Agent unless the request names its own; empty: the request
  // goes out without a User-Agent header.
  std::string user_agent = "corvane";
};

// The body handler receives at most this many bytes per call; a shorter piece
// is the last one of what a single read from the connection returned.
inline constexpr size_t kLargestBodyPiece = 16 * 1024;

// Requests started together (Client::Start) are in flight at most this many
// at a time: as streams of one HTTP/2 connection, as many as the server
// allows up to kMaxStreams; over HTTP/1.1 on at most kMaxHostConnections
// connections, one request each at a time.
inline constexpr int kMaxStreams = 64;
inline constexpr int kMaxHostConnections = 8;

struct StartedRequest;

class Client {
 public:
  explicit Client(Options options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Decides, once the final response's status and headers are known, whether
  // its body is read (true) or dropped unread (false).
  using ResponseHandler = std::function<bool(const Response&)>;
  // Receives the body in pieces; a non-empty error aborts the transfer and is
  // returned by Get unchanged.
  using BodyHandler = std::function<corvane::error(std::string_view chunk)>;

  // Sends a GET. On return, response->status is non-zero when a final response
  // arrived. An error with status 0 means no response (connection, proxy, TLS,
  // time limit, rate floor, redirect limit): the `Get "<url>": <reason>`
  // form. An error with a status means reading the body failed: the body
  // handler's own error, or the read error (too slow, a body cut short). An
  // exception thrown by a handler ends the transfer and leaves Get as it was
  // thrown.
  corvane::error Get(const Request& request, const ResponseHandler& on_response,
                     const BodyHandler& on_body, Response* response);

  class Pending;
  // Starts a GET and returns at once, so that further requests can be on
  // their way before its answer is needed. Requests are sent in the order
  // started, as many at a time as kMaxStreams and kMaxHostConnections allow;
  // the others wait their turn, and a request's time limit and rate floor
  // count from when it is sent. The handlers run on the transfer thread, one
  // call at a time, and never once Wait returned or the Pending is gone.
  // Every Pending must be gone before the client is. Where no thread can be
  // started, the request is sent by Wait, as Get sends it.
  std::unique_ptr<Pending> Start(const Request& request, ResponseHandler on_response,
                                 BodyHandler on_body);

  // The next plain-HTTP connection the client opens gets a second one to the
  // same address begun beside it, for two requests that will later go out
  // together: the second then finds its connection set up. Nothing on
  // Windows, over TLS, or when the spare is not ready by then.
  void WantSpareConnection();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A request started by Client::Start.
class Client::Pending {
 public:
  // A request still going is given up: taken out of the queue, or cut off
  // where it is (waiting until no handler of it runs any more).
  ~Pending();
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;

  // Waits for the request to end and answers as Get would have: the error,
  // *response, an exception a handler threw. Called once.
  corvane::error Wait(Response* response);

 private:
  friend class Client;
  Pending(Impl* impl, std::shared_ptr<StartedRequest> request)
      : impl_(impl), request_(std::move(request)) {}
  Impl* impl_;
  std::shared_ptr<StartedRequest> request_;
};

// The process-wide client used for file downloads. It sends no User-Agent:
// a download carries no header of the program's own.
Client& ProcessClient();

}  // namespace corvane::http
