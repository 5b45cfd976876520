"""Local servers and throw-away certificates, shared by the whole-program tests, the demo and the
benchmarks.

It lives under scripts/ because two of its three users are scripts there: a script's own folder is
on Python's import path, so `scripts/demo` and `scripts/bench` import it as they are, and the tests
add this one folder (tests/cli/conftest.py). Keeping it in tests/ instead would have the demo, a
user-facing command, import from the test tree.

Everything listens on 127.0.0.1 only, serves from daemon threads and stops by itself: when its
owner calls stop(), or when its hard lifetime runs out should the owner die first. Host names that
a client reaches through ForwardProxy are never looked up: the proxy maps them to local servers.

  Route, Request     how a server answers one target; one request as a server received it
  HttpServer         HTTP/1.1 server, TLS when given a context; per-target Routes, records requests
  ForwardProxy       recording forward proxy (absolute-form GET and CONNECT), or one that refuses
  SilentServer       accepts and reads, never writes a byte
  ReplyServer        answers the first bytes it receives with fixed bytes and closes
  SilentNameServer   takes DNS queries over UDP, records them, never answers
  Http2Server        nghttpd over TLS, HTTP/2 only; its log read back as requests
  TlsFiles           a throw-away CA, a server certificate it issued, and an unrelated CA
  make_tls_files     makes them with openssl
  free_port          a port on 127.0.0.1 that was free a moment ago
"""

from .certificates import TlsFiles, make_tls_files
from .dns import SilentNameServer
from .http import (LOOPBACK, REASONS, ForwardProxy, HttpServer, Listener, ReplyServer, Request,
                   Route, SilentServer, free_port)
from .http2 import Http2Server

__all__ = ["LOOPBACK", "REASONS", "ForwardProxy", "Http2Server", "HttpServer", "Listener",
           "ReplyServer", "Request", "Route", "SilentNameServer", "SilentServer", "TlsFiles",
           "free_port", "make_tls_files"]
