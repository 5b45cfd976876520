"""HTTP/1.1 servers and forward proxies on 127.0.0.1, each connection served on a daemon thread."""

from __future__ import annotations

import gzip
import select
import socket
import ssl
import struct
import threading
import time
from dataclasses import dataclass
from typing import Callable
from urllib.parse import urlsplit

LOOPBACK = "127.0.0.1"
# Longest a server lives even when nobody stops it; no test run comes near it.
HARD_LIFETIME = 180.0

REASONS = {200: "OK", 301: "Moved Permanently", 302: "Found", 303: "See Other",
           307: "Temporary Redirect", 308: "Permanent Redirect", 400: "Bad Request",
           403: "Forbidden", 404: "Not Found", 500: "Internal Server Error", 502: "Bad Gateway"}


def free_port() -> int:
    """A port on 127.0.0.1 that was free a moment ago."""
    with socket.socket() as s:
        s.bind((LOOPBACK, 0))
        return s.getsockname()[1]


@dataclass
class Request:
    """One request as a server or proxy received it."""
    method: str
    target: str
    version: str
    headers: list[tuple[str, str]]
    alpn: str | None = None
    received_ns: int = 0  # perf_counter_ns when its header block had been read

    def header(self, name: str) -> str | None:
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None

    @property
    def header_names(self) -> list[str]:
        return [key.lower() for key, _ in self.headers]


@dataclass(frozen=True)
class Route:
    """How a server answers one request target.

    The answer is the status line, `headers`, then the body; Content-Length and Connection: close
    are added unless `headers` names them (`keep_alive` leaves Connection out and waits for the
    next request on the connection). `interim` is sent raw before the status line: interim
    answers (103 Early Hints, 101 Switching Protocols), and whatever bytes should follow them.
    `raw`, when set, is the whole answer instead, byte for byte, and the connection then closes.
    Misbehaviour, checked in this order:
      delay                 seconds to wait before the status line
      never_answer          read the request, then send nothing until the server stops
      close_before_headers  read the request, close without a byte
      drip                  seconds between single body bytes
      body_limit            send only this many body bytes, then do `after_body`
      after_body            "stall" (keep the connection open, silent), "close" (FIN) or
                            "reset" (RST)
    """
    status: int = 200
    reason: str = ""
    headers: tuple[tuple[str, str], ...] = ()
    body: bytes = b""
    gzip: bool = False  # compress `body` and label it Content-Encoding: gzip
    # Sent instead of `body`, labelled Content-Encoding: gzip, to a client that accepts gzip.
    gzip_alternative: bytes | None = None
    keep_alive: bool = False
    delay: float = 0.0
    never_answer: bool = False
    close_before_headers: bool = False
    drip: float | None = None
    body_limit: int | None = None
    after_body: str = "close"
    interim: bytes = b""
    raw: bytes | None = None


NOT_FOUND = Route(status=404, headers=(("Content-Type", "text/plain"),), body=b"no such target\n")


class _HeadReader:
    """Reads request header blocks from one connection, keeping what follows a block."""

    def __init__(self, conn: socket.socket, limit: int = 65536):
        self.conn, self.limit, self.data = conn, limit, b""

    def next(self) -> tuple[bytes, bytes] | None:
        """A header block and the bytes read after it; None when the peer went away first."""
        while b"\r\n\r\n" not in self.data:
            try:
                chunk = self.conn.recv(4096)
            except (OSError, ssl.SSLError):
                return None
            if not chunk or len(self.data) + len(chunk) > self.limit:
                return None
            self.data += chunk
        head, self.data = self.data.split(b"\r\n\r\n", 1)
        return head, self.data


def _parse_head(head: bytes) -> Request | None:
    lines = head.decode("latin-1").split("\r\n")
    parts = lines[0].split(" ")
    if len(parts) != 3:
        return None
    headers = []
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.append((name.strip(), value.strip()))
    return Request(parts[0], parts[1], parts[2], headers, received_ns=time.perf_counter_ns())


def _reset(conn: socket.socket) -> None:
    """Closes with a TCP reset instead of an orderly end."""
    try:
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    conn.close()


class LoopbackSocket:
    """A socket on 127.0.0.1 that `_loop` reads on a daemon thread until `stop`, which comes by
    itself after `lifetime` seconds. `_loop` sees the socket time out every 0.2 s, so that it can
    notice `stopped`."""

    def __init__(self, sock: socket.socket, lifetime: float):
        self.stopped = threading.Event()
        self.lock = threading.Lock()
        self._sock = sock
        sock.settimeout(0.2)
        self.port = sock.getsockname()[1]
        threading.Thread(target=self._loop, daemon=True).start()
        timer = threading.Timer(lifetime, self.stop)
        timer.daemon = True
        timer.start()

    @property
    def address(self) -> str:
        return f"{LOOPBACK}:{self.port}"

    def _loop(self) -> None:
        raise NotImplementedError

    def stop(self):
        self.stopped.set()
        try:
            self._sock.close()
        except OSError:
            pass


class Listener(LoopbackSocket):
    """A TCP listener on 127.0.0.1 that hands each connection to `handle` on a daemon thread.

    `accepted_ns` holds the perf_counter_ns of each accept; `on_accept`, when set, runs right after
    it in the accepting thread, for a caller that samples something at that moment.
    `open_connections` counts the connections whose handling has not ended: for HttpServer on a
    keep-alive route, those the client has not closed yet.
    """

    def __init__(self, lifetime: float = HARD_LIFETIME):
        self.accepted_ns: list[int] = []
        self.open_connections = 0
        self.on_accept: Callable[[], None] | None = None
        self._conns: list[socket.socket] = []
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind((LOOPBACK, 0))
        sock.listen(64)
        super().__init__(sock, lifetime)

    def _loop(self):
        while not self.stopped.is_set():
            try:
                conn, _ = self._sock.accept()
            except socket.timeout:
                continue
            except OSError:
                break
            now = time.perf_counter_ns()
            with self.lock:
                self.accepted_ns.append(now)
                self._conns.append(conn)
                self.open_connections += 1
            if self.on_accept is not None:
                self.on_accept()
            conn.settimeout(30)
            # Headers and body leave at once even when written apart, instead of waiting for the
            # client's delayed acknowledgement.
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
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
            with self.lock:
                self.open_connections -= 1

    def handle(self, conn: socket.socket) -> None:
        raise NotImplementedError

    def wait_stop(self, seconds: float = HARD_LIFETIME) -> None:
        """Stays silent until the server stops (or `seconds` pass)."""
        self.stopped.wait(seconds)

    def stop(self):
        super().stop()
        with self.lock:
            conns, self._conns = self._conns, []
        for conn in conns:
            try:
                conn.close()
            except OSError:
                pass


class HttpServer(Listener):
    """HTTP/1.1 server answering each request target by its Route; TLS when given a context.

    Targets are matched exactly as the request line carries them (path and query); one without a
    route gets `fallback`. Every request is recorded in `requests`, in arrival order, and
    `on_answer(request, status)`, when set, runs before each answer.
    """

    def __init__(self, routes: dict[str, Route] | None = None, tls: ssl.SSLContext | None = None,
                 lifetime: float = HARD_LIFETIME, fallback: Route = NOT_FOUND,
                 on_answer: Callable[[Request, int], None] | None = None):
        self.tls = tls
        self.routes: dict[str, Route] = dict(routes or {})
        self.fallback = fallback
        self.on_answer = on_answer
        self.requests: list[Request] = []
        self.tls_failures = 0
        super().__init__(lifetime)

    @property
    def scheme(self) -> str:
        return "https" if self.tls else "http"

    @property
    def url(self) -> str:
        return f"{self.scheme}://{LOOPBACK}:{self.port}"

    def targets(self) -> list[str]:
        return [r.target for r in self.requests]

    def handle(self, conn):
        if self.tls:
            try:
                conn = self.tls.wrap_socket(conn, server_side=True)
            except (ssl.SSLError, OSError):
                self.tls_failures += 1
                return
        reader = _HeadReader(conn)
        while (got := reader.next()) is not None:
            req = _parse_head(got[0])
            if req is None:
                return
            if self.tls:
                req.alpn = conn.selected_alpn_protocol()
            with self.lock:
                self.requests.append(req)
            route = self.routes.get(req.target, self.fallback)
            if self.on_answer is not None:
                self.on_answer(req, route.status)
            if not self._answer(conn, req, route) or not route.keep_alive:
                return

    def _answer(self, conn, req: Request, route: Route) -> bool:
        """Sends the answer; False when the connection is done with (misbehaviour, stop)."""
        if route.delay and self.stopped.wait(route.delay):
            return False
        if route.never_answer:
            self.wait_stop()
            return False
        if route.close_before_headers:
            return False
        if route.raw is not None:
            conn.sendall(route.raw)
            return False
        headers = list(route.headers)
        body = route.body
        accepts_gzip = "gzip" in (req.header("Accept-Encoding") or "")
        if route.gzip_alternative is not None and accepts_gzip:
            body = route.gzip_alternative
            headers.append(("Content-Encoding", "gzip"))
        elif route.gzip:
            body = gzip.compress(body)
            headers.append(("Content-Encoding", "gzip"))
        names = {k.lower() for k, _ in headers}
        if "content-length" not in names:
            headers.append(("Content-Length", str(len(body))))
        if "connection" not in names and not route.keep_alive:
            headers.append(("Connection", "close"))
        reason = route.reason or REASONS.get(route.status, "Status")
        head = route.interim + (f"HTTP/1.1 {route.status} {reason}\r\n"
                                + "".join(f"{k}: {v}\r\n" for k, v in headers)
                                + "\r\n").encode("latin-1")
        if route.drip is not None:
            conn.sendall(head)
            for i in range(len(body)):
                conn.sendall(body[i:i + 1])
                if self.stopped.wait(route.drip):
                    return False
            return False
        if route.body_limit is None:
            conn.sendall(head + body)
            return True
        conn.sendall(head + body[:route.body_limit])
        if route.after_body == "stall":
            self.wait_stop()
        elif route.after_body == "reset":
            time.sleep(0.1)  # let the bytes leave before the reset discards the send queue
            _reset(conn)
        return False


class SilentServer(Listener):
    """Accepts connections and reads whatever comes, never answering: no HTTP, no TLS handshake."""

    def __init__(self, lifetime: float = HARD_LIFETIME):
        self.connections = 0
        super().__init__(lifetime)

    def handle(self, conn):
        with self.lock:
            self.connections += 1
        conn.settimeout(0.5)
        while not self.stopped.is_set():
            try:
                if not conn.recv(4096):
                    self.wait_stop()
                    return
            except socket.timeout:
                continue


class ReplyServer(Listener):
    """Answers the first bytes a client sends with `reply`, then closes: a TLS alert, or bytes
    that are no protocol at all where a handshake should be."""

    def __init__(self, reply: bytes, lifetime: float = HARD_LIFETIME):
        self.reply = reply
        self.connections = 0
        super().__init__(lifetime)

    def handle(self, conn):
        with self.lock:
            self.connections += 1
        conn.recv(16384)
        conn.sendall(self.reply)


class ForwardProxy(Listener):
    """Forward proxy: absolute-form GET for http, CONNECT tunnels for https.

    Hosts are never resolved: a request is served only when its host was mapped to a local server
    with `map`, otherwise the proxy answers 502. With `refuse` set, every request gets that status.
    Each request is recorded in `requests` as it arrived (method, target, headers).
    """

    def __init__(self, refuse: int | None = None, lifetime: float = HARD_LIFETIME):
        self.refuse = refuse
        self.hosts: dict[str, Listener] = {}
        self.requests: list[Request] = []
        super().__init__(lifetime)

    @property
    def url(self) -> str:
        return f"http://{LOOPBACK}:{self.port}"

    def map(self, host: str, server: Listener) -> None:
        self.hosts[host.lower()] = server

    def targets(self) -> list[str]:
        return [f"{r.method} {r.target}" for r in self.requests]

    def _fail(self, conn, status: int):
        body = f"<html><body><h1>{status} {REASONS.get(status, '')}</h1></body></html>\n".encode()
        conn.sendall(f"HTTP/1.1 {status} {REASONS.get(status, 'Error')}\r\n"
                     f"Content-Type: text/html\r\nContent-Length: {len(body)}\r\n"
                     f"Connection: close\r\n\r\n".encode() + body)

    def handle(self, conn):
        got = _HeadReader(conn).next()
        if got is None:
            return
        head, rest = got
        req = _parse_head(head)
        if req is None:
            return
        with self.lock:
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
