"""First line: when the banner and the querying line reach a pipe, against when the request
reaches a server that delays its answer; what process start alone costs, by three programs
that print at once; the dynamic loader's own count of its work."""

from __future__ import annotations

import statistics
from dataclasses import dataclass, field

from .context import FIRST_LINE_DELAY, SLOW_PATH, Context
from .processes import PipeWatch, clean_env, libraries, loader_cycles, log, time_first_bytes
from .report import Results, Verdict, met, table, target_text, yes


@dataclass
class FirstLine:
    # ms after the program was started, one per run
    first_byte_ms: list[float] = field(default_factory=list)
    query_line_ms: list[float] = field(default_factory=list)
    connected_ms: list[float] = field(default_factory=list)
    requested_ms: list[float] = field(default_factory=list)
    answered_ms: list[float] = field(default_factory=list)  # the table's footer arrived
    peer_first_byte_ms: list[float] = field(default_factory=list)
    floor_first_byte_ms: list[float] = field(default_factory=list)  # /bin/echo: exec and libc
    cxx_first_byte_ms: list[float] = field(default_factory=list)  # libstdc++ and utf8proc only
    # Runs in which the whole querying line was already in the pipe when the server accepted
    # the connection, out of all runs.
    before_connect: int = 0
    runs: int = 0
    # The dynamic loader's cycles before main, and the libraries it loads.
    loader_ours: int | None = None
    loader_curl: int | None = None
    libs_ours: int = 0
    libs_curl: int = 0

    @property
    def query_ms(self) -> float:
        return med(self.query_line_ms)

    @property
    def ok(self) -> bool:
        return met("first_line_ms", self.query_ms) and self.before_connect == self.runs


RECORD = FirstLine


def med(xs: list[float]) -> float:
    return statistics.median(xs) if xs else float("nan")


def run(ctx: Context, results: Results) -> FirstLine:
    log("first line")
    serving = ctx.serving()
    server = serving.server
    result = FirstLine()
    api = serving.base + SLOW_PATH.removesuffix("/servers")
    query = "📡 Querying".encode()
    marks = [b"=", query, b"To connect:"]
    for _ in range(5 if ctx.quick else 21):
        watch = PipeWatch()
        written_at_accept: list[int] = []
        with server.lock:
            server.accepted_ns.clear()
            server.requests.clear()
        server.on_accept = lambda: written_at_accept.append(watch.written())
        times, start = time_first_bytes([str(ctx.client), "--servers", "--api", api],
                                        serving.ours_env, marks, watch)
        if len(times) < 3:
            raise SystemExit("the first-line run did not print the live table")
        server.on_accept = None
        with server.lock:
            connected = server.accepted_ns[0] if server.accepted_ns else None
            requested = server.requests[0].received_ns if server.requests else None
        written = written_at_accept[0] if written_at_accept else 0
        line_end = watch.seen.index(b"\n", watch.seen.index(query)) + 1
        result.runs += 1
        result.before_connect += written >= line_end
        ms = lambda t: (t - start) / 1e6  # noqa: E731
        result.first_byte_ms.append(ms(times[0]))
        result.query_line_ms.append(ms(times[1]))
        result.answered_ms.append(ms(times[2]))
        if connected is not None:
            result.connected_ms.append(ms(connected))
        if requested is not None:
            result.requested_ms.append(ms(requested))
        peer_times, peer_start = time_first_bytes([ctx.curl, "--version"], clean_env(), [b"curl"])
        result.peer_first_byte_ms.append((peer_times[0] - peer_start) / 1e6)
        floor_times, floor_start = time_first_bytes(["/bin/echo", "x"], clean_env(), [b"x"])
        result.floor_first_byte_ms.append((floor_times[0] - floor_start) / 1e6)
        cxx_times, cxx_start = time_first_bytes([str(ctx.first_line_floor)], clean_env(),
                                                [b"first line"])
        result.cxx_first_byte_ms.append((cxx_times[0] - cxx_start) / 1e6)
    result.loader_ours = loader_cycles([str(ctx.client), "--status"])
    result.loader_curl = loader_cycles([ctx.curl, "--version"])
    result.libs_ours, result.libs_curl = libraries(str(ctx.client)), libraries(ctx.curl)
    return result


def figures(f: FirstLine, results: Results) -> list[str]:
    first_ms, peer_ms = f.query_ms, med(f.peer_first_byte_ms)
    out = [f"\nTime to the first line: medians of {f.runs} runs, ms after the process was "
           f"started; the server waits {FIRST_LINE_DELAY * 1000:.0f} ms before it answers"]
    out.append(table([[f"{med(f.first_byte_ms):.2f}", f"{first_ms:.2f}",
                       f"{med(f.connected_ms):.2f}", f"{med(f.requested_ms):.2f}",
                       f"{med(f.answered_ms):.2f}", f"{peer_ms:.2f}", f"{first_ms / peer_ms:.2f}x",
                       f"{med(f.floor_first_byte_ms):.2f}", f"{med(f.cxx_first_byte_ms):.2f}",
                       f"{f.before_connect}/{f.runs}", target_text("first_line_ms") + " ms",
                       yes(f.ok)]],
                     ["banner", "querying line", "server: connection", "server: request",
                      "table", "curl --version first line", "querying line / curl",
                      "/bin/echo first line", "C++ and utf8proc, no libcurl",
                      "line written before connection", "target", ""]))
    lo, lc = f.loader_ours, f.loader_curl
    if lo and lc:
        out.append(f"Dynamic loader before main (LD_DEBUG=statistics, its own cycle count): ours "
                   f"{lo:,} cycles, {f.libs_ours} libraries; curl {lc:,} cycles, "
                   f"{f.libs_curl} libraries")
    return out


def warnings(f: FirstLine, results: Results) -> list[str]:
    if f.before_connect == f.runs:
        return []
    return [f"in {f.runs - f.before_connect} first-line runs the querying line was "
            "not yet written when the server accepted the connection"]


def verdicts(f: FirstLine, results: Results) -> list[Verdict]:
    first_ms, peer_ms = f.query_ms, med(f.peer_first_byte_ms)
    why = (f"The banner reaches the pipe {med(f.first_byte_ms):.1f} ms and the querying line "
           f"{first_ms:.1f} ms after the process is started; the server sees the connection at "
           f"{med(f.connected_ms):.1f} ms and the request at {med(f.requested_ms):.1f} ms. In "
           f"{f.before_connect} of {f.runs} runs the whole querying line was already written when "
           "the server accepted the connection (counted from what was read plus what waited in "
           "the pipe at that moment, so the reader's scheduling does not enter). The time "
           f"before the first line is process start: curl --version, which loads the same "
           f"library and prints at once, shows its first line at {peer_ms:.1f} ms "
           f"({first_ms / peer_ms:.2f}x).")
    cxx_ms = med(f.cxx_first_byte_ms)
    why += (f" A program that loads only the C library (/bin/echo) prints at "
            f"{med(f.floor_first_byte_ms):.1f} ms, and one with the client's other libraries "
            f"(libstdc++ and utf8proc, bench/first_line_floor.cpp) at {cxx_ms:.1f} ms: the "
            f"other {first_ms - cxx_ms:.1f} ms are the dynamic loader mapping and relocating "
            f"libcurl and the libraries it brings ({f.libs_ours} in all), before main runs.")
    if not met("first_line_ms", first_ms):
        why += (" Nothing the program does after main delays the line; to bring it within a few "
                "milliseconds libcurl would have to be loaded only when the fetch begins "
                "(dlopen in the HTTPS client, after the querying line is written), which would "
                f"put the first line near the {cxx_ms:.1f} ms above and spare --status the load "
                "altogether.")
    return [Verdict("querying line after start, before the request", f"{first_ms:.2f} ms",
                    target_text("first_line_ms") + " ms", f.ok, why)]


def server_commands(f: FirstLine, results: Results) -> list[str]:
    return ["LD_DEBUG=statistics build-bench/vantorel-vpn --status"]
