"""Whole runs: `vantorel-vpn --servers` against `curl -s --compressed -o /dev/null` for the same
URL on the local HTTPS server, and `vantorel-vpn --status` against `curl --version`,
interleaved, median wall time; callgrind's counts for both pairs; what a page fault costs."""

from __future__ import annotations

import mmap
import os
import statistics
import time
from dataclasses import dataclass, field

from .context import PLAIN_PATH, Context
from .processes import Comparison, callgrind_process, compare, log, output_of
from .report import Results, Verdict, met, table, target_text, yes


@dataclass
class ProcessInstructions:
    """Whole-process instruction counts (callgrind), exact where wall time is noisy."""
    ours: int = 0
    peer: int = 0
    ours_parts: dict[str, int] = field(default_factory=dict)
    peer_parts: dict[str, int] = field(default_factory=dict)
    note: str = ""

    def ratio(self) -> float:
        return self.ours / self.peer if self.peer else float("nan")


@dataclass
class WholeRuns:
    rounds: int  # of --servers; --status runs twice as many
    plain_bytes: int
    plain_gzip_bytes: int
    fetched: bool  # the listing printed the live table
    rows: int
    servers: Comparison
    status: Comparison
    servers_ir: ProcessInstructions
    status_ir: ProcessInstructions
    fault_us: float  # what one page fault costs here


RECORD = WholeRuns

# Where a whole run's instructions go: inclusive counts of these functions.
OUR_PARTS = {"_dl_start": "dynamic loader", "httpGet": "fetch", "curl_easy_perform": "libcurl transfer",
             "decodeServerResponse": "decode", "fetchAndListServers": "listing",
             "withoutControls": "control-character filter", "appendPadded": "padding"}
PEER_PARTS = {"_dl_start": "dynamic loader", "curl_easy_perform": "libcurl transfer",
              "curl_version": "curl_version"}


def process_instructions(ctx: Context, ours: list[str], ours_env: dict[str, str],
                         peer: list[str], peer_env: dict[str, str],
                         name: str) -> ProcessInstructions:
    result = ProcessInstructions()
    a = callgrind_process(ours, ours_env, ctx.work / f"process.{name}.ours.out", OUR_PARTS)
    b = callgrind_process(peer, peer_env, ctx.work / f"process.{name}.peer.out", PEER_PARTS)
    if a is None or b is None:
        result.note = "valgrind missing or the run failed under it"
        return result
    (result.ours, result.ours_parts), (result.peer, result.peer_parts) = a, b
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


def run(ctx: Context, results: Results) -> WholeRuns:
    serving = ctx.serving()
    client, curl = str(ctx.client), ctx.curl
    servers_argv = [client, "--servers", "--api", f"{serving.base}/api/v1"]
    listing = output_of(servers_argv, serving.ours_env)
    fetched = "To connect:" in listing and "offline fallback" not in listing
    rows = sum(1 for line in listing.splitlines() if line.endswith(" ms")) if fetched else 0
    curl_argv = [curl, "-s", "--compressed", "-o", os.devnull, "--cacert", str(serving.ca),
                 f"{serving.base}{PLAIN_PATH}"]
    rounds = 9 if ctx.quick else 61
    log(f"whole runs: --servers against curl, {rounds} rounds")
    servers = compare(servers_argv, serving.ours_env, curl_argv, serving.peer_env, rounds, 5)
    log(f"whole runs: --status against curl --version, {rounds * 2} rounds")
    status = compare([client, "--status"], serving.peer_env, [curl, "--version"],
                     serving.peer_env, rounds * 2, 10)
    log("whole runs: instructions (callgrind)")
    servers_ir = process_instructions(ctx, servers_argv, serving.ours_env, curl_argv,
                                      serving.peer_env, "servers")
    status_ir = process_instructions(ctx, [client, "--status"], serving.peer_env,
                                     [curl, "--version"], serving.peer_env, "status")
    return WholeRuns(rounds, len(serving.plain), serving.plain_gzip_bytes, fetched, rows,
                     servers, status, servers_ir, status_ir, fault_cost_us())


def figures(w: WholeRuns, results: Results) -> list[str]:
    sv, st, rounds = w.servers, w.status, w.rounds
    out = [f"\nWhole runs: medians of {rounds} (--servers) and {rounds * 2} (--status) runs, "
           "interleaved with the peer's; ratios are ours / peer, lower is better"]
    out.append(table([
        [f"`vantorel-vpn --servers` (1,000 servers, {w.plain_gzip_bytes:,} bytes gzip)",
         f"{sv.median_ms(sv.ours, 'wall_ns'):.2f}", "`curl -s --compressed -o /dev/null`",
         f"{sv.median_ms(sv.peer, 'wall_ns'):.2f}", f"{sv.ratio():.3f}x",
         f"{sv.ratio('cpu_ns'):.3f}x", f"{sv.faults()[0]:.0f} / {sv.faults()[1]:.0f}",
         target_text("servers") + "x", yes(met("servers", sv.ratio()))],
        ["`vantorel-vpn --status`", f"{st.median_ms(st.ours, 'wall_ns'):.2f}", "`curl --version`",
         f"{st.median_ms(st.peer, 'wall_ns'):.2f}", f"{st.ratio():.3f}x",
         f"{st.ratio('cpu_ns'):.3f}x", f"{st.faults()[0]:.0f} / {st.faults()[1]:.0f}",
         target_text("status") + "x", yes(met("status", st.ratio()))],
    ], ["run", "ours ms", "peer", "peer ms", "wall ratio", "CPU ratio", "page faults ours / peer",
        "target", ""]))
    out.append(f"One page fault costs {w.fault_us:.1f} µs on this machine (16,384 fresh pages "
               "touched, median of three)")
    for label, pi in (("--servers / curl", w.servers_ir), ("--status / curl --version", w.status_ir)):
        if pi.ours:
            out.append(f"Instructions of the whole process (callgrind), {label}: {pi.ours:,} / "
                       f"{pi.peer:,} = {pi.ratio():.2f}x; ours: " + ", ".join(
                           f"{k} {v:,}" for k, v in pi.ours_parts.items()) + "; peer: " + ", ".join(
                           f"{k} {v:,}" for k, v in pi.peer_parts.items()))
        elif pi.note:
            out.append(f"Instructions of the whole process, {label}: {pi.note}")
    return out


def warnings(w: WholeRuns, results: Results) -> list[str]:
    if not w.fetched:
        return ["the client did not print the live table for the 1,000-server document "
                "(it fell back): the --servers figure does not measure a fetch"]
    if w.rows != 1000:
        return [f"the --servers run printed {w.rows} rows, not 1,000"]
    return []


def verdicts(w: WholeRuns, results: Results) -> list[Verdict]:
    from .decoding import Decoding
    from .first_line import FirstLine

    d, f = results[Decoding], results[FirstLine]
    sv, st = w.servers, w.status
    plain_ms = w.plain_bytes / d.rates["plain"]["ours"] * 1000
    sv_extra = sv.median_ms(sv.ours, "wall_ns") - sv.median_ms(sv.peer, "wall_ns")

    why = (f"{sv.median_ms(sv.ours, 'wall_ns'):.1f} ms against {sv.median_ms(sv.peer, 'wall_ns'):.1f}"
           f" ms ({sv_extra:+.1f} ms; CPU time {sv.ratio('cpu_ns'):.2f}x). Both run the same "
           "libcurl and TLS against the same server, so the difference is our own work.")
    pi = w.servers_ir
    if pi.ours:
        op, pp = dict(pi.ours_parts), pi.peer_parts
        extra = pi.ours - pi.peer
        loader_extra = op.get("dynamic loader", 0) - pp.get("dynamic loader", 0)
        # The table is what the listing does besides fetching and decoding (its helpers inline).
        op["table text"] = max(0, op.get("listing", 0) - op.get("fetch", 0) - op.get("decode", 0))
        why += (f" callgrind counts {pi.ours:,} instructions for the whole run against curl's "
                f"{pi.peer:,} ({pi.ratio():.2f}x, {extra:+,}): building the table text takes "
                f"{op.get('table text', 0):,} (the control-character filter "
                f"{op.get('control-character filter', 0):,} and the padding "
                f"{op.get('padding', 0):,} of them), decoding {op.get('decode', 0):,} (about "
                f"{plain_ms:.2f} ms at the rate measured above), and the dynamic loader "
                f"{loader_extra:+,} for the libraries curl does not load; the libcurl transfer itself costs "
                f"the same ({op.get('libcurl transfer', 0):,} against "
                f"{pp.get('libcurl transfer', 0):,}).")
        fo, fp = sv.faults()
        why += (f" The run also takes {fo - fp:+.0f} page faults ({fo:.0f} against {fp:.0f}: the "
                "body, the records and the table are fresh memory, where curl writes through "
                f"one buffer), and at {w.fault_us:.1f} µs a fault on this virtual machine "
                f"that is some {(fo - fp) * w.fault_us / 1000:.1f} ms of the difference.")
        if not met("servers", sv.ratio()):
            why += (" So the largest shares to win are the table and fresh memory, not the decoder. Proposed, in the "
                    "listing's text helpers: give the control-character filter and the padding a "
                    "fast path for texts that are plain printable ASCII (one eight-byte scan, "
                    "then the text as it is and its length in bytes), append each row into "
                    "one reserved string instead of joining temporaries with operator+, and "
                    "write the table through one small buffer that is reused, so that it "
                    "touches few fresh pages. Linking libstdc++ statically "
                    "(-static-libstdc++ -static-libgcc) would also shorten the dynamic "
                    "loader's work.")
    else:
        why += (f" Decoding the {w.plain_bytes:,} bytes takes about {plain_ms:.2f} ms at the "
                "rate measured above; the rest is formatting 1,000 rows and loading libstdc++ "
                "and utf8proc.")
    servers = Verdict("whole run --servers / curl", f"{sv.ratio():.3f}x",
                      target_text("servers") + "x", met("servers", sv.ratio()), why)

    why = (f"{st.median_ms(st.ours, 'wall_ns'):.1f} ms against {st.median_ms(st.peer, 'wall_ns'):.1f}"
           f" ms (CPU time {st.ratio('cpu_ns'):.2f}x). Both are almost only process start: the "
           f"dynamic loader maps libcurl and its dependencies ({f.libs_ours} libraries for "
           f"ours, {f.libs_curl} for curl) before main; after that ours writes fixed text "
           "and never initialises libcurl, while curl --version asks libcurl and its TLS, "
           "compression and HTTP/2 libraries for their versions.")
    status = Verdict("whole run --status / curl --version", f"{st.ratio():.3f}x",
                     target_text("status") + "x", met("status", st.ratio()), why)
    return [servers, status]


def compared(w: WholeRuns, results: Results) -> list[str]:
    return [
        "- Whole runs: the Python server of `scripts/localnet` with `ssl` on 127.0.0.1 "
        "(HTTP/1.1, P-256 certificate from a throw-away CA made with openssl at run time, each "
        "TLS handshake in the connection's own thread), serving the 1,000-server document "
        "gzip-compressed when asked; the client trusts the CA through `SSL_CERT_FILE`, curl "
        "through `--cacert`. Both are started with `posix_spawn` and timed to their exit, "
        "standard output on /dev/null.",
    ]


def server_commands(w: WholeRuns, results: Results) -> list[str]:
    return [
        "SSL_CERT_FILE=ca.pem build-bench/vantorel-vpn --servers --api https://127.0.0.1:PORT/api/v1",
        "curl -s --compressed -o /dev/null --cacert ca.pem https://127.0.0.1:PORT/api/v1/servers",
        "build-bench/vantorel-vpn --status",
        "curl --version",
    ]
