"""Memory: peak resident memory of a listing that reads the 60 MiB document, against curl
fetching it, and the heap at its peak by the function that allocated each part (massif)."""

from __future__ import annotations

import os
import shutil
import statistics
from dataclasses import dataclass, field

from .context import BIG_PATH, Context
from .processes import log, peak_rss, plain_function_name, spawn
from .report import Results, Verdict, met, table, target_text, yes


@dataclass
class HeapPeak:
    total: int = 0
    parts: list[tuple[str, int]] = field(default_factory=list)  # label, bytes; largest first
    note: str = ""  # why there is no breakdown


@dataclass
class Memory:
    document_bytes: int
    fetched: bool  # the listing printed the live table
    rows: int
    wall_ms: float
    rss: float  # bytes, median
    curl_rss: float
    heap: HeapPeak

    @property
    def ratio(self) -> float:
        return self.rss / self.document_bytes

    @property
    def ok(self) -> bool:
        return met("memory", self.ratio) and self.fetched


RECORD = Memory

HEAP_LABELS = {
    "onBody": "response body (the client's buffer)",
    "std::vector::_M_realloc_insert": "records: the vector of Server",
    "printLiveTable": "table text",
    "json::Reader::readText": "record texts longer than the inline buffer",
}


def run_massif(ctx: Context, argv: list[str], env: dict[str, str]) -> HeapPeak:
    """The heap at its peak, by the function that allocated each part (valgrind's massif)."""
    result = HeapPeak()
    valgrind = shutil.which("valgrind")
    if valgrind is None:
        result.note = "valgrind is not installed: no breakdown"
        return result
    out = ctx.work / "massif.out"
    listing = ctx.work / "massif.txt"
    run = spawn([valgrind, "--tool=massif", f"--massif-out-file={out}", "--threshold=2.0", *argv],
                env, str(listing))
    if run.status != 0 or "To connect:" not in listing.read_text(errors="replace"):
        result.note = "the listing did not complete under massif (its time limit): no breakdown"
        return result
    lines = out.read_text().splitlines()
    try:
        start = lines.index("heap_tree=peak")
    except ValueError:
        result.note = "massif recorded no peak"
        return result
    sums: dict[str, int] = {}
    for line in lines[start + 1:]:
        if not line.startswith(" ") and not line.startswith("n"):
            break
        if line.startswith("n"):
            result.total = int(line.split()[1])
            continue
        if not line.startswith(" n") or line.startswith("  "):
            continue  # deeper frames
        _, size, frame = line.strip().split(" ", 2)  # " n1: BYTES 0xADDR: function (in file)"
        name = plain_function_name(frame) if frame.startswith("0x") else "other allocations"
        label = HEAP_LABELS.get(name, name)
        sums[label] = sums.get(label, 0) + int(size)
    result.parts = sorted(sums.items(), key=lambda kv: -kv[1])
    return result


def run(ctx: Context, results: Results) -> Memory:
    serving = ctx.serving()
    log("memory: the large document")
    big_argv = [str(ctx.client), "--servers", "--api", f"{serving.base}/big/api/v1"]
    big_out = ctx.work / "big.txt"
    big_runs = [spawn(big_argv, serving.ours_env, str(big_out)) for _ in range(3)]
    big_text = big_out.read_text(errors="replace")
    fetched = "To connect:" in big_text and "offline fallback" not in big_text
    rows = sum(1 for line in big_text.splitlines() if line.endswith(" ms"))
    wall_ms = statistics.median(x.wall_ns for x in big_runs) / 1e6
    rss = statistics.median(
        peak_rss(big_argv, serving.ours_env, ctx.work) for _ in range(3 if ctx.quick else 5))
    curl_rss = statistics.median(
        peak_rss([ctx.curl, "-s", "--compressed", "-o", os.devnull, "--cacert", str(serving.ca),
                  f"{serving.base}{BIG_PATH}"], serving.peer_env, ctx.work) for _ in range(3))
    log("memory: heap at its peak (massif)")
    heap = run_massif(ctx, big_argv, serving.ours_env)
    return Memory(len(serving.big), fetched, rows, wall_ms, rss, curl_rss, heap)


def figures(m: Memory, results: Results) -> list[str]:
    out = ["\nMemory: peak resident memory (/usr/bin/time %M), median of runs"]
    out.append(table([[f"{m.document_bytes:,} bytes ({m.document_bytes / 2**20:.1f} MiB), "
                       f"{m.rows:,} rows", f"{m.rss / 2**20:.1f} MiB",
                       f"{m.ratio:.2f}x", target_text("memory") + "x", yes(m.ok),
                       f"{m.curl_rss / 2**20:.1f} MiB", f"{m.wall_ms:.0f} ms"]],
                     ["document", "peak RSS", "x document", "target", "",
                      "curl -o /dev/null peak RSS", "listing wall"]))
    heap = m.heap
    if heap.parts:
        out.append(f"Heap at its peak (massif): {heap.total / 2**20:.1f} MiB = " + " + ".join(
            f"{label} {size / 2**20:.1f} MiB" for label, size in heap.parts))
    elif heap.note:
        out.append(f"Heap at its peak: {heap.note}")
    return out


def warnings(m: Memory, results: Results) -> list[str]:
    if m.fetched:
        return []
    return ["the client did not print the live table for the 60 MiB document: the memory "
            "figure does not measure a listing of it"]


def verdicts(m: Memory, results: Results) -> list[Verdict]:
    heap = m.heap
    if heap.parts:
        parts = "; ".join(f"{label} {size / 2**20:.0f} MiB" for label, size in heap.parts)
        why = (f"{m.rss / 2**20:.0f} MiB for a {m.document_bytes / 2**20:.0f} MiB document "
               f"(curl, which keeps nothing, {m.curl_rss / 2**20:.0f} MiB). At the peak "
               f"the heap holds, by massif: {parts}. ")
        parts_by = dict(heap.parts)
        body = parts_by.get(HEAP_LABELS["onBody"], 0)
        text = parts_by.get(HEAP_LABELS["printLiveTable"], 0)
        records = parts_by.get(HEAP_LABELS["std::vector::_M_realloc_insert"], 0)
        texts = parts_by.get(HEAP_LABELS["json::Reader::readText"], 0)
        if not m.ok and (body or text):
            rest = m.rss - heap.total  # libraries, stacks, allocator slack
            at_decode = (body + records + texts + rest) / m.document_bytes
            spike = (records / 2) / m.document_bytes
            why += ("The parts live at once because the body is kept until the listing "
                    "returns and the table is built as one string before its one write (a "
                    "string that doubles as it grows holds up to twice the table). Proposed, in "
                    "the listing rather than the decoder: release the body as soon as it is "
                    "decoded and write the table in pieces of some tens of kilobytes. The peak "
                    "then moves to the end of decoding, where the body, the records and their "
                    f"texts make about {at_decode:.1f}x, plus {spike:.1f}x for a moment while "
                    "the vector of records doubles for the last time (old and new blocks at "
                    "once). To be safely under 3x the decoder would also have to avoid that "
                    "last copy (grow the records in blocks, or reserve ahead), or the records "
                    "would have to be smaller (240 bytes a server now: seven std::string of 32 "
                    "bytes).")
    else:
        why = heap.note or ""
    return [Verdict("peak RSS / 60 MiB document", f"{m.ratio:.2f}x",
                    target_text("memory") + "x", m.ok, why)]


def server_commands(m: Memory, results: Results) -> list[str]:
    return [
        "/usr/bin/time -f %M build-bench/vantorel-vpn --servers --api https://127.0.0.1:PORT/big/api/v1",
        "valgrind --tool=massif build-bench/vantorel-vpn --servers --api https://127.0.0.1:PORT/big/api/v1",
    ]
