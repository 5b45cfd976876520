"""Broken and hostile peers the listing must survive: the prescribed output, exit status 0, and
nothing else on either stream."""

import subprocess

import pytest

from case import Case, NameServer, SharedObject, Timing, names
from expected import FALLBACK
from localnet import ReplyServer, Route
from whole_run import BINARY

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

# Every function the client looks up, so that only the version can turn this one away; each ends
# the process if called, which no run that refuses the library does.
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
""" + "".join(f"void {name}(void) {{ abort(); }}\n" for name in (
    "curl_global_init", "curl_easy_init", "curl_easy_cleanup", "curl_easy_setopt",
    "curl_easy_getinfo", "curl_easy_pause", "curl_slist_append", "curl_slist_free_all",
    "curl_url", "curl_url_cleanup", "curl_url_set", "curl_url_get", "curl_free",
    "curl_multi_init", "curl_multi_cleanup", "curl_multi_add_handle", "curl_multi_remove_handle",
    "curl_multi_perform", "curl_multi_poll", "curl_multi_info_read"))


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
