"""Reading callgrind's output and giving each instruction to a part of the run: what the
breakdown of a whole run (scripts/benchlib/phases.py) stands on."""

import textwrap

import pytest

from benchlib.phases import OWN, Parts
from benchlib.processes import CallGraph, attribute, callgrind_costs, read_call_graph

PROGRAM, ZLIB, LIBC, CURL = "/bin/prog", "/lib/libz.so.1", "/lib/libc.so.6", "/lib/libcurl.so.4"

# main calls zlib's inflate and its own helper; both call memcpy. Names and objects are given in
# full once, then by number; `cob=` names the object of the next call only.
COMPRESSED = """\
    # callgrind format
    version: 1
    positions: line
    events: Ir

    ob=(1) /bin/prog
    fl=(1) ???
    fn=(1) main
    0 5
    cob=(2) /lib/libz.so.1
    cfi=(2) ???
    cfn=(2) inflate
    calls=1 0
    0 100
    cfn=(3) helper(int)
    calls=2 0
    0 40

    ob=(2)
    fl=(2)
    fn=(2)
    0 70
    cob=(3) /lib/libc.so.6
    cfn=(4) memcpy
    calls=3 0
    0 30

    ob=(1)
    fl=(1)
    fn=(3)
    0 25
    cob=(3)
    cfn=(4)
    calls=1 0
    0 15

    ob=(3)
    fl=(3) ???
    fn=(4)
    0 45
    """


def write(tmp_path, text):
    out = tmp_path / "callgrind.out"
    out.write_text(textwrap.dedent(text))
    return out


def test_calls_and_own_costs_are_booked_by_object_and_name(tmp_path):
    graph = read_call_graph(write(tmp_path, COMPRESSED))
    assert graph.own == {(PROGRAM, "main"): 5, (ZLIB, "inflate"): 70,
                         (PROGRAM, "helper(int)"): 25, (LIBC, "memcpy"): 45}
    # The helper's call carries no cob=: it is in main's object, not in zlib's.
    assert graph.calls == {((PROGRAM, "main"), (ZLIB, "inflate")): 100,
                           ((PROGRAM, "main"), (PROGRAM, "helper(int)")): 40,
                           ((ZLIB, "inflate"), (LIBC, "memcpy")): 30,
                           ((PROGRAM, "helper(int)"), (LIBC, "memcpy")): 15}
    assert graph.total == 145


def test_positions_relative_to_the_last_cost_line_not_to_a_call_target(tmp_path):
    out = write(tmp_path, """\
        positions: instr line
        events: Ir
        ob=(1) /bin/prog
        fl=(1) ???
        fn=(1) main
        0x1000 1 3
        +4 * 2
        cfn=(2) f
        calls=1 0x2000 10
        * * 7
        +2 +1 1
        -6 * 4
        fn=(2)
        0x2000 10 7
        """)
    assert [(c.function[1], c.address, c.cost, c.callee) for c in callgrind_costs(out)] == [
        ("main", 0x1000, 3, None), ("main", 0x1004, 2, None),
        ("main", 0x1004, 7, (PROGRAM, "f")), ("main", 0x1006, 1, None),
        ("main", 0x1000, 4, None), ("f", 0x2000, 7, None)]

    # The costs at an address may be booked elsewhere, a call's by the address it is made from.
    inlined = lambda function, address: (  # noqa: E731
        (function[0], "inlined") if address == 0x1004 else function)
    graph = read_call_graph(out, inlined)
    assert graph.own == {(PROGRAM, "main"): 8, (PROGRAM, "inlined"): 2, (PROGRAM, "f"): 7}
    assert graph.calls == {((PROGRAM, "inlined"), (PROGRAM, "f")): 7}


def parts_by_name(named):
    return lambda function: named.get(function[1])


@pytest.mark.parametrize("case", [
    pytest.param(dict(named={"inflate": "gunzip", "helper(int)": "decode"},
                      parts={"gunzip": 100, "decode": 40, "rest": 5}),
                 id="a shared function split by what each caller's calls of it cost"),
    pytest.param(dict(named={"inflate": "gunzip"}, parts={"gunzip": 100, "rest": 45}),
                 id="an unnamed caller passes its callers' part on"),
    pytest.param(dict(named={"main": "listing", "memcpy": "copy"},
                      parts={"listing": 100, "copy": 45}),
                 id="a named callee keeps its own whoever calls it"),
])
def test_each_instruction_goes_to_the_innermost_named_part(tmp_path, case):
    graph = read_call_graph(write(tmp_path, COMPRESSED))
    parts = attribute(graph, parts_by_name(case["named"]), "rest")
    assert {k: v for k, v in parts.items() if v} == case["parts"]


def test_recursion_neither_loses_nor_doubles_instructions():
    a, b, g, h = ((PROGRAM, n) for n in "abgh")
    # g calls itself and h, which calls g back; both reached from a (three quarters) and b.
    graph = CallGraph(own={a: 1, b: 1, g: 60, h: 20},
                      calls={(a, g): 60, (b, g): 20, (g, g): 30, (g, h): 40, (h, g): 20})
    parts = attribute(graph, parts_by_name({"a": "A", "b": "B"}), "rest")
    assert sum(parts.values()) == graph.total
    assert parts["A"] == pytest.approx(1 + 0.75 * 80, abs=1)
    assert parts["B"] == pytest.approx(1 + 0.25 * 80, abs=1)


def test_the_programs_own_part_begins_where_its_libraries_call_it():
    main, helper, callback = (PROGRAM, "main"), (PROGRAM, "helper(int)"), (PROGRAM, "onBody")
    new = (PROGRAM, "operator new(unsigned long)")
    start, transfer = (LIBC, "(below main)"), (CURL, "curl_multi_perform")
    graph = CallGraph(own={}, calls={(start, main): 1, (main, helper): 1, (main, transfer): 1,
                                     (transfer, callback): 1, (transfer, new): 1})
    parts = Parts(PROGRAM, graph)
    assert [parts(f) for f in (main, callback, helper, new, transfer, start)] == [
        OWN, OWN, None, None, "HTTP transfer (libcurl)", None]
