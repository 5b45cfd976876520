"""Options, dispatch, banner and usage text, driven through the real executable."""

import ctypes
import os

import pytest

from conftest import BINARY, run
from expected import BANNER, LAUNCHING, OPEN_BY_HAND, STATUS, offline_listing, usage

PROGRAM = str(BINARY)
# A closed port on loopback: the listing fails at once, and nothing leaves the machine.
DEAD_API = "http://127.0.0.1:9"
NO_OPENER = {"PATH": ""}


@pytest.mark.parametrize(
    "args, stdout, stderr, status",
    [
        # Help and errors end the run before the banner.
        (["-h"], b"", usage(PROGRAM), 0),
        (["--help=whatever"], b"", usage(PROGRAM), 0),
        (["-h", "--bogus"], b"", usage(PROGRAM), 0),
        (["--servers", "-h"], b"", usage(PROGRAM), 0),
        (["--bogus"], b"", b"flag provided but not defined: -bogus\n" + usage(PROGRAM), 2),
        (["--bogus", "-h"], b"", b"flag provided but not defined: -bogus\n" + usage(PROGRAM), 2),
        (["--proto"], b"", b"flag needs an argument: -proto\n" + usage(PROGRAM), 2),
        (["--gui=yes"], b"", b'invalid boolean value "yes" for -gui: parse error\n' + usage(PROGRAM), 2),
        (["--gui="], b"", b'invalid boolean value "" for -gui: parse error\n' + usage(PROGRAM), 2),
        (["---gui"], b"", b"bad flag syntax: ---gui\n" + usage(PROGRAM), 2),
        (["-=x"], b"", b"bad flag syntax: -=x\n" + usage(PROGRAM), 2),
        # The usage text shows the declared defaults, not what the command line set.
        (["--proto", "tor_stealth", "--api=x", "--bogus"], b"",
         b"flag provided but not defined: -bogus\n" + usage(PROGRAM), 2),
        # No action chosen: banner, then usage on standard error.
        (["extra"], BANNER, usage(PROGRAM), 0),
        (["extra", "--servers"], BANNER, usage(PROGRAM), 0),
        (["extra", "-h"], BANNER, usage(PROGRAM), 0),
        (["--gui=false"], BANNER, usage(PROGRAM), 0),
        (["--"], BANNER, usage(PROGRAM), 0),
        (["-"], BANNER, usage(PROGRAM), 0),
        (["--connect", ""], BANNER, usage(PROGRAM), 0),
        (["--connect="], BANNER, usage(PROGRAM), 0),
        (["--api", "--servers"], BANNER, usage(PROGRAM), 0),
        # Precedence: listing, status, connect, web client.
        (["--servers", "--status", "--connect", "in-mum-01", "--gui", "--api", DEAD_API],
         offline_listing(DEAD_API), b"", 0),
        (["--servers", "extra", "--bogus", "--api=x"], None, b"", 0),
        (["--gui", "--gui=0", "--status"], BANNER + STATUS, None, 0),
        (["--status", "--connect", "in-mum-01"], BANNER + STATUS, None, 0),
        (["-gui"], BANNER + LAUNCHING + OPEN_BY_HAND, b"", 0),
        ([], BANNER + LAUNCHING + OPEN_BY_HAND, b"", 0),
    ],
)
def test_dispatch(args, stdout, stderr, status):
    result = run(args, env=NO_OPENER)
    assert result.returncode == status
    if stdout is not None:
        assert result.stdout == stdout
    if stderr is not None:
        assert result.stderr == stderr


def test_servers_then_words_still_lists():
    # Parsing stops at "extra"; the api default would leave the machine, so it is set first.
    result = run(["--api", DEAD_API, "--servers", "extra", "--bogus"])
    assert (result.returncode, result.stdout, result.stderr) == (0, offline_listing(DEAD_API), b"")


@pytest.mark.parametrize("argv0", ["vantorel-vpn", "./odd name/vpn", "ünïcödé", ""])
def test_usage_names_the_program_as_invoked(argv0):
    result = run(["-h"], argv0=argv0)
    assert (result.returncode, result.stdout, result.stderr) == (0, b"", usage(argv0))


def test_empty_argument_vector_runs_as_without_arguments(tmp_path):
    # Python refuses an empty argv, so the process is started through posix_spawn directly.
    libc = ctypes.CDLL(None, use_errno=True)
    out = tmp_path / "out"
    pid = ctypes.c_int()
    argv = (ctypes.c_char_p * 1)(None)
    envp = (ctypes.c_char_p * 2)(b"PATH=", None)
    actions = ctypes.create_string_buffer(256)
    libc.posix_spawn_file_actions_init(actions)
    libc.posix_spawn_file_actions_addopen(actions, 1, str(out).encode(), os.O_WRONLY | os.O_CREAT, 0o600)
    assert libc.posix_spawn(ctypes.byref(pid), str(BINARY).encode(), actions, None, argv, envp) == 0
    _, wait_status = os.waitpid(pid.value, 0)
    assert os.waitstatus_to_exitcode(wait_status) == 0
    assert out.read_bytes() == BANNER + LAUNCHING + OPEN_BY_HAND
