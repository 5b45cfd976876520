"""A whole-program case as one row: what the local servers answer, how the program is started,
and what it must print and the servers must have seen. whole_run.py runs a row; the `whole_run`
fixture (conftest.py) runs it and checks everything the row expects.

Case fields (all keyword; only `name` and `stdout` are required):
  name      the test id
  api       the --api value; with `args` left out the run is `--servers --api={api}`
  args      the arguments after the program name
  argv0     the program name the process sees (default: the binary's path); EMPTY_VECTOR starts
            it with no argument vector at all
  env       added to a clean environment (PATH, LANG); a None value removes the variable
  cwd       the working directory
  http, https   what the plain and the TLS server answer: target -> Route (localnet)
  h2        files the HTTP/2-only server serves: path under its document root -> bytes
  proxy     host -> "http" or "https": the local server the recording proxy reaches for a host
  servers   further servers: name -> factory taking the Lab (whole_run.py), such as
            `lambda lab: ReplyServer(ALERT)`; "{name}" fills in where it listens
  files     written under "{tmp}" before the run: path -> bytes, Opener, SharedObject or
            DIRECTORY
  stdout, stderr   expected bytes, or a Listing (expected.py) for --servers; None: not checked.
            stdout may also be a Deferred making either, for an output costly to make
  status    expected exit status (negative: the signal that ended it)
  requests  what a server or proxy received: name -> list of "METHOD target" or Seen, in order,
            or a count; servers not named are not checked
  opened    what each Opener in `files` recorded: path -> expected lines, True (it ran) or
            False (it never ran)
  timing    bounds on when output arrives and the run ends (Timing)
  netns     run inside a network namespace of its own, where nothing is reachable and no name
            can be looked up (skipped where namespaces are not allowed)
  name_server   a NameServer: run inside network and mount namespaces of their own (skipped where
            they are not allowed), loopback up, with the case's servers listening there and
            /etc/resolv.conf naming the name server on 127.0.0.1:53 ("dns" under `requests`)
  reader    how standard output is read (Reader); by default as fast as it comes
  held_open     servers that must still hold a connection from the program, while it is still
            running, when Reader.hold ends; and none once the run has ended
  address_space bytes of address space the program may map (RLIMIT_AS), so that a run that
            would take gigabytes fails at once instead of wearing out the machine; not applied
            to a build with the address sanitizer, which reserves terabytes for itself
  closed    standard descriptors (0, 1, 2) closed when the program starts; what it writes to a
            closed one is lost, so a closed 1 expects stdout b""
  open_files    the most descriptors the program may have open (RLIMIT_NOFILE)
  file_size     the largest file the program may write (RLIMIT_FSIZE); standard output then goes
            to a file, and the expected output is what fits in it
  background    start together with the module's other background cases before its first test,
            so that their waits overlap (the test must take the row as parameter `case`)
  timeout   seconds after which the run is killed and the case fails

Text in api, args, env, cwd, route headers, proxy hosts and expected requests is a template,
filled in from the case's lab (whole_run.Lab) when it runs; a server starts only when a case
names it:
  {http} {https} {h2}        URL of the plain, TLS and HTTP/2-only server: http://127.0.0.1:PORT
  {http_port} {https_port} {h2_port}
  {proxy} {refusing}         URL of the recording proxy and of one that answers 403 to everything
  {silent}                   127.0.0.1:PORT of a server that accepts and never answers
  {closed_port}              a port on 127.0.0.1 where nothing listens
  {ca_pem} {ca_dir}          the test CA as a file and as a hashed directory
  {stranger_ca_pem}          an unrelated CA
  {tmp}                      the case's own temporary directory
  {api}                      the case's api, filled in
  {NAME}                     a server the case adds under `servers`: its URL when it has one,
                             else 127.0.0.1:PORT
Write {{ and }} for a brace of its own.

To extend: a new way for a server to misbehave is a Route field (scripts/localnet/http.py) or a
server of its own under `servers`; a new way to start the program or read its output is a Case
field that whole_run.Running reads; a new expectation is a Case field that whole_run.check reads.
"""

from __future__ import annotations

import gzip
import json
import zlib
from dataclasses import dataclass, field
from typing import Callable, Mapping, Sequence

from localnet import Route


class _EmptyVector:
    def __repr__(self):
        return "EMPTY_VECTOR"


EMPTY_VECTOR = _EmptyVector()  # as argv0: start the program with no argument vector at all


class _Directory:
    def __repr__(self):
        return "DIRECTORY"


DIRECTORY = _Directory()  # in `files`: an empty directory


@dataclass(frozen=True)
class Opener:
    """An opener script: it writes the number of its arguments, each argument, the files on its
    descriptors 0 to 2 and $PROBE, one a line, to `record` beside itself, then runs `body`.

    It names its tools by absolute path, since cases give the program a PATH of their own.
    """
    body: str = ""
    mode: int = 0o755


@dataclass(frozen=True)
class SharedObject:
    """A shared library compiled from C `source` with the system's `cc` (the case is skipped when
    there is none)."""
    source: str = ""


@dataclass(frozen=True)
class NameServer:
    """The name server of a case's own namespace: it takes every query and never answers, and
    records each one as "TYPE name" (such as "A ok") under the server name "dns"."""
    options: str = ""  # an `options` line for resolv.conf, such as "timeout:20"; none when empty


@dataclass(frozen=True)
class Reader:
    """How the test reads the program's standard output."""
    nonblocking: bool = False  # the pipe's write end, the program's side, is in O_NONBLOCK mode
    chunk: int = 65536         # the most taken in one read
    pause: float = 0.0         # seconds between reads
    hold: float = 0.0          # seconds to read nothing once the querying line is in


@dataclass(frozen=True)
class Seen:
    """One request a server or proxy must have received."""
    line: str                                    # "METHOD target"
    headers: Mapping[str, str] = field(default_factory=dict)  # each there with this value
    header_names: tuple[str, ...] | None = None  # all the names but pseudo-headers, lower case
    version: str | None = None
    alpn: str | None = None


@dataclass(frozen=True)
class Timing:
    """Bounds in seconds from the moment the program was started."""
    ends_within: float | None = None
    first_line_within: float | None = None        # the querying line is on standard output
    ends_after_first_line: tuple[float, float] | None = None  # (at least, at most)


@dataclass(frozen=True, kw_only=True, eq=False)
class Case:
    name: str
    stdout: object  # bytes, expected.Listing, a Deferred making either, or None
    api: str | None = None
    args: tuple[str, ...] | None = None
    argv0: object = None  # str, EMPTY_VECTOR or None
    env: Mapping[str, str | None] = field(default_factory=dict)
    cwd: str | None = None
    http: Mapping[str, Route] = field(default_factory=dict)
    https: Mapping[str, Route] = field(default_factory=dict)
    h2: Mapping[str, bytes] = field(default_factory=dict)
    proxy: Mapping[str, str] = field(default_factory=dict)
    servers: Mapping[str, Callable] = field(default_factory=dict)
    files: Mapping[str, object] = field(default_factory=dict)
    stderr: bytes | None = b""
    status: int = 0
    requests: Mapping[str, Sequence[str | Seen] | int] = field(default_factory=dict)
    opened: Mapping[str, Sequence[str] | bool] = field(default_factory=dict)
    timing: Timing | None = None
    netns: bool = False
    name_server: NameServer | None = None
    reader: Reader | None = None
    held_open: tuple[str, ...] = ()
    address_space: int | None = None
    closed: tuple[int, ...] = ()
    open_files: int | None = None
    file_size: int | None = None
    background: bool = False
    timeout: float = 30

    def __str__(self):
        return self.name


def names(cases) -> list[str]:
    """The ids of a table of cases."""
    return [c.name for c in cases]


# ---------------------------------------------------------------------------------------------
# Routes that serve the directory document
# ---------------------------------------------------------------------------------------------

TRUST = {"SSL_CERT_FILE": "{ca_pem}"}  # the client trusts the test CA


class Deferred:
    """A route body made when a case first needs it, for bodies too costly to make while the
    tests are collected; made once per process."""

    def __init__(self, make: Callable[[], bytes]):
        self._make, self._bytes = make, None

    def __call__(self) -> bytes:
        if self._bytes is None:
            self._bytes = self._make()
        return self._bytes


def document_bytes(doc) -> bytes:
    """A directory document as the API would send it."""
    return json.dumps(doc, ensure_ascii=False).encode()


def document(doc, headers=(), **behaviour) -> Route:
    """Serves `doc` (a JSON-able value, or bytes sent as they are) as application/json."""
    body = doc if isinstance(doc, (bytes, Deferred)) else document_bytes(doc)
    return Route(body=body, headers=(("Content-Type", "application/json"), *headers), **behaviour)


def redirect(code: int, location: str) -> Route:
    """A redirect without a body."""
    return Route(status=code, headers=(("Location", location),))


def redirect_chain(first: str, hops: int, final: str, base: str = "{http}",
                   codes=(301, 302, 303, 307, 308), absolute: bool = True,
                   delay=0.0) -> dict[str, Route]:
    """`hops` redirects from `first`, through "/hop/..." targets, ending at `final`.

    The codes cycle through `codes`; every other Location is relative when `absolute` is off.
    `delay` is the wait before each answer, or a sequence of waits, one per hop.
    """
    delays = list(delay) if isinstance(delay, (list, tuple)) else [delay] * hops
    stops = [first] + [f"{first}.hop/{i}" for i in range(1, hops)] + [final]
    routes = {}
    for i in range(hops):
        nxt = stops[i + 1]
        location = f"{base}{nxt}" if absolute or i % 2 == 0 else nxt
        routes[stops[i]] = Route(status=codes[i % len(codes)], delay=delays[i],
                                 headers=(("Location", location),), body=b"moved\n")
    return routes


def gzip_members(body: bytes, *cuts: int) -> bytes:
    """`body` cut at `cuts`, each piece gzip-compressed on its own, the members one after
    another: one body, as a gzip stream may be."""
    edges = [0, *cuts, len(body)]
    return b"".join(gzip.compress(body[a:b]) for a, b in zip(edges, edges[1:]))


def gzip_repeated(head: bytes, item: bytes, count: int, tail: bytes) -> bytes:
    """Gzip of `head`, `count` times `item`, then `tail`, compressed as it is made, so a body that
    decompresses to tens of megabytes never sits whole in memory."""
    packer = zlib.compressobj(9, zlib.DEFLATED, 31)  # 31: gzip container
    out = [packer.compress(head)]
    block = 1 << 18
    while count:
        n = min(count, block)
        out.append(packer.compress(item * n))
        count -= n
    out.append(packer.compress(tail))
    out.append(packer.flush())
    return b"".join(out)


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
