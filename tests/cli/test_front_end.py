"""Options, dispatch, banner and usage text, driven through the real executable."""

import pytest

from case import EMPTY_VECTOR, Case, names
from expected import (BANNER, DEFAULT_API, LAUNCHING, OPEN_BY_HAND, STATUS, offline_listing,
                      usage)
from whole_run import BINARY

PROGRAM = str(BINARY)
USAGE = usage(PROGRAM)
# A closed port on loopback: the listing fails at once, and nothing leaves the machine.
DEAD_API = "http://127.0.0.1:9"
NO_OPENER = {"PATH": ""}


def dispatch(name, args, stdout, stderr, status=0, env=NO_OPENER, **row) -> Case:
    return Case(name=name, args=tuple(args), env=env, stdout=stdout, stderr=stderr,
                status=status, **row)


def refused(message: bytes) -> bytes:
    return message + b"\n" + USAGE


DISPATCH_CASES = [
    # Help and errors end the run before the banner.
    dispatch("h", ["-h"], b"", USAGE),
    dispatch("help-with-value", ["--help=whatever"], b"", USAGE),
    dispatch("h-then-unknown", ["-h", "--bogus"], b"", USAGE),
    dispatch("servers-then-h", ["--servers", "-h"], b"", USAGE),
    dispatch("unknown", ["--bogus"], b"", refused(b"flag provided but not defined: -bogus"), 2),
    dispatch("unknown-then-h", ["--bogus", "-h"], b"",
             refused(b"flag provided but not defined: -bogus"), 2),
    dispatch("missing-value", ["--proto"], b"", refused(b"flag needs an argument: -proto"), 2),
    dispatch("bad-switch-value", ["--gui=yes"], b"",
             refused(b'invalid boolean value "yes" for -gui: parse error'), 2),
    dispatch("empty-switch-value", ["--gui="], b"",
             refused(b'invalid boolean value "" for -gui: parse error'), 2),
    dispatch("three-dashes", ["---gui"], b"", refused(b"bad flag syntax: ---gui"), 2),
    dispatch("empty-name", ["-=x"], b"", refused(b"bad flag syntax: -=x"), 2),
    # The usage text shows the declared defaults, not what the command line set.
    dispatch("usage-shows-the-defaults", ["--proto", "tor_stealth", "--api=x", "--bogus"], b"",
             refused(b"flag provided but not defined: -bogus"), 2),
    # No action chosen: banner, then usage on standard error.
    dispatch("word", ["extra"], BANNER, USAGE),
    dispatch("word-then-servers", ["extra", "--servers"], BANNER, USAGE),
    dispatch("word-then-h", ["extra", "-h"], BANNER, USAGE),
    dispatch("gui-false", ["--gui=false"], BANNER, USAGE),
    dispatch("double-dash", ["--"], BANNER, USAGE),
    dispatch("lone-dash", ["-"], BANNER, USAGE),
    dispatch("connect-empty", ["--connect", ""], BANNER, USAGE),
    dispatch("connect-equals-empty", ["--connect="], BANNER, USAGE),
    dispatch("api-takes-servers-as-its-value", ["--api", "--servers"], BANNER, USAGE),
    # Precedence: listing, status, connect, web client.
    dispatch("servers-first", ["--servers", "--status", "--connect", "in-mum-01", "--gui",
                               "--api", DEAD_API], offline_listing(DEAD_API), b""),
    # Parsing stops at "extra", so the listing asks the default API: through a local proxy that
    # refuses the tunnel, so that no name is looked up and nothing leaves the machine.
    dispatch("servers-then-word-ignores-the-rest", ["--servers", "extra", "--bogus", "--api=x"],
             offline_listing(DEFAULT_API), b"", env={**NO_OPENER, "HTTPS_PROXY": "{refusing}"},
             requests={"refusing": ["CONNECT api.vantorel.example:443"]}),
    # Parsing stops at "extra"; the api default would leave the machine, so it is set first.
    dispatch("api-then-servers-then-word", ["--api", DEAD_API, "--servers", "extra", "--bogus"],
             offline_listing(DEAD_API), b"", env={}),
    dispatch("status-before-gui", ["--gui", "--gui=0", "--status"], BANNER + STATUS, None),
    dispatch("status-before-connect", ["--status", "--connect", "in-mum-01"], BANNER + STATUS,
             None),
    dispatch("gui", ["-gui"], BANNER + LAUNCHING + OPEN_BY_HAND, b""),
    dispatch("no-arguments", [], BANNER + LAUNCHING + OPEN_BY_HAND, b""),
]


@pytest.mark.parametrize("case", DISPATCH_CASES, ids=names(DISPATCH_CASES))
def test_dispatch(whole_run, case):
    whole_run(case)


PROGRAM_NAME_CASES = [
    *[Case(name=name, argv0=argv0, args=("-h",), stdout=b"", stderr=usage(argv0))
      for name, argv0 in [("plain", "vantorel-vpn"), ("path-with-a-space", "./odd name/vpn"),
                          ("non-ascii", "ünïcödé"), ("empty", "")]],
    # No argument vector at all runs as without arguments.
    Case(name="empty-argument-vector", argv0=EMPTY_VECTOR, args=(),
         env={"PATH": "", "LANG": None}, stdout=BANNER + LAUNCHING + OPEN_BY_HAND),
]


@pytest.mark.parametrize("case", PROGRAM_NAME_CASES, ids=names(PROGRAM_NAME_CASES))
def test_usage_names_the_program_as_invoked(whole_run, case):
    whole_run(case)
