"""Broken and hostile peers the listing must survive: the prescribed output, exit status 0, and
nothing else on either stream."""

import re
import resource
import signal
import subprocess
import time

import pytest

from case import Case, NameServer, SharedObject, Timing, document, names
from expected import BANNER, FALLBACK, STATUS, STATUS_NOTICE, connect_lines, live, row
from localnet import ReplyServer, Route
from test_browser_launcher import OPENER
from whole_run import BASE_ENV, BINARY, ROOT, default_interrupt

# A fatal handshake_failure alert, as a TLS server sends when it will not go on with the client.
HANDSHAKE_FAILURE_ALERT = bytes([0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x28])
# Bytes that are no TLS record at all, where the server's hello should be.
GARBAGE = b"\x1b[2J\x1b[31mnot tls\r\n" * 64

LISTING = ("--servers", "--api", "{api}")

HANDSHAKE_CASES = [
    Case(name=name, servers={"peer": lambda lab, reply=reply: ReplyServer(reply)},
         api="https://{peer}/api/v1", args=LISTING, stdout=FALLBACK)
    for name, reply in [("alert", HANDSHAKE_FAILURE_ALERT), ("garbage", GARBAGE)]
]


@pytest.mark.parametrize("case", HANDSHAKE_CASES, ids=names(HANDSHAKE_CASES))
def test_tls_handshake_failure_announces_the_registry(whole_run, case):
    whole_run(case)


# Inside a network namespace of its own the program has no route anywhere, so looking the name
# up fails here without a single packet leaving the machine.
NAME_LOOKUP_CASES = [
    Case(name="no-route-to-any-resolver", netns=True, api="https://directory.invalid/api/v1",
         args=LISTING, stdout=FALLBACK),
]


@pytest.mark.parametrize("case", NAME_LOOKUP_CASES, ids=names(NAME_LOOKUP_CASES))
def test_unresolvable_name_announces_the_registry(whole_run, case):
    whole_run(case)


# A name server that takes the queries and never answers: the 5-second limit covers the lookup
# too, the server's name and the proxy's alike, however long the resolver itself would wait (ten
# seconds with its defaults, forty with timeout:20). These wait out the limit, in the background.
LOOKUP_LIMIT = Timing(first_line_within=1.5, ends_after_first_line=(4.5, 6.5))


def lookup_never_ends(name, options="", env=None) -> Case:
    return Case(name=name, name_server=NameServer(options), env=env or {},
                api="https://directory.example/api/v1", args=LISTING, stdout=FALLBACK,
                timing=LOOKUP_LIMIT, background=True)


ENDLESS_LOOKUP_CASES = [
    lookup_never_ends("server-name"),
    lookup_never_ends("server-name-timeout-20", options="timeout:20"),
    lookup_never_ends("proxy-name", env={"HTTPS_PROXY": "http://proxy.example:3128"}),
]


@pytest.mark.parametrize("case", ENDLESS_LOOKUP_CASES, ids=names(ENDLESS_LOOKUP_CASES))
def test_time_limit_covers_a_name_lookup_that_never_ends(whole_run, case):
    whole_run(case)


# ---------------------------------------------------------------------------------------------
# A libcurl that cannot serve: the run goes on without it, as if nothing could be reached.
# ---------------------------------------------------------------------------------------------

# Every function the client looks up, read from its table of them, so that only the version can
# turn this one away; each ends the process if called, which no run that refuses the library does.
CURL_FUNCTIONS = re.findall(r"FUNCTION\(\w+, (curl_\w+)\)",
                            (ROOT / "builds/desktop/platform/curl_library.h").read_text())
assert "curl_easy_init" in CURL_FUNCTIONS, "the table of libcurl functions was not found"
STUB_7_84 = """
#include <stdlib.h>
/* The leading fields of curl_version_info_data, all a caller reads to judge a version. */
struct version_info {
    int age;
    const char* version;
    unsigned int version_num;
    const char* host;
    int features;
};
static struct version_info info = {10, "7.84.0", 0x075400, "stub", (1 << 2) | (1 << 16)};
void* curl_version_info(int stamp) { (void)stamp; return &info; }
""" + "".join(f"void {name}(void) {{ abort(); }}\n"
              for name in CURL_FUNCTIONS if name != "curl_version_info")


def with_libcurl(name, library: SharedObject) -> Case:
    """The program finds `library` first as libcurl.so.4; the directory it asks is never asked."""
    return Case(name=name, files={"lib/libcurl.so.4": library},
                env={"LD_LIBRARY_PATH": "{tmp}/lib"}, api="{http}/api/v1", args=LISTING,
                http={"/api/v1/servers": Route(body=b'{"servers":[{"id":"in-mum-01"}]}')},
                stdout=FALLBACK, requests={"http": 0})


UNSERVING_LIBCURL_CASES = [
    with_libcurl("empty-library", SharedObject("")),  # no functions at all
    with_libcurl("version-7.84.0", SharedObject(STUB_7_84)),
]


def links_libcurl() -> bool:
    """A build made with VANTOREL_LINK_CURL has libcurl bound before main: nothing to swap."""
    dynamic = subprocess.run(["readelf", "-d", str(BINARY)], capture_output=True, text=True)
    return "libcurl" in dynamic.stdout


@pytest.mark.parametrize("case", UNSERVING_LIBCURL_CASES, ids=names(UNSERVING_LIBCURL_CASES))
def test_libcurl_that_cannot_serve_announces_the_registry(whole_run, case):
    if links_libcurl():
        pytest.skip("this build links libcurl instead of loading it")
    whole_run(case)


# ---------------------------------------------------------------------------------------------
# The state the process is started in
# ---------------------------------------------------------------------------------------------

def many_servers(count):
    return {"servers": [{"id": f"gw-{i:05}", "country": "Country", "city": "City", "flag": "🏳",
                         "host": f"gw-{i:05}.vantorel.example", "basePingMs": i}
                        for i in range(count)]}


MANY = document(many_servers(20_000))
LISTING_OF_DOC = live([row("in-mum-01", "🇮🇳", "India - Mumbai", "in-mum-01.vantorel.example", 14)])
ONE_DOC = document({"servers": [{"id": "in-mum-01", "flag": "🇮🇳", "country": "India",
                                 "city": "Mumbai", "host": "in-mum-01.vantorel.example",
                                 "basePingMs": 14}]})

# With standard output closed, a descriptor the program opens later would take its number: the
# table would go into libcurl's wake-up socket (and the run hang), or, with no descriptor above 2
# to be had, to the directory server itself. Output to a closed stream is lost; the run ends at
# once, and the server sees the one request and nothing else; with no descriptor to spare for a
# connection, it sees none.
CLOSED_STDOUT_CASES = [
    Case(name="stdout-closed", api="{http}/api/v1", args=LISTING, closed=(1,), stdout=b"",
         http={"/api/v1/servers": MANY}, requests={"http": ["GET /api/v1/servers"]},
         timing=Timing(ends_within=15)),
    Case(name="stdout-closed-three-descriptors", api="{http}/api/v1", args=LISTING, closed=(1,),
         open_files=3, stdout=b"", http={"/api/v1/servers": MANY}, requests={"http": []},
         timing=Timing(ends_within=15),
         sanitizer_skip="its runtime opens files before main and, given descriptor 1 with no "
                        "descriptor above 2 to move it to, retries for ever"),
    Case(name="stdin-and-stderr-closed", api="{http}/api/v1", args=LISTING, closed=(0, 2),
         http={"/api/v1/servers": ONE_DOC}, stdout=LISTING_OF_DOC, stderr=b""),
]


@pytest.mark.parametrize("case", CLOSED_STDOUT_CASES, ids=names(CLOSED_STDOUT_CASES))
def test_closed_standard_descriptors(whole_run, case):
    whole_run(case)


# Past a file-size limit a write fails, and the program goes on as after any failed write: the
# file holds what fit, and the run ends normally instead of by SIGXFSZ.
FILE_SIZE_CASES = [
    Case(name="status", args=("--status",), file_size=300, stdout=BANNER + STATUS,
         stderr=STATUS_NOTICE),
    Case(name="listing", api="{http}/api/v1", args=LISTING, file_size=500,
         http={"/api/v1/servers": ONE_DOC}, stdout=LISTING_OF_DOC),
    Case(name="fallback", api="http://127.0.0.1:{closed_port}/api/v1", args=LISTING,
         file_size=400, stdout=FALLBACK),
    Case(name="usage", args=("extra",), file_size=100, stdout=BANNER, stderr=None),
]


@pytest.mark.parametrize("case", FILE_SIZE_CASES, ids=names(FILE_SIZE_CASES))
def test_file_size_limit_cuts_the_output_not_the_run(whole_run, case):
    whole_run(case)


def test_file_size_limit_does_not_end_the_connect_sequence(tmp_path):
    """The sequence goes on writing past the limit, then waits until it is interrupted."""
    out = tmp_path / "stdout"
    limit = 300

    def limited():
        default_interrupt()
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    with open(out, "wb") as stdout:
        process = subprocess.Popen([str(BINARY), "--connect", "in-mum-01"], env=BASE_ENV,
                                   stdin=subprocess.DEVNULL, stdout=stdout,
                                   stderr=subprocess.PIPE, preexec_fn=limited)
    try:
        time.sleep(2)  # the sequence takes one second; by now it waits
        assert process.poll() is None, f"ended with {process.returncode}"
        process.send_signal(signal.SIGINT)
        process.wait(timeout=10)
        assert process.returncode == -signal.SIGINT
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    expected = BANNER + "".join(connect_lines("in-mum-01", "WIREGUARD", "10.13.0.42")).encode()
    assert out.read_bytes() == expected[:limit]


def test_opener_gets_the_default_file_size_signal(tmp_path):
    """The program ignores SIGXFSZ for itself only: the opener it starts has the default."""
    opener = tmp_path / "bin" / OPENER
    opener.parent.mkdir()
    seen = tmp_path / "seen"
    opener.write_text(f"#!/bin/sh\ngrep SigIgn /proc/self/status > {seen}\n")
    opener.chmod(0o755)
    env = {**BASE_ENV, "PATH": f"{opener.parent}:/usr/bin:/bin"}
    subprocess.run([str(BINARY), "--gui"], env=env, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True, timeout=10)
    deadline = time.monotonic() + 10
    while not (seen.exists() and seen.read_text()) and time.monotonic() < deadline:
        time.sleep(0.05)
    ignored = int(seen.read_text().split()[1], 16)
    assert not ignored & (1 << (signal.SIGXFSZ - 1))
