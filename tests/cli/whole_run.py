"""Runs one case row (case.py): sets up its lab, starts the program, reads what it writes as it
arrives, and checks everything the row expects."""

from __future__ import annotations

import dataclasses
import functools
import os
import shutil
import subprocess
import threading
import time
from dataclasses import dataclass
from pathlib import Path

import pytest

from case import DIRECTORY, EMPTY_VECTOR, Case, Deferred, Opener, Seen
from expected import Listing
from localnet import ForwardProxy, Http2Server, HttpServer, Route, SilentServer, TlsFiles, free_port

ROOT = Path(__file__).resolve().parents[2]
BINARY = Path(os.environ.get("VANTOREL_VPN", ROOT / "build" / "vantorel-vpn"))

# A clean environment: no proxies or certificate settings leak in from the developer's shell.
BASE_ENV = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}

FIRST_LINE = b"Querying"  # what marks the querying line on standard output, for Timing
OPENER_RECORD = "record"  # the file an Opener writes beside itself


# ---------------------------------------------------------------------------------------------
# The lab: the servers and files of one case
# ---------------------------------------------------------------------------------------------

def _h2(lab: Lab) -> Http2Server:
    htdocs = lab.tmp / "h2" / "htdocs"
    htdocs.mkdir(parents=True)
    return Http2Server(lab.tls, htdocs, lab.tmp / "h2")


STANDARD_SERVERS = {
    "http": lambda lab: HttpServer(),
    "https": lambda lab: HttpServer(tls=lab.tls.server_context()),
    "h2": _h2,
    "proxy": lambda lab: ForwardProxy(),
    "refusing": lambda lab: ForwardProxy(refuse=403),
    "silent": lambda lab: SilentServer(),
}


class Lab:
    """The servers, certificates and temporary directory one case runs against.

    A server starts the first time a case names it (a template field, a route, a proxy mapping),
    so a row pays only for what it uses; stop() ends them all.
    """

    def __init__(self, tls: TlsFiles, tmp: Path):
        self.tls, self.tmp = tls, tmp
        self.tmp.mkdir(parents=True, exist_ok=True)
        self.factories = dict(STANDARD_SERVERS)
        self.servers: dict[str, object] = {}
        self.api: str | None = None
        self._closed_port: int | None = None

    def server(self, name: str):
        if name not in self.servers:
            if name not in self.factories:
                raise KeyError(f"no server named {name!r}: add it under the case's `servers`")
            self.servers[name] = self.factories[name](self)
        return self.servers[name]

    def field(self, key: str) -> str:
        """The value of one template field (see case.py)."""
        if key == "api":
            if self.api is None:
                raise KeyError("{api} used by a case without `api`")
            return self.api
        if key == "tmp":
            return str(self.tmp)
        if key == "closed_port":
            if self._closed_port is None:
                self._closed_port = free_port()
            return str(self._closed_port)
        if key in ("ca_pem", "ca_dir", "stranger_ca_pem"):
            return str(getattr(self.tls, key))
        if key.endswith("_port"):
            return str(self.server(key.removesuffix("_port")).port)
        server = self.server(key)
        return getattr(server, "url", None) or server.address

    def fill(self, text: str) -> str:
        return text.format_map(_Fields(self))

    def stop(self):
        for server in self.servers.values():
            server.stop()


class _Fields:
    def __init__(self, lab: Lab):
        self.lab = lab

    def __getitem__(self, key: str) -> str:
        return self.lab.field(key)


def _route(lab: Lab, route: Route) -> Route:
    body = route.body() if isinstance(route.body, Deferred) else route.body
    headers = tuple((name, lab.fill(value)) for name, value in route.headers)
    return dataclasses.replace(route, body=body, headers=headers)


def _write(path: Path, entry) -> None:
    if entry is DIRECTORY:
        path.mkdir(parents=True, exist_ok=True)
        return
    path.parent.mkdir(parents=True, exist_ok=True)
    if isinstance(entry, Opener):
        here = path.parent
        fds = " ".join(f'"$(/bin/readlink /proc/$$/fd/{fd})"' for fd in range(3))
        path.write_text(
            "#!/bin/sh\n"
            f'printf "%s\\n" "$#" "$@" {fds} "$PROBE" > "{here}/{OPENER_RECORD}.tmp"\n'
            f'/bin/mv "{here}/{OPENER_RECORD}.tmp" "{here}/{OPENER_RECORD}"\n'
            f"{entry.body}\n")
        path.chmod(entry.mode)
    else:
        path.write_bytes(entry)


def _prepare(case: Case, lab: Lab) -> None:
    lab.factories.update(case.servers)
    if case.api is not None:
        lab.api = lab.fill(case.api)
    for path, entry in case.files.items():
        _write(lab.tmp / path, entry)
    for name in ("http", "https"):
        routes = getattr(case, name)
        if routes:
            lab.server(name).routes.update(
                {target: _route(lab, route) for target, route in routes.items()})
    if case.h2:
        htdocs = lab.server("h2").htdocs
        for path, body in case.h2.items():
            _write(htdocs / path.lstrip("/"), body)
    for host, name in case.proxy.items():
        lab.server("proxy").map(lab.fill(host), lab.server(name))


# ---------------------------------------------------------------------------------------------
# Running the program
# ---------------------------------------------------------------------------------------------

@functools.cache
def _netns_refusal() -> str | None:
    """Why the program cannot be given a network namespace here, or None when it can."""
    if shutil.which("unshare") is None:
        return "unshare is not installed"
    probe = subprocess.run(["unshare", "--net", "true"], capture_output=True, timeout=20)
    return None if probe.returncode == 0 else "network namespaces need root here"


@dataclass
class Result:
    stdout: bytes
    stderr: bytes
    status: int
    started: float         # time.monotonic() just before the program was started
    ended: float           # ... once it had exited and both its output streams had ended
    first_line_at: float | None  # ... when the querying line had arrived, if it did


class Running:
    """A started case: the program's output is read on threads as it arrives."""

    def __init__(self, case: Case, lab: Lab):
        self.case, self.lab = case, lab
        _prepare(case, lab)
        args = case.args if case.args is not None else ("--servers", "--api={api}")
        args = [lab.fill(a) for a in args]
        env = dict(BASE_ENV)
        for name, value in case.env.items():
            if value is None:
                env.pop(name, None)
            else:
                env[name] = lab.fill(value)
        if case.netns:
            if (refusal := _netns_refusal()) is not None:
                pytest.skip(refusal)
            argv, executable = ["unshare", "--net", str(BINARY), *args], None
        elif case.argv0 is EMPTY_VECTOR:
            assert not args, "an empty argument vector carries no arguments"
            argv, executable = [], BINARY
        else:
            argv, executable = [str(BINARY) if case.argv0 is None else case.argv0, *args], BINARY
        self.stdout = bytearray()
        self.stderr = bytearray()
        self.first_line_at: float | None = None
        self.started = time.monotonic()
        self.proc = subprocess.Popen(argv, executable=executable, env=env,
                                     cwd=lab.fill(case.cwd) if case.cwd else None,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.readers = [threading.Thread(target=self._read_stdout, daemon=True),
                        threading.Thread(target=self._read_stderr, daemon=True)]
        for reader in self.readers:
            reader.start()

    def _read_stdout(self):
        while chunk := self.proc.stdout.read1(65536):
            self.stdout += chunk
            if self.first_line_at is None and FIRST_LINE in self.stdout[-len(chunk) - 16:]:
                self.first_line_at = time.monotonic()

    def _read_stderr(self):
        while chunk := self.proc.stderr.read1(65536):
            self.stderr += chunk

    def finish(self) -> Result:
        deadline = self.started + self.case.timeout
        try:
            self.proc.wait(timeout=max(0.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            self.kill()
            pytest.fail(f"the run did not end within {self.case.timeout} s; standard output so "
                        f"far: {bytes(self.stdout)!r}")
        for reader in self.readers:
            reader.join(max(0.0, deadline - time.monotonic()))
        if any(reader.is_alive() for reader in self.readers):
            pytest.fail("the program ended but its output streams stayed open")
        return Result(bytes(self.stdout), bytes(self.stderr), self.proc.returncode, self.started,
                      time.monotonic(), self.first_line_at)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def spawn(args, **kwargs) -> subprocess.Popen:
    """The program started in the clean environment with its output on pipes, for the cases that
    talk to it while it runs (signals, reading line by line)."""
    return subprocess.Popen([str(BINARY), *args], env=BASE_ENV, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kwargs)


# ---------------------------------------------------------------------------------------------
# Checking a finished run against its row
# ---------------------------------------------------------------------------------------------

def check(case: Case, result: Result, lab: Lab) -> None:
    if case.stdout is not None:
        expected = case.stdout.render(lab.api) if isinstance(case.stdout, Listing) else case.stdout
        # Undecodable bytes show as \xNN, so they can never pass for an expected U+FFFD.
        assert (result.stdout.decode("utf-8", "backslashreplace")
                == expected.decode("utf-8", "backslashreplace"))
        assert result.stdout == expected
    if case.stderr is not None:
        assert result.stderr == case.stderr
    assert result.status == case.status
    if case.timing is not None:
        _check_timing(case.timing, result)
    for name, expected in case.requests.items():
        _check_requests(name, expected, lab)
    if case.opened:
        _check_opened(case, lab)


def _check_timing(timing, result: Result) -> None:
    took = result.ended - result.started
    if timing.ends_within is not None:
        assert took < timing.ends_within, f"the run took {took:.2f} s"
    if timing.first_line_within is not None or timing.ends_after_first_line is not None:
        assert result.first_line_at is not None, "the querying line never came"
        first = result.first_line_at - result.started
    if timing.first_line_within is not None:
        assert first < timing.first_line_within, f"the querying line came after {first:.2f} s"
    if timing.ends_after_first_line is not None:
        low, high = timing.ends_after_first_line
        assert low <= took - first <= high, f"the run ended {took - first:.2f} s after the line"


def _received(lab: Lab, name: str) -> list:
    server = lab.servers.get(name)  # never started: it received nothing
    if server is None:
        return []
    requests = server.requests
    return list(requests() if callable(requests) else requests)


def _check_requests(name: str, expected, lab: Lab) -> None:
    got = _received(lab, name)
    lines = [f"{r.method} {r.target}" for r in got]
    if isinstance(expected, int):
        assert len(got) == expected, f"{name} received {lines}"
        return
    assert lines == [lab.fill(e.line if isinstance(e, Seen) else e) for e in expected], name
    for seen, request in zip(expected, got):
        if not isinstance(seen, Seen):
            continue
        for header, value in seen.headers.items():
            assert request.header(header) == lab.fill(value), f"{name}: {header}"
        if seen.header_names is not None:
            assert (sorted(n for n in request.header_names if not n.startswith(":"))
                    == sorted(seen.header_names)), name
        if seen.version is not None:
            assert request.version == seen.version, name
        if seen.alpn is not None:
            assert request.alpn == seen.alpn, name


def _check_opened(case: Case, lab: Lab) -> None:
    records = {path: (lab.tmp / path).parent / OPENER_RECORD for path in case.opened}
    for path, expected in case.opened.items():
        if expected is False:
            continue
        deadline = time.monotonic() + 5
        while not records[path].exists() and time.monotonic() < deadline:
            time.sleep(0.02)
        assert records[path].exists(), f"{path} never ran"
        if expected is not True:
            assert records[path].read_text().splitlines() == list(expected), path
    never = [path for path, expected in case.opened.items() if expected is False]
    if never:
        time.sleep(0.2)  # an opener started late would have written its record by now
        assert [path for path in never if records[path].exists()] == []
