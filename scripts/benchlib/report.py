"""Targets, tables, the records of one run, the figures text and BENCHMARKS.md."""

from __future__ import annotations

import time
from dataclasses import dataclass
from pathlib import Path
from typing import TypeVar

from .machine import RunInfo

# Targets, as (comparison, limit): the figure must be >= or <= the limit.
TARGETS = {
    "rapidjson": (">=", 1.0),
    "simdjson_dom_aim": (">=", 1.1),
    "simdjson_dom_floor": (">=", 0.7),  # the level reached before, not to be lost
    # A whole listing / curl's fetch of the same document: the larger the document, the more of
    # the run is our own work (decoding and the table) rather than what both share.
    "servers_1000": ("<=", 1.05),
    "servers_10000": ("<=", 1.10),
    "servers_100000": ("<=", 1.25),
    "servers_290000": ("<=", 1.35),
    # Peak resident memory / the document. Of what the target allows at 100,000 servers (24.8
    # MB), the program and its libraries alone take 12 MiB and the records about 11 MB: little
    # else may be held at once.
    "rss_100000": ("<=", 1.1),
    "rss": ("<=", 1.5),  # the same, on the 60 MiB document
    "touched": ("<=", 2.0),  # memory touched (minor faults x page size) / the document
    "startup": ("<=", 1.5),
}


def met(key: str, value: float) -> bool:
    op, limit = TARGETS[key]
    return value >= limit if op == ">=" else value <= limit


def target_text(key: str) -> str:
    op, limit = TARGETS[key]
    return f"{'≥' if op == '>=' else '≤'} {limit:g}"


def fmt_rate(rate: float) -> str:
    return f"{rate / 1e6:,.0f}"


def yes(ok: bool) -> str:
    return "met" if ok else "MISSED"


def table(rows: list[list[str]], header: list[str]) -> str:
    """A Markdown table, also readable on a terminal."""
    widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(len(header))]
    line = lambda r: "| " + " | ".join(str(c).ljust(w) for c, w in zip(r, widths)) + " |"  # noqa: E731
    sep = "|" + "|".join("-" * (w + 2) for w in widths) + "|"
    return "\n".join([line(header), sep] + [line(r) for r in rows])


@dataclass
class Verdict:
    """One row of the Targets table and the paragraph that explains it."""
    figure: str
    value: str
    target: str
    met: bool
    why: str

    def row(self) -> list[str]:
        return [self.figure, self.value, self.target, yes(self.met)]


T = TypeVar("T")


class Results:
    """The records of one run by their type, in the order the measurements ran."""

    def __init__(self, info: RunInfo):
        self.info = info
        self._records: dict[type, object] = {}

    def add(self, record) -> None:
        self._records[type(record)] = record

    def __getitem__(self, kind: type[T]) -> T:
        return self._records[kind]

    def get(self, kind: type[T]) -> T | None:
        """The record of `kind`, or None when that measurement did not run (scripts/bench
        --only)."""
        return self._records.get(kind)


def _each(measurements, results: Results, hook: str) -> list:
    """What every measurement that has `hook` gives for its record, in order."""
    out = []
    for module in measurements:
        if hasattr(module, hook):
            out += getattr(module, hook)(results[module.RECORD], results)
    return out


def render(measurements, results: Results) -> tuple[str, list[Verdict]]:
    """The figures as text, then a warning paragraph for each doubtful figure; and the verdicts."""
    out = _each(measurements, results, "figures")
    out += [f"\nWARNING: {w}" for w in _each(measurements, results, "warnings")]
    return "\n".join(out), _each(measurements, results, "verdicts")


def write_report(path: Path, measurements, results: Results, figures: str,
                 verdicts: list[Verdict], written_at: float | None = None) -> None:
    info = results.info
    at = time.gmtime(written_at) if written_at is not None else time.gmtime()
    lines = [
        "# Benchmarks",
        "",
        "Written by `scripts/bench` (run by `make bench`); every figure comes from one run on "
        f"{time.strftime('%Y-%m-%d %H:%M UTC', at)}"
        + (" with `--quick` (few repetitions: indicative only)" if info.quick else "")
        + f", which took {info.elapsed:.0f} s.",
        "",
        "## Machine",
        "",
        table([[k, val] for k, val in info.machine.items()], ["", ""]),
        "",
        f"Load average before and after the run: {info.load_before} / {info.load_after}. The "
        f"machine's {info.machine.get('nproc', 'few')} CPUs are shared with other developers' "
        "builds, so wall times move with their load: decoding rates are medians of repetitions "
        "interleaved at random across decoders and measured in CPU time, whole runs alternate "
        "with their peer's in rounds whose range shows how far the load moved them, start-up "
        "runs are shuffled in with their floor programs, and callgrind's instruction counts are "
        "exact.",
        "",
        "## Targets",
        "",
        table([v.row() for v in verdicts], ["figure", "value", "target", ""]),
        "",
    ]
    for v in verdicts:
        lines += [f"- **{v.figure}: {v.value}, target {v.target}, {yes(v.met)}.** {v.why}", ""]
    lines += [
        "## Figures",
        "",
        "```",
        figures,
        "```",
        "",
        "## What is compared",
        "",
        *_each(measurements, results, "compared"),
        "",
        "## Reproduce",
        "",
        "```sh",
        "make bench                          # installs what is missing, builds build-bench/, runs all",
        "scripts/bench build-bench           # the runs alone, on an existing build",
        "scripts/bench --quick               # a smoke run, about a minute; prints, leaves this file",
        "scripts/bench --quick --only whole_runs,phases   # some measurements alone",
        *_each(measurements, results, "commands"),
        "build-bench/bench/vantorel-bench-document plain 1000 > directory.json   # a document",
        "```",
        "",
        "The whole runs, with the script's CA and port:",
        "",
        "```sh",
        *_each(measurements, results, "server_commands"),
        "```",
    ]
    path.write_text("\n".join(lines).rstrip() + "\n")
