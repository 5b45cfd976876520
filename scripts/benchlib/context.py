"""What every measurement runs against: the build, a work folder, and the local HTTPS server
with the documents the whole runs fetch."""

from __future__ import annotations

import gzip
import os
import subprocess
from dataclasses import dataclass
from pathlib import Path

from localnet import LOOPBACK, HttpServer, Route, make_tls_files

from .processes import clean_env, log

HARD_LIFETIME = 1800.0  # seconds the server lives at most; no run comes near it
FIRST_LINE_DELAY = 0.3  # seconds the slow route waits before it answers
BIG_DOCUMENT_BYTES = 60 * 1024 * 1024
# The most a body may hold once decoded: the client takes a larger one for no directory at all.
DECODED_CAP = 64 * 1024 * 1024
# Servers in the plain documents of the scale table; 100,000 also serves the memory figures.
# 290,000 plain servers come to about 65 MB (62 MiB), the largest such document under the cap.
SCALE_COUNTS = (1000, 10000, 100000, 290000)

PLAIN_PATH = "/api/v1/servers"  # the 1,000-server document
SLOW_PATH = "/slow/api/v1/servers"
BIG_PATH = "/big/api/v1/servers"
SMALL_PATH = "/small/api/v1/servers"  # the six built-in gateways: a fetch with next to no body


def plain_path(count: int) -> str:
    """Where the plain document of `count` servers is served: the 1,000-server one at the plain
    path, the others under a prefix naming their count."""
    return PLAIN_PATH if count == 1000 else f"/{count}{PLAIN_PATH}"


def api_of(path: str) -> str:
    """The --api base that makes the client fetch `path`."""
    return path.removesuffix("/servers")


@dataclass
class Serving:
    """The HTTPS server on 127.0.0.1 and what it serves.

    Every route answers with the document gzip-compressed when the client asks for it, headers
    and body in one write, and keeps the connection open for another request.
    """
    plain: bytes         # 1,000 servers, from the decoding benchmark's generator
    big: bytes           # the rich document cut at 60 MiB
    plain_gzip_bytes: int
    # By server count: the plain document's size, and its size gzip-compressed as served.
    scale_bytes: dict[int, int]
    scale_gzip_bytes: dict[int, int]
    ca: Path             # the throw-away CA: the client trusts it by SSL_CERT_FILE, curl by --cacert
    server: HttpServer
    ours_env: dict[str, str]
    peer_env: dict[str, str]

    @property
    def base(self) -> str:
        return f"https://{LOOPBACK}:{self.server.port}"

    def url(self, path: str) -> str:
        return self.base + path

    def api(self, path: str) -> str:
        """The --api value for the document at `path`."""
        return self.base + api_of(path)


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

    @property
    def write_probe(self) -> Path:
        return self.build_dir / "bench" / "vantorel-bench-write-probe"

    @property
    def slow_clock(self) -> Path:
        return self.build_dir / "bench" / "vantorel-bench-slow-clock.so"

    def valgrind_env(self, env: dict[str, str]) -> dict[str, str]:
        """`env` for a run under valgrind: with the slowed clocks preloaded where they were
        built, so that the client's time limit does not end a listing valgrind slows down."""
        if not self.slow_clock.exists():
            return env
        return {**env, "LD_PRELOAD": str(self.slow_clock)}

    def curl_argv(self, url: str) -> list[str]:
        """curl fetching `url` as the client does, through the same CA, discarding the body."""
        return [self.curl, "-s", "--compressed", "-o", os.devnull, "--cacert",
                str(self.serving().ca), url]

    def serving(self) -> Serving:
        """The server, started with its documents on first use."""
        if self._serving is None:
            self._serving = self._serve()
        return self._serving

    def _serve(self) -> Serving:
        # Documents for the whole runs, from the same generator as the decoding benchmark.
        maker = str(self.document_maker)
        make = lambda *args: subprocess.run([maker, *args], check=True,  # noqa: E731
                                            capture_output=True).stdout
        scale = {count: make("plain", str(count)) for count in SCALE_COUNTS}
        plain = scale[1000]
        big = make("rich-bytes", str(BIG_DOCUMENT_BYTES))
        log("documents: " + "; ".join(f"{c:,} servers {len(d):,} bytes" for c, d in scale.items())
            + f"; large {len(big):,} bytes")
        routes = {plain_path(count): _route(document) for count, document in scale.items()}
        routes[SLOW_PATH] = _route(plain, FIRST_LINE_DELAY)
        routes[BIG_PATH] = _route(big)
        routes[SMALL_PATH] = _route(make("small"))
        tls = make_tls_files(self.work / "tls", days=1)
        server = HttpServer(routes, tls=tls.server_context(), lifetime=HARD_LIFETIME)
        gzip_bytes = {c: len(routes[plain_path(c)].gzip_alternative) for c in scale}
        return Serving(plain, big, gzip_bytes[1000], {c: len(d) for c, d in scale.items()},
                       gzip_bytes, tls.ca_pem, server, clean_env(SSL_CERT_FILE=str(tls.ca_pem)),
                       clean_env())

    def close(self) -> None:
        if self._serving is not None:
            self._serving.server.stop()
            self._serving = None
