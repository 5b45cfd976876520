"""What every measurement runs against: the build, a work folder, and the local HTTPS server
with the documents the whole runs fetch."""

from __future__ import annotations

import gzip
import subprocess
from dataclasses import dataclass
from pathlib import Path

from localnet import LOOPBACK, HttpServer, Route, make_tls_files

from .processes import clean_env, log

HARD_LIFETIME = 1800.0  # seconds the server lives at most; no run comes near it
FIRST_LINE_DELAY = 0.3  # seconds the slow route waits before it answers
BIG_DOCUMENT_BYTES = 60 * 1024 * 1024

PLAIN_PATH = "/api/v1/servers"
SLOW_PATH = "/slow/api/v1/servers"
BIG_PATH = "/big/api/v1/servers"


@dataclass
class Serving:
    """The HTTPS server on 127.0.0.1 and what it serves.

    Every route answers with the document gzip-compressed when the client asks for it, headers
    and body in one write, and keeps the connection open for another request.
    """
    plain: bytes         # 1,000 servers, from the decoding benchmark's generator
    big: bytes           # the rich document cut at 60 MiB
    plain_gzip_bytes: int
    ca: Path             # the throw-away CA: the client trusts it by SSL_CERT_FILE, curl by --cacert
    server: HttpServer
    ours_env: dict[str, str]
    peer_env: dict[str, str]

    @property
    def base(self) -> str:
        return f"https://{LOOPBACK}:{self.server.port}"


def _route(document: bytes, delay: float = 0.0) -> Route:
    return Route(headers=(("Content-Type", "application/json"),), body=document,
                 gzip_alternative=gzip.compress(document, 6), keep_alive=True, delay=delay)


@dataclass
class Context:
    root: Path  # the source tree
    build_dir: Path
    work: Path
    quick: bool
    curl: str
    _serving: Serving | None = None

    @property
    def client(self) -> Path:
        return self.build_dir / "vantorel-vpn"

    @property
    def decode_bench(self) -> Path:
        return self.build_dir / "bench" / "vantorel-bench-decode"

    @property
    def document_maker(self) -> Path:
        return self.build_dir / "bench" / "vantorel-bench-document"

    @property
    def first_line_floor(self) -> Path:
        return self.build_dir / "bench" / "vantorel-bench-first-line-floor"

    def serving(self) -> Serving:
        """The server, started with its documents on first use."""
        if self._serving is None:
            self._serving = self._serve()
        return self._serving

    def _serve(self) -> Serving:
        # Documents for the whole runs, from the same generator as the decoding benchmark.
        maker = str(self.document_maker)
        plain = subprocess.run([maker, "plain", "1000"], check=True, capture_output=True).stdout
        big = subprocess.run([maker, "rich-bytes", str(BIG_DOCUMENT_BYTES)], check=True,
                             capture_output=True).stdout
        log(f"documents: 1,000 servers {len(plain):,} bytes; large {len(big):,} bytes")
        routes = {PLAIN_PATH: _route(plain), SLOW_PATH: _route(plain, FIRST_LINE_DELAY),
                  BIG_PATH: _route(big)}
        tls = make_tls_files(self.work / "tls", days=1)
        server = HttpServer(routes, tls=tls.server_context(), lifetime=HARD_LIFETIME)
        return Serving(plain, big, len(routes[PLAIN_PATH].gzip_alternative), tls.ca_pem, server,
                       clean_env(SSL_CERT_FILE=str(tls.ca_pem)), clean_env())

    def close(self) -> None:
        if self._serving is not None:
            self._serving.server.stop()
            self._serving = None
