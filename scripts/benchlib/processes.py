"""Starting programs and measuring them: wall and CPU time, page faults, peak resident memory,
callgrind's counts, and the pipe on which a first line is timed."""

from __future__ import annotations

import array
import fcntl
import os
import re
import select
import shutil
import statistics
import subprocess
import sys
import termios
import threading
import time
from dataclasses import dataclass
from pathlib import Path


def log(message: str) -> None:
    print(message, file=sys.stderr, flush=True)


def clean_env(**extra: str) -> dict[str, str]:
    """The environment without proxies or trust-store settings, plus `extra`."""
    dropped = {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "SSL_CERT_FILE",
               "SSL_CERT_DIR", "CURL_CA_BUNDLE", "REQUEST_METHOD"}
    env = {k: v for k, v in os.environ.items() if k.upper() not in dropped}
    env.update(extra)
    return env


def output_of(argv: list[str], env: dict[str, str]) -> str:
    return subprocess.run(argv, env=env, capture_output=True, text=True, timeout=30).stdout


# ------------------------------------------------------------------------------------------------
# Timed runs


@dataclass
class Run:
    wall_ns: int
    cpu_ns: int
    status: int
    faults: int = 0  # minor page faults


def spawn(argv: list[str], env: dict[str, str], stdout: str = os.devnull) -> Run:
    actions = [(os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0),
               (os.POSIX_SPAWN_OPEN, 1, stdout, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600),
               (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0)]
    start = time.perf_counter_ns()
    pid = os.posix_spawn(argv[0], argv, env, file_actions=actions)
    _, status, usage = os.wait4(pid, 0)
    wall = time.perf_counter_ns() - start
    cpu = int((usage.ru_utime + usage.ru_stime) * 1e9)
    # ru_maxrss is not used: a child spawned from this (large) process inherits its resident size
    # until exec, and the kernel counts that in the child's peak. peak_rss() measures instead.
    return Run(wall, cpu, os.waitstatus_to_exitcode(status), usage.ru_minflt)


def peak_rss(argv: list[str], env: dict[str, str], work: Path, stdout: str = os.devnull) -> int:
    """Peak resident bytes of one run, measured by /usr/bin/time: a small process of its own
    forks the program, so nothing of this process's size is counted."""
    report = work / "rss.txt"
    run = spawn(["/usr/bin/time", "-f", "%M", "-o", str(report), *argv], env, stdout)
    if run.status != 0:
        raise SystemExit(f"{argv} failed with status {run.status}")
    return int(report.read_text().split()[-1]) * 1024


@dataclass
class Comparison:
    ours: list[Run]
    peer: list[Run]

    @staticmethod
    def median_ms(runs: list[Run], attr: str) -> float:
        return statistics.median(getattr(r, attr) for r in runs) / 1e6

    def ratio(self, attr: str = "wall_ns") -> float:
        return self.median_ms(self.ours, attr) / self.median_ms(self.peer, attr)

    def faults(self) -> tuple[float, float]:
        return (statistics.median(r.faults for r in self.ours),
                statistics.median(r.faults for r in self.peer))


def compare(ours: list[str], ours_env: dict[str, str], peer: list[str], peer_env: dict[str, str],
            rounds: int, warmup: int) -> Comparison:
    """Runs both `rounds` times, interleaved and alternating which goes first, so that a change in
    the machine's load falls on both alike."""
    for _ in range(warmup):
        spawn(ours, ours_env)
        spawn(peer, peer_env)
    result = Comparison([], [])
    for i in range(rounds):
        if i % 2 == 0:
            result.ours.append(spawn(ours, ours_env))
            result.peer.append(spawn(peer, peer_env))
        else:
            result.peer.append(spawn(peer, peer_env))
            result.ours.append(spawn(ours, ours_env))
    bad = [r.status for r in result.ours + result.peer if r.status != 0]
    if bad:
        raise SystemExit(f"a timed run failed with status {bad[0]}: {ours} / {peer}")
    return result


# ------------------------------------------------------------------------------------------------
# Output on a pipe


class PipeWatch:
    """Standard output of a child on a pipe: what has been read, and how much was written by a
    given moment (read so far plus what waits in the pipe), which does not depend on when this
    process gets round to reading."""

    def __init__(self) -> None:
        self.read_end, self.write_end = os.pipe()
        self.lock = threading.Lock()
        self.seen = b""

    def written(self) -> int:
        with self.lock:
            waiting = array.array("i", [0])
            fcntl.ioctl(self.read_end, termios.FIONREAD, waiting, True)
            return len(self.seen) + waiting[0]

    def read(self) -> bytes:
        with self.lock:
            chunk = os.read(self.read_end, 1 << 16)
            self.seen += chunk
            return chunk


def time_first_bytes(argv: list[str], env: dict[str, str], marks: list[bytes],
                     watch: PipeWatch | None = None) -> tuple[list[int], int]:
    """Starts argv with standard output on a pipe; the perf_counter_ns at which each mark (in
    order) had been read, and the start time."""
    watch = watch or PipeWatch()
    actions = [(os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0),
               (os.POSIX_SPAWN_DUP2, watch.write_end, 1),
               (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0),
               (os.POSIX_SPAWN_CLOSE, watch.read_end)]
    start = time.perf_counter_ns()
    pid = os.posix_spawn(argv[0], argv, env, file_actions=actions)
    os.close(watch.write_end)
    times: list[int] = []
    deadline = time.monotonic() + 20
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([watch.read_end], [], [], 1.0)
            if not ready:
                continue
            chunk = watch.read()
            now = time.perf_counter_ns()
            if not chunk:
                break
            while len(times) < len(marks) and marks[len(times)] in watch.seen:
                times.append(now)
    finally:
        os.close(watch.read_end)
        os.waitpid(pid, 0)
    return times, start


# ------------------------------------------------------------------------------------------------
# valgrind and the dynamic loader


def plain_function_name(frame: str) -> str:
    """'0x11AE8E: (anonymous namespace)::onBody(char*, ...) (in /x)' -> 'onBody'."""
    name = frame.split(": ", 1)[-1]
    name = name.rsplit(" (in ", 1)[0].replace("(anonymous namespace)::", "")
    name = re.sub(r"\[abi:[^\]]*\]", "", name)
    depth, out = 0, []
    for c in name:  # drop template arguments
        depth += c == "<"
        if depth == 0:
            out.append(c)
        depth -= c == ">" and depth > 0
    words = "".join(out).split("(", 1)[0].split()
    return words[-1] if words else name


def callgrind_process(argv: list[str], env: dict[str, str], out: Path,
                      parts: dict[str, str]) -> tuple[int, dict[str, int]] | None:
    """The instructions of a whole run, and the inclusive counts of the functions in `parts`
    under their labels; None when valgrind is missing or the run fails under it."""
    valgrind = shutil.which("valgrind")
    if valgrind is None:
        return None
    run = subprocess.run([valgrind, "--tool=callgrind", f"--callgrind-out-file={out}", *argv],
                         env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    m = re.search(r"Collected : (\d+)", run.stderr)
    if run.returncode != 0 or not m:
        return None
    found: dict[str, int] = {}
    annotate = shutil.which("callgrind_annotate")
    if annotate:
        text = subprocess.run([annotate, "--inclusive=yes", str(out)], capture_output=True,
                              text=True).stdout
        for line in text.splitlines():
            hit = re.match(r"\s*([\d,]+) \(\s*[\d.]+%\)\s+\S*?:(.*?) \[", line)
            if not hit:
                continue
            function = plain_function_name("0x0: " + hit.group(2))
            label = parts.get(function)
            if label and label not in found:
                found[label] = int(hit.group(1).replace(",", ""))
    return int(m.group(1)), found


def top_functions(callgrind_out: Path, count: int = 8) -> list[tuple[str, float]]:
    """The functions with the most instructions of their own, as shares of the total."""
    annotate = shutil.which("callgrind_annotate")
    if annotate is None or not callgrind_out.exists():
        return []
    out = subprocess.run([annotate, str(callgrind_out)], capture_output=True, text=True).stdout
    rows = []
    for line in out.splitlines():
        m = re.match(r"\s*([\d,]+) \(\s*([\d.]+)%\)\s+(\S.*?):(.*?) \[", line)
        if m and "PROGRAM TOTALS" not in line:
            rows.append((plain_function_name("0x0: " + m.group(4)), float(m.group(2))))
        if len(rows) == count:
            break
    return rows


def loader_cycles(argv: list[str]) -> int | None:
    """The dynamic loader's own count of the cycles it spent before main (LD_DEBUG=statistics)."""
    env = clean_env(LD_DEBUG="statistics")
    run = subprocess.run(argv, env=env, capture_output=True, text=True)
    m = re.search(r"total startup time in dynamic loader:\s*([\d,]+) cycles", run.stderr)
    return int(m.group(1).replace(",", "")) if m else None


def libraries(path: str) -> int:
    try:
        out = subprocess.run(["ldd", path], capture_output=True, text=True).stdout
        return sum(1 for line in out.splitlines() if "=>" in line)
    except OSError:
        return 0
