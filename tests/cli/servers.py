"""Local servers for the whole-program tests: HTTP, HTTPS, forward proxies and an HTTP/2 server.

Every server listens on 127.0.0.1 only, serves from daemon threads and stops by itself: at fixture
teardown, or when its hard lifetime runs out should a test run be abandoned. Host names that the
client reaches through a proxy live under .invalid; the proxies map them to local servers, so no
name is ever looked up.

Fixtures (expose them with `from servers import *` in conftest.py):
  http_server        plain HTTP server; set per-target behaviour with .route() / .document()
  https_server       the same over TLS, certificate issued by the throw-away test CA
  tls_files          the throw-away CA and certificates (session-scoped), .trusted_env() for the client
  proxy              recording forward proxy (absolute-form GET and CONNECT); .map(host, server)
  refusing_proxy     forward proxy that answers 403 to everything
  silent_server      accepts connections and reads, never writes a byte
  closed_port        a port on 127.0.0.1 where nothing listens
  h2_server          nghttpd, HTTP/2 only, serving a directory document over TLS
"""

from __future__ import annotations

import gzip
import json
import os
import select
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import threading
import time
import zlib
from dataclasses import dataclass, field
from pathlib import Path
from urllib.parse import urlsplit

import pytest

__all__ = [
    "Route", "Request", "HttpServer", "ForwardProxy", "SilentServer", "Http2Server", "TlsFiles",
    "make_tls_files", "free_port", "document_bytes", "gzip_padded_document",
    "http_server", "https_server", "tls_files", "proxy", "refusing_proxy", "silent_server",
    "closed_port", "h2_server",
]

LOOPBACK = "127.0.0.1"
# Longest a server lives even when nobody stops it; no test run comes near it.
HARD_LIFETIME = 180.0
# Debian installs the HTTP/2 server under sbin, which an ordinary user's PATH may leave out.
NGHTTPD = shutil.which("nghttpd", path=os.pathsep.join(
    [os.environ.get("PATH", ""), "/usr/sbin", "/sbin"])) or "nghttpd"
# Host names the test certificate covers besides 127.0.0.1 and localhost; used through proxies.
CERT_NAMES = ("directory.invalid", "api.vantorel.invalid")


def free_port() -> int:
    """A port on 127.0.0.1 that was free a moment ago."""
    with socket.socket() as s:
        s.bind((LOOPBACK, 0))
        return s.getsockname()[1]


def document_bytes(doc) -> bytes:
    """A directory document as the API would send it."""
    return json.dumps(doc, ensure_ascii=False).encode()


def gzip_padded_document(doc, total_size: int) -> bytes:
    """Gzip of a usable document padded with JSON whitespace to exactly `total_size` bytes.

    The padding sits inside the top-level object, so the document stays usable at any size: only a
    size cap on the decompressed body can turn it into an unusable answer.
    """
    text = document_bytes(doc)
    assert text.endswith(b"}")
    head, tail = text[:-1], b"}"
    padding = total_size - len(head) - len(tail)
    assert padding >= 0
    packer = zlib.compressobj(9, zlib.DEFLATED, 31)  # 31: gzip container
    out = [packer.compress(head)]
    chunk = b" " * (1 << 20)
    while padding:
        n = min(padding, len(chunk))
        out.append(packer.compress(chunk[:n]))
        padding -= n
    out.append(packer.compress(tail))
    out.append(packer.flush())
    return b"".join(out)


# ---------------------------------------------------------------------------------------------
# Requests and per-target behaviour
# ---------------------------------------------------------------------------------------------

@dataclass
class Request:
    """One request as a server or proxy received it."""
    method: str
    target: str
    version: str
    headers: list[tuple[str, str]]
    alpn: str | None = None

    def header(self, name: str) -> str | None:
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None

    @property
    def header_names(self) -> list[str]:
        return [key.lower() for key, _ in self.headers]


@dataclass
class Route:
    """How a server answers one request target.

    The answer is the status line, `headers`, then `body`; Content-Length and Connection: close are
    added unless `headers` names them. Misbehaviour, checked in this order:
      delay                 seconds to wait before the status line
      never_answer          read the request, then send nothing until the server stops
      close_before_headers  read the request, close without a byte
      body_limit            send only this many body bytes, then do `after_body`
      after_body            "stall" (keep the connection open, silent), "close" (FIN) or "reset" (RST)
      drip                  seconds between single body bytes
    """
    status: int = 200
    reason: str = ""
    headers: list[tuple[str, str]] = field(default_factory=list)
    body: bytes = b""
    gzip: bool = False  # compress `body` and label it Content-Encoding: gzip
    delay: float = 0.0
    never_answer: bool = False
    close_before_headers: bool = False
    body_limit: int | None = None
    after_body: str = "close"
    drip: float | None = None


REASONS = {200: "OK", 301: "Moved Permanently", 302: "Found", 303: "See Other",
           307: "Temporary Redirect", 308: "Permanent Redirect", 403: "Forbidden",
           404: "Not Found", 500: "Internal Server Error", 502: "Bad Gateway"}


def _read_head(conn: socket.socket, limit: int = 65536) -> bytes | None:
    """Reads up to the end of a request's header block; None when the peer went away first."""
    data = b""
    while b"\r\n\r\n" not in data:
        try:
            chunk = conn.recv(4096)
        except (OSError, ssl.SSLError):
            return None
        if not chunk:
            return None
        data += chunk
        if len(data) > limit:
            return None
    return data


def _parse_head(data: bytes) -> Request | None:
    head = data.split(b"\r\n\r\n", 1)[0].decode("latin-1")
    lines = head.split("\r\n")
    parts = lines[0].split(" ")
    if len(parts) != 3:
        return None
    headers = []
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.append((name.strip(), value.strip()))
    return Request(parts[0], parts[1], parts[2], headers)


def _reset(conn: socket.socket) -> None:
    """Closes with a TCP reset instead of an orderly end."""
    try:
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    conn.close()


class _Listener:
    """A TCP listener on 127.0.0.1 that hands each connection to `handle` on a daemon thread."""

    def __init__(self, lifetime: float = HARD_LIFETIME):
        self.stopped = threading.Event()
        self._sock = socket.socket()
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind((LOOPBACK, 0))
        self._sock.listen(64)
        self._sock.settimeout(0.2)
        self.port = self._sock.getsockname()[1]
        self._lock = threading.Lock()
        self._conns: list[socket.socket] = []
        threading.Thread(target=self._accept_loop, daemon=True).start()
        timer = threading.Timer(lifetime, self.stop)
        timer.daemon = True
        timer.start()

    def _accept_loop(self):
        while not self.stopped.is_set():
            try:
                conn, _ = self._sock.accept()
            except socket.timeout:
                continue
            except OSError:
                break
            conn.settimeout(30)
            with self._lock:
                self._conns.append(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            self.handle(conn)
        except (OSError, ssl.SSLError):
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def handle(self, conn: socket.socket) -> None:
        raise NotImplementedError

    def wait_stop(self, seconds: float = HARD_LIFETIME) -> None:
        """Stays silent until the server stops (or `seconds` pass)."""
        self.stopped.wait(seconds)

    def stop(self):
        self.stopped.set()
        try:
            self._sock.close()
        except OSError:
            pass
        with self._lock:
            conns, self._conns = self._conns, []
        for conn in conns:
            try:
                conn.close()
            except OSError:
                pass


class HttpServer(_Listener):
    """HTTP/1.1 server whose answer per request target a test sets; TLS when given a context.

    Targets are matched exactly as the request line carries them (path and query). A target with
    no route gets a 404 text page. Every request is recorded in `requests`, in arrival order.
    """

    def __init__(self, tls: ssl.SSLContext | None = None, lifetime: float = HARD_LIFETIME):
        self.tls = tls
        self.routes: dict[str, Route] = {}
        self.requests: list[Request] = []
        self.tls_failures = 0
        super().__init__(lifetime)

    @property
    def scheme(self) -> str:
        return "https" if self.tls else "http"

    @property
    def url(self) -> str:
        return f"{self.scheme}://{LOOPBACK}:{self.port}"

    def route(self, target: str, **behaviour) -> Route:
        r = Route(**behaviour)
        self.routes[target] = r
        return r

    def document(self, target: str, doc, **behaviour) -> Route:
        """Serves `doc` (a JSON-able value, or bytes sent as they are) as application/json."""
        body = doc if isinstance(doc, bytes) else document_bytes(doc)
        headers = [("Content-Type", "application/json")] + behaviour.pop("headers", [])
        return self.route(target, body=body, headers=headers, **behaviour)

    def redirect_chain(self, first: str, hops: int, final: str, codes=(301, 302, 303, 307, 308),
                       absolute: bool = True, delay=0.0) -> None:
        """`hops` redirects from `first`, through /hop/... targets, ending at `final`.

        The codes cycle through `codes`; every other Location is relative when `absolute` is off.
        `delay` is the wait before each answer, or a sequence of waits, one per hop.
        """
        delays = list(delay) if isinstance(delay, (list, tuple)) else [delay] * hops
        stops = [first] + [f"{first}.hop/{i}" for i in range(1, hops)] + [final]
        for i in range(hops):
            nxt = stops[i + 1]
            location = f"{self.url}{nxt}" if absolute or i % 2 == 0 else nxt
            self.route(stops[i], status=codes[i % len(codes)], delay=delays[i],
                       headers=[("Location", location)], body=b"moved\n")

    def targets(self) -> list[str]:
        return [r.target for r in self.requests]

    def handle(self, conn):
        if self.tls:
            try:
                conn = self.tls.wrap_socket(conn, server_side=True)
            except (ssl.SSLError, OSError):
                self.tls_failures += 1
                return
        data = _read_head(conn)
        if data is None:
            return
        req = _parse_head(data)
        if req is None:
            return
        if self.tls:
            req.alpn = conn.selected_alpn_protocol()
        self.requests.append(req)
        route = self.routes.get(req.target) or Route(
            status=404, headers=[("Content-Type", "text/plain")], body=b"no such target\n")
        self._answer(conn, route)

    def _answer(self, conn, route: Route):
        if route.delay and self.stopped.wait(route.delay):
            return
        if route.never_answer:
            self.wait_stop()
            return
        if route.close_before_headers:
            return
        body = gzip.compress(route.body) if route.gzip else route.body
        headers = list(route.headers)
        if route.gzip:
            headers.append(("Content-Encoding", "gzip"))
        names = {k.lower() for k, _ in headers}
        if "content-length" not in names:
            headers.append(("Content-Length", str(len(body))))
        if "connection" not in names:
            headers.append(("Connection", "close"))
        reason = route.reason or REASONS.get(route.status, "Status")
        head = f"HTTP/1.1 {route.status} {reason}\r\n"
        head += "".join(f"{k}: {v}\r\n" for k, v in headers) + "\r\n"
        conn.sendall(head.encode("latin-1"))
        if route.drip is not None:
            for i in range(len(body)):
                conn.sendall(body[i:i + 1])
                if self.stopped.wait(route.drip):
                    return
            return
        if route.body_limit is None:
            conn.sendall(body)
            return
        conn.sendall(body[:route.body_limit])
        if route.after_body == "stall":
            self.wait_stop()
        elif route.after_body == "reset":
            time.sleep(0.1)  # let the bytes leave before the reset discards the send queue
            _reset(conn)


class SilentServer(_Listener):
    """Accepts connections and reads whatever comes, never answering: no HTTP, no TLS handshake."""

    def __init__(self, lifetime: float = HARD_LIFETIME):
        self.connections = 0
        super().__init__(lifetime)

    @property
    def address(self) -> str:
        return f"{LOOPBACK}:{self.port}"

    def handle(self, conn):
        self.connections += 1
        conn.settimeout(0.5)
        while not self.stopped.is_set():
            try:
                if not conn.recv(4096):
                    self.wait_stop()
                    return
            except socket.timeout:
                continue


class ForwardProxy(_Listener):
    """Forward proxy: absolute-form GET for http, CONNECT tunnels for https.

    Hosts are never resolved: a request is served only when its host was mapped to a local server
    with `map`, otherwise the proxy answers 502. With `refuse` set, every request gets that status.
    Each request is recorded in `requests` as it arrived (method, target, headers).
    """

    def __init__(self, refuse: int | None = None, lifetime: float = HARD_LIFETIME):
        self.refuse = refuse
        self.hosts: dict[str, _Listener] = {}
        self.requests: list[Request] = []
        super().__init__(lifetime)

    @property
    def url(self) -> str:
        return f"http://{LOOPBACK}:{self.port}"

    def map(self, host: str, server: _Listener) -> None:
        self.hosts[host.lower()] = server

    def targets(self) -> list[str]:
        return [f"{r.method} {r.target}" for r in self.requests]

    def _fail(self, conn, status: int):
        body = f"<html><body><h1>{status} {REASONS.get(status, '')}</h1></body></html>\n".encode()
        conn.sendall(f"HTTP/1.1 {status} {REASONS.get(status, 'Error')}\r\n"
                     f"Content-Type: text/html\r\nContent-Length: {len(body)}\r\n"
                     f"Connection: close\r\n\r\n".encode() + body)

    def handle(self, conn):
        data = _read_head(conn)
        if data is None:
            return
        req = _parse_head(data)
        if req is None:
            return
        self.requests.append(req)
        if self.refuse:
            self._fail(conn, self.refuse)
            return
        if req.method == "CONNECT":
            host = req.target.rsplit(":", 1)[0].strip("[]")
            upstream = self.hosts.get(host.lower())
            if upstream is None:
                self._fail(conn, 502)
                return
            up = socket.create_connection((LOOPBACK, upstream.port), timeout=10)
            conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            rest = data.split(b"\r\n\r\n", 1)[1]
            if rest:
                up.sendall(rest)
            self._pipe(conn, up)
            return
        parts = urlsplit(req.target)
        upstream = self.hosts.get((parts.hostname or "").lower()) if parts.scheme else None
        if upstream is None:
            self._fail(conn, 502 if parts.scheme else 400)
            return
        origin_form = (parts.path or "/") + (f"?{parts.query}" if parts.query else "")
        head = f"{req.method} {origin_form} {req.version}\r\n"
        head += "".join(f"{k}: {v}\r\n" for k, v in req.headers
                        if not k.lower().startswith("proxy-") and k.lower() != "connection")
        head += "Connection: close\r\n\r\n"
        up = socket.create_connection((LOOPBACK, upstream.port), timeout=10)
        up.sendall(head.encode("latin-1"))
        self._pipe(conn, up)

    def _pipe(self, a: socket.socket, b: socket.socket):
        """Relays bytes both ways until either side ends or the proxy stops."""
        try:
            socks = [a, b]
            while not self.stopped.is_set():
                ready, _, _ = select.select(socks, [], [], 0.2)
                for s in ready:
                    try:
                        chunk = s.recv(65536)
                    except (OSError, ssl.SSLError):
                        chunk = b""
                    if not chunk:
                        return
                    (b if s is a else a).sendall(chunk)
        finally:
            b.close()


# ---------------------------------------------------------------------------------------------
# Certificates
# ---------------------------------------------------------------------------------------------

@dataclass
class TlsFiles:
    """A throw-away CA and what it signed, all under one temporary directory."""
    dir: Path
    ca_pem: Path           # the CA the client is told to trust
    ca_dir: Path           # the same CA as a hashed certificate directory
    cert: Path             # server certificate: 127.0.0.1, localhost and CERT_NAMES
    key: Path
    stranger_ca_pem: Path  # an unrelated CA: trusting it must not make `cert` trusted

    def trusted_env(self) -> dict[str, str]:
        return {"SSL_CERT_FILE": str(self.ca_pem)}

    def server_context(self, alpn=("http/1.1",)) -> ssl.SSLContext:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(self.cert, self.key)
        ctx.set_alpn_protocols(list(alpn))
        return ctx


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True, timeout=60)


def _make_ca(directory: Path, name: str, cn: str) -> tuple[Path, Path]:
    key, pem = directory / f"{name}.key", directory / f"{name}.pem"
    _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", key, "-out", pem, "-days", "2", "-subj", f"/CN={cn}",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=directory)
    return key, pem


def make_tls_files(directory: Path) -> TlsFiles:
    directory.mkdir(parents=True, exist_ok=True)
    ca_key, ca_pem = _make_ca(directory, "ca", "Vantorel test CA")
    _, stranger_pem = _make_ca(directory, "stranger-ca", "Unrelated test CA")
    names = ",".join(["IP:127.0.0.1", "DNS:localhost"] + [f"DNS:{n}" for n in CERT_NAMES])
    ext = directory / "server.ext"
    ext.write_text(f"subjectAltName={names}\nbasicConstraints=critical,CA:FALSE\n"
                   "keyUsage=critical,digitalSignature,keyEncipherment\n"
                   "extendedKeyUsage=serverAuth\n")
    key, csr, cert = directory / "server.key", directory / "server.csr", directory / "server.pem"
    _openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1", cwd=directory)
    _openssl("x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial",
             "-out", cert, "-days", "2", "-extfile", ext, cwd=directory)
    ca_dir = directory / "trusted"
    ca_dir.mkdir(exist_ok=True)
    shutil.copy(ca_pem, ca_dir / "ca.pem")
    _openssl("rehash", ca_dir, cwd=directory)
    return TlsFiles(directory, ca_pem, ca_dir, cert, key, stranger_pem)


# ---------------------------------------------------------------------------------------------
# HTTP/2
# ---------------------------------------------------------------------------------------------

class Http2Server:
    """nghttpd serving `htdocs` over TLS, HTTP/2 only: a client that does not offer h2 is dropped.

    Its verbose log (`log()`) shows the ALPN offers, the negotiated protocol and every request
    header the client sent on its streams.
    """

    def __init__(self, tls: TlsFiles, htdocs: Path, workdir: Path, lifetime: float = HARD_LIFETIME):
        self.htdocs = htdocs
        self.log_path = workdir / "nghttpd.log"
        for _ in range(5):
            self.port = free_port()
            log = open(self.log_path, "wb")
            # `timeout` bounds the server's life even if the test process dies without teardown.
            self.proc = subprocess.Popen(
                ["timeout", "-s", "KILL", str(int(lifetime)), NGHTTPD, "-v",
                 f"--address={LOOPBACK}", f"--htdocs={htdocs}", str(self.port),
                 str(tls.key), str(tls.cert)],
                stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
            log.close()
            if self._wait_listening():
                return
            self.stop()
        raise RuntimeError("nghttpd did not start: " + self.log())

    def _wait_listening(self) -> bool:
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            if "listen" in self.log():
                return True
            time.sleep(0.05)
        return False

    @property
    def url(self) -> str:
        return f"https://{LOOPBACK}:{self.port}"

    def log(self) -> str:
        try:
            return self.log_path.read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def stop(self):
        # SIGTERM reaches `timeout`, which passes it on to nghttpd; its process group is the
        # backstop should either linger.
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(timeout=5)


# ---------------------------------------------------------------------------------------------
# Fixtures
# ---------------------------------------------------------------------------------------------

@pytest.fixture(scope="session")
def tls_files(tmp_path_factory) -> TlsFiles:
    return make_tls_files(tmp_path_factory.mktemp("tls"))


@pytest.fixture
def http_server():
    server = HttpServer()
    yield server
    server.stop()


@pytest.fixture
def https_server(tls_files):
    server = HttpServer(tls=tls_files.server_context())
    yield server
    server.stop()


@pytest.fixture
def proxy():
    server = ForwardProxy()
    yield server
    server.stop()


@pytest.fixture
def refusing_proxy():
    server = ForwardProxy(refuse=403)
    yield server
    server.stop()


@pytest.fixture
def silent_server():
    server = SilentServer()
    yield server
    server.stop()


@pytest.fixture
def closed_port() -> int:
    return free_port()


@pytest.fixture
def h2_server(tls_files, tmp_path):
    """nghttpd with an empty document root; tests put files under `h2_server.htdocs`."""
    htdocs = tmp_path / "htdocs"
    htdocs.mkdir()
    server = Http2Server(tls_files, htdocs, tmp_path)
    yield server
    server.stop()
