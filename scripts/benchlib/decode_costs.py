"""What decoding costs besides time: callgrind's instruction counts for the decoder and RapidJSON
on the large document, the decoder's hottest functions, and each decoder's page faults."""

from __future__ import annotations

import os
import re
import shutil
import subprocess
from dataclasses import dataclass, field

from .context import Context
from .decoding import DECODERS
from .processes import log, top_functions
from .report import Results, table


@dataclass
class DecodeCosts:
    counts: dict[str, int] = field(default_factory=dict)  # decoder -> instructions
    size: int = 0  # bytes of the document counted
    command: str = ""
    note: str = ""  # why there are no counts
    hot: list[tuple[str, float]] = field(default_factory=list)  # our functions, share of the total
    faults_document: str = ""
    faults: dict[str, float] = field(default_factory=dict)  # decoder -> page faults per decode


RECORD = DecodeCosts


def run(ctx: Context, results: Results) -> DecodeCosts:
    result = DecodeCosts()
    _count_instructions(ctx, result)
    result.hot = top_functions(ctx.work / "callgrind.ours.out")
    result.faults_document, result.faults = _page_faults(ctx)
    return result


def _count_instructions(ctx: Context, result: DecodeCosts) -> None:
    valgrind = shutil.which("valgrind")
    if valgrind is None:
        result.note = "valgrind is not installed: skipped"
        return
    exe = ctx.decode_bench
    document = "plain" if ctx.quick else "rich"
    for decoder in ("ours", "rapidjson"):
        out = ctx.work / f"callgrind.{decoder}.out"
        argv = [valgrind, "--tool=callgrind", f"--callgrind-out-file={out}",
                "--toggle-collect=*decodeOnce*", str(exe), "--once", decoder, document]
        log(f"instructions: callgrind {decoder} {document}")
        run = subprocess.run(argv, capture_output=True, text=True)
        m = re.search(r"Collected : (\d+)", run.stderr)
        b = re.search(r"bytes=(\d+)", run.stdout)
        if run.returncode != 0 or not m or not b:
            result.note = f"callgrind failed for {decoder}: {run.stderr[-400:]}"
            return
        result.counts[decoder] = int(m.group(1))
        result.size = int(b.group(1))
    result.command = (f"valgrind --tool=callgrind --toggle-collect='*decodeOnce*' "
                      f"{os.path.relpath(exe, ctx.root)} --once ours|rapidjson {document}")


def _page_faults(ctx: Context) -> tuple[str, dict[str, float]]:
    """Page faults per decode of the large document, for each decoder: the fresh memory each
    touches, which on this machine's virtualised memory is a large part of the cost."""
    document, times = ("plain", 20) if ctx.quick else ("rich", 3)
    faults = {}
    for decoder in DECODERS:
        run = subprocess.run([str(ctx.decode_bench), "--once", decoder, document, str(times)],
                             capture_output=True, text=True)
        m = re.search(r"minflt=(\d+)", run.stdout)
        if run.returncode == 0 and m:
            faults[decoder] = int(m.group(1)) / times
    return document, faults


def figures(ins: DecodeCosts, results: Results) -> list[str]:
    out = []
    if ins.counts:
        o = ins.counts["ours"]
        out.append(f"\nInstructions (callgrind, decoding only, exact), {ins.size:,}-byte document; "
                   "lower is better")
        out.append(table([[k, f"{v:,}", f"{v / ins.size:.1f}", f"{v / o:.2f}x"]
                          for k, v in ins.counts.items()],
                         ["decoder", "instructions", "per byte", "/ ours"]))
        if ins.hot:
            out.append("Our decoder's own instructions by function: " + ", ".join(
                f"{name} {share:.1f}%" for name, share in ins.hot))
    elif ins.note:
        out.append(f"\nInstructions: {ins.note}")
    if ins.faults:
        fo = ins.faults.get("ours", 0)
        out.append(f"Page faults per decode of the {ins.faults_document} document (fresh memory "
                   "touched; counted in CPU time as system time): " + ", ".join(
                       f"{k} {v:,.0f}" + (f" ({v / fo:.1f}x)" if fo and k != "ours" else "")
                       for k, v in ins.faults.items()))
    return out


def commands(ins: DecodeCosts, results: Results) -> list[str]:
    return [ins.command] if ins.command else []
