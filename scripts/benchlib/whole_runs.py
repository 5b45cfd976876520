"""Whole runs at scale: `vantorel-vpn --servers` against `curl -s --compressed -o /dev/null` for
the same URL on the local HTTPS server, at 1,000, 10,000, 100,000 and 290,000 servers: ten
rounds of alternating pairs each, a round's figure the median of its own pairs' ratios, the
size's figure the median of the rounds' with their range; callgrind's counts for the
1,000-server pair; what a page fault costs here."""

from __future__ import annotations

import mmap
import statistics
import time
from dataclasses import dataclass, field

from .context import DECODED_CAP, SCALE_COUNTS, Context, plain_path
from .decoding import Decoding
from .processes import (Comparison, callgrind_calls, callgrind_process, compare, log, output_of,
                        runs_inside)
from .report import Results, Verdict, met, table, target_text, yes

MIB = 2**20
# Rounds of each size, and pairs in a round by server count: a round's median stands for a
# moment of the machine's load, the spread of the rounds for how much that load moved the
# figure. Fewer pairs where one pair takes most of a second. Then warm-up pairs before the
# first round of each size.
ROUNDS, QUICK_ROUNDS = 10, 3
PAIRS = {1000: 21, 10000: 15, 100000: 9, 290000: 5}
QUICK_PAIRS = {1000: 3, 10000: 3, 100000: 2, 290000: 1}
WARMUP, QUICK_WARMUP = 2, 1


def target_key(count: int) -> str:
    return f"servers_{count}"


@dataclass
class ProcessInstructions:
    """Whole-process instruction counts (callgrind), exact where wall time is noisy."""
    ours: int = 0
    peer: int = 0
    ours_parts: dict[str, int] = field(default_factory=dict)
    peer_parts: dict[str, int] = field(default_factory=dict)
    # Whether the decoder runs inside the fetch (a body decoded as it arrives), from the call
    # graph: then the fetch's count holds the decoding and the table is the rest of the listing.
    decode_in_fetch: bool = False
    note: str = ""

    def ratio(self) -> float:
        return self.ours / self.peer if self.peer else float("nan")


@dataclass
class ScaleRow:
    count: int  # servers in the document
    document_bytes: int
    gzip_bytes: int  # as served
    rounds: list[Comparison]  # each a few alternating pairs
    rows: int  # table rows the listing printed
    fetched: bool  # it printed the live table, not the built-in list

    @property
    def runs(self) -> Comparison:
        """Every pair of every round together: their medians in ms, their page faults."""
        return Comparison([r for c in self.rounds for r in c.ours],
                          [r for c in self.rounds for r in c.peer])

    @property
    def pairs(self) -> int:
        return len(self.rounds[0].ours) if self.rounds else 0

    def round_ratios(self, attr: str = "wall_ns") -> list[float]:
        """Each round's median of its own pairs' ratios."""
        return [c.pair_ratio(attr) for c in self.rounds]

    def ratio_of(self, attr: str) -> float:
        return statistics.median(self.round_ratios(attr))

    def spread_of(self, attr: str) -> tuple[float, float]:
        ratios = self.round_ratios(attr)
        return min(ratios), max(ratios)

    @property
    def ratio(self) -> float:
        """The median of the rounds' medians, wall time: the figure judged."""
        return self.ratio_of("wall_ns")

    @property
    def spread(self) -> tuple[float, float]:
        return self.spread_of("wall_ns")

    @property
    def ours_ms(self) -> float:
        return Comparison.median_ms(self.runs.ours, "wall_ns")

    @property
    def peer_ms(self) -> float:
        return Comparison.median_ms(self.runs.peer, "wall_ns")

    def ms(self, ours: bool, attr: str) -> float:
        runs = self.runs
        return Comparison.median_ms(runs.ours if ours else runs.peer, attr)

    @property
    def under_cap(self) -> bool:
        return self.document_bytes < DECODED_CAP

    @property
    def ok(self) -> bool:
        return self.fetched and self.rows == self.count and met(target_key(self.count), self.ratio)


@dataclass
class WholeRuns:
    sizes: list[ScaleRow]
    servers_ir: ProcessInstructions  # the 1,000-server pair
    fault_us: float  # what one page fault costs here

    def row(self, count: int) -> ScaleRow:
        return next(r for r in self.sizes if r.count == count)


RECORD = WholeRuns

# Where a whole run's instructions go: inclusive counts of these functions. Any of them may be
# missing (renamed, inlined); the text names only those found.
OUR_PARTS = {"_dl_start": "dynamic loader", "_dl_open": "loading libraries at run time",
             "HttpFetch::start": "fetch", "curl_easy_perform": "libcurl transfer",
             "decodeServerResponse": "decode", "fetchAndListServers": "listing",
             "withoutControls": "control-character filter", "appendPadded": "padding"}
PEER_PARTS = {"_dl_start": "dynamic loader", "curl_easy_perform": "libcurl transfer"}
FUNCTION_OF = {label: function for function, label in OUR_PARTS.items()}


def process_instructions(ctx: Context, ours: list[str], ours_env: dict[str, str],
                         peer: list[str], peer_env: dict[str, str],
                         name: str) -> ProcessInstructions:
    result = ProcessInstructions()
    ours_out = ctx.work / f"process.{name}.ours.out"
    a = callgrind_process(ours, ours_env, ours_out, OUR_PARTS)
    b = callgrind_process(peer, peer_env, ctx.work / f"process.{name}.peer.out", PEER_PARTS)
    if a is None or b is None:
        result.note = "valgrind missing or the run failed under it"
        return result
    (result.ours, result.ours_parts), (result.peer, result.peer_parts) = a, b
    result.decode_in_fetch = runs_inside(callgrind_calls(ours_out), FUNCTION_OF["fetch"],
                                         FUNCTION_OF["decode"])
    return result


def fault_cost_us() -> float:
    """What one page fault costs here: touch 16,384 fresh pages, median of three tries. On a
    virtual machine it can be tens of times what it is on bare metal."""
    pages = 16384
    costs = []
    for _ in range(3):
        m = mmap.mmap(-1, pages * mmap.PAGESIZE)
        start = time.perf_counter_ns()
        for i in range(0, pages * mmap.PAGESIZE, mmap.PAGESIZE):
            m[i] = 1
        costs.append((time.perf_counter_ns() - start) / pages / 1000)
        m.close()
    return statistics.median(costs)


def listing_rows(text: str) -> tuple[bool, int]:
    fetched = "To connect:" in text and "offline fallback" not in text
    return fetched, sum(1 for line in text.splitlines() if line.endswith(" ms")) if fetched else 0


def run(ctx: Context, results: Results) -> WholeRuns:
    serving = ctx.serving()
    client = str(ctx.client)
    rounds = QUICK_ROUNDS if ctx.quick else ROUNDS
    pairs = QUICK_PAIRS if ctx.quick else PAIRS
    warmup = QUICK_WARMUP if ctx.quick else WARMUP
    argv = {}
    sizes = {}
    for count in SCALE_COUNTS:
        path = plain_path(count)
        argv[count] = ([client, "--servers", "--api", serving.api(path)],
                       ctx.curl_argv(serving.url(path)))
        fetched, rows = listing_rows(output_of(argv[count][0], serving.ours_env))
        sizes[count] = ScaleRow(count, serving.scale_bytes[count],
                                serving.scale_gzip_bytes[count], [], rows, fetched)
    log(f"whole runs: --servers against curl, {rounds} rounds, each of "
        + ", ".join(f"{pairs[c]} at {c:,}" for c in SCALE_COUNTS) + " servers (pairs)")
    for count in SCALE_COUNTS:
        ours, peer = argv[count]
        compare(ours, serving.ours_env, peer, serving.peer_env, 0, warmup)
    # Round by round through the sizes, so that every size meets the whole run's changes of load.
    for i in range(rounds):
        for count in SCALE_COUNTS:
            ours, peer = argv[count]
            sizes[count].rounds.append(compare(ours, serving.ours_env, peer, serving.peer_env,
                                               pairs[count], 0, i * pairs[count]))
    log("whole runs: instructions (callgrind), 1,000 servers")
    path = plain_path(1000)
    servers_ir = process_instructions(
        ctx, [client, "--servers", "--api", serving.api(path)], serving.ours_env,
        ctx.curl_argv(serving.url(path)), serving.peer_env, "servers")
    return WholeRuns(list(sizes.values()), servers_ir, fault_cost_us())


def _range(r: ScaleRow, attr: str) -> str:
    low, high = r.spread_of(attr)
    return f"{low:.3f}-{high:.3f}x"


def figures(w: WholeRuns, results: Results) -> list[str]:
    r0 = w.sizes[0]
    out = [f"\nWhole runs --servers against curl on the same URL (HTTPS, gzip): {len(r0.rounds)} "
           "rounds, each of a few alternating pairs (ours, curl, curl, ours, ...) of every size "
           "in turn; a round's ratio is the median of its own pairs' ratios ours / curl, a size's "
           "the median of its rounds' ratios, with their range; ms are medians of all runs; "
           "lower is better"]
    rows = []
    for r in w.sizes:
        fo, fp = r.runs.faults()
        rows.append([f"{r.count:,}", f"{r.document_bytes:,} ({r.document_bytes / MIB:.1f} MiB)",
                     f"{r.gzip_bytes:,}", f"{len(r.rounds)} x {r.pairs}",
                     f"{r.ours_ms:.1f}", f"{r.peer_ms:.1f}", f"{r.ratio:.3f}x",
                     _range(r, "wall_ns"), f"{r.ratio_of('cpu_ns'):.3f}x",
                     f"{r.ms(True, 'user_ns'):.1f} / {r.ms(False, 'user_ns'):.1f}",
                     f"{r.ms(True, 'system_ns'):.1f} / {r.ms(False, 'system_ns'):.1f}",
                     f"{fo:,.0f} / {fp:,.0f}", target_text(target_key(r.count)) + "x",
                     yes(r.ok)])
    out.append(table(rows, ["servers", "bytes", "gzip bytes", "rounds x pairs", "ours ms",
                            "curl ms", "wall ratio", "rounds' range", "CPU ratio",
                            "user ms ours / curl", "system ms ours / curl",
                            "page faults ours / curl", "target", ""]))
    largest = w.sizes[-1]
    out.append(f"The largest document, {largest.count:,} servers, decodes to "
               f"{largest.document_bytes:,} bytes ({largest.document_bytes / MIB:.1f} MiB), "
               + ("under" if largest.under_cap else "NOT under")
               + f" the client's cap of {DECODED_CAP:,} bytes (64 MiB) on a decoded body")
    out.append(f"One page fault costs {w.fault_us:.1f} µs on this machine (16,384 fresh pages "
               "touched, median of three)")
    pi = w.servers_ir
    if pi.ours:
        out.append(f"Instructions of the whole process (callgrind), --servers / curl at 1,000 "
                   f"servers: {pi.ours:,} / {pi.peer:,} = {pi.ratio():.2f}x; ours (inclusive): "
                   + ", ".join(f"{k} {v:,}" for k, v in pi.ours_parts.items())
                   + "; curl: " + ", ".join(f"{k} {v:,}" for k, v in pi.peer_parts.items()))
    elif pi.note:
        out.append(f"Instructions of the whole process: {pi.note}")
    return out


def warnings(w: WholeRuns, results: Results) -> list[str]:
    out = []
    for r in w.sizes:
        if not r.under_cap:
            out.append(f"the {r.count:,}-server document is {r.document_bytes:,} bytes, past the "
                       f"client's cap of {DECODED_CAP:,} on a decoded body: it cannot list it")
        if not r.fetched:
            out.append(f"the client did not print the live table for the {r.count:,}-server "
                       "document (it fell back): that row does not measure a listing")
        elif r.rows != r.count:
            out.append(f"the --servers run printed {r.rows:,} rows for the {r.count:,}-server "
                       "document")
    return out


def _decode_ms(results: Results, document_bytes: int) -> float | None:
    decoding = results.get(Decoding)
    rate = decoding.rates.get("plain", {}).get("ours") if decoding else None
    return document_bytes / rate * 1000 if rate else None


def _instructions_text(pi: ProcessInstructions, decode_ms: float | None) -> str:
    op, pp = pi.ours_parts, pi.peer_parts
    text = (f" callgrind counts {pi.ours:,} instructions for the whole run against curl's "
            f"{pi.peer:,} ({pi.ratio():.2f}x, {pi.ours - pi.peer:+,})")
    shares = []
    if "listing" in op and "fetch" in op:
        besides = op["listing"] - op["fetch"]
        if pi.decode_in_fetch:
            shares.append(f"the listing's work besides the fetch (the table) {besides:,}")
        elif "decode" in op:
            shares.append(f"building the table {max(0, besides - op['decode']):,}")
        for label in ("control-character filter", "padding"):
            if label in op:
                shares.append(f"the {label} {op[label]:,} of it")
    if "decode" in op:
        shares.append(f"decoding {op['decode']:,}"
                      + (" (inside the fetch: the body is decoded as it arrives)"
                         if pi.decode_in_fetch else "")
                      + (f", about {decode_ms:.2f} ms at the rate measured above"
                         if decode_ms is not None else ""))
    if "dynamic loader" in op and "dynamic loader" in pp:
        loader = op["dynamic loader"] + op.get("loading libraries at run time", 0)
        shares.append(f"the dynamic loader {loader - pp['dynamic loader']:+,} against curl's")
    if "libcurl transfer" in op and "libcurl transfer" in pp:
        shares.append(f"the libcurl transfer {op['libcurl transfer']:,} against "
                      f"{pp['libcurl transfer']:,}"
                      + (" (ours with the decoding in it)" if pi.decode_in_fetch else ""))
    return text + (": " + "; ".join(shares) if shares else "") + "."


def _breakdown_text(results: Results, count: int) -> str:
    """What the breakdown of a run of this size (phases.py) says of its parts, if it was made."""
    from . import phases  # here, since phases imports this module

    p = results.get(phases.Phases)
    if p is None or p.count != count or p.ours is None or p.curl is None:
        return ""
    o, c = p.ours, p.curl
    return (f" By the breakdown of one run under callgrind (Figures), ours spends about "
            f"{o.ms(phases.DECODE):.1f} ms decoding and {o.ms(phases.FORMAT):.1f} ms on the "
            f"table, and {o.ms(phases.GUNZIP):.1f} ms in gunzip where curl spends "
            f"{c.ms(phases.GUNZIP):.1f}; the kernel takes {o.system_ms:.1f} ms against "
            f"{c.system_ms:.1f}.")


def verdicts(w: WholeRuns, results: Results) -> list[Verdict]:
    out = []
    for r in w.sizes:
        sv = r.runs
        extra = r.ours_ms - r.peer_ms
        fo, fp = sv.faults()
        low, high = r.spread
        decode_ms = _decode_ms(results, r.document_bytes)
        each = (f"the median of its own {r.pairs} pairs' ratios" if r.pairs > 1
                else "its one pair's ratio")
        why = (f"The median of {len(r.rounds)} rounds' ratios, each {each}; the rounds ranged "
               f"{low:.2f}x to {high:.2f}x (CPU time "
               f"{r.ratio_of('cpu_ns'):.2f}x, rounds {_range(r, 'cpu_ns')}). Over all runs "
               f"{r.ours_ms:.1f} ms against {r.peer_ms:.1f} ms for curl ({extra:+.1f} ms, "
               f"{extra * 1000 / r.count:+.2f} µs a server; user CPU "
               f"{r.ms(True, 'user_ns'):.1f} against {r.ms(False, 'user_ns'):.1f} ms, system "
               f"{r.ms(True, 'system_ns'):.1f} against {r.ms(False, 'system_ns'):.1f} ms), for "
               f"{r.document_bytes:,} bytes ({r.document_bytes / MIB:.1f} MiB) sent as "
               f"{r.gzip_bytes:,} gzip. Both run the same libcurl and TLS against the same server, "
               "so the difference is our own work: decoding")
        why += (f" (about {decode_ms:.1f} ms at the rate measured above)" if decode_ms else "")
        why += (f", the table, and fresh memory: {fo - fp:+,.0f} page faults ({fo:,.0f} against "
                f"{fp:,.0f}, where curl writes through one buffer), which at the "
                f"{w.fault_us:.1f} µs a fault costs on this machine (measured below) come to "
                f"about {(fo - fp) * w.fault_us / 1000:.1f} ms.")
        if r is w.sizes[-1]:
            why += (f" The document is the largest of its kind that the client's cap of "
                    f"{DECODED_CAP / MIB:.0f} MiB on a decoded body lets through: "
                    f"{(DECODED_CAP - r.document_bytes) / MIB:.1f} MiB under it."
                    if r.under_cap else " The document is past the client's cap on a decoded "
                    "body: it cannot be listed.")
        if r.count == 1000 and w.servers_ir.ours:
            why += _instructions_text(w.servers_ir, None)
        why += _breakdown_text(results, r.count)
        if not r.fetched:
            why += " The client fell back to its built-in list: no listing was measured."
        elif r.rows != r.count:
            why += f" The listing printed {r.rows:,} rows, not {r.count:,}."
        out.append(Verdict(f"whole run --servers / curl, {r.count:,} servers", f"{r.ratio:.2f}x",
                           target_text(target_key(r.count)) + "x", r.ok, why))
    return out


def compared(w: WholeRuns, results: Results) -> list[str]:
    return [
        "- Whole runs: the Python server of `scripts/localnet` with `ssl` on 127.0.0.1 "
        "(HTTP/1.1, P-256 certificate from a throw-away CA made with openssl at run time, each "
        "TLS handshake in the connection's own thread), serving the `plain` documents of "
        + ", ".join(f"{r.count:,}" for r in w.sizes[:-1]) + f" and {w.sizes[-1].count:,} "
        "servers (about 225 bytes a server) gzip-compressed when asked; the client trusts the "
        "CA through `SSL_CERT_FILE`, curl through `--cacert`. Both are started with "
        "`posix_spawn` and timed to their exit, standard output on /dev/null, in pairs whose "
        "order alternates; each round runs a few pairs of every size in turn, so a change of "
        "load falls on one round of each size, and shows in the rounds' range.",
    ]


def server_commands(w: WholeRuns, results: Results) -> list[str]:
    return [
        "SSL_CERT_FILE=ca.pem build-bench/vantorel-vpn --servers --api https://127.0.0.1:PORT/api/v1"
        "           # 1,000 servers; /10000/api/v1, /100000/api/v1, /290000/api/v1 for the others",
        "curl -s --compressed -o /dev/null --cacert ca.pem https://127.0.0.1:PORT/api/v1/servers",
    ]
