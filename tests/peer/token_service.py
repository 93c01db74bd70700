#!/usr/bin/python3
"""Anonymous bearer-token service for a token-authenticated notary-server.

Test-only. Answers GET <path>?service=...&scope=... with a signed JWT that
notary-server accepts:

  * callers without an Authorization header get at most "pull" on each
    requested repository scope (that is what the transport under test asks for);
  * callers with any HTTP Basic credentials get every action they ask for, so
    that the notary CLI can publish through the same server.

Every request is appended to --request-log as one JSON line (method, path,
query, User-Agent, the Authorization scheme only) so tests can see what the
client sent without the service ever writing a credential or a token.

Needs Debian's /usr/bin/python3 (python3-jwt, python3-cryptography).
"""
import argparse
import base64
import datetime
import json
import os
import ssl
import sys
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

import jwt
from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa


def load_signing_material(key_file, cert_file):
    with open(key_file, "rb") as f:
        key = serialization.load_pem_private_key(f.read(), password=None)
    with open(cert_file, "rb") as f:
        cert = x509.load_pem_x509_certificate(f.read())
    if isinstance(key, ec.EllipticCurvePrivateKey):
        alg = {256: "ES256", 384: "ES384", 521: "ES512"}[key.curve.key_size]
    elif isinstance(key, rsa.RSAPrivateKey):
        alg = "RS256"
    else:
        sys.exit("token_service: unsupported signing key type")
    # The server finds the signing key through the certificate chain in the
    # "x5c" header: standard base64 of the DER certificate, leaf first.
    der = cert.public_bytes(serialization.Encoding.DER)
    return key, alg, {"x5c": [base64.b64encode(der).decode()]}


def split_scope(text):
    """repository:<name>:<actions> -> (type, name, [actions]); the name may hold ':'."""
    parts = text.split(":")
    if len(parts) < 3:
        return None
    return parts[0], ":".join(parts[1:-1]), [a for a in parts[-1].split(",") if a]


class TokenHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    settings = None
    log_lock = threading.Lock()

    def log_message(self, fmt, *args):  # keep stderr quiet; the request log says it all
        pass

    def record(self, entry):
        path = self.settings.request_log
        if not path:
            return
        with self.log_lock, open(path, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def reply(self, status, obj):
        body = json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        s = self.settings
        url = urlsplit(self.path)
        query = parse_qs(url.query, keep_blank_values=True)
        auth = self.headers.get("Authorization") or ""
        self.record({
            "time": time.time(),
            "method": "GET",
            "path": url.path,
            "query": query,
            "raw_query": url.query,
            "user_agent": self.headers.get("User-Agent"),
            "auth_scheme": auth.split(" ", 1)[0] if auth else "",
        })
        if url.path != s.path:
            return self.reply(404, {"errors": [{"code": "NOT_FOUND", "message": "no such endpoint"}]})
        if auth and not auth.lower().startswith("basic "):
            return self.reply(401, {"errors": [{"code": "UNAUTHORIZED", "message": "bad credentials"}]})
        service = (query.get("service") or [""])[0]
        if service != s.service:
            return self.reply(400, {"errors": [{"code": "UNSUPPORTED",
                                                "message": "unknown service %r" % service}]})
        access = []
        for value in query.get("scope", []):
            for one in value.split(" "):
                parsed = split_scope(one) if one else None
                if not parsed:
                    continue
                kind, name, actions = parsed
                granted = actions if auth else [a for a in actions if a == "pull"]
                access.append({"type": kind, "name": name, "actions": granted})
        now = int(time.time())
        claims = {
            "iss": s.issuer, "sub": "publisher" if auth else "", "aud": s.service,
            "exp": now + s.ttl, "nbf": now, "iat": now, "jti": uuid.uuid4().hex,
            "access": access,
        }
        token = jwt.encode(claims, s.key, algorithm=s.alg, headers=s.header)
        issued = datetime.datetime.fromtimestamp(now, datetime.timezone.utc)
        self.reply(200, {
            "token": token,
            "access_token": token,
            "expires_in": s.ttl,
            "issued_at": issued.strftime("%Y-%m-%dT%H:%M:%SZ"),
        })


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--key", required=True, help="PEM private key that signs tokens")
    p.add_argument("--cert", required=True, help="PEM certificate of that key (sent as x5c)")
    p.add_argument("--issuer", default="corvane-test-issuer")
    p.add_argument("--service", default="corvane-test-notary")
    p.add_argument("--ttl", type=int, default=300)
    p.add_argument("--listen", default="127.0.0.1:0", help="host:port; port 0 picks a free one")
    p.add_argument("--port-file", help="written with the bound port once listening")
    p.add_argument("--path", default="/auth")
    p.add_argument("--tls-cert")
    p.add_argument("--tls-key")
    p.add_argument("--request-log")
    a = p.parse_args()

    key, alg, header = load_signing_material(a.key, a.cert)

    class Settings:
        pass

    s = Settings()
    s.key, s.alg, s.header = key, alg, header
    s.issuer, s.service, s.ttl, s.path = a.issuer, a.service, a.ttl, a.path
    s.request_log = a.request_log
    TokenHandler.settings = s

    host, port = a.listen.rsplit(":", 1)
    httpd = ThreadingHTTPServer((host, int(port)), TokenHandler)
    httpd.daemon_threads = True
    if a.tls_cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(a.tls_cert, a.tls_key)
        httpd.socket = ctx.wrap_socket(httpd.socket, server_side=True)
    if a.port_file:
        tmp = a.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write("%d\n" % httpd.server_address[1])
        os.replace(tmp, a.port_file)
    httpd.serve_forever()


if __name__ == "__main__":
    main()
