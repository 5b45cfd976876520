"""Memory: peak resident memory and memory touched (minor page faults, counted in runs without
huge pages) of a listing of the 100,000-server document and of the 60 MiB document, each against
the document's size, with curl fetching the same; the malloc heap at its peak on the 60 MiB
document by the function that allocated each part (massif)."""

from __future__ import annotations

import shutil
import statistics
from dataclasses import dataclass, field

from .context import BIG_PATH, SMALL_PATH, Context, plain_path
from .processes import (PAGE_SIZE, MemoryUse, log, memory_use, plain_function_name, spawn,
                        transparent_huge_pages)
from .report import TARGETS, Results, Verdict, met, table, target_text, yes
from .whole_runs import listing_rows

MIB = 2**20


@dataclass
class HeapPeak:
    total: int = 0
    parts: list[tuple[str, int]] = field(default_factory=list)  # label, bytes; largest first
    note: str = ""  # why there is no breakdown


@dataclass
class MemoryCase:
    name: str  # as the figures and targets call it
    document: str  # what the document is
    document_bytes: int
    fetched: bool  # the listing printed the live table
    rows: int
    ours: list[MemoryUse]  # as the program runs: its peak RSS, and its faults with huge pages
    curl: list[MemoryUse]
    wall_ms: float  # median of the measured runs (under /usr/bin/time)
    ours_small: list[MemoryUse]  # the same runs with small pages only: their faults count pages
    curl_small: list[MemoryUse]
    rss_key: str = "rss"  # the target its peak RSS is judged by

    @staticmethod
    def _median(uses: list[MemoryUse], attr: str) -> float:
        return statistics.median(getattr(u, attr) for u in uses)

    @property
    def rss(self) -> float:
        return self._median(self.ours, "peak_rss")

    @property
    def touched(self) -> float:
        return self._median(self.ours_small, "touched")

    @property
    def faults(self) -> float:
        return self._median(self.ours, "minor_faults")

    @property
    def curl_rss(self) -> float:
        return self._median(self.curl, "peak_rss")

    @property
    def curl_touched(self) -> float:
        return self._median(self.curl_small, "touched")

    @property
    def rss_ratio(self) -> float:
        return self.rss / self.document_bytes

    @property
    def touched_ratio(self) -> float:
        return self.touched / self.document_bytes

    @property
    def rss_ok(self) -> bool:
        return self.fetched and met(self.rss_key, self.rss_ratio)

    @property
    def touched_ok(self) -> bool:
        return self.fetched and met("touched", self.touched_ratio)


@dataclass
class Memory:
    cases: list[MemoryCase]
    heap: HeapPeak  # of the 60 MiB listing
    huge_pages: str  # the kernel's transparent huge page setting
    baseline_rss: float  # peak RSS of listing six servers: the program, its libraries, a fetch


RECORD = Memory

# Friendlier names for the functions that allocate the largest parts; a function not named here
# is shown by its own name, so a change in the heap's shape changes only the labels.
HEAP_LABELS = {
    "json::Storage::open": "records: their first small block",
    "printLiveTable": "table text",
}


def _massif_peak(text: str) -> HeapPeak:
    result = HeapPeak()
    lines = text.splitlines()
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


def run_massif(ctx: Context, argv: list[str], env: dict[str, str]) -> HeapPeak:
    """The heap at its peak, by the function that allocated each part (valgrind's massif). Never
    fails the run: whatever goes wrong becomes the note shown instead of the breakdown."""
    valgrind = shutil.which("valgrind")
    if valgrind is None:
        return HeapPeak(note="valgrind is not installed: no breakdown")
    out = ctx.work / "massif.out"
    listing = ctx.work / "massif.txt"
    run = spawn([valgrind, "--tool=massif", f"--massif-out-file={out}", "--threshold=2.0", *argv],
                ctx.valgrind_env(env), str(listing))
    if run.status != 0 or "To connect:" not in listing.read_text(errors="replace"):
        return HeapPeak(note="the listing did not complete under massif (its time limit): no "
                        "breakdown")
    try:
        return _massif_peak(out.read_text(errors="replace"))
    except (OSError, ValueError, IndexError) as e:
        return HeapPeak(note=f"massif's output could not be read ({e}): no breakdown")


def _measure(ctx: Context, name: str, document: str, path: str, size: int,
             rss_key: str) -> MemoryCase:
    serving = ctx.serving()
    argv = [str(ctx.client), "--servers", "--api", serving.api(path)]
    listing = ctx.work / "listing.txt"
    spawn(argv, serving.ours_env, str(listing))  # once to a file, to see that it listed
    fetched, rows = listing_rows(listing.read_text(errors="replace"))
    listing.unlink()
    runs = 3 if ctx.quick else 5
    ours = [memory_use(argv, serving.ours_env, ctx.work) for _ in range(runs)]
    curl = [memory_use(ctx.curl_argv(serving.url(path)), serving.peer_env, ctx.work)
            for _ in range(3)]
    ours_small = [memory_use(argv, serving.ours_env, ctx.work, small_pages=True)
                  for _ in range(runs)]
    curl_small = [memory_use(ctx.curl_argv(serving.url(path)), serving.peer_env, ctx.work,
                             small_pages=True) for _ in range(3)]
    return MemoryCase(name, document, size, fetched, rows, ours, curl,
                      statistics.median(u.wall_ns for u in ours) / 1e6, ours_small, curl_small,
                      rss_key)


def run(ctx: Context, results: Results) -> Memory:
    serving = ctx.serving()
    log("memory: the 100,000-server document")
    scale = _measure(ctx, "100,000 servers", "`plain`, 100,000 servers", plain_path(100000),
                     serving.scale_bytes[100000], "rss_100000")
    log("memory: the 60 MiB document")
    big = _measure(ctx, "60 MiB document", "`rich` cut at 60 MiB", BIG_PATH, len(serving.big),
                   "rss")
    log("memory: heap at its peak (massif)")
    heap = run_massif(ctx, [str(ctx.client), "--servers", "--api", serving.api(BIG_PATH)],
                      serving.ours_env)
    baseline = statistics.median(
        memory_use([str(ctx.client), "--servers", "--api", serving.api(SMALL_PATH)],
                   serving.ours_env, ctx.work).peak_rss for _ in range(3))
    return Memory([scale, big], heap, transparent_huge_pages(), baseline)


def figures(m: Memory, results: Results) -> list[str]:
    out = [f"\nMemory of a listing: peak resident memory (/usr/bin/time %M) and memory touched "
           f"(minor page faults, %R, x {PAGE_SIZE:,}-byte pages, in runs without huge pages), "
           f"medians of "
           f"{len(m.cases[0].ours)} runs (curl: {len(m.cases[0].curl)}); ratios are to the "
           "document's decompressed size"]
    rows = []
    for c in m.cases:
        rows.append([f"{c.document}, {c.document_bytes:,} bytes ({c.document_bytes / MIB:.1f} "
                     f"MiB), {c.rows:,} rows", f"{c.rss / MIB:.1f} MiB", f"{c.rss_ratio:.2f}x",
                     target_text(c.rss_key) + "x", yes(c.rss_ok), f"{c.touched / MIB:.1f} MiB",
                     f"{c.touched_ratio:.2f}x", target_text("touched") + "x", yes(c.touched_ok),
                     f"{c.curl_rss / MIB:.1f} / {c.curl_touched / MIB:.1f} MiB",
                     f"{c.wall_ms:.0f} ms"])
    out.append(table(rows, ["document", "peak RSS", "x document", "target", "", "touched",
                            "x document", "target", "", "curl peak RSS / touched",
                            "listing wall"]))
    out.append(f"A listing of the six-server document peaks at {m.baseline_rss / MIB:.1f} MiB: "
               "the program, its libraries and one fetch")
    heap = m.heap
    if heap.parts:
        out.append(f"malloc heap at its peak (massif, 60 MiB document; the body and the records "
                   f"are mapped apart from it): {heap.total / MIB:.1f} MiB = "
                   + " + ".join(f"{label} {size / MIB:.1f} MiB" for label, size in heap.parts))
    elif heap.note:
        out.append(f"Heap at its peak: {heap.note}")
    return out


def warnings(m: Memory, results: Results) -> list[str]:
    return [f"the client did not print the live table for the {c.name}: its memory figures do "
            "not measure a listing of it" for c in m.cases if not c.fetched]


def verdicts(m: Memory, results: Results) -> list[Verdict]:
    out = []
    heap = m.heap
    for c in m.cases:
        doc_mib = c.document_bytes / MIB
        held = (c.rss - m.baseline_rss) / c.document_bytes
        why = (f"{c.rss / MIB:.0f} MiB resident at the peak for a {doc_mib:.1f} MiB document; "
               f"curl, which keeps nothing of the body, {c.curl_rss / MIB:.0f} MiB. The figure "
               "is the most the listing held at once: what the program, its libraries and a "
               f"fetch bring (a listing of six servers peaks at {m.baseline_rss / MIB:.0f} MiB), "
               "plus whichever of the body, the records and the table text were alive "
               f"together, here {held:.2f} times the document.")
        _, limit = TARGETS[c.rss_key]
        allowed = limit * c.document_bytes
        why += (f" The target allows {allowed / MIB:.1f} MiB; less what a six-server listing "
                f"takes, {(allowed - m.baseline_rss) / MIB:.1f} MiB, "
                f"{(allowed - m.baseline_rss) / c.document_bytes:.2f} times the document, for "
                f"all the listing holds at once; it held {(c.rss - m.baseline_rss) / MIB:.1f} "
                "MiB.")
        if c is m.cases[-1] and heap.parts:
            why += (f" Of that, the malloc heap held {heap.total / MIB:.1f} MiB at its peak (by "
                    "massif): the body and the records live in memory mapped for them alone.")
        elif c is m.cases[-1] and heap.note:
            why += f" Heap breakdown: {heap.note}."
        if not c.fetched:
            why += " The client fell back to its built-in list: no listing was measured."
        out.append(Verdict(f"peak RSS / document, {c.name}", f"{c.rss_ratio:.2f}x",
                           target_text(c.rss_key) + "x", c.rss_ok, why))

        why = (f"{c.touched / MIB:.0f} MiB touched ({c.touched / PAGE_SIZE:,.0f} minor page "
               f"faults) for the {doc_mib:.1f} MiB document; curl {c.curl_touched / MIB:.0f} MiB. "
               "Every page a run touches for the first time costs a fault, freed or not, so this "
               "counts the memory the listing went through, where peak RSS counts what it held "
               "at once: the body is written once into pages given back as they are read, the "
               "records once into theirs. These runs are made with huge pages turned off "
               "(PR_SET_THP_DISABLE), so that a fault is one 4 KiB page; as the program runs, "
               f"asking for huge pages, it takes {c.faults:,.0f} faults. curl's figure is below "
               "its peak RSS because most of what it holds is library files, whose pages the "
               "kernel maps several at a fault.")
        out.append(Verdict(f"memory touched / document, {c.name}", f"{c.touched_ratio:.2f}x",
                           target_text("touched") + "x", c.touched_ok, why))
    return out


def compared(m: Memory, results: Results) -> list[str]:
    return ["- Memory: the listing's standard output on /dev/null, run under `/usr/bin/time` "
            "(its own small process forks the program, so nothing of the script's size is "
            "counted); curl fetches the same URL with `-o /dev/null`. Memory touched is the "
            "minor page faults times the page size, in runs of their own started with "
            "transparent huge pages turned off (PR_SET_THP_DISABLE, which the program and its "
            "children inherit), so that a fault maps one page of a program's own memory (a "
            "fault on a library's file may map its neighbours too, which this counts as one "
            f"page); the kernel's setting here is `{m.huge_pages}`."]


def server_commands(m: Memory, results: Results) -> list[str]:
    return [
        "/usr/bin/time -f '%M KiB %R faults' build-bench/vantorel-vpn --servers --api "
        "https://127.0.0.1:PORT/100000/api/v1 > /dev/null",
        "/usr/bin/time -f '%M KiB %R faults' build-bench/vantorel-vpn --servers --api "
        "https://127.0.0.1:PORT/big/api/v1 > /dev/null",
        "valgrind --tool=massif build-bench/vantorel-vpn --servers --api https://127.0.0.1:PORT/big/api/v1",
    ]
