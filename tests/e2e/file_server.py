#!/usr/bin/python3
"""A static file server for the end-to-end tests, on a free loopback port.

    file_server.py <root> <port-file> [<request-log>]

Serves GET /<path> from <root>; anything missing is a 404. Marker files
beside a served file change how it is sent:
  <file>.cut       announce the full length, send half the body, then close
  <file>.stall     announce the full length, send a few bytes, then send
                   nothing more until the client goes away
  <file>.trickle   announce the full length, send the body 16 bytes at a
                   time, half a second apart
  <file>.nolength  announce no length: the body, then close
  <file>.endless   announce no length: the body, then blanks without end
  <file>.length    announce the length written in the marker, then send the
                   body and blanks without end
Writes its port to <port-file> once it listens, and exits when its parent
process is gone, so a crashed test leaves nothing behind. With <request-log>,
appends the path of every request to it, one a line.
"""
import http.server
import os
import sys
import threading
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # quiet
        pass

    def do_GET(self):
        if self.server.request_log:
            with open(self.server.request_log, "a") as log:
                log.write(self.path + "\n")
        rel = self.path.split("?", 1)[0].lstrip("/")
        path = os.path.normpath(os.path.join(self.server.root, rel))
        if not path.startswith(self.server.root + os.sep) or not os.path.isfile(path):
            body = b"404 page not found\n"
            self.send_response(404)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        with open(path, "rb") as f:
            data = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if os.path.exists(path + ".length"):
            with open(path + ".length") as f:
                self.send_header("Content-Length", f.read().strip())
        elif not os.path.exists(path + ".nolength") and not os.path.exists(path + ".endless"):
            self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if os.path.exists(path + ".nolength"):
            self.wfile.write(data)
            self.close_connection = True
            return
        if os.path.exists(path + ".endless") or os.path.exists(path + ".length"):
            self.close_connection = True
            try:
                self.wfile.write(data)
                while True:  # until the client disconnects
                    self.wfile.write(b" " * 65536)
            except OSError:
                pass
            return
        if os.path.exists(path + ".trickle"):
            try:
                for i in range(0, len(data), 16):
                    self.wfile.write(data[i:i + 16])
                    self.wfile.flush()
                    time.sleep(0.5)
            except OSError:
                self.close_connection = True
            return
        if os.path.exists(path + ".cut"):
            self.wfile.write(data[: len(data) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        if os.path.exists(path + ".stall"):
            self.wfile.write(data[:4])
            self.wfile.flush()
            while True:  # until the client disconnects or we are stopped
                time.sleep(0.2)
        self.wfile.write(data)


def watch_parent(parent):
    while os.getppid() == parent:
        time.sleep(0.5)
    os._exit(0)


def main():
    root, port_file = os.path.realpath(sys.argv[1]), sys.argv[2]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.root = root
    server.request_log = sys.argv[3] if len(sys.argv) > 3 else None
    threading.Thread(target=watch_parent, args=(os.getppid(),), daemon=True).start()
    tmp = port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(tmp, port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
