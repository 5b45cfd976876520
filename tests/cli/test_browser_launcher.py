"""The web client launcher: the opener is looked up on PATH, started detached, never waited for."""

import pytest

from case import DIRECTORY, Case, Opener, Timing, names
from expected import BANNER, LAUNCHING, OPEN_BY_HAND, WEB_CLIENT_URL

OPENER = "xdg-open"

STARTED_CASES = [
    # It gets the URL alone, its descriptors on /dev/null and the environment; what it prints
    # and its exit status are not the program's.
    Case(name="opener-gets-the-url-detached-and-its-output-is-discarded", args=("--gui",),
         files={f"bin/{OPENER}": Opener('echo "opener output"; echo "opener error" >&2; exit 3')},
         env={"PATH": "/nonexistent:{tmp}/bin", "PROBE": "inherited"}, stdout=BANNER + LAUNCHING,
         opened={f"bin/{OPENER}": ["1", WEB_CLIENT_URL, "/dev/null", "/dev/null", "/dev/null",
                                   "inherited"]}),
    Case(name="program-does-not-wait-for-the-opener", args=(),
         files={f"bin/{OPENER}": Opener("/bin/sleep 3")}, env={"PATH": "{tmp}/bin"},
         stdout=BANNER + LAUNCHING, timing=Timing(ends_within=2.0),
         opened={f"bin/{OPENER}": True}),
]


@pytest.mark.parametrize("case", STARTED_CASES, ids=names(STARTED_CASES))
def test_opener_is_started_detached(whole_run, case):
    whole_run(case)


# The current directory and its "cwd" subfolder hold working openers that must not run.
OPENERS = {OPENER: Opener(), f"cwd/{OPENER}": Opener(), f"bin/{OPENER}": Opener(),
           "empty": DIRECTORY, f"dir/{OPENER}": DIRECTORY,
           f"noexec/{OPENER}": Opener(mode=0o600)}

UNUSABLE_CASES = [
    Case(name=name, args=("--gui",), files=OPENERS, cwd="{tmp}", env={"PATH": path},
         stdout=BANNER + LAUNCHING + OPEN_BY_HAND,
         opened={OPENER: False, f"cwd/{OPENER}": False, f"bin/{OPENER}": False})
    for name, path in [
        ("empty PATH", ""),
        ("unset PATH", None),
        ("no opener on PATH", "{tmp}/empty"),
        ("empty entry holds an opener", ":{tmp}/bin"),
        ("relative entry holds an opener", "cwd:{tmp}/bin"),
        ("opener not executable", "{tmp}/noexec"),
        ("opener is a directory", "{tmp}/dir"),
    ]
]


@pytest.mark.parametrize("case", UNUSABLE_CASES, ids=names(UNUSABLE_CASES))
def test_without_a_usable_opener_the_url_is_printed(whole_run, case):
    whole_run(case)
