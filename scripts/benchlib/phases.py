"""Where the time of a whole run goes, against curl's: one listing of the 100,000-server document
and curl's fetch of the same URL under callgrind, every instruction given to the part of the run
it belongs to (the dynamic loader, TLS, libcurl, gunzip, decoding, the table, the writes, the
rest), turned into milliseconds at each program's own rate of instructions per second of user
CPU time in the timed whole runs; beside them what the kernel took (system CPU time) and the
time spent waiting, from the same timed runs."""

from __future__ import annotations

import functools
import os
import re
import shutil
import statistics
import subprocess
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

from .context import Context, plain_path
from .processes import (CallGraph, Function, attribute, callgrind_costs, inlined_frames, log,
                        plain_function_name, read_call_graph)
from .report import Results, table
from .whole_runs import WholeRuns, listing_rows

COUNT = 100000  # servers in the document of the runs broken down

LOADER = "dynamic loader (ld.so: libraries, symbols, dlopen)"
TLS = "TLS (libssl, libcrypto)"
TRANSFER = "HTTP transfer (libcurl)"
GUNZIP = "gunzip (the inflate of zlib, or of ISA-L for a large body)"
DECODE = "decode (json::Reader, decodeServerResponse)"
FORMAT = "format the table (printLiveTable and its helpers)"
WRITE = "write standard output (writeOut, fwrite)"
OWN = "the program's other code"
OTHER_LIBRARIES = "other libraries"
OUTERMOST = "C library outside all of these (start, exit)"
PARTS = [LOADER, TLS, TRANSFER, GUNZIP, DECODE, FORMAT, WRITE, OWN, OTHER_LIBRARIES, OUTERMOST]

# What marks a part: a function's plain name, or the object it lives in. The first rule that
# holds names the part; a function no rule names belongs to whatever part called it, so memcpy
# called by zlib is gunzip and zlib called by libcurl too (processes.attribute). Only a part's
# outermost functions need naming: a renamed helper inside the decoder stays the decoder's. Code
# inlined into another function counts as the function it was written in, found from the
# debugging information (the bench build has it; -g leaves the code as it is).
NAMED = [
    (WRITE, re.compile(r"^(writeOut|writeAll|fwrite|fwrite_unlocked|_IO_fwrite)$")),
    (DECODE, re.compile(r"^(json::|decodeServerResponse$|isUsable$)")),
    (FORMAT, re.compile(r"^(printLiveTable|appendRow|appendWithoutControls|appendPadding|"
                        r"tableHeading)$")),
]
IN_OBJECT = [
    (LOADER, re.compile(r"/ld-linux[^/]*$")),
    (TLS, re.compile(r"/lib(ssl|crypto)\.so[^/]*$")),
    (TRANSFER, re.compile(r"/libcurl\.so[^/]*$")),
    (GUNZIP, re.compile(r"/lib(z|isal)\.so[^/]*$")),
]
# Libraries whose functions belong to their callers: the C library's copies and allocations, the
# C++ runtime's, utf8proc's width tables, which the table's padding asks, and the slowed clock.
SHARED = re.compile(r"/(lib(c|m|stdc\+\+|gcc_s|utf8proc)\.so|vantorel-bench-slow-clock\.so)[^/]*$")
# The C++ runtime linked into the executable (operator new, std::string's growth, unwinding)
# works for its callers, as the shared one does; "(below main)" is callgrind's name for the C
# library's start of the process.
RUNTIME = re.compile(r"^(std::|__|_|operator\b|\()")


def _runtime(raw: str) -> bool:
    return bool(RUNTIME.match(plain_function_name("0x0: " + raw))) or "operator new" in raw \
        or "operator delete" in raw


class Parts:
    """The rules above for one run of `executable`. Its own functions belong to their callers
    too, but those called from outside it, main and the callbacks libraries call, begin the
    part that is the program's own code: all of it that is no other part."""

    def __init__(self, executable: str, graph: CallGraph | None = None):
        self.mine = in_executable(executable)
        self.entries = set() if graph is None else {
            callee for caller, callee in graph.calls
            if self.own(callee) and not self.own(caller) and not _runtime(callee[1])}

    def own(self, function: Function) -> bool:
        return self.mine(function[0])

    def __call__(self, function: Function) -> str | None:
        obj, raw = function
        name = plain_function_name("0x0: " + raw)
        for label, pattern in NAMED:
            if pattern.search(name):
                return label
        for label, pattern in IN_OBJECT:
            if pattern.search(obj):
                return label
        if self.own(function):
            return OWN if function in self.entries else None
        if obj.endswith("???") or SHARED.search(obj):
            return None
        return OTHER_LIBRARIES if ".so" in obj else None


def in_executable(executable: str) -> Callable[[str], bool]:
    """Whether an object callgrind names is `executable` (by its real path, asked once each)."""
    real = os.path.realpath(executable)
    return functools.cache(lambda obj: bool(obj) and os.path.realpath(obj) == real)


def call_graph(out: Path, executable: str) -> tuple[CallGraph, bool]:
    """The call graph of a run of `executable`, whose costs at an address inlined from a function
    that names a part are booked under that function; and whether the executable's debugging
    information told where code was inlined."""
    mine = in_executable(executable)
    frames = inlined_frames(executable, {c.address for c in callgrind_costs(out)
                                         if c.address is not None and mine(c.function[0])})
    naming = Parts(executable)

    def place(function: Function, address: int | None) -> Function:
        if address is None or not mine(function[0]):
            return function
        inlined = frames.get(address, [])[:-1]  # the last is the function itself
        return next(((function[0], f) for f in inlined if naming((function[0], f)) is not None),
                    function)
    return read_call_graph(out, place), any(frames.values())


@dataclass
class Program:
    """One program's run broken down, and its times in the timed whole runs."""
    name: str
    instructions: int
    parts: dict[str, int]  # label -> instructions
    user_ms: float  # medians of the timed whole runs at COUNT servers
    system_ms: float
    wall_ms: float
    inlining_known: bool  # whether its debugging information told where code was inlined

    @property
    def per_second(self) -> float:
        """Instructions per second of user CPU time: what turns a part's count into time."""
        return self.instructions / (self.user_ms / 1000) if self.user_ms else float("nan")

    def ms(self, label: str) -> float:
        return self.parts.get(label, 0) / self.per_second * 1000

    @property
    def waiting_ms(self) -> float:
        return self.wall_ms - self.user_ms - self.system_ms


@dataclass
class Phases:
    count: int
    document_bytes: int
    ours: Program | None = None
    curl: Program | None = None
    note: str = ""  # why there is no breakdown
    commands: list[str] = field(default_factory=list)


RECORD = Phases
NEEDS = ["whole_runs"]


def _callgrind(ctx: Context, argv: list[str], env: dict[str, str], out: Path) -> str | None:
    """Runs argv under callgrind, its clocks slowed (see bench/slow_clock.cpp); its standard
    output, or None when valgrind is missing or the run failed."""
    valgrind = shutil.which("valgrind")
    if valgrind is None:
        return None
    run = subprocess.run([valgrind, "--tool=callgrind", "--dump-instr=yes",
                          f"--callgrind-out-file={out}", *argv],
                         env=ctx.valgrind_env(env), capture_output=True, text=True, timeout=900)
    return run.stdout if run.returncode == 0 and out.exists() else None


def _program(name: str, out: Path, executable: str, w: WholeRuns, ours: bool) -> Program:
    graph, inlining_known = call_graph(out, executable)
    row = w.row(COUNT)
    runs = row.runs.ours if ours else row.runs.peer
    median = lambda attr: statistics.median(getattr(r, attr) for r in runs) / 1e6  # noqa: E731
    return Program(name, graph.total, attribute(graph, Parts(executable, graph), OUTERMOST),
                   median("user_ns"), median("system_ns"), median("wall_ns"), inlining_known)


def run(ctx: Context, results: Results) -> Phases:
    serving = ctx.serving()
    w = results[WholeRuns]
    result = Phases(COUNT, serving.scale_bytes[COUNT])
    if not ctx.slow_clock.exists():
        result.note = f"{ctx.slow_clock.name} was not built (it needs Linux): no breakdown"
        return result
    path = plain_path(COUNT)
    ours_argv = [str(ctx.client), "--servers", "--api", serving.api(path)]
    curl_argv = ctx.curl_argv(serving.url(path))
    log(f"phases: callgrind, --servers and curl at {COUNT:,} servers")
    ours_out, curl_out = ctx.work / "phases.ours.out", ctx.work / "phases.curl.out"
    listing = _callgrind(ctx, ours_argv, serving.ours_env, ours_out)
    if listing is None or _callgrind(ctx, curl_argv, serving.peer_env, curl_out) is None:
        result.note = "valgrind is missing or a run failed under it: no breakdown"
        return result
    fetched, rows = listing_rows(listing)
    if not fetched or rows != COUNT:
        result.note = (f"the listing under callgrind printed {rows:,} rows, not {COUNT:,}"
                       + ("" if fetched else " (it fell back to its built-in list)")
                       + ": no breakdown")
        return result
    log("phases: reading the call graphs")
    result.ours = _program("ours", ours_out, str(ctx.client), w, True)
    result.curl = _program("curl", curl_out, ctx.curl, w, False)
    return result


def figures(p: Phases, results: Results) -> list[str]:
    head = (f"\nWhere the time of a whole run goes, {p.count:,} servers ({p.document_bytes:,} "
            "bytes): callgrind's instructions of one run of each, every instruction given to "
            "the innermost part it ran in, turned into ms at the program's own instructions per "
            "second of user CPU time in the timed runs above; kernel and waiting from the same "
            "timed runs (medians)")
    if p.ours is None or p.curl is None:
        return [head, f"No breakdown: {p.note}"]
    o, c = p.ours, p.curl
    rows = []
    for label in PARTS:
        if not o.parts.get(label) and not c.parts.get(label):
            continue
        rows.append([label, f"{o.parts.get(label, 0):,}", f"{o.ms(label):.1f}",
                     f"{c.parts.get(label, 0):,}", f"{c.ms(label):.1f}",
                     f"{o.ms(label) - c.ms(label):+.1f}"])
    rows.append(["user CPU, all of the above", f"{o.instructions:,}", f"{o.user_ms:.1f}",
                 f"{c.instructions:,}", f"{c.user_ms:.1f}", f"{o.user_ms - c.user_ms:+.1f}"])
    rows.append(["kernel (system CPU: system calls, page faults)", "", f"{o.system_ms:.1f}", "",
                 f"{c.system_ms:.1f}", f"{o.system_ms - c.system_ms:+.1f}"])
    rows.append(["waiting (wall less CPU: the server, the network, the scheduler)", "",
                 f"{o.waiting_ms:.1f}", "", f"{c.waiting_ms:.1f}",
                 f"{o.waiting_ms - c.waiting_ms:+.1f}"])
    rows.append(["wall", "", f"{o.wall_ms:.1f}", "", f"{c.wall_ms:.1f}",
                 f"{o.wall_ms - c.wall_ms:+.1f}"])
    return [head, table(rows, ["part", "ours instructions", "ours ms", "curl instructions",
                               "curl ms", "ours - curl ms"]),
            f"Instructions per second of user CPU time: ours {o.per_second / 1e9:.2f} billion, "
            f"curl {c.per_second / 1e9:.2f} billion. One rate per program puts the same time on "
            "every instruction, where zlib's tight loops run more of them in a second than a "
            "decoder's branches and fresh memory: the counts are exact, the ms estimates, and "
            "the kernel's share (page faults above all) is in its own row"
            + ("" if o.inlining_known else ". The client was built without debugging "
               "information: code inlined into a function counts as that function's, so the "
               "table's loop, inlined into fetchAndListServers, is the program's other code "
               "(make bench builds with -g)")]


def warnings(p: Phases, results: Results) -> list[str]:
    return [f"no breakdown of a whole run: {p.note}"] if p.note else []


def compared(p: Phases, results: Results) -> list[str]:
    return [
        f"- Where the time goes: `--servers` and curl fetching the {p.count:,}-server document "
        "once each under callgrind (`--dump-instr=yes`), with `bench/slow_clock.cpp` preloaded "
        "into both so that the client's five-second limit holds under valgrind's slowdown. A "
        "function's own instructions go to a part by its name (`json::*` and "
        "`decodeServerResponse` decode, `printLiveTable` and the row helpers format, `writeOut` "
        "and `fwrite` write) or by its library (ld.so, libssl and libcrypto, libcurl, zlib or ISA-L); "
        "code inlined into another function counts as the function it was written in (addr2line "
        "on the bench build's debugging information); any other function, such as memcpy, "
        "malloc or a helper of the decoder, shares its instructions among the parts of its "
        "callers in proportion to what their calls of it cost. The program's other code is what "
        "runs under main and under the executable's callbacks from its libraries in no other "
        "part: for ours the options, the banner and the fetch around libcurl, for curl its tool. "
        "A part's ms are its instructions at the program's instructions per second of user CPU "
        "time in the timed runs; the kernel's time and the wait are those runs' own.",
    ]


def server_commands(p: Phases, results: Results) -> list[str]:
    return [
        "LD_PRELOAD=build-bench/bench/vantorel-bench-slow-clock.so SSL_CERT_FILE=ca.pem valgrind "
        "--tool=callgrind build-bench/vantorel-vpn --servers --api "
        f"https://127.0.0.1:PORT/{p.count}/api/v1 > /dev/null",
    ]
