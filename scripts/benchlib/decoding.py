"""Decoding: the client's decoder against RapidJSON, simdjson (On-Demand and DOM) and
nlohmann/json on the same generated documents (Google Benchmark), median of repetitions."""

from __future__ import annotations

import json
import os
import subprocess
from dataclasses import dataclass, field

from .context import Context
from .processes import log
from .report import Results, Verdict, fmt_rate, met, table, target_text

DECODERS = ["ours", "rapidjson", "simdjson", "simdjson-dom", "nlohmann"]
DOCUMENTS = {
    "small": "6 servers",
    "plain": "1,000 servers",
    "rich": "100,000 servers, non-ASCII texts and escapes",
    "deep": "6 servers and a skipped value, 10,000 deep in all",
}


@dataclass
class Decoding:
    repetitions: int
    # [document][decoder] -> median bytes per second
    rates: dict[str, dict[str, float]] = field(default_factory=dict)
    spread: dict[str, dict[str, float]] = field(default_factory=dict)  # coefficient of variation
    sizes: dict[str, int] = field(default_factory=dict)
    context: dict[str, str] = field(default_factory=dict)
    command: str = ""


RECORD = Decoding
NEEDS = ["decode_costs"]  # its verdicts quote the instruction counts


def run(ctx: Context, results: Results) -> Decoding:
    exe = ctx.decode_bench
    out = ctx.work / "decode.json"
    reps = 3 if ctx.quick else 9
    min_time = 0.05 if ctx.quick else 0.2
    argv = [str(exe), f"--benchmark_repetitions={reps}", f"--benchmark_min_time={min_time}",
            "--benchmark_enable_random_interleaving=true",
            "--benchmark_report_aggregates_only=true",
            f"--benchmark_out={out}", "--benchmark_out_format=json"]
    log(f"decoding: {' '.join(argv[1:5])}")
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)
    data = json.loads(out.read_text())
    result = Decoding(reps, command=" ".join([os.path.relpath(exe, ctx.root)] + argv[1:5]))
    result.context = {k: str(v) for k, v in data["context"].items()
                      if k in ("simdjson_ondemand_kernel", "simdjson_dom_kernel",
                               "library_build_type")}
    for b in data["benchmarks"]:
        _, document, decoder = b["run_name"].split("/")
        if b.get("aggregate_name") == "median":
            result.rates.setdefault(document, {})[decoder] = b["bytes_per_second"]
            result.sizes[document] = int(b["doc_bytes"])
        elif b.get("aggregate_name") == "cv":
            result.spread.setdefault(document, {})[decoder] = b["bytes_per_second"]
    return result


def figures(d: Decoding, results: Results) -> list[str]:
    out = [f"Decoding: median MB/s (CPU time) of {d.repetitions} repetitions interleaved at "
           "random; ratios are ours / peer, higher is better"]
    rows = []
    for doc, label in DOCUMENTS.items():
        x = d.rates.get(doc, {})
        if "ours" not in x:
            continue
        rows.append([f"{doc} ({label})", f"{d.sizes[doc]:,}", fmt_rate(x["ours"]),
                     fmt_rate(x["rapidjson"]), fmt_rate(x["simdjson"]),
                     fmt_rate(x["simdjson-dom"]), fmt_rate(x["nlohmann"]),
                     f"{x['ours'] / x['rapidjson']:.2f}x", f"{x['ours'] / x['simdjson']:.2f}x",
                     f"{x['ours'] / x['simdjson-dom']:.2f}x", f"{x['ours'] / x['nlohmann']:.2f}x"])
    out.append(table(rows, ["document", "bytes", "ours MB/s", "RapidJSON", "simdjson OD",
                            "simdjson DOM", "nlohmann", "/RapidJSON", "/simdjson OD",
                            "/simdjson DOM", "/nlohmann"]))
    worst_cv = max((v for e in d.spread.values() for v in e.values()), default=0.0)
    out.append(f"simdjson kernels: On-Demand {d.context.get('simdjson_ondemand_kernel')}, DOM "
               f"{d.context.get('simdjson_dom_kernel')}; largest coefficient of variation "
               f"across repetitions {worst_cv * 100:.1f}%")
    return out


def verdicts(d: Decoding, results: Results) -> list[Verdict]:
    from .decode_costs import DecodeCosts  # here, since decode_costs imports this module

    costs = results[DecodeCosts]
    rich = d.rates["rich"]
    vs_rapid = rich["ours"] / rich["rapidjson"]
    instr_ratio = (costs.counts["rapidjson"] / costs.counts["ours"]) if costs.counts else None
    hot = ", ".join(f"{n} {s:.0f}%" for n, s in costs.hot[:6])

    why = (f"{fmt_rate(rich['ours'])} against {fmt_rate(rich['rapidjson'])} MB/s. The decoder "
           "reads the bytes once, straight into compact records (texts written once into one block, "
           "40 bytes a server beside them), with no tree in between, and scans runs of plain "
           "string bytes sixteen at a time; RapidJSON first builds its DOM, allocating a node "
           "for every value, and the walk then copies the texts out of it.")
    if instr_ratio:
        why += (f" callgrind, which this machine's noise does not touch, counts {instr_ratio:.2f} "
                f"times as many instructions for RapidJSON ({costs.size:,}-byte document).")
    if not met("rapidjson", vs_rapid):
        cv = d.spread.get("rich", {})
        why += (f" The rates swing with the machine's load (coefficient of variation of ours "
                f"{cv.get('ours', 0) * 100:.0f}%, RapidJSON's {cv.get('rapidjson', 0) * 100:.0f}% "
                "in this run), and both pay for page faults, which are dear on this virtual "
                "machine. Our hottest functions: " + hot + ".")
    rapid = Verdict("decoding 100,000 servers: ours / RapidJSON", f"{vs_rapid:.2f}x",
                    target_text("rapidjson") + "x", met("rapidjson", vs_rapid), why)

    dom, od = rich["simdjson-dom"], rich["simdjson"]
    vs_dom = rich["ours"] / dom
    why = (f"{fmt_rate(rich['ours'])} against {fmt_rate(dom)} MB/s for simdjson's DOM "
           f"(On-Demand {fmt_rate(od)}: ours / On-Demand {rich['ours'] / od:.2f}x). simdjson "
           "finds every structural character and validates UTF-8 64 bytes at a time "
           f"({d.context.get('simdjson_dom_kernel')} kernel), where our decoder works through "
           "the bytes in order with only its string scan wider than a byte. Every decoder "
           "also spends some of its time on the same work: copying seven texts per server into "
           "the records, and the fresh pages they take" + (f" (our profile: {hot})." if hot
                                                          else "."))
    cv = d.spread.get("rich", {})
    noise = (f" Coefficient of variation across repetitions in this run: ours "
             f"{cv.get('ours', 0) * 100:.0f}%, DOM {cv.get('simdjson-dom', 0) * 100:.0f}%.")
    aim = Verdict("decoding 100,000 servers: ours / simdjson (DOM), the aim", f"{vs_dom:.2f}x",
                  target_text("simdjson_dom_aim") + "x", met("simdjson_dom_aim", vs_dom),
                  why + noise)
    why = ("The level reached so far, kept as a floor while the decoder moves toward the aim "
           f"above: {vs_dom:.2f}x in this run.")
    if not met("simdjson_dom_floor", vs_dom):
        why += (" Below it: either the decoder lost ground or this run's load moved the rates"
                + noise + " callgrind's count for ours, which load does not move, is in the "
                "Figures" + (f" ({costs.counts['ours']:,} instructions)." if costs.counts
                             else "."))
    floor = Verdict("decoding 100,000 servers: ours / simdjson (DOM), the floor",
                    f"{vs_dom:.2f}x", target_text("simdjson_dom_floor") + "x",
                    met("simdjson_dom_floor", vs_dom), why)
    return [rapid, aim, floor]


def compared(d: Decoding, results: Results) -> list[str]:
    v = results.info.versions
    return [
        "- Documents: generated by `bench/directory_generator.cpp`, the same bytes for every "
        "decoder and for the whole runs. `small` is the six built-in gateways; `plain` 1,000 "
        "gateways with ASCII texts and raw flag emoji; `rich` 100,000 gateways whose texts mix "
        "Latin, Greek, Cyrillic, Arabic, Devanagari, Hangul and CJK, a quarter of them written "
        "as \\u escapes (flags as surrogate pairs), with escaped slashes and quotes and unknown "
        "keys (a fraction, an array, a nested object) to skip; `deep` six gateways and an "
        "unknown key holding 9,999 nested arrays, so the document nests 10,000 deep, the most "
        "the client accepts. The 60 MiB document is `rich` cut at 60 MiB.",
        "- Ours: `decodeServerResponse` into `ServerResponse`, applying every reading rule.",
        "- Peers fill the same `ServerResponse` by exact key with the types checked and nulls "
        "skipped (bench/peer_decoders.cpp); the harness checks that every peer produces exactly "
        "our records for every document before it measures. They apply only JSON's own rules: "
        "no case folding of keys, no replacement of bad UTF-8, no reading over a first "
        "\"servers\"; simdjson On-Demand does not check for trailing content.",
        f"- RapidJSON {v.get('rapidjson-dev', '?')}: `Document::Parse` with the default flags, "
        "then a walk over its members.",
        f"- simdjson {v.get('libsimdjson-dev', '?')}: On-Demand, compiled with "
        "`-march=native` (`VANTOREL_BENCH_SIMDJSON_ARCH`: its kernel is fixed when the caller "
        f"is compiled; here {d.context.get('simdjson_ondemand_kernel')}), and DOM, whose kernel "
        f"is picked at run time ({d.context.get('simdjson_dom_kernel')}), with its depth limit "
        "raised to 10,000. Both parse a padded copy of the document made once, outside the "
        "timing, and reuse one parser.",
        f"- nlohmann/json {v.get('nlohmann-json3-dev', '?')}: `json::parse` without "
        "exceptions, then a walk over `items()`.",
        f"- Google Benchmark {v.get('libbenchmark-dev', '?')} (Debian's library reports itself "
        "as a debug build; that touches the harness's bookkeeping, not the code measured). "
        f"callgrind from valgrind {v.get('valgrind', '?')}, counting only `decodeOnce`.",
    ]


def commands(d: Decoding, results: Results) -> list[str]:
    return [d.command,
            "build-bench/bench/vantorel-bench-decode --benchmark_filter=rich    # one document"]
