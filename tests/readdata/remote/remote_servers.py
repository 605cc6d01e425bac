#!/usr/bin/python3
"""Loopback servers for the remote-input tests.

Started by the test with a data folder and a log folder; prints one JSON line
with the ports it listens on (all 127.0.0.1) and serves until stdin closes.

- http / https: files of the data folder with Range support; scripted cases
  under /case/... (redirects, 429, chunked, no length (over TLS with the
  closing alert unless ?alert=no), no length in HEAD replies, statuses, a 200 to a ranged request,
  short and truncated bodies, another range than asked, a transfer compressed
  with Content-Encoding: gzip).
- s3 / s3tls: path-style "/bucket/key" objects (bucket = data folder),
  every request's AWS Signature V4 recomputed here and checked, and
  recomputed by botocore as well where it is installed (logged botocore=ok).
- connect: HTTP CONNECT proxy requiring Basic auth.
- httpsbad: https with a certificate for another host name.
- socks: SOCKS5 proxy requiring user name and password.
- socksscript: a SOCKS5 peer whose answers come from the file socks_script.
- metadata: an instance-metadata service (session-token protocol on
  unless the file metadata_v1only exists).
Each server appends one line per request to LOG/<server>.log.
"""
import base64
import gzip
import hashlib
import hmac
import json
import os
import select
import socket
import socketserver
import ssl
import struct
import sys
import threading
import time
import urllib.parse

try:
    from botocore.auth import S3SigV4Auth
    from botocore.awsrequest import AWSRequest
    from botocore.credentials import Credentials
except ImportError:
    S3SigV4Auth = None

DATA, LOGS, CERT, KEY, BADCERT, BADKEY = sys.argv[1:7]
PROXY_USER, PROXY_PASS = "proxyuser", "proxy-secret"
AWS_KEYS = {"AKIDTEST": "test/secret+key", "AKIDFILE": "file-secret", "AKIDMETA": "meta-secret"}
META_TOKEN = "meta-session-token"
lock = threading.Lock()
counters = {}


def log(server, line):
    with lock:
        with open(os.path.join(LOGS, server + ".log"), "a") as f:
            f.write(line + "\n")


def read_head(rfile):
    line = rfile.readline(65537).decode("latin-1")
    if not line:
        return None, {}, []
    headers, raw = {}, []
    while True:
        h = rfile.readline(65537).decode("latin-1")
        if h in ("\r\n", "\n", ""):
            break
        raw.append(h.rstrip("\r\n"))
        name, _, value = h.partition(":")
        headers[name.strip().lower()] = value.strip()
    return line.rstrip("\r\n"), headers, raw


def respond(wfile, status, reason, headers=(), body=b"", head=False):
    out = "HTTP/1.1 %d %s\r\n" % (status, reason)
    for k, v in headers:
        out += "%s: %s\r\n" % (k, v)
    out += "\r\n"
    wfile.write(out.encode("latin-1"))
    if not head:
        wfile.write(body)
    wfile.flush()


def parse_range(value, size):
    if not value or not value.startswith("bytes="):
        return None
    a, _, b = value[6:].partition("-")
    start, end = int(a), min(int(b), size - 1)
    return start, end


def serve_bytes(w, method, headers, data, mode="normal"):
    head = method == "HEAD"
    size = len(data)
    # A server that does not say how long an object is when asked HEAD: a
    # ranged GET answers with its Content-Range (headnolength), with the
    # whole object ending where the connection closes (dynamic), or with
    # neither (nosize).
    if head and mode in ("headnolength", "dynamic", "nosize"):
        w.write(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")
        return
    if mode == "dynamic":
        w.write(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + data)
        return
    if mode == "nosize":
        mode = "nolength"
    rng = parse_range(headers.get("range"), size)
    if head or rng is None or mode == "full200":
        respond(w, 200, "OK", [("Content-Length", size), ("Connection", "close")], data, head)
        return
    start, end = rng
    part = data[start:end + 1]
    hdr = [("Content-Range", "bytes %d-%d/%d" % (start, end, size)), ("Connection", "close")]
    if mode == "chunked":
        w.write(("HTTP/1.1 206 Partial Content\r\nTransfer-Encoding: chunked\r\n"
                 "Connection: close\r\n\r\n").encode())
        for i in range(0, len(part), 100000):
            piece = part[i:i + 100000]
            w.write(b"%x; ext=1\r\n" % len(piece) + piece + b"\r\n")
        w.write(b"0\r\n\r\n")
    elif mode == "nolength":
        w.write(b"HTTP/1.1 206 Partial Content\r\nConnection: close\r\n\r\n" + part)
    elif mode == "short206":
        half = part[:max(1, len(part) // 2)]
        respond(w, 206, "Partial Content", hdr + [("Content-Length", len(half))], half)
    elif mode == "truncated":
        w.write(b"HTTP/1.1 206 Partial Content\r\nContent-Length: %d\r\n\r\n" % len(part)
                + part[:len(part) // 2])
    elif mode == "shifted206":
        # Another range than the one asked for, labelled as what it is.
        moved = data[start + 100:end + 101]
        shifted = [("Content-Range", "bytes %d-%d/%d" % (start + 100, start + 99 + len(moved), size)),
                   ("Connection", "close")]
        respond(w, 206, "Partial Content", shifted + [("Content-Length", len(moved))], moved)
    elif mode == "long206":
        extra = part + b"xxxx"
        respond(w, 206, "Partial Content", hdr + [("Content-Length", len(extra))], extra)
    else:
        respond(w, 206, "Partial Content", hdr + [("Content-Length", len(part))], part)
    w.flush()


def bump(key):
    with lock:
        counters[key] = counters.get(key, 0) + 1
        return counters[key]


def file_bytes(name):
    path = os.path.join(DATA, os.path.basename(name))
    if not os.path.isfile(path):
        return None
    with open(path, "rb") as f:
        return f.read()


class FileHandler(socketserver.StreamRequestHandler):
    name = "http"

    def handle(self):
        line, headers, raw = read_head(self.rfile)
        if line is None:
            return
        method, target, _ = line.split(" ", 2)
        log(self.name, "%s %s range=%s host=%s" % (method, target, headers.get("range", "-"),
                                                   headers.get("host", "-")))
        w = self.wfile
        if method == "CONNECT":
            # A proxy that only challenges: the value comes from proxy_challenge.
            path = os.path.join(LOGS, "proxy_challenge")
            hdr = [("Content-Length", 0)]
            if os.path.exists(path):
                with open(path) as f:
                    hdr.append(("Proxy-Authenticate", f.read()))
            respond(w, 407, "Proxy Authentication Required", hdr)
            return
        parts = target.split("?")[0].split("/")
        if parts[1] != "case":
            data = file_bytes(parts[-1])
            if data is None:
                respond(w, 404, "Not Found", [("Content-Length", 0)], head=method == "HEAD")
            else:
                serve_bytes(w, method, headers, data)
            return
        case = parts[2]
        if case == "status":
            respond(w, int(parts[3]), "Scripted", [("Content-Length", 0)], head=method == "HEAD")
        elif case == "redirect":
            # /case/redirect/CODE/FILE: to the plain file on this server.
            respond(w, int(parts[3]), "Moved", [("Location", "/" + parts[4]),
                                                ("Content-Length", 0)], head=method == "HEAD")
        elif case == "absredirect":
            # /case/absredirect/PORT/SCHEME/FILE: to another server.
            loc = "%s://127.0.0.1:%s/%s" % (parts[4], parts[3], parts[5])
            respond(w, 302, "Found", [("Location", loc), ("Content-Length", 0)],
                    head=method == "HEAD")
        elif case == "429":
            # /case/429/N/FILE: the first N requests of each method get 429.
            if bump(method + target) <= int(parts[3]):
                respond(w, 429, "Too Many Requests", [("Content-Length", 0)],
                        head=method == "HEAD")
            else:
                serve_bytes(w, method, headers, file_bytes(parts[4]))
        elif case == "echo":
            body = "\n".join(raw).encode()
            respond(w, 200, "OK", [("Content-Length", len(body))], body, head=method == "HEAD")
        elif case in ("chunked", "nolength", "full200", "short206", "truncated", "long206", "shifted206",
                      "headnolength", "dynamic", "nosize"):
            serve_bytes(w, method, headers, file_bytes(parts[3]), case)
            # A TLS server ends a body without a length with its closing
            # alert, unless told not to (?alert=no): a bare close may be a cut.
            if case in ("nolength", "dynamic") and isinstance(self.connection, ssl.SSLSocket) and "alert=no" not in target:
                self.connection.unwrap()
        elif case == "gzipenc":
            # /case/gzipenc/FILE: a server whose gzip filter compresses the
            # transfer, answering every request with the whole compressed
            # body, as one does when it drops ranges of what it compresses.
            data = gzip.compress(file_bytes(parts[3]))
            respond(w, 200, "OK", [("Content-Length", len(data)), ("Content-Encoding", "gzip"),
                                   ("Connection", "close")], data, head=method == "HEAD")
        elif case == "flaky":
            # /case/flaky/N/FILE: the first N ranged GETs fail with 500.
            if method == "GET" and bump(target + headers.get("range", "")) <= int(parts[3]):
                respond(w, 500, "Internal Server Error", [("Content-Length", 4)], b"oops")
            else:
                serve_bytes(w, method, headers, file_bytes(parts[4]))
        else:
            respond(w, 404, "Not Found", [("Content-Length", 0)], head=method == "HEAD")


def botocore_signature(method, target, headers, signed, scope, amz_date, key_id, secret):
    """The signature botocore computes for the received request."""
    date, region, service, _ = scope
    # The scheme is outside the signature; http keeps botocore signing the
    # payload hash as the request states it.
    request = AWSRequest(method=method, url="http://%s%s" % (headers.get("host", ""), target),
                         headers={h: headers.get(h, "") for h in signed})
    request.context["timestamp"] = amz_date
    auth = S3SigV4Auth(Credentials(key_id, secret, headers.get("x-amz-security-token")), service, region)
    if set(auth.headers_to_sign(request).keys()) != set(signed) or date != amz_date[:8]:
        return None
    return auth.signature(auth.string_to_sign(request, auth.canonical_request(request)), request)


def sigv4_check(method, target, headers):
    auth = headers.get("authorization", "")
    if not auth.startswith("AWS4-HMAC-SHA256 "):
        return "no signature"
    fields = dict(p.strip().split("=", 1) for p in auth[len("AWS4-HMAC-SHA256 "):].split(","))
    key_id, date, region, service, term = fields["Credential"].split("/")
    secret = AWS_KEYS.get(key_id)
    if secret is None or term != "aws4_request" or service != "s3":
        return "unknown key"
    if key_id == "AKIDMETA" and headers.get("x-amz-security-token") != "meta-session-token-2":
        return "missing session token"
    amz_date = headers.get("x-amz-date", "")
    if not amz_date.startswith(date):
        return "date mismatch"
    stamp = time.mktime(time.strptime(amz_date, "%Y%m%dT%H%M%SZ")) - time.timezone
    if abs(stamp - time.time()) > 900:
        return "stale date"
    signed = fields["SignedHeaders"].split(";")
    for required in ("host", "x-amz-content-sha256", "x-amz-date"):
        if required not in signed:
            return "header %s not signed" % required
    path, _, query = target.partition("?")
    payload = hashlib.sha256(b"").hexdigest()
    if headers.get("x-amz-content-sha256") != payload:
        return "payload hash"
    canonical = "\n".join([method, path, query] + ["%s:%s" % (h, headers.get(h, "").strip())
                                                   for h in signed]
                          + ["", ";".join(signed), payload])
    scope = "/".join([date, region, service, term])
    to_sign = "\n".join(["AWS4-HMAC-SHA256", amz_date, scope,
                         hashlib.sha256(canonical.encode()).hexdigest()])
    k = ("AWS4" + secret).encode()
    for part in (date, region, service, term):
        k = hmac.new(k, part.encode(), hashlib.sha256).digest()
    expect = hmac.new(k, to_sign.encode(), hashlib.sha256).hexdigest()
    if expect != fields["Signature"]:
        return "signature mismatch"
    if S3SigV4Auth is not None and botocore_signature(
            method, target, headers, signed, (date, region, service, term), amz_date, key_id,
            secret) != fields["Signature"]:
        return "botocore signature mismatch"
    return None


class S3Handler(socketserver.StreamRequestHandler):
    name = "s3"

    def handle(self):
        line, headers, _ = read_head(self.rfile)
        if line is None:
            return
        method, target, _ = line.split(" ", 2)
        problem = sigv4_check(method, target, headers)
        checked = "absent" if S3SigV4Auth is None else "-" if problem else "ok"
        log(self.name, "%s %s range=%s auth=%s botocore=%s" % (method, target, headers.get("range", "-"),
                                                               problem or "ok", checked))
        head = method == "HEAD"
        if problem:
            respond(self.wfile, 403, "Forbidden", [("Content-Length", 0)], head=head)
            return
        parts = urllib.parse.unquote(target.split("?")[0]).split("/")
        data = file_bytes(parts[-1]) if len(parts) >= 3 and parts[1] == "bucket" else None
        if data is None:
            respond(self.wfile, 404, "Not Found", [("Content-Length", 0)], head=head)
        else:
            serve_bytes(self.wfile, method, headers, data)


class MetadataHandler(socketserver.StreamRequestHandler):
    def handle(self):
        line, headers, _ = read_head(self.rfile)
        if line is None:
            return
        method, target, _ = line.split(" ", 2)
        token = headers.get("x-aws-ec2-metadata-token")
        log("metadata", "%s %s token=%s" % (method, target, "yes" if token else "no"))
        v1only = os.path.exists(os.path.join(LOGS, "metadata_v1only"))
        w = self.wfile
        if target == "/latest/api/token" and method == "PUT":
            if v1only:
                respond(w, 403, "Forbidden", [("Content-Length", 0)])
            else:
                respond(w, 200, "OK", [("Content-Length", len(META_TOKEN))], META_TOKEN.encode())
            return
        if not v1only and token != META_TOKEN:
            respond(w, 401, "Unauthorized", [("Content-Length", 0)])
            return
        base = "/latest/meta-data/iam/security-credentials/"
        if target == base:
            body = b"testrole\n"
        elif target == base + "testrole":
            exp = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + 3600))
            body = ('{\n  "Code" : "Success",\n  "AccessKeyId" : "AKIDMETA",\n'
                    '  "SecretAccessKey" : "meta-secret",\n  "Token" : "meta-session-token-2",\n'
                    '  "Expiration" : "%s"\n}\n' % exp).encode()
        elif target == "/latest/meta-data/placement/availability-zone":
            body = b"eu-west-2b"
        else:
            respond(w, 404, "Not Found", [("Content-Length", 0)])
            return
        respond(w, 200, "OK", [("Content-Length", len(body))], body)


def pump(a, b):
    socks = [a, b]
    try:
        while True:
            r, _, _ = select.select(socks, [], [], 30)
            if not r:
                return
            for s in r:
                data = s.recv(65536)
                if not data:
                    return
                (b if s is a else a).sendall(data)
    except OSError:
        pass


class ConnectHandler(socketserver.StreamRequestHandler):
    def handle(self):
        line, headers, _ = read_head(self.rfile)
        if line is None:
            return
        auth = headers.get("proxy-authorization")
        expect = "Basic " + base64.b64encode(("%s:%s" % (PROXY_USER, PROXY_PASS)).encode()).decode()
        log("connect", "%s host=%s auth=%s" % (line, headers.get("host", "-"),
                                               "none" if auth is None else
                                               "good" if auth == expect else "bad"))
        method, target, _ = line.split(" ", 2)
        if method != "CONNECT":
            respond(self.wfile, 405, "Method Not Allowed", [("Content-Length", 0)])
            return
        if auth != expect:
            respond(self.wfile, 407, "Proxy Authentication Required",
                    [("Proxy-Authenticate", 'Basic realm="tests"'), ("Content-Length", 0)])
            return
        host, _, port = target.rpartition(":")
        if host != "127.0.0.1" and host != "localhost":
            respond(self.wfile, 403, "Forbidden", [("Content-Length", 0)])
            return
        upstream = socket.create_connection(("127.0.0.1", int(port)))
        respond(self.wfile, 200, "Connection established")
        pump(self.connection, upstream)
        upstream.close()


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        piece = sock.recv(n - len(data))
        if not piece:
            raise OSError("closed")
        data += piece
    return data


class SocksHandler(socketserver.BaseRequestHandler):
    def handle(self):
        s = self.request
        try:
            ver, n = recv_exact(s, 2)
            methods = recv_exact(s, n)
            if 2 not in methods:
                s.sendall(b"\x05\xff")
                log("socks", "no user/password method")
                return
            s.sendall(b"\x05\x02")
            _, ulen = recv_exact(s, 2)
            user = recv_exact(s, ulen).decode()
            plen = recv_exact(s, 1)[0]
            password = recv_exact(s, plen).decode()
            if (user, password) != (PROXY_USER, PROXY_PASS):
                s.sendall(b"\x01\x01")
                log("socks", "bad credentials")
                return
            s.sendall(b"\x01\x00")
            _, cmd, _, atyp = recv_exact(s, 4)
            if atyp == 1:
                host = socket.inet_ntoa(recv_exact(s, 4))
            elif atyp == 4:
                host = socket.inet_ntop(socket.AF_INET6, recv_exact(s, 16))
            else:
                host = recv_exact(s, recv_exact(s, 1)[0]).decode()
            port = struct.unpack(">H", recv_exact(s, 2))[0]
            log("socks", "CONNECT type=%d %s:%d" % (atyp, host, port))
            if host not in ("127.0.0.1", "localhost", "::1"):
                s.sendall(b"\x05\x02\x00\x01" + b"\0" * 6)
                return
            upstream = socket.create_connection(("127.0.0.1", port))
            s.sendall(b"\x05\x00\x00\x03\x09localhost\x00\x00")
            pump(s, upstream)
            upstream.close()
        except OSError:
            pass


class SocksScriptHandler(socketserver.BaseRequestHandler):
    """Answers from socks_script: 'greet XX YY' or 'reply CODE [RSV]'."""

    def handle(self):
        s = self.request
        with open(os.path.join(LOGS, "socks_script")) as f:
            script = f.read().split()
        try:
            _, n = recv_exact(s, 2)
            recv_exact(s, n)
            if script[0] == "greet":
                s.sendall(bytes([int(script[1]), int(script[2])]))
                return
            s.sendall(b"\x05\x00")
            _, _, _, atyp = recv_exact(s, 4)
            if atyp == 1:
                addr = recv_exact(s, 4)
            elif atyp == 4:
                addr = recv_exact(s, 16)
            else:
                addr = recv_exact(s, recv_exact(s, 1)[0])
            recv_exact(s, 2)
            log("socksscript", "type=%d addr=%s" % (atyp, addr.hex()))
            rsv = int(script[2]) if len(script) > 2 else 0
            s.sendall(bytes([5, int(script[1]), rsv, 1]) + b"\0" * 6)
        except OSError:
            pass


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, handler, tls=False, name=None, cert=None):
        if name:
            handler = type(handler.__name__ + name, (handler,), {"name": name})
        super().__init__(("127.0.0.1", 0), handler)
        if tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(*(cert or (CERT, KEY)))
            self.socket = ctx.wrap_socket(self.socket, server_side=True)

    def handle_error(self, request, client_address):
        pass


def main():
    servers = {
        "http": Server(FileHandler, name="http"),
        "https": Server(FileHandler, tls=True, name="https"),
        "httpsbad": Server(FileHandler, tls=True, name="httpsbad", cert=(BADCERT, BADKEY)),
        "s3": Server(S3Handler, name="s3"),
        "s3tls": Server(S3Handler, tls=True, name="s3tls"),
        "connect": Server(ConnectHandler),
        "socks": Server(SocksHandler),
        "socksscript": Server(SocksScriptHandler),
        "metadata": Server(MetadataHandler),
    }
    for s in servers.values():
        threading.Thread(target=s.serve_forever, daemon=True).start()
    print(json.dumps({k: s.server_address[1] for k, s in servers.items()}), flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
