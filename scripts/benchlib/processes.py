"""Starting programs and measuring them: wall and CPU time, page faults, peak resident memory,
callgrind's counts, and the pipe on which a first line is timed."""

from __future__ import annotations

import os
import re
import select
import shutil
import signal
import statistics
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Iterator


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
    cpu_ns: int  # user and system
    status: int
    faults: int = 0  # minor page faults
    user_ns: int = 0
    system_ns: int = 0


def spawn(argv: list[str], env: dict[str, str], stdout: str = os.devnull) -> Run:
    actions = [(os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0),
               (os.POSIX_SPAWN_OPEN, 1, stdout, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600),
               (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0)]
    start = time.perf_counter_ns()
    pid = os.posix_spawn(argv[0], argv, env, file_actions=actions)
    _, status, usage = os.wait4(pid, 0)
    wall = time.perf_counter_ns() - start
    user, system = int(usage.ru_utime * 1e9), int(usage.ru_stime * 1e9)
    # ru_maxrss is not used: a child spawned from this (large) process inherits its resident size
    # until exec, and the kernel counts that in the child's peak. memory_use() measures instead.
    return Run(wall, user + system, os.waitstatus_to_exitcode(status), usage.ru_minflt, user,
               system)


PAGE_SIZE = os.sysconf("SC_PAGE_SIZE")


@dataclass
class MemoryUse:
    peak_rss: int  # bytes
    minor_faults: int
    wall_ns: int  # of the run under /usr/bin/time

    @property
    def touched(self) -> int:
        """Bytes of memory the run touched for the first time, taking a minor fault as one page:
        true of a run made with small pages only (memory_use's `small_pages`)."""
        return self.minor_faults * PAGE_SIZE


# Starts the rest of its arguments with transparent huge pages turned off for them and their
# children (the setting survives exec): each minor fault then stands for one small page.
SMALL_PAGES = [sys.executable, "-c",
               "import ctypes, os, sys; ctypes.CDLL(None).prctl(41, 1, 0, 0, 0); "
               "os.execv(sys.argv[1], sys.argv[1:])"]


def memory_use(argv: list[str], env: dict[str, str], work: Path, stdout: str = os.devnull,
               small_pages: bool = False) -> MemoryUse:
    """Peak resident bytes and minor page faults of one run, measured by /usr/bin/time: a small
    process of its own forks the program, so nothing of this process's size is counted. With
    `small_pages`, the run may not use transparent huge pages (PR_SET_THP_DISABLE), so that its
    faults count the pages it touched."""
    report = work / "rss.txt"
    timed = ["/usr/bin/time", "-f", "%M %R", "-o", str(report), *argv]
    run = spawn([*SMALL_PAGES, *timed] if small_pages else timed, env, stdout)
    if run.status != 0:
        raise SystemExit(f"{argv} failed with status {run.status}")
    peak_kib, faults = report.read_text().split()[-2:]
    return MemoryUse(int(peak_kib) * 1024, int(faults), run.wall_ns)


def transparent_huge_pages() -> str:
    """The kernel's setting for transparent huge pages: always, madvise or never."""
    try:
        text = Path("/sys/kernel/mm/transparent_hugepage/enabled").read_text()
    except OSError:
        return "unknown"
    m = re.search(r"\[(\w+)\]", text)
    return m.group(1) if m else "unknown"


@dataclass
class Comparison:
    ours: list[Run]
    peer: list[Run]

    @staticmethod
    def median_ms(runs: list[Run], attr: str) -> float:
        return statistics.median(getattr(r, attr) for r in runs) / 1e6

    def ratio(self, attr: str = "wall_ns") -> float:
        return self.median_ms(self.ours, attr) / self.median_ms(self.peer, attr)

    def pair_ratio(self, attr: str = "wall_ns") -> float:
        """The median of each pair's own ratio: a change of load between pairs drops out."""
        return statistics.median(getattr(a, attr) / getattr(b, attr)
                                 for a, b in zip(self.ours, self.peer))

    def faults(self) -> tuple[float, float]:
        return (statistics.median(r.faults for r in self.ours),
                statistics.median(r.faults for r in self.peer))


def compare(ours: list[str], ours_env: dict[str, str], peer: list[str], peer_env: dict[str, str],
            pairs: int, warmup: int, first: int = 0) -> Comparison:
    """Runs both `pairs` times, interleaved and alternating which goes first, so that a change in
    the machine's load falls on both alike. `first` is the number of the first pair: a series
    measured in several calls goes on alternating where the last call stopped."""
    for _ in range(warmup):
        spawn(ours, ours_env)
        spawn(peer, peer_env)
    result = Comparison([], [])
    for i in range(first, first + pairs):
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


@dataclass
class LineRun:
    line_ns: int | None  # from the spawn to the line's arrival on the pipe; None if it never came
    seen: object = None  # what `at_line` returned


def time_to_line(argv: list[str], env: dict[str, str], mark: bytes = b"", kill: bool = False,
                 at_line: Callable[[int], object] | None = None,
                 timeout: float = 20.0) -> LineRun:
    """Starts argv with standard output on a pipe and times its first line that holds `mark`,
    from the spawn to the moment the whole line has been read. `at_line(pid)` runs right then,
    while the program still runs. With `kill` the program is killed after that (for one that
    never ends by itself); otherwise its output is drained and it is waited for."""
    read_end, write_end = os.pipe()
    actions = [(os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0),
               (os.POSIX_SPAWN_DUP2, write_end, 1),
               (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0),
               (os.POSIX_SPAWN_CLOSE, read_end)]
    start = time.perf_counter_ns()
    pid = os.posix_spawn(argv[0], argv, env, file_actions=actions)
    os.close(write_end)
    result = LineRun(None)
    seen = b""
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([read_end], [], [], 1.0)
            if not ready:
                continue
            chunk = os.read(read_end, 1 << 16)
            now = time.perf_counter_ns()
            if not chunk:
                break
            if result.line_ns is None:
                seen += chunk
                at = seen.find(mark)
                if at >= 0 and b"\n" in seen[at:]:
                    result.line_ns = now - start
                    if at_line is not None:
                        result.seen = at_line(pid)
                    if kill:
                        break
    finally:
        if kill or time.monotonic() >= deadline:
            os.kill(pid, signal.SIGKILL)
        os.close(read_end)
        os.waitpid(pid, 0)
    return result


# The libraries of the network stack: the HTTP client and what it brings for TLS and HTTP/2.
NETWORK_LIBRARY = re.compile(r"/(libcurl|libssl|libcrypto|libnghttp2)[.-][^/]*$")


def network_libraries(maps: str) -> set[str]:
    """The network-stack libraries mapped in a /proc/PID/maps text, by file name."""
    found = set()
    for line in maps.splitlines():
        fields = line.split(None, 5)
        if len(fields) == 6 and NETWORK_LIBRARY.search(fields[5]):
            found.add(os.path.basename(fields[5].strip()))
    return found


def mapped_network_libraries(pid: int) -> set[str] | None:
    """network_libraries of a running process; None when its map could not be read."""
    try:
        return network_libraries(Path(f"/proc/{pid}/maps").read_text())
    except OSError:
        return None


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
    # 'dlopen@@GLIBC_2.34' -> 'dlopen': the symbol version is no part of the name.
    return (words[-1] if words else name).split("@", 1)[0] or name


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


def callgrind_calls(out: Path) -> dict[str, set[str]]:
    """Who calls whom in a callgrind output file, by plain function name: callgrind_annotate's
    inclusive counts say how much runs under a function, this says whether one part runs
    inside another."""
    names: dict[str, str] = {}  # callgrind writes a name once, then only its number
    calls: dict[str, set[str]] = {}
    caller = None
    try:
        text = out.read_text(errors="replace")
    except OSError:
        return calls
    for line in text.splitlines():
        key, eq, rest = line.partition("=")
        if not eq or key not in ("fn", "cfn"):
            continue
        m = re.match(r"\((\d+)\)(?: (.*))?$", rest)
        if m:
            if m.group(2):
                names[m.group(1)] = m.group(2)
            rest = names.get(m.group(1), rest)
        name = plain_function_name("0x0: " + rest)
        if key == "fn":
            caller = name
        elif caller is not None:
            calls.setdefault(caller, set()).add(name)
    return calls


# A function in a callgrind output file: the object it lives in, and its name as callgrind wrote
# it (demangled; an address where the object has no symbol for it).
Function = tuple[str, str]


@dataclass
class CallGraph:
    """A callgrind output file read whole: each function's own instructions, and for each call
    from one function to another the instructions of those calls, callees included."""
    own: dict[Function, int]
    calls: dict[tuple[Function, Function], int]

    @property
    def total(self) -> int:
        return sum(self.own.values())


_NAME_KIND = {"ob": "ob", "cob": "ob", "fl": "fl", "fi": "fl", "fe": "fl", "cfi": "fl",
              "cfl": "fl", "fn": "fn", "cfn": "fn"}


@dataclass
class CallgrindCost:
    """One cost line of a callgrind output file: a function's own instructions at `address`, or,
    with `callee`, the instructions of its calls from there, the callee's included."""
    function: Function
    address: int | None  # None unless callgrind ran with --dump-instr=yes
    cost: int
    callee: Function | None = None


def callgrind_costs(out: Path) -> Iterator[CallgrindCost]:
    """Reads callgrind's format: `fn=` opens a function in the current `ob=`; a cost line is its
    own cost, unless it follows `calls=`, when it is the inclusive cost of the call to the last
    `cfn=`, whose object is the last `cob=` given since the previous `cfn=`, or else the
    caller's. Names may be given once as `(N) name` and then as `(N)` alone. A position may be
    written as `+N`, `-N` or `*` against the last cost line's (a `calls=` line's target is
    written that way too, but is not a cost line's position)."""
    names: dict[str, dict[str, str]] = {"ob": {}, "fl": {}, "fn": {}}

    def name(kind: str, text: str) -> str:
        m = re.match(r"\((\d+)\)(?: (.*))?$", text)
        if not m:
            return text
        if m.group(2) is not None:
            names[kind][m.group(1)] = m.group(2)
        return names[kind].get(m.group(1), text)

    columns = ["line"]
    last = [0]
    obj = function = ""
    callee_obj: str | None = None
    callee: Function = ("", "")
    in_call = False
    with out.open(errors="replace") as lines:
        for line in lines:
            line = line.rstrip("\n")
            if not line or line[0] == "#":
                continue
            if line[0].isdigit() or line[0] in "+-*":
                fields = line.split()
                for i, field in enumerate(fields[:len(columns)]):
                    if field == "*":
                        continue
                    if field[0] in "+-":
                        last[i] += int(field)
                    else:
                        last[i] = int(field, 0)
                cost = int(fields[len(columns)]) if len(fields) > len(columns) else 0
                address = last[columns.index("instr")] if "instr" in columns else None
                yield CallgrindCost((obj, function), address, cost, callee if in_call else None)
                in_call = False
                continue
            key, eq, rest = line.partition("=")
            if eq and key in _NAME_KIND:
                value = name(_NAME_KIND[key], rest)
                if key == "ob":
                    obj = value
                elif key == "fn":
                    function = value
                elif key == "cob":
                    callee_obj = value
                elif key == "cfn":
                    callee = (callee_obj if callee_obj is not None else obj, value)
                    callee_obj = None
            elif eq and key == "calls":
                in_call = True
            elif line.startswith("positions:"):
                columns = line.split()[1:]
                last = [0] * len(columns)


def read_call_graph(out: Path,
                    place: Callable[[Function, int | None], Function] | None = None) -> CallGraph:
    """The call graph of a callgrind output file. `place` may book a function's costs at an
    address under another name: the function inlined there, which a file made with
    --dump-instr=yes lets one look up."""
    own: dict[Function, int] = {}
    calls: dict[tuple[Function, Function], int] = {}
    for c in callgrind_costs(out):
        where = place(c.function, c.address) if place else c.function
        if c.callee is None:
            own[where] = own.get(where, 0) + c.cost
        else:
            calls[(where, c.callee)] = calls.get((where, c.callee), 0) + c.cost
    return CallGraph(own, calls)


def inlined_frames(executable: str, addresses: set[int]) -> dict[int, list[str]]:
    """For each address of `executable`, the functions whose code it is, the innermost inlined
    one first and the function it was inlined into last (addr2line, from the debugging
    information); empty without it."""
    addr2line = shutil.which("addr2line")
    if addr2line is None or not addresses:
        return {}
    ordered = sorted(addresses)
    run = subprocess.run([addr2line, "-e", executable, "-a", "-f", "-i", "-C"],
                         input="".join(f"{a:#x}\n" for a in ordered), capture_output=True,
                         text=True)
    frames: dict[int, list[str]] = {}
    current: list[str] | None = None
    lines = run.stdout.splitlines()
    i = 0
    while i < len(lines):
        if lines[i].startswith("0x"):
            current = frames.setdefault(int(lines[i], 16), [])
            i += 1
            continue
        if current is not None and lines[i] != "??":
            current.append(lines[i])
        i += 2  # the function, then its file and line
    return frames


def attribute(graph: CallGraph, part_of: Callable[[Function], str | None],
              outermost: str) -> dict[str, int]:
    """Every instruction of the run given to one part: a function that `part_of` names a part
    gives its own instructions to that part; any other function shares its own among the parts
    of its callers, in proportion to what each caller's calls of it cost. So an instruction goes
    to the innermost named function it ran under (memcpy inside zlib is zlib's, zlib inside
    libcurl is zlib's), and what ran under no named function at all to `outermost`.

    Where an unnamed function is reached through several parts, the share of each is taken from
    the calls into it, not from the calls its own callees come from: exact for the functions that
    named ones call directly, an estimate deeper down."""
    callers: dict[Function, list[tuple[Function, float]]] = {}
    into: dict[Function, int] = {}
    for (caller, callee), cost in graph.calls.items():
        if caller != callee and cost > 0:
            into[callee] = into.get(callee, 0) + cost
    for (caller, callee), cost in graph.calls.items():
        if caller != callee and cost > 0:
            callers.setdefault(callee, []).append((caller, cost / into[callee]))
    named = {f: part_of(f) for f in set(graph.own) | set(into)}
    parts = sorted({p for p in named.values() if p is not None} | {outermost})
    index = {p: i for i, p in enumerate(parts)}

    def alone(part: str) -> list[float]:
        shares = [0.0] * len(parts)
        shares[index[part]] = 1.0
        return shares

    # Each function's shares among the parts, made exact by going round until nothing moves;
    # recursion only makes that take a few more turns.
    shares = {f: alone(p if p is not None else outermost) for f, p in named.items()}
    unnamed = [f for f, p in named.items() if p is None and f in callers]
    for _ in range(200):
        moved = 0.0
        for f in unnamed:
            new = [0.0] * len(parts)
            for caller, weight in callers[f]:
                for i, share in enumerate(shares[caller]):
                    new[i] += weight * share
            moved = max(moved, max(abs(a - b) for a, b in zip(new, shares[f])))
            shares[f] = new
        if moved < 1e-9:
            break
    totals = [0.0] * len(parts)
    for f, cost in graph.own.items():
        for i, share in enumerate(shares[f]):
            totals[i] += cost * share
    return {p: round(totals[index[p]]) for p in parts}


def runs_inside(calls: dict[str, set[str]], outer: str, inner: str) -> bool:
    """Whether `inner` is called, at any depth, from `outer`."""
    seen, todo = {outer}, [outer]
    while todo:
        for callee in calls.get(todo.pop(), ()):
            if callee == inner:
                return True
            if callee not in seen:
                seen.add(callee)
                todo.append(callee)
    return False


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
