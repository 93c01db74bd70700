#!/usr/bin/python3
"""The loopback HTTP/1.1 test server of every test that talks to a server.

    /usr/bin/python3 http_test_server.py [--root DIR] [--knobs FILE] [--log FILE]
        [--port N] [--cert CRT --key KEY [--tls12-ciphers LIST]]
        [--chunked-above BYTES] [--watch-stdin | --scripted]

Listens on 127.0.0.1 (port 0: a free one) and prints "PORT <n>" on its first
line. With --cert and --key it speaks HTTPS; --tls12-ciphers then limits it to
TLS 1.2 with the given OpenSSL cipher list. --watch-stdin makes it exit when
its standard input closes, so that it never outlives the test. It also acts as
a forward proxy: a request whose target is an absolute URL is answered as if
it came direct, and /echo-target shows which form arrived.

Served from --root, the way the Notary trust server and a plain file store
serve (tests/tufsigner/README.md has the table):
  /v2/, /_notary_server/health   200 "{}"
  /v2/<gun>/_trust/tuf/<file>    ROOT/v2/<gun>/_trust/tuf/<file>; missing: the
                                 trust server's 404 for metadata
  /<path>                        ROOT/<path> (GET and HEAD)
Bodies over --chunked-above bytes (default 2048, like the trust server; a
negative value: never) are sent chunked, smaller ones with Content-Length.
Files are read on every request. A path with "//" is redirected to its clean
form.

Built-in routes (GET), when no file of the root answers:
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
Anything else: the trust server's no-route 404.

Scripted (--scripted): the test process answers every request itself. Each
request goes out on standard output as a JSON line {"id": n, "method": ...,
"target": ..., "headers": [[name, value], ...]}, and its answer comes back on
standard input as {"id": n, "status": 200, "headers": [[name, value], ...],
"body": "...", "delay_ms": 0, "chunked": false} (the body's characters are its
bytes, U+0000 to U+00FF): after delay_ms the status line, the headers and the
body, with Content-Length or in one chunk. The server exits when its standard
input closes.

--log appends one JSON line per request: {"headers":{...},"method":"GET",
"path":"/v2/..."} (the path with its query).

Knobs: --knobs FILE is re-read on every request, a JSON object from URL path
(decoded, without the query; the raw form also matches) to a knob that
changes how that path is answered. Writing a new file restarts the "times"
counts.
  "status": 503                 this status (with the file's or route's body)
  "body": "text", "body_file": "/path"   these bytes instead ("body" also sets
                                a JSON content type)
  "headers": {"Name": "value"}  extra or replaced headers
  "stall": 5                    wait 5 s before sending anything
  "stall_body": 5               send the headers, then wait 5 s before the body
  "trickle": [16, 0.5]          send the body 16 bytes at a time, 0.5 s apart
                                (then close)
  "cut": n                      send only the first n bytes of the body (the
                                length declared is still the whole body's),
                                then close the connection
  "stall_after": n              send only the first n bytes of the body, then
                                nothing more until the client goes away
  "endless": true               after the body keep sending blanks (64 KiB
                                pieces, or the trickle's) until the client goes
                                away or "endless_limit" seconds (default 300)
  "content_length": n or "none" declare this length (or none) whatever the body
                                is, then close the connection
  "chunked": true/false         force or forbid chunked encoding
  "times": 1                    the knob applies to the first N requests of
                                that path only
  "unless_header": ["Authorization", "Bearer t0k"]  the knob does not apply to
                                requests that carry exactly this header value
"""

import argparse
import json
import os
import socket
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

NOT_FOUND_DETAIL = (b'{"errors":[{"code":"METADATA_NOT_FOUND","message":"You have requested '
                    b'metadata that does not exist.","detail":{}}]}\n')
NOT_FOUND_ROUTE = (b'{"errors":[{"code":"METADATA_NOT_FOUND","message":"You have requested '
                   b'metadata that does not exist."}]}\n')
ENDLESS_LIMIT = 300.0  # seconds an endless body runs at most
SOCKET_TIMEOUT = 60.0


def pattern(n):
    return bytes(i % 251 for i in range(n))


class State:
    def __init__(self, root, knobs_path, log_path, chunked_above, script):
        self.root = os.path.realpath(root) if root else None
        self.script = script
        self.knobs_path = knobs_path
        self.log_path = log_path
        self.chunked_above = chunked_above
        self.lock = threading.Lock()
        self.counts = {}
        self.knobs_raw = None

    def knob_for(self, headers, *paths):
        """The knob for the first of `paths` that has one and is still active."""
        if not self.knobs_path:
            return None
        try:
            with open(self.knobs_path, 'rb') as f:
                raw = f.read()
        except FileNotFoundError:
            return None
        knobs = json.loads(raw or b'{}')
        with self.lock:
            if raw != self.knobs_raw:  # new knobs: "times" count from zero again
                self.knobs_raw = raw
                self.counts = {}
        for path in paths:
            knob = knobs.get(path)
            if knob is None:
                continue
            unless = knob.get('unless_header')
            if unless and headers.get(unless[0]) == unless[1]:
                return None
            with self.lock:
                n = self.counts.get(path, 0) + 1
                self.counts[path] = n
            times = knob.get('times', -1)
            if times >= 0 and n > times:
                return None
            return knob
        return None

    def log(self, entry):
        if not self.log_path:
            return
        line = json.dumps(entry, sort_keys=True) + '\n'
        with self.lock:
            with open(self.log_path, 'a', encoding='utf-8') as f:
                f.write(line)


class Script:
    """Asks the test process for the answer to each request (--scripted)."""

    def __init__(self):
        self.cond = threading.Condition()
        self.last_id = 0
        self.replies = {}
        threading.Thread(target=self.read_replies, daemon=True).start()

    def read_replies(self):
        while True:
            line = sys.stdin.buffer.readline()
            if not line:
                os._exit(0)  # the test process is gone
            reply = json.loads(line)
            with self.cond:
                self.replies[reply['id']] = reply
                self.cond.notify_all()

    def ask(self, request):
        with self.cond:
            self.last_id += 1
            request['id'] = n = self.last_id
            sys.stdout.write(json.dumps(request) + '\n')
            sys.stdout.flush()
            while n not in self.replies:
                self.cond.wait()
            return self.replies.pop(n)


class Handler(BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    server_version = 'http_test_server'
    sys_version = ''

    def version_string(self):
        return self.server_version

    def log_message(self, fmt, *args):  # quiet: requests go to the log file
        pass

    def setup(self):
        super().setup()
        self.connection.settimeout(SOCKET_TIMEOUT)
        if isinstance(self.connection, ssl.SSLSocket):
            self.connection.do_handshake()  # here, not in the accepting thread

    def do_GET(self):
        self.handle_any()

    def do_HEAD(self):
        self.handle_any()

    def do_POST(self):
        self.handle_any()

    def do_PUT(self):
        self.handle_any()

    def handle_any(self):
        state = self.server.state
        if state.script:
            self.answer_scripted(state.script)
            return
        target = self.path
        if '://' in target.split('?', 1)[0]:  # absolute form: we are the proxy
            split = urllib.parse.urlsplit(target)
            target = split.path + ('?' + split.query if split.query else '')
        raw_path = target.split('?', 1)[0]
        query = target.split('?', 1)[1] if '?' in target else ''
        path = urllib.parse.unquote(raw_path)
        state.log({'method': self.command, 'path': self.path, 'headers': dict(self.headers.items()),
                   'client_port': self.client_address[1]})
        knob = state.knob_for(self.headers, path, raw_path) or {}

        if 'stall' in knob:
            time.sleep(float(knob['stall']))
        answer = self.route(path, raw_path)
        if answer is None:
            if self.command == 'GET' and self.builtin(raw_path, query):
                return
            answer = 404, {'Content-Type': 'application/json; charset=utf-8'}, NOT_FOUND_ROUTE
        status, headers, body = answer
        if 'status' in knob:
            status = int(knob['status'])
        if 'body' in knob:
            body = knob['body'].encode('utf-8')
            headers['Content-Type'] = 'application/json; charset=utf-8'
        if 'body_file' in knob:
            with open(knob['body_file'], 'rb') as f:
                body = f.read()
        for k, v in knob.get('headers', {}).items():
            headers[k] = v
        self.send(status, headers, body, knob)

    def answer_scripted(self, script):
        reply = script.ask({'method': self.command, 'target': self.path,
                            'headers': [[k, v] for k, v in self.headers.items()]})
        body = reply.get('body', '').encode('latin-1')
        chunked = bool(reply.get('chunked'))
        time.sleep(reply.get('delay_ms', 0) / 1000)
        try:
            self.send_response_only(int(reply.get('status', 200)))
            for k, v in reply.get('headers', []):
                self.send_header(k, v)
            if chunked:
                self.send_header('Transfer-Encoding', 'chunked')
            else:
                self.send_header('Content-Length', str(len(body)))
            self.end_headers()
            if chunked:
                if body:
                    self.wfile.write(b'%x\r\n' % len(body) + body + b'\r\n')
                self.wfile.write(b'0\r\n\r\n')
            else:
                self.wfile.write(body)
            self.wfile.flush()
        except OSError:  # the client went away
            self.close_connection = True

    def route(self, path, raw_path):
        """(status, headers, body) from the root and the trust routes, or None."""
        state = self.server.state
        text = {'Content-Type': 'text/plain; charset=utf-8'}
        if '//' in raw_path:
            clean = raw_path
            while '//' in clean:
                clean = clean.replace('//', '/')
            return 301, {'Location': clean}, b''
        trust = path.startswith('/v2/') or path.startswith('/_notary_server/')
        if self.command != 'GET' and (trust or self.command != 'HEAD'):
            # The trust server routes GET only; the store answers HEAD too.
            return 404, {'Content-Type': 'application/json; charset=utf-8'}, NOT_FOUND_ROUTE
        if path == '/v2/' or path == '/_notary_server/health':
            return 200, dict(text), b'{}'
        if state.root:
            file_path = os.path.realpath(os.path.join(state.root, path.lstrip('/')))
            inside = file_path.startswith(state.root + os.sep)
            if inside and os.path.isfile(file_path):
                with open(file_path, 'rb') as f:
                    body = f.read()
                if '/_trust/tuf/' in path:
                    return 200, dict(text), body
                return 200, {'Content-Type': 'application/octet-stream'}, body
        if '/_trust/tuf/' in path and path.endswith('.json'):
            return 404, {'Content-Type': 'application/json; charset=utf-8'}, NOT_FOUND_DETAIL
        return None

    def send(self, status, headers, body, knob):
        declared = knob.get('content_length')
        endless = bool(knob.get('endless'))
        above = self.server.state.chunked_above
        chunked = knob.get('chunked', (above >= 0 and len(body) > above) or endless)
        if declared is not None:
            chunked = False
        close = (declared is not None or (endless and not chunked) or 'trickle' in knob or
                 'cut' in knob)

        self.send_response(status)
        for k, v in headers.items():
            self.send_header(k, v)
        if declared is not None:
            if declared != 'none':
                self.send_header('Content-Length', str(declared))
        elif chunked:
            self.send_header('Transfer-Encoding', 'chunked')
        elif not endless:
            self.send_header('Content-Length', str(len(body)))
        if close:
            self.send_header('Connection', 'close')
            self.close_connection = True
        self.end_headers()
        if self.command == 'HEAD':
            return

        try:
            if 'stall_body' in knob:
                self.wfile.flush()
                time.sleep(float(knob['stall_body']))
            if 'cut' in knob or 'stall_after' in knob:
                self.write_piece(body[:int(knob.get('cut', knob.get('stall_after')))], chunked)
                if 'stall_after' in knob:
                    self.close_connection = True
                    self.wait_for_client_to_leave(float(knob.get('endless_limit', ENDLESS_LIMIT)))
                return
            pieces = [body]
            interval = 0.0
            if 'trickle' in knob:
                size, interval = int(knob['trickle'][0]), float(knob['trickle'][1])
                pieces = [body[i:i + size] for i in range(0, len(body), max(size, 1))]
            for i, piece in enumerate(pieces):
                if i > 0 and interval > 0:
                    time.sleep(interval)
                self.write_piece(piece, chunked)
            if endless:
                filler = b' ' * 65536
                if 'trickle' in knob:
                    filler = b' ' * max(int(knob['trickle'][0]), 1)
                deadline = time.monotonic() + float(knob.get('endless_limit', ENDLESS_LIMIT))
                while time.monotonic() < deadline:
                    if interval > 0:
                        time.sleep(interval)
                    self.write_piece(filler, chunked)
            if chunked:
                self.wfile.write(b'0\r\n\r\n')
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError, socket.timeout, ssl.SSLError, OSError):
            self.close_connection = True

    def write_piece(self, piece, chunked):
        if not piece:
            return
        if chunked:
            self.wfile.write(b'%x\r\n' % len(piece) + piece + b'\r\n')
        else:
            self.wfile.write(piece)
        self.wfile.flush()

    def wait_for_client_to_leave(self, limit):
        """Sends nothing until the client closes the connection (or `limit` s)."""
        deadline = time.monotonic() + limit
        self.connection.settimeout(0.2)
        while time.monotonic() < deadline:
            try:
                if not self.connection.recv(4096):
                    return
            except socket.timeout:
                continue
            except (OSError, ssl.SSLError):
                return

    def send_body(self, status, body, content_type='application/octet-stream'):
        self.send_response(status)
        if status not in (204, 304):
            self.send_header('Content-Type', content_type)
            self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        if status not in (204, 304):
            self.wfile.write(body)

    def builtin(self, path, query):
        """Answers a built-in route; False when `path` is none of them."""
        parts = path.strip('/').split('/')
        head = parts[0]
        if head == 'bytes':
            n = int(parts[1])
            self.send_response(200)
            self.send_header('Content-Length', str(n))
            self.end_headers()
            data = pattern(n)
            try:
                for i in range(0, n, 65536):
                    self.wfile.write(data[i:i + 65536])
            except OSError:  # the client did not want the body
                self.close_connection = True
        elif head == 'text':
            self.send_body(200, urllib.parse.unquote('/'.join(parts[1:])).encode())
        elif head == 'empty':
            self.send_body(200, b'')
        elif head == 'status':
            code = int(parts[1])
            self.send_body(code, b'status %d\n' % code)
        elif head == 'redirect':
            n = int(parts[1])
            if n == 0:
                self.send_body(200, b'arrived')
            else:
                self.send_response(302)
                self.send_header('Location', str(n - 1))
                self.send_header('Content-Length', '0')
                self.end_headers()
        elif head == 'redirect-to':
            self.send_response(302)
            self.send_header('Location', urllib.parse.unquote(query))
            self.send_header('Content-Length', '0')
            self.end_headers()
        elif head == 'short':
            self.send_response(200)
            self.send_header('Content-Length', '100')
            self.end_headers()
            self.wfile.write(pattern(10))
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_WR)
        elif head == 'stall-headers':
            time.sleep(30)
            self.close_connection = True
        elif head == 'stall-body':
            self.send_response(200)
            self.send_header('Content-Length', '100')
            self.end_headers()
            self.wfile.write(pattern(10))
            self.wfile.flush()
            time.sleep(30)
            self.close_connection = True
        elif head == 'trickle':
            n, k, ms = int(parts[1]), int(parts[2]), int(parts[3])
            self.send_response(200)
            self.send_header('Content-Length', str(n))
            self.end_headers()
            data = pattern(n)
            try:
                for i in range(0, n, k):
                    self.wfile.write(data[i:i + k])
                    self.wfile.flush()
                    time.sleep(ms / 1000)
            except OSError:  # the client gave up
                self.close_connection = True
        elif head == 'endless':
            self.send_response(200)
            self.end_headers()
            self.close_connection = True
            data = pattern(251 * 64)
            try:
                while True:
                    self.wfile.write(data)
            except OSError:
                pass
        elif head == 'chunked':
            n = int(parts[1])
            self.send_response(200)
            self.send_header('Transfer-Encoding', 'chunked')
            self.end_headers()
            data = pattern(n)
            try:
                for i in range(0, n, 65536):
                    piece = data[i:i + 65536]
                    self.wfile.write(b'%x\r\n%s\r\n' % (len(piece), piece))
                self.wfile.write(b'0\r\n\r\n')
            except OSError:  # cut off by the client
                self.close_connection = True
        elif head == 'echo-target':
            self.send_body(200, self.path.encode(), 'text/plain')
        elif head == 'echo-headers':
            lines = ''.join('%s: %s\n' % (k, v) for k, v in self.headers.items())
            self.send_body(200, lines.encode(), 'text/plain')
        elif head == 'client-port':
            self.send_body(200, str(self.client_address[1]).encode(), 'text/plain')
        else:
            return False
        return True


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):  # a client going away is normal here
        pass


def main():
    p = argparse.ArgumentParser()
    p.add_argument('--root')
    p.add_argument('--knobs')
    p.add_argument('--log')
    p.add_argument('--host', default='127.0.0.1')
    p.add_argument('--port', type=int, default=0)
    p.add_argument('--cert', '--tls-cert')
    p.add_argument('--key', '--tls-key')
    p.add_argument('--tls12-ciphers')
    p.add_argument('--chunked-above', type=int, default=2048)
    p.add_argument('--watch-stdin', action='store_true',
                   help='exit when stdin reaches end of file (the parent went away)')
    p.add_argument('--scripted', action='store_true',
                   help='ask the test process for every answer (see above)')
    args = p.parse_args()

    server = Server((args.host, args.port), Handler)
    server.state = State(args.root, args.knobs, args.log, args.chunked_above,
                         Script() if args.scripted else None)
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        if args.tls12_ciphers:
            ctx.maximum_version = ssl.TLSVersion.TLSv1_2
            ctx.set_ciphers(args.tls12_ciphers)
        server.socket = ctx.wrap_socket(server.socket, server_side=True,
                                        do_handshake_on_connect=False)
    if args.watch_stdin and not args.scripted:
        def watch():
            while sys.stdin.buffer.read(4096):
                pass
            os._exit(0)
        threading.Thread(target=watch, daemon=True).start()
    sys.stdout.write('PORT %d\n' % server.server_address[1])
    sys.stdout.flush()
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == '__main__':
    main()
