"""Runs one case row (case.py): sets up its lab, starts the program, reads what it writes as it
arrives, and checks everything the row expects."""

from __future__ import annotations

import ctypes
import dataclasses
import functools
import json
import os
import resource
import signal
import shutil
import socket
import subprocess
import sys
import threading
import time
from dataclasses import dataclass
from pathlib import Path

import pytest

from case import (DIRECTORY, EMPTY_VECTOR, Case, Deferred, NameServer, Opener, Reader, Seen,
                  SharedObject)
from expected import Listing
from localnet import (ForwardProxy, Http2Server, HttpServer, Route, SilentNameServer, SilentServer,
                      TlsFiles, free_port)

ROOT = Path(__file__).resolve().parents[2]
BINARY = Path(os.environ.get("VANTOREL_VPN", ROOT / "build" / "vantorel-vpn"))

# A clean environment: no proxies or certificate settings leak in from the developer's shell.
BASE_ENV = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}

FIRST_LINE = b"Querying"  # what marks the querying line on standard output, for Timing
LONG_OUTPUT = 1 << 20  # longer outputs are compared without a diff when they differ
OPENER_RECORD = "record"  # the file an Opener writes beside itself
ENTER_NAMESPACE = Path(__file__).with_name("enter_namespace.py")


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
        self.namespace: Namespace | None = None  # where the servers listen, when not here

    def server(self, name: str):
        if name not in self.servers:
            if name not in self.factories:
                raise KeyError(f"no server named {name!r}: add it under the case's `servers`")
            make = functools.partial(self.factories[name], self)
            self.servers[name] = make() if self.namespace is None else self.namespace.run(make)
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
        if self.namespace is not None:
            self.namespace.close()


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
    if isinstance(entry, SharedObject):
        compiler = shutil.which("cc")
        if compiler is None:
            pytest.skip("no C compiler to build the shared library")
        subprocess.run([compiler, "-shared", "-fPIC", "-o", str(path), "-x", "c", "-"],
                       input=entry.source.encode(), check=True, capture_output=True, timeout=60)
    elif isinstance(entry, Opener):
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

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


@functools.cache
def _netns_refusal(*namespaces: str) -> str | None:
    """Why the program cannot be given these namespaces here, or None when it can."""
    if shutil.which("unshare") is None:
        return "unshare is not installed"
    probe = subprocess.run(["unshare", *(namespaces or ("--net",)), "true"], capture_output=True,
                           timeout=20)
    return None if probe.returncode == 0 else "network namespaces need root here"


@functools.cache
def _sanitized() -> bool:
    """Whether the program was built with the address sanitizer."""
    return b"__asan_init" in BINARY.read_bytes()


class Namespace:
    """The network and mount namespaces of a case with a name server.

    A process (enter_namespace.py) makes them and waits inside; the case's servers are made on a
    thread that joined its network namespace, so that they listen there; start() then hands the
    process the program's command, and it becomes the program.
    """

    def __init__(self, lab: Lab, name_server: NameServer, stdout: int, stderr: int):
        conf = lab.tmp / "resolv.conf"
        options = f"options {name_server.options}\n" if name_server.options else ""
        conf.write_text(f"nameserver 127.0.0.1\n{options}")
        self.control, theirs = socket.socketpair()
        self.net: int | None = None
        self.started = False
        try:
            self.proc = subprocess.Popen(
                ["unshare", "--net", "--mount", sys.executable, str(ENTER_NAMESPACE), str(conf),
                 str(theirs.fileno())],
                env=BASE_ENV, stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr,
                pass_fds=(theirs.fileno(),))
        finally:
            theirs.close()
        self.control.settimeout(20)
        try:
            reply = self.control.recv(4096)
        except OSError as failure:
            reply = str(failure).encode()
        if reply != b"ready":
            self.proc.kill()
            self.close()
            pytest.fail(f"the namespaces could not be set up: {reply.decode(errors='replace')}")
        self.net = os.open(f"/proc/{self.proc.pid}/ns/net", os.O_RDONLY | os.O_CLOEXEC)

    def run(self, make):
        """make() on a thread inside the network namespace: the sockets it opens live there."""
        outcome = {}

        def inside():
            if _libc.setns(self.net, CLONE_NEWNET) != 0:
                outcome["failure"] = OSError(ctypes.get_errno(), "setns")
                return
            try:
                outcome["value"] = make()
            except BaseException as failure:  # a skip or a failure belongs to the case
                outcome["failure"] = failure

        thread = threading.Thread(target=inside)
        thread.start()
        thread.join()
        if "failure" in outcome:
            raise outcome["failure"]
        return outcome["value"]

    def start(self, argv: list[str], env: dict[str, str], cwd: str | None) -> subprocess.Popen:
        self.control.sendall(json.dumps({"argv": argv, "env": env, "cwd": cwd}).encode())
        self.control.close()
        self.started = True
        return self.proc

    def close(self):
        self.control.close()
        if self.net is not None:
            os.close(self.net)
            self.net = None
        if not self.started:  # it gives up once the control socket closes
            self.proc.wait(timeout=20)


@dataclass
class Hold:
    """What stood when a hold on the program's output (Reader.hold) ended."""
    running: bool                     # the program had not ended
    open_connections: dict[str, int]  # of each server in the case's `held_open`


@dataclass
class Result:
    stdout: bytes
    stderr: bytes
    status: int
    started: float         # time.monotonic() just before the program was started
    ended: float           # ... once it had exited and both its output streams had ended
    first_line_at: float | None  # ... when the querying line had arrived, if it did
    hold: Hold | None = None


def _still_running(pid: int) -> bool:
    try:  # WNOWAIT: looks without reaping, so the thread that waits for the program still can
        return os.waitid(os.P_PID, pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is None
    except ChildProcessError:
        return False


class Running:
    """A started case: the program's output is read on threads as it arrives."""

    def __init__(self, case: Case, lab: Lab):
        self.case, self.lab = case, lab
        self.reader = case.reader or Reader()
        if case.sanitizer_skip is not None and _sanitized():
            pytest.skip(f"under the address sanitizer: {case.sanitizer_skip}")
        if case.netns and (refusal := _netns_refusal()) is not None:
            pytest.skip(refusal)
        if case.name_server and (refusal := _netns_refusal("--net", "--mount")) is not None:
            pytest.skip(refusal)
        self.stdout = bytearray()
        self.stderr = bytearray()
        self.stdout_file: Path | None = None
        self.first_line_at: float | None = None
        self.hold: Hold | None = None
        out_read, out_write = os.pipe()
        err_read, err_write = os.pipe()
        if self.reader.nonblocking:
            os.set_blocking(out_write, False)
        try:
            self.proc = self._start(out_write, err_write)
        except BaseException:
            os.close(out_read)
            os.close(err_read)
            raise
        finally:
            os.close(out_write)
            os.close(err_write)
        self.readers = [threading.Thread(target=self._read_stdout, args=(out_read,), daemon=True),
                        threading.Thread(target=self._read_stderr, args=(err_read,), daemon=True)]
        for reader in self.readers:
            reader.start()

    def _start(self, stdout: int, stderr: int) -> subprocess.Popen:
        case, lab = self.case, self.lab
        if case.name_server is not None:
            lab.namespace = Namespace(lab, case.name_server, stdout, stderr)
            lab.factories["dns"] = lambda lab: SilentNameServer(port=53)
            lab.server("dns")
        _prepare(case, lab)
        args = case.args if case.args is not None else ("--servers", "--api={api}")
        args = [lab.fill(a) for a in args]
        env = dict(BASE_ENV)
        for name, value in case.env.items():
            if value is None:
                env.pop(name, None)
            else:
                env[name] = lab.fill(value)
        cwd = lab.fill(case.cwd) if case.cwd else None
        if case.netns:
            argv, executable = ["unshare", "--net", str(BINARY), *args], None
        elif case.argv0 is EMPTY_VECTOR:
            assert not args, "an empty argument vector carries no arguments"
            argv, executable = [], BINARY
        else:
            argv, executable = [str(BINARY) if case.argv0 is None else case.argv0, *args], BINARY
        limits = []
        if case.address_space is not None and not _sanitized():
            limits.append((resource.RLIMIT_AS, case.address_space))
        if case.open_files is not None:
            limits.append((resource.RLIMIT_NOFILE, case.open_files))
        if case.file_size is not None:
            limits.append((resource.RLIMIT_FSIZE, case.file_size))
            self.stdout_file = lab.tmp / "stdout"
            stdout = os.open(self.stdout_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        preexec = None
        if limits or case.closed:
            closed = case.closed

            def preexec():
                for fd in closed:
                    os.close(fd)
                for which, value in limits:
                    resource.setrlimit(which, (value, value))
        elif not argv or not argv[0]:
            # Python 3.13 starts a program through posix_spawn where it can, and that refuses an
            # empty argument vector or program name, which the program itself must cope with. A
            # function to run before the program is what posix_spawn cannot do, so with one
            # Popen forks and execs by itself.
            def preexec():
                pass
        self.started = time.monotonic()
        if lab.namespace is not None:
            assert preexec is None and not case.netns and case.argv0 is None
            return lab.namespace.start([str(BINARY), *args], env, cwd)
        try:
            return subprocess.Popen(argv, executable=executable, env=env, cwd=cwd,
                                    stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr,
                                    preexec_fn=preexec)
        finally:
            if self.stdout_file is not None:
                os.close(stdout)

    def _read_stdout(self, fd: int):
        held = not self.reader.hold
        while chunk := os.read(fd, self.reader.chunk):
            self.stdout += chunk
            if self.first_line_at is None and FIRST_LINE in self.stdout[-len(chunk) - 16:]:
                self.first_line_at = time.monotonic()
            if not held and self.first_line_at is not None:
                held = True
                time.sleep(self.reader.hold)
                self.hold = Hold(_still_running(self.proc.pid), {
                    name: getattr(self.lab.servers.get(name), "open_connections", 0)
                    for name in self.case.held_open})
            if self.reader.pause:
                time.sleep(self.reader.pause)
        os.close(fd)

    def _read_stderr(self, fd: int):
        while chunk := os.read(fd, 65536):
            self.stderr += chunk
        os.close(fd)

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
        if self.stdout_file is not None:
            self.stdout = bytearray(self.stdout_file.read_bytes())
        return Result(bytes(self.stdout), bytes(self.stderr), self.proc.returncode, self.started,
                      time.monotonic(), self.first_line_at, self.hold)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def default_interrupt() -> None:
    """Before the program runs: the interrupt signal's default action. The cases interrupt it,
    and a program keeps an interrupt ignored when it starts with one ignored, as it does when the
    suite itself was started in the background by a shell or under nohup."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def spawn(args, **kwargs) -> subprocess.Popen:
    """The program started in the clean environment with its output on pipes, for the cases that
    talk to it while it runs (signals, reading line by line)."""
    kwargs.setdefault("preexec_fn", default_interrupt)
    return subprocess.Popen([str(BINARY), *args], env=BASE_ENV, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kwargs)


# ---------------------------------------------------------------------------------------------
# Checking a finished run against its row
# ---------------------------------------------------------------------------------------------

def check(case: Case, result: Result, lab: Lab) -> None:
    if case.stdout is not None:
        expected = case.stdout() if isinstance(case.stdout, Deferred) else case.stdout
        expected = expected.render(lab.api) if isinstance(expected, Listing) else expected
        if case.file_size is not None:
            expected = expected[:case.file_size]
        if len(expected) > LONG_OUTPUT and result.stdout != expected:
            _fail_long_output(result.stdout, expected)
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
    if case.held_open:
        _check_held_open(case, result, lab)


def _fail_long_output(got: bytes, expected: bytes) -> None:
    """Says where a long output first parts from the expected one; a diff of whole outputs this
    size would take minutes to make and pages to read."""
    at, end = 0, min(len(got), len(expected))
    while at < end:  # the longest common prefix, by halves
        middle = (at + end + 1) // 2
        if got[:middle] == expected[:middle]:
            at = middle
        else:
            end = middle - 1
    pytest.fail(f"standard output: {len(got)} bytes, expected {len(expected)}; they part at byte "
                f"{at}: got {got[max(0, at - 80):at + 80]!r}, "
                f"expected {expected[max(0, at - 80):at + 80]!r}")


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


def _check_held_open(case: Case, result: Result, lab: Lab) -> None:
    hold = result.hold
    assert hold is not None, "the output was never held"
    assert hold.running, "the program had ended before the hold did"
    for name in case.held_open:
        assert hold.open_connections[name] > 0, f"{name}: no connection open during the hold"
    # The program has ended: its connections close with it, if not before.
    deadline = time.monotonic() + 5
    while (any(lab.servers[name].open_connections for name in case.held_open)
           and time.monotonic() < deadline):
        time.sleep(0.02)
    for name in case.held_open:
        assert lab.servers[name].open_connections == 0, f"{name}: a connection stayed open"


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
