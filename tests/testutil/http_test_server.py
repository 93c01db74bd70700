#!/usr/bin/python3
"""Loopback HTTP/1.1 server for the HTTP client and downloader tests.

Listens on 127.0.0.1 at a free port and prints "PORT <n>" on its first line.
With --cert and --key it speaks HTTPS; --tls12-ciphers then limits it to
TLS 1.2 with the given OpenSSL cipher list.
It also acts as a forward proxy: a request whose target is an absolute URL is
answered as if it came direct, and /echo-target shows which form arrived.

Routes:
  /bytes/<n>         200, n bytes of the pattern i % 251, sent in pieces
  /text/<s>          200, body s
  /empty             200 with Content-Length: 0
  /status/<code>     that status with a short body (none for 204 and 304)
  /redirect/<n>      n > 0: 302 to the relative "<n-1>"; n = 0: 200 "arrived"
  /redirect-to?<url> 302 to url
  /short             Content-Length: 100, 10 bytes, then the connection closes
  /stall-headers     nothing for 30 s
  /stall-body        Content-Length: 100, 10 bytes, then nothing for 30 s
  /trickle/<n>/<k>/<ms>  200, Content-Length n, the n bytes of /bytes/<n> sent
                     k at a time, ms milliseconds apart
  /endless           200 without a length, the pattern without end (until the
                     client goes away)
  /chunked/<n>       200, the n bytes of /bytes/<n> in chunked encoding
  /echo-target       200, body the request target as received
  /echo-headers      200, body the request headers, one "Name: value" a line
  /client-port       200, body the client's source port
"""
import argparse
import socket
import ssl
import sys
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def pattern(n):
    return bytes(i % 251 for i in range(n))


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_body(self, status, body, content_type="application/octet-stream"):
        self.send_response(status)
        if status not in (204, 304):
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if status not in (204, 304):
            self.wfile.write(body)

    def do_GET(self):
        target = self.path
        path = urllib.parse.urlsplit(target).path if "://" in target else target.split("?")[0]
        query = target.split("?", 1)[1] if "?" in target else ""
        parts = path.strip("/").split("/")
        head = parts[0]

        if head == "bytes":
            n = int(parts[1])
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.end_headers()
            data = pattern(n)
            try:
                for i in range(0, n, 65536):
                    self.wfile.write(data[i:i + 65536])
            except OSError:  # the client did not want the body
                self.close_connection = True
        elif head == "text":
            self.send_body(200, urllib.parse.unquote("/".join(parts[1:])).encode())
        elif head == "empty":
            self.send_body(200, b"")
        elif head == "status":
            code = int(parts[1])
            self.send_body(code, b"status %d\n" % code)
        elif head == "redirect":
            n = int(parts[1])
            if n == 0:
                self.send_body(200, b"arrived")
            else:
                self.send_response(302)
                self.send_header("Location", str(n - 1))
                self.send_header("Content-Length", "0")
                self.end_headers()
        elif head == "redirect-to":
            self.send_response(302)
            self.send_header("Location", urllib.parse.unquote(query))
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif head == "short":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(pattern(10))
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_WR)
        elif head == "stall-headers":
            time.sleep(30)
            self.close_connection = True
        elif head == "stall-body":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(pattern(10))
            self.wfile.flush()
            time.sleep(30)
            self.close_connection = True
        elif head == "trickle":
            n, k, ms = int(parts[1]), int(parts[2]), int(parts[3])
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.end_headers()
            data = pattern(n)
            try:
                for i in range(0, n, k):
                    self.wfile.write(data[i:i + k])
                    self.wfile.flush()
                    time.sleep(ms / 1000)
            except OSError:  # the client gave up
                self.close_connection = True
        elif head == "endless":
            self.send_response(200)
            self.end_headers()
            self.close_connection = True
            data = pattern(251 * 64)
            try:
                while True:
                    self.wfile.write(data)
            except OSError:
                pass
        elif head == "chunked":
            n = int(parts[1])
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            data = pattern(n)
            try:
                for i in range(0, n, 65536):
                    piece = data[i:i + 65536]
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                self.wfile.write(b"0\r\n\r\n")
            except OSError:  # cut off by the client
                self.close_connection = True
        elif head == "echo-target":
            self.send_body(200, target.encode(), "text/plain")
        elif head == "echo-headers":
            lines = "".join("%s: %s\n" % (k, v) for k, v in self.headers.items())
            self.send_body(200, lines.encode(), "text/plain")
        elif head == "client-port":
            self.send_body(200, str(self.client_address[1]).encode(), "text/plain")
        else:
            self.send_body(404, b"no such route\n")


class Server(ThreadingHTTPServer):
    daemon_threads = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--tls12-ciphers")
    args = parser.parse_args()
    server = Server(("127.0.0.1", 0), Handler)
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        if args.tls12_ciphers:
            ctx.maximum_version = ssl.TLSVersion.TLSv1_2
            ctx.set_ciphers(args.tls12_ciphers)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    sys.stdout.write("PORT %d\n" % server.server_address[1])
    sys.stdout.flush()
    server.serve_forever()


if __name__ == "__main__":
    main()
