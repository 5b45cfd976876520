"""The connect sequence and the status report, as a user sees them: lines, pauses, signals."""

import signal
import subprocess
import time

import pytest

from case import Case, names
from expected import BANNER, STATUS, STATUS_NOTICE, TUNNEL_NOTICE, connect_lines
from whole_run import spawn

# The report looks at nothing, not even a proxy setting.
STATUS_CASES = [
    Case(name=name, args=("--status",), env=env, stdout=BANNER + STATUS, stderr=STATUS_NOTICE)
    for name, env in [("plain", {}), ("with-https-proxy", {"HTTPS_PROXY": "http://127.0.0.1:9"})]
]


@pytest.mark.parametrize("case", STATUS_CASES, ids=names(STATUS_CASES))
def test_status_report_is_fixed_and_flags_itself_as_simulated(whole_run, case):
    whole_run(case)


# The cases below talk to the program while it runs: they read its lines as they come and send
# it signals, so each starts it itself.

def read_lines(stream, count):
    """Reads `count` lines, returning them with the moment each arrived."""
    lines = []
    for _ in range(count):
        line = stream.readline()
        lines.append((time.monotonic(), line.decode()))
    return lines


BANNER_LINES = BANNER.decode().splitlines(keepends=True)


@pytest.mark.parametrize(
    "args, node, shown, address",
    [
        (["--connect", "in-mum-01"], "in-mum-01", "WIREGUARD", "10.13.0.42"),
        (["--connect", "in-mum-01", "--proto", "tor_stealth"], "in-mum-01", "TOR_STEALTH",
         "185.220.101.5 (Tor Exit)"),
        (["--connect", "x", "--proto", "TOR_STEALTH"], "x", "TOR_STEALTH", "10.13.0.42"),
        (["--connect", "no such [node] ", "--proto", "foo"], "no such [node] ", "FOO", "10.13.0.42"),
        (["--connect=zz-zzz-99", "--proto", "straße"], "zz-zzz-99", "STRAßE", "10.13.0.42"),
        (["--connect", "a", "--proto="], "a", "", "10.13.0.42"),
    ],
)
def test_connect_sequence_pauses_then_waits_until_interrupted(args, node, shown, address):
    started = time.monotonic()
    process = spawn(args)
    try:
        expected = BANNER_LINES + connect_lines(node, shown, address)
        lines = read_lines(process.stdout, len(expected))
        assert [text for _, text in lines] == expected
        first = lines[len(BANNER_LINES)][0]
        second = lines[len(BANNER_LINES) + 1][0]
        last = lines[-1][0]
        assert first - started < 2.0, "the first line must not wait for the pauses"
        # The lines are timed as this process reads them, which can be a little after they were
        # written: each lower bound leaves 50 ms for that.
        assert 0.55 <= second - first < 2.0
        assert 0.95 <= last - first < 3.0
        assert process.stderr.readline() == TUNNEL_NOTICE
        # It keeps waiting, silently, until interrupted.
        with pytest.raises(subprocess.TimeoutExpired):
            process.wait(timeout=1.0)
        process.send_signal(signal.SIGINT)
        assert process.wait(timeout=5) == -signal.SIGINT
        assert process.stdout.read() == b""
    finally:
        process.kill()
        process.wait()


def test_invalid_bytes_in_protocol_show_as_replacement_characters():
    process = spawn(["--connect", "n", "--proto", b"\xc7\x86-\xff"])
    try:
        lines = read_lines(process.stdout, len(BANNER_LINES) + 1)
        assert lines[-1][1] == "🚀 Initiating quantum-resistant handshake to [n] via Ǆ-\ufffd...\n"
    finally:
        process.kill()
        process.wait()


def test_interrupt_ignored_at_start_stays_ignored():
    process = spawn(["--connect", "in-mum-01"],
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_IGN))
    try:
        read_lines(process.stdout, len(BANNER_LINES) + len(connect_lines("", "", "")))
        process.send_signal(signal.SIGINT)
        with pytest.raises(subprocess.TimeoutExpired):
            process.wait(timeout=1.0)
        process.terminate()
        assert process.wait(timeout=5) == -signal.SIGTERM
    finally:
        process.kill()
        process.wait()


def test_stop_and_continue_during_a_pause_keeps_the_sequence_whole():
    process = spawn(["--connect", "in-mum-01"])
    try:
        expected = BANNER_LINES + connect_lines("in-mum-01", "WIREGUARD", "10.13.0.42")
        head = read_lines(process.stdout, len(BANNER_LINES) + 1)
        process.send_signal(signal.SIGSTOP)
        time.sleep(0.2)
        process.send_signal(signal.SIGCONT)
        process.send_signal(signal.SIGWINCH)
        rest = read_lines(process.stdout, len(expected) - len(head))
        assert [text for _, text in head + rest] == expected
        assert rest[-1][0] - head[-1][0] >= 0.95  # both pauses, less 50 ms for reading late
    finally:
        process.kill()
        process.wait()


def test_closed_output_pipe_ends_the_process_by_the_broken_pipe_signal():
    # The reader goes away during the first pause; the next line written must end the program.
    process = spawn(["--connect", "in-mum-01"])
    try:
        read_lines(process.stdout, len(BANNER_LINES) + 1)
        process.stdout.close()
        assert process.wait(timeout=5) == -signal.SIGPIPE
    finally:
        process.kill()
        process.wait()
