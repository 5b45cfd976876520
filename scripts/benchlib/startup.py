"""Start-up: how long `--status`, `-h`, `--connect` and the querying line of `--servers` take
from the spawn, against C programs that do nothing or write one line (compiled here with cc -O2),
interleaved in random order; and whether the querying line is written before the network
libraries are loaded, from the client's memory map at that write."""

from __future__ import annotations

import random
import shutil
import statistics
import subprocess
from dataclasses import dataclass, field

from .context import SLOW_PATH, Context
from .processes import (clean_env, libraries, loader_cycles, log, mapped_network_libraries,
                        network_libraries, spawn, time_to_line)
from .report import Results, Verdict, met, table, target_text, yes

EMPTY_C = "int main(void) { return 0; }\n"
ONE_LINE_C = ("#include <unistd.h>\n"
              "int main(void) { return write(1, \"one line\\n\", 9) == 9 ? 0 : 1; }\n")
QUERY_MARK = "📡 Querying".encode()
NETWORK_NAMES = "libcurl, libssl, libcrypto, libnghttp2"


@dataclass
class Startup:
    rounds: int
    compiler: str  # the cc that built the floor programs
    # ms from the spawn, one per round: to the exit, or to the first line's arrival on a pipe
    timings: dict[str, list[float]] = field(default_factory=dict)
    # Network libraries mapped when the line arrived on the pipe, one per round (None: the map
    # could not be read). The client runs on while the pipe is read, so these only cross-check.
    query_libs_on_arrival: list[set[str] | None] = field(default_factory=list)
    connect_libs_on_arrival: list[set[str] | None] = field(default_factory=list)
    # Network libraries mapped at the write of the querying line, one per probe run.
    probe_runs: list[set[str]] = field(default_factory=list)
    probe_note: str = ""  # why there are no probe runs
    # The dynamic loader's own cycle count before main, and the libraries ldd lists.
    loader: dict[str, int | None] = field(default_factory=dict)
    libs_ours: int = 0
    libs_curl: int = 0

    def ms(self, name: str) -> float:
        xs = self.timings.get(name, [])
        return statistics.median(xs) if xs else float("nan")

    def ratio(self, name: str, floor: str) -> float:
        return self.ms(name) / self.ms(floor)

    @property
    def probe_clean(self) -> int:
        return sum(1 for libs in self.probe_runs if not libs)

    @property
    def probe_ok(self) -> bool:
        return bool(self.probe_runs) and self.probe_clean == len(self.probe_runs)


RECORD = Startup

# What each timing is, against which floor its verdict is judged, and its target key. Timed to
# the exit: against the empty program, which also ends at once. Timed to a line on a pipe:
# against the program that writes one line, which pays the same pipe and the same wake-up of
# the reader.
JUDGED = [
    ("status", "`vantorel-vpn --status`, to its exit", "empty",
     "start-up --status / empty C program"),
    ("help", "`vantorel-vpn -h`, to its exit", "empty", "start-up -h / empty C program"),
    ("connect", "`vantorel-vpn --connect in-mum-01`, to its first line", "one_line",
     "start-up --connect first line / one-line C program"),
    ("query", "`vantorel-vpn --servers`, to its querying line", "one_line",
     "querying line of --servers / one-line C program"),
]
FLOOR_TEXT = {"empty": "the empty C program's exit", "one_line": "the one-line C program's line"}


def _compile(ctx: Context, name: str, source: str) -> str:
    src, exe = ctx.work / f"{name}.c", ctx.work / name
    src.write_text(source)
    subprocess.run(["cc", "-O2", "-o", str(exe), str(src)], check=True, capture_output=True)
    return str(exe)


def _probe(ctx: Context, result: Startup, runs: int) -> None:
    """The client held at the write of its querying line (bench/write_probe.cpp), its map read
    there: which network libraries it had loaded when it wrote the line."""
    if not ctx.write_probe.exists():
        result.probe_note = "the write probe was not built (it needs Linux)"
        return
    serving = ctx.serving()
    maps = ctx.work / "probe.maps"
    argv = [str(ctx.write_probe), "Querying", str(maps), str(ctx.client), "--servers", "--api",
            serving.api(SLOW_PATH)]
    for _ in range(runs):
        status = spawn(argv, serving.ours_env).status
        if status != 0:
            result.probe_note = (f"the write probe ended with status {status} (3: no querying "
                                 "line; 2: ptrace refused)")
            result.probe_runs.clear()
            return
        result.probe_runs.append(network_libraries(maps.read_text()))


def run(ctx: Context, results: Results) -> Startup:
    serving = ctx.serving()
    empty, one_line = _compile(ctx, "empty", EMPTY_C), _compile(ctx, "one-line", ONE_LINE_C)
    compiler = subprocess.run(["cc", "--version"], capture_output=True,
                              text=True).stdout.splitlines()[0]
    rounds = 9 if ctx.quick else 61
    result = Startup(rounds, compiler)
    client, env = str(ctx.client), serving.ours_env
    query_argv = [client, "--servers", "--api", serving.api(SLOW_PATH)]

    def exit_ms(argv):
        def timed():
            r = spawn(argv, clean_env())
            if r.status != 0:
                raise SystemExit(f"{argv} ended with status {r.status}")
            return r.wall_ns / 1e6
        return timed

    def line_ms(argv, mark=b"", kill=False, libs=None, run_env=None):
        def timed():
            r = time_to_line(argv, run_env or clean_env(), mark, kill,
                             mapped_network_libraries if libs is not None else None)
            if r.line_ns is None:
                raise SystemExit(f"{argv} wrote no line")
            if libs is not None:
                libs.append(r.seen)
            return r.line_ns / 1e6
        return timed

    programs = {
        "empty": exit_ms([empty]),
        "one_line": line_ms([one_line]),
        "cxx": line_ms([str(ctx.first_line_floor)]),
        "curl_version": exit_ms([ctx.curl, "--version"]),
        "status": exit_ms([client, "--status"]),
        "help": exit_ms([client, "-h"]),
        "connect": line_ms([client, "--connect", "in-mum-01"], kill=True,
                           libs=result.connect_libs_on_arrival),
        "query": line_ms(query_argv, QUERY_MARK, kill=True, libs=result.query_libs_on_arrival,
                         run_env=env),
    }
    log(f"start-up: {len(programs)} programs, {rounds} rounds in random order")
    order = random.Random(20261216)
    names = list(programs)
    for name in names:  # warm the page cache
        programs[name]()
    result.query_libs_on_arrival.clear()
    result.connect_libs_on_arrival.clear()
    for _ in range(rounds):
        order.shuffle(names)
        for name in names:
            result.timings.setdefault(name, []).append(programs[name]())
    log("start-up: the querying line's write under the probe")
    _probe(ctx, result, 5 if ctx.quick else 21)
    result.loader = {"ours": loader_cycles([client, "--status"]),
                     "curl": loader_cycles([ctx.curl, "--version"]),
                     "empty": loader_cycles([empty])}
    result.libs_ours, result.libs_curl = libraries(client), libraries(ctx.curl)
    return result


def _clean_count(runs: list[set[str] | None]) -> tuple[int, int]:
    read = [libs for libs in runs if libs is not None]
    return sum(1 for libs in read if not libs), len(read)


def _seen(runs: list[set[str] | None]) -> str:
    names = sorted(set().union(*(libs for libs in runs if libs)))
    return ", ".join(names)


def figures(s: Startup, results: Results) -> list[str]:
    out = [f"\nStart-up: medians of {s.rounds} rounds, each running every program once in random "
           "order; ms from the spawn to the exit, or to the whole first line read from a pipe"]
    rows = [
        ["empty C program (`cc -O2`), to its exit", f"{s.ms('empty'):.2f}", "", "", "", ""],
        ["C program writing one line, to the line", f"{s.ms('one_line'):.2f}", "", "", "", ""],
        ["C++ runtime and utf8proc, no libcurl (bench/first_line_floor.cpp), to its line",
         f"{s.ms('cxx'):.2f}", "", "", "", ""],
        ["`curl --version`, to its exit", f"{s.ms('curl_version'):.2f}", "", "", "", ""],
    ]
    for key, label, floor, _ in JUDGED:
        rows.append([label, f"{s.ms(key):.2f}", f"{s.ratio(key, floor):.2f}x",
                     f"{s.ratio(key, 'empty'):.2f}x", target_text("startup") + "x",
                     yes(met("startup", s.ratio(key, floor)))])
    out.append(table(rows, ["program", "ms", "/ floor", "/ empty program", "target", ""]))
    out.append("Floors: exits against the empty program's exit, lines against the one-line "
               f"program's line; both built with {s.compiler}. --status / curl --version: "
               f"{s.ratio('status', 'curl_version'):.2f}x")
    clean, read = _clean_count(s.query_libs_on_arrival)
    line = (f"Network libraries ({NETWORK_NAMES}) mapped at the querying line's write (held "
            "there under ptrace): ")
    if s.probe_runs:
        line += (f"none in {s.probe_clean} of {len(s.probe_runs)} runs"
                 + (f" (seen: {_seen(s.probe_runs)})" if s.probe_clean < len(s.probe_runs)
                    else ""))
    else:
        line += s.probe_note
    line += f"; read when the line arrived on the pipe: none in {clean} of {read}"
    c_clean, c_read = _clean_count(s.connect_libs_on_arrival)
    line += f"; at --connect's first line: none in {c_clean} of {c_read}"
    out.append(line)
    lo, lc, le = s.loader.get("ours"), s.loader.get("curl"), s.loader.get("empty")
    if lo and lc and le:
        out.append(f"Dynamic loader before main (LD_DEBUG=statistics, its own cycle count): ours "
                   f"{lo:,} cycles, {s.libs_ours} libraries (ldd); curl {lc:,} cycles, "
                   f"{s.libs_curl} libraries; the empty program {le:,} cycles")
    return out


def warnings(s: Startup, results: Results) -> list[str]:
    if s.probe_note:
        return [f"the querying line's write was not checked: {s.probe_note}"]
    return []


def verdicts(s: Startup, results: Results) -> list[Verdict]:
    out = []
    lo, le = s.loader.get("ours"), s.loader.get("empty")
    c_clean, c_read = _clean_count(s.connect_libs_on_arrival)
    loaded_at_start = c_read > 0 and c_clean == 0
    cxx = s.ms("cxx")
    start = (f" Before main the dynamic loader maps the {s.libs_ours} libraries ldd lists for "
             "the client" + (f" ({lo:,} cycles by its own count, {le:,} for the empty program)"
                             if lo and le else "") + ".")
    if loaded_at_start:
        start += (f" The network stack is among them: {_seen(s.connect_libs_on_arrival)} were "
                  "mapped at --connect's first line in every run, though only the listing uses "
                  "them.")
    start += (" A program with the client's other libraries but not the network stack "
              "(bench/first_line_floor.cpp: utf8proc, and the C++ runtime linked as the client "
              f"links it) writes its line at {cxx:.2f} ms ({cxx / s.ms('one_line'):.2f}x the "
              "one-line program)" + (": where a client that loaded the network stack only for "
              "the listing would start." if loaded_at_start else ": the client, which loads "
              "libcurl only when a listing starts, starts where it does."))
    for key, _, floor, figure in JUDGED:
        ratio = s.ratio(key, floor)
        why = f"{s.ms(key):.2f} ms against {s.ms(floor):.2f} ms for {FLOOR_TEXT[floor]}"
        why += ("." if floor == "empty" else
                f" ({s.ratio(key, 'empty'):.2f}x the empty program's exit, "
                f"{s.ms('empty'):.2f} ms).")
        if key == "status":
            why += (f" --status writes fixed text and exits; curl --version, which loads the "
                    f"same libcurl and asks it for versions, takes {s.ms('curl_version'):.2f} "
                    f"ms ({s.ratio('status', 'curl_version'):.2f}x). Nearly all of it is "
                    "process start." + start)
        elif key == "help":
            why += (" -h writes the usage text on standard error and exits; its start is that "
                    "of --status.")
        elif key == "connect":
            why += (" Its first line is the banner's rule; the program never ends by itself "
                    "and is killed at that line. It is judged against the one-line program, "
                    "not the empty one, because both are timed to a line read from a pipe, the "
                    "reader's wake-up included, which a time to exit is not. Its start is that "
                    "of --status.")
        else:
            why += (" The line follows the banner, whose first line --connect shows at "
                    f"{s.ms('connect'):.2f} ms; the server holds its answer and the client is "
                    "killed once the line is read. Judged against the one-line program for the "
                    "same reason as --connect. Its start is that of --status.")
        out.append(Verdict(figure, f"{ratio:.2f}x", target_text("startup") + "x",
                           met("startup", ratio), why))

    clean, read = _clean_count(s.query_libs_on_arrival)
    if s.probe_runs:
        why = (f"In {s.probe_clean} of {len(s.probe_runs)} runs none of {NETWORK_NAMES} was "
               "mapped when the client wrote its querying line. bench/write_probe.cpp runs the "
               "client under ptrace, holds it at the end of the write that completes the line "
               "and copies /proc/PID/maps there, then kills it; a map read when the line "
               "arrives on the pipe instead races with the client, which goes on loading in "
               f"the meantime (read that way: none in {clean} of {read} runs).")
        if s.probe_clean < len(s.probe_runs):
            why += f" Mapped at the write: {_seen(s.probe_runs)}."
            if loaded_at_start:
                why += " They are loaded before main, with the executable."
        value = f"{s.probe_clean}/{len(s.probe_runs)} runs"
        target = f"{len(s.probe_runs)}/{len(s.probe_runs)}"
    else:
        why = f"Not checked: {s.probe_note}."
        value, target = "not checked", "all runs"
    out.append(Verdict("querying line written before the network libraries are loaded", value,
                       target, s.probe_ok, why))
    return out


def compared(s: Startup, results: Results) -> list[str]:
    return [
        "- Start-up: the floors are two C programs compiled at run time with `cc -O2` into the "
        "work folder, one that returns at once and one that writes one line with write(2) and "
        "returns; every program of a round is started with `posix_spawn`, in an order shuffled "
        "for each round. `--status`, `-h` and the empty program are timed to their exit with "
        "standard output on /dev/null; `--connect` and the querying line of `--servers` (against "
        "the server route that holds its answer 300 ms) are timed to their line read from a "
        "pipe, then killed, as is the one-line program's line.",
    ]


def server_commands(s: Startup, results: Results) -> list[str]:
    return ["SSL_CERT_FILE=ca.pem build-bench/bench/vantorel-bench-write-probe Querying maps.txt "
            "build-bench/vantorel-vpn --servers --api https://127.0.0.1:PORT/slow/api/v1"
            "   # its map at the querying line",
            "LD_DEBUG=statistics build-bench/vantorel-vpn --status"]
