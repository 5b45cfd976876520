"""The gateway listing (--servers) run as a whole program against local servers.

Every case checks the exact bytes on standard output, an empty standard error and exit status 0:
the live table, the registry after the offline announcement (no usable exchange), or the registry
alone (an answer arrived but holds no usable directory).
"""

import gzip
import json
import re
import zlib
from pathlib import Path

import pytest

from case import (TRUST, Case, Deferred, NameServer, Reader, Seen, Timing, document,
                  document_bytes, gzip_members, gzip_padded_document, gzip_repeated, names,
                  redirect, redirect_chain)
from expected import (FALLBACK, OFFLINE, REGISTRY_ALONE, REGISTRY_HEADER, RULE, USER_AGENT, live,
                      row)
from localnet import Route

DATA = Path(__file__).parent / "data"
FUZZ_FOUND = Path(__file__).parent.parent / "data" / "fuzz-found"
SAMPLE_BYTES = (DATA / "sample_directory.json").read_bytes()
SAMPLE = json.loads(SAMPLE_BYTES.decode("utf-8"))
MiB = 1 << 20

SAMPLE_ROWS = [
    "in-mum-01    🇮🇳 India - Mumbai       in-mum-01.vantorel.example   14 ms\n",
    "in-del-01    🇮🇳 India - New Delhi    in-del-01.vantorel.example   21 ms\n",
    "sg-sin-01    🇸🇬 Singapore - Central  sg-sin-01.vantorel.example   42 ms\n",
    "jp-tyo-01    🇯🇵 Japan - Tokyo        jp-tyo-01.vantorel.example   71 ms\n",
    "au-syd-01    🇦🇺 Australia - Sydney   au-syd-01.vantorel.example   96 ms\n",
    "de-fra-01    🇩🇪 Germany - Frankfurt  de-fra-01.vantorel.example   110 ms\n",
    "nl-ams-01    🇳🇱 Netherlands - Amsterdam nl-ams-01.vantorel.example   118 ms\n",
    "fr-par-01    🇫🇷 France - Paris       fr-par-01.vantorel.example   121 ms\n",
    "uk-lon-01    🇬🇧 United Kingdom - London uk-lon-01.vantorel.example   124 ms\n",
    "us-nyc-01    🇺🇸 United States - New York us-nyc-01.vantorel.example   185 ms\n",
    "us-sfo-01    🇺🇸 United States - San Francisco us-sfo-01.pacific.edge.vantorel.example 203 ms\n",
    "br-sao-01    🇧🇷 Brasil - São Paulo   br-sao-01.vantorel.example   231 ms\n",
]

# The small directory most cases serve, and its rows.
DOC = {"count": 2, "servers": [
    {"id": "in-mum-01", "country": "India", "city": "Mumbai", "flag": "🇮🇳",
     "host": "in-mum-01.vantorel.example", "endpoint": "103.21.58.14:51820",
     "basePingMs": 14, "supportsTor": True, "status": "online"},
    {"id": "de-fra-01", "country": "Germany", "city": "Frankfurt", "flag": "🇩🇪",
     "host": "de-fra-01.vantorel.example", "endpoint": "157.90.17.201:51820",
     "basePingMs": 110, "supportsTor": False, "status": "online"},
]}
DOC_TABLE = live([
    "in-mum-01    🇮🇳 India - Mumbai       in-mum-01.vantorel.example   14 ms\n",
    "de-fra-01    🇩🇪 Germany - Frankfurt  de-fra-01.vantorel.example   110 ms\n",
])
DOC_BYTES = document_bytes(DOC)
GZIP = (("Content-Encoding", "gzip"),)
PATH = "/api/v1/servers"
GET = f"GET {PATH}"
SERVE_DOC = {PATH: document(DOC)}
API = "{http}/api/v1"
TLS_API = "{https}/api/v1"


def padded(size):
    """A usable one-server document, gzip-compressed, `size` bytes once decompressed."""
    return Deferred(lambda: gzip_padded_document({"servers": DOC["servers"]}, size))


def gateway(i: int) -> dict:
    """The i-th of a large made-up directory."""
    return {"id": f"gw-{i:06d}", "flag": "🇩🇪", "country": "Germany", "city": f"Rack {i}",
            "host": f"gw-{i:06d}.vantorel.example", "basePingMs": i % 500}


def directory_of(count: int) -> dict:
    return {"servers": [gateway(i) for i in range(count)]}


def table_of(count: int):
    """The live table of directory_of(count)."""
    return live(row(g["id"], g["flag"], f"{g['country']} - {g['city']}", g["host"], g["basePingMs"])
                for g in map(gateway, range(count)))


# ---------------------------------------------------------------------------------------------
# The built-in registry, as the program prints it when no exchange succeeds
# ---------------------------------------------------------------------------------------------

REGISTRY = [  # ID, location, latency
    ("in-mum-01", "🇮🇳 India — Mumbai", 14),
    ("sg-sin-01", "🇸🇬 Singapore — Central", 42),
    ("de-fra-01", "🇩🇪 Germany — Frankfurt", 110),
    ("nl-ams-01", "🇳🇱 Netherlands — Amsterdam", 118),
    ("uk-lon-01", "🇬🇧 UK — London", 124),
    ("us-nyc-01", "🇺🇸 USA — New York", 185),
]


def test_registry_layout(whole_run):
    """The registry table as a run printed it, from the header to the last row."""
    result = whole_run(Case(name="registry", api="http://127.0.0.1:{closed_port}/api/v1",
                            stdout=FALLBACK))
    registry = result.stdout.decode().split(OFFLINE.decode(), 1)[1]
    lines = registry.splitlines(keepends=True)
    assert len(lines) == 8
    assert lines[0] == REGISTRY_HEADER
    assert lines[1] == RULE
    hosts = []
    for line, (node_id, location, ping) in zip(lines[2:], REGISTRY):
        # ID 12 wide, location 28 wide in code points, host 28 wide, then the latency.
        assert line[:13] == f"{node_id:<12} "
        assert line[13:42] == f"{location:<28} "
        host_field, rest = line[42:70], line[70:]
        assert rest == f" {ping} ms\n"
        host = host_field.rstrip(" ")
        assert re.fullmatch(r"[a-z0-9]([a-z0-9-]*[a-z0-9])?(\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)+",
                            host), host
        hosts.append(host)
    assert len(set(hosts)) == 6
    # "Netherlands — Amsterdam" is 26 code points but 32 bytes: padding counts code points.
    assert "🇳🇱 Netherlands — Amsterdam   " in lines[5]


# ---------------------------------------------------------------------------------------------
# The live table
# ---------------------------------------------------------------------------------------------

SAMPLE_CASES = [
    Case(name="sample-directory", api=API, http={PATH: document(SAMPLE_BYTES)},
         stdout=live(SAMPLE_ROWS), requests={"http": [GET]}),
    Case(name="SSL_CERT_FILE", api=TLS_API, https={PATH: document(SAMPLE)},
         env={"SSL_CERT_FILE": "{ca_pem}"}, stdout=live(SAMPLE_ROWS)),
    Case(name="SSL_CERT_DIR", api=TLS_API, https={PATH: document(SAMPLE)},
         env={"SSL_CERT_DIR": "{ca_dir}"}, stdout=live(SAMPLE_ROWS)),
]


@pytest.mark.parametrize("case", SAMPLE_CASES, ids=names(SAMPLE_CASES))
def test_sample_directory(whole_run, case):
    whole_run(case)


def one_server(name, server, expected_row) -> Case:
    return Case(name=name, api=API, http={PATH: document({"count": 1, "servers": [server]})},
                stdout=live([expected_row]))


ONE_SERVER_CASES = [
    one_server("only-an-id", {"id": "in-mum-01"},
               "in-mum-01   " + " " + "" + " " + " - " + " " * 17 + " " + " " * 28 + " 0 ms\n"),
    one_server("null-entry", None,
               " " * 12 + " " + "" + " " + " - " + " " * 17 + " " + " " * 28 + " 0 ms\n"),
    one_server("empty-flag",
               {"id": "in-mum-01", "flag": "", "country": "India", "city": "Mumbai",
                "host": "in-mum-01.vantorel.example", "basePingMs": 14},
               "in-mum-01     India - Mumbai       in-mum-01.vantorel.example   14 ms\n"),
    one_server("negative-latency",
               {"id": "de-fra-01", "flag": "🇩🇪", "country": "Germany", "city": "Frankfurt",
                "host": "de-fra-01.vantorel.example", "basePingMs": -7},
               "de-fra-01    🇩🇪 Germany - Frankfurt  de-fra-01.vantorel.example   -7 ms\n"),
    one_server("location-over-20",
               {"id": "nl-ams-01", "flag": "🇳🇱", "country": "Netherlands", "city": "Amsterdam",
                "host": "nl-ams-01.vantorel.example", "basePingMs": 118},
               "nl-ams-01    🇳🇱 Netherlands - Amsterdam nl-ams-01.vantorel.example   118 ms\n"),
    one_server("host-over-28",
               {"id": "us-sfo-01", "flag": "🇺🇸", "country": "USA", "city": "San Francisco",
                "host": "us-sfo-01.pacific.edge.vantorel.example", "basePingMs": 203},
               "us-sfo-01    🇺🇸 USA - San Francisco  us-sfo-01.pacific.edge.vantorel.example 203 ms\n"),
    one_server("padding-counts-code-points",
               {"id": "ch-zrh-01", "flag": "🇨🇭", "country": "Schweiz", "city": "Zürich",
                "host": "zürich.vantorel.example", "basePingMs": 9},
               "ch-zrh-01    🇨🇭 Schweiz - Zürich     zürich.vantorel.example      9 ms\n"),
    one_server("long-id-and-largest-latency",
               {"id": "a-very-long-node-id", "flag": "🇺🇸", "country": "USA", "city": "NYC",
                "host": "nyc.vantorel.example", "basePingMs": 9223372036854775807},
               "a-very-long-node-id 🇺🇸 USA - NYC            nyc.vantorel.example         "
               "9223372036854775807 ms\n"),
    one_server("smallest-latency", {"id": "us-nyc-01", "basePingMs": -9223372036854775808},
               "us-nyc-01   " + "  " + " - " + " " * 17 + " " + " " * 28 + " -9223372036854775808 ms\n"),
]


@pytest.mark.parametrize("case", ONE_SERVER_CASES, ids=names(ONE_SERVER_CASES))
def test_one_server_document(whole_run, case):
    whole_run(case)


# Texts of one server that end right at the end of the decoder's first block of storage and
# carry on past it (a write outside the storage once aborted the client here).
def first_block_boundary(length) -> Case:
    return Case(name=f"texts-across-the-first-block-{length}", api=API,
                http={PATH: document({"servers": [
                    {"id": "gw-1", "country": "a" * length, "city": "Mumbai"},
                    {"id": "gw-2", "host": "h.example"}]})},
                stdout=live([row("gw-1", "", "a" * length + " - Mumbai", "", 0),
                             row("gw-2", "", " - ", "h.example", 0)]))


BOUNDARY_CASES = [first_block_boundary(n) for n in (28_642, 28_653, 28_660, 28_661, 28_662)]


@pytest.mark.parametrize("case", BOUNDARY_CASES, ids=names(BOUNDARY_CASES))
def test_texts_across_the_first_storage_block(whole_run, case):
    whole_run(case)


def test_answer_found_by_fuzzing_the_decoder(whole_run):
    """The answer that corrupted the heap (tests/data/fuzz-found): two rows, nothing else."""
    body = (FUZZ_FOUND / "directory-heap-overflow.json").read_bytes()
    result = whole_run(Case(name="fuzz-found-heap-overflow", api=API,
                            http={PATH: document(body)}, stdout=None))
    listing = live([]).render("http://127.0.0.1:0/api/v1")
    head, foot = listing.split(RULE.encode(), 1)
    out = result.stdout
    assert out.endswith(foot), out[-200:]
    table = out.split(RULE.encode(), 1)[1][:-len(foot)]
    rows = table.split(b" ms\n")
    assert len(rows) == 3 and rows[2] == b"", rows
    assert rows[0].startswith(b"gw-1 ") and rows[0].endswith(b" 0")
    assert rows[1] == b" " * 12 + b"   - " + b" " * 17 + b" " + b" " * 28 + b" 0"


# No row is skipped, sorted or merged: not for its status, Tor support or a repeated ID.
AS_THEY_COME = Case(
    name="rows-are-printed-as-they-come", api=API,
    http={PATH: document({"count": 1, "servers": [
        {"id": "us-nyc-01", "flag": "🇺🇸", "country": "USA", "city": "New York",
         "host": "us-nyc-01.vantorel.example", "basePingMs": 185, "status": "offline"},
        {"id": "in-mum-01", "flag": "🇮🇳", "country": "India", "city": "Mumbai",
         "host": "in-mum-01.vantorel.example", "basePingMs": 14, "status": "maintenance",
         "supportsTor": False},
        {"id": "us-nyc-01", "flag": "🇺🇸", "country": "USA", "city": "New York",
         "host": "us-nyc-02.vantorel.example", "basePingMs": 185, "status": "online"},
    ]})},
    stdout=live([
        "us-nyc-01    🇺🇸 USA - New York       us-nyc-01.vantorel.example   185 ms\n",
        "in-mum-01    🇮🇳 India - Mumbai       in-mum-01.vantorel.example   14 ms\n",
        "us-nyc-01    🇺🇸 USA - New York       us-nyc-02.vantorel.example   185 ms\n",
    ]))

# Texts from the directory cannot steer the terminal: every C0 and C1 control and DEL prints as
# U+FFFD, which the padding counts as one code point; other characters stay.
CONTROLS_BODY = (
    b'{"servers":['
    # escaped C0 controls: an ANSI escape in the ID, BEL as the flag, NUL, TAB, LF in the host
    b'{"id":"\\u001b[2Jx","flag":"\\u0007","country":"No","city":"Oslo",'
    b'"host":"a\\u0000b\\tc\\nd","basePingMs":1},'
    # escaped C1 CSI and raw DEL; a no-break space is no control and stays
    b'{"id":"de-fra-01","flag":"\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa","country":"\\u009b31m",'
    b'"city":"Ber\xc2\xa0lin\x7f","host":"de.vantorel.example","basePingMs":2},'
    # raw C1 controls as UTF-8 (U+0085, U+009F) and a byte that is no UTF-8 at all
    b'{"id":"x\xc2\x85y","country":"\xc2\x9f","city":"\xff","host":"h\\u001f","basePingMs":3}'
    b']}')
assert b"\x1b" not in CONTROLS_BODY  # the escape character only ever travels escaped in JSON
R = "\ufffd"
CONTROLS = Case(
    name="controls-in-texts-print-as-replacement-characters", api=API,
    http={PATH: document(CONTROLS_BODY)},
    stdout=live([
        row(f"{R}[2Jx", R, "No - Oslo", f"a{R}b{R}c{R}d", 1),
        row("de-fra-01", "🇩🇪", f"{R}31m - Ber\u00a0lin{R}", "de.vantorel.example", 2),
        row(f"x{R}y", "", f"{R} - {R}", f"h{R}", 3),
    ]))


# Nor can they reorder or break a row: the bidirectional embedding, override and isolate controls
# and the line and paragraph separators print as U+FFFD too, sent raw or escaped, each one code
# point for the padding; the joiner and the variation selector of an emoji sequence stay, as does
# right-to-left text itself. The same server comes twice: raw, then with every one of them escaped.
REORDERING = "\u202a\u202b\u202c\u202d\u202e\u2066\u2067\u2068\u2069\u2028\u2029"
RAINBOW_FLAG = "\U0001f3f3\ufe0f\u200d\U0001f308"
REORDERING_SERVER = json.dumps(
    {"id": "\u202aab\u202e", "flag": RAINBOW_FLAG, "country": "I\u202bL\u202c",
     "city": "\u2066תל\u2028אביב\u2069", "host": "\u202dh\u2067.\u2068example\u2029",
     "basePingMs": 7}, ensure_ascii=False)
assert all(c in REORDERING_SERVER for c in REORDERING)
ESCAPED_SERVER = re.sub(f"[{REORDERING}\ufe0f\u200d]", lambda m: f"\\u{ord(m[0]):04x}",
                        REORDERING_SERVER)
REORDERING_ROW = row(f"{R}ab{R}", RAINBOW_FLAG, f"I{R}L{R} - {R}תל{R}אביב{R}",
                     f"{R}h{R}.{R}example{R}", 7)
REORDERING_CONTROLS = Case(
    name="reordering-controls-and-separators-print-as-replacement-characters", api=API,
    http={PATH: document(f'{{"servers":[{REORDERING_SERVER},{ESCAPED_SERVER}]}}'.encode())},
    stdout=live([REORDERING_ROW, REORDERING_ROW]))

TEXT_CASES = [AS_THEY_COME, CONTROLS, REORDERING_CONTROLS]


@pytest.mark.parametrize("case", TEXT_CASES, ids=names(TEXT_CASES))
def test_rows_as_the_directory_has_them(whole_run, case):
    whole_run(case)


# ---------------------------------------------------------------------------------------------
# Answers that are used although they look odd, and URL handling
# ---------------------------------------------------------------------------------------------

def cut_after_whole_document(name, how) -> Case:
    body = document_bytes(DOC)
    return Case(name=name, api=API, stdout=DOC_TABLE, http={PATH: Route(
        body=body + b" " * 4000, body_limit=len(body), after_body=how,
        headers=(("Content-Type", "application/json"),))})


LIVE_CASES = [
    Case(name="500-with-usable-body", api=API, http={PATH: document(DOC, status=500)},
         stdout=DOC_TABLE),
    Case(name="nine-redirects", api=API, stdout=DOC_TABLE, requests={"http": 10},
         http={**redirect_chain(PATH, 9, "/final", absolute=False), "/final": document(DOC)}),
    *[Case(name=f"redirect-{code}", api=API, stdout=DOC_TABLE, requests={"http": 2},
           http={PATH: redirect(code, "/moved/servers"), "/moved/servers": document(DOC)})
      for code in (301, 302, 303, 307, 308)],
    Case(name="redirect-status-without-location", api=API, stdout=DOC_TABLE,
         http={PATH: document(DOC, status=302)}, requests={"http": 1}),
    Case(name="redirect-http-to-https", api=API, env=TRUST, stdout=DOC_TABLE,
         http={PATH: redirect(307, "{https}/secure")}, https={"/secure": document(DOC)}),
    Case(name="gzip-body", api=API, http={PATH: document(DOC, gzip=True)}, stdout=DOC_TABLE),
    # One gzip body may hold several members, one after another: all of them are the document.
    Case(name="gzip-two-members", api=API, stdout=DOC_TABLE, http={PATH: document(
        gzip_members(DOC_BYTES, len(DOC_BYTES) // 2), headers=GZIP)}),
    Case(name="gzip-three-members-cut-mid-token", api=API, stdout=DOC_TABLE, http={PATH: document(
        gzip_members(DOC_BYTES, DOC_BYTES.index(b'"basePingMs"') + 5,
                     DOC_BYTES.index(b"110") + 2), headers=GZIP)}),
    Case(name="gzip-exactly-64MiB-decompressed", api=API, stdout=DOC_TABLE,
         http={PATH: document(padded(64 * MiB), headers=(("Content-Encoding", "gzip"),))}),
    Case(name="scheme-HTTP", api="HTTP://127.0.0.1:{http_port}/api/v1", env=TRUST,
         http=SERVE_DOC, stdout=DOC_TABLE),
    Case(name="scheme-hTtP", api="hTtP://127.0.0.1:{http_port}/api/v1", env=TRUST,
         http=SERVE_DOC, stdout=DOC_TABLE),
    Case(name="scheme-HTTPS", api="HTTPS://localhost:{https_port}/api/v1", env=TRUST,
         https=SERVE_DOC, stdout=DOC_TABLE),
    cut_after_whole_document("reset-after-whole-document", "reset"),
    cut_after_whole_document("closed-after-whole-document", "close"),
]


@pytest.mark.parametrize("case", LIVE_CASES, ids=names(LIVE_CASES))
def test_live_table(whole_run, case):
    whole_run(case)


# The base URL and "/servers" are read as one URL; the line shows the base as written.
TARGET_CASES = [
    Case(name=name, api="{http}" + suffix, http={target: document(DOC)}, stdout=DOC_TABLE,
         requests={"http": [f"GET {target}"]})
    for name, suffix, target in [
        ("trailing-slash", "/api/v1/", "/api/v1//servers"),
        ("bare-origin", "", "/servers"),
        ("query", "/api?region=eu", "/api?region=eu/servers"),
        ("fragment", "/api/v1#top", "/api/v1"),
        ("space", "/api/my dir", "/api/my%20dir/servers"),
        ("non-ascii", "/api/zürich", "/api/z%C3%BCrich/servers"),
        ("query-space", "/api?q=a b", "/api?q=a%20b/servers"),
        ("escaped", "/api/%7Ev1", "/api/%7Ev1/servers"),
    ]
]


@pytest.mark.parametrize("case", TARGET_CASES, ids=names(TARGET_CASES))
def test_request_target(whole_run, case):
    whole_run(case)


LOCATION_CASES = [
    Case(name=name, api=API, http={PATH: redirect(302, location), target: document(DOC)},
         stdout=DOC_TABLE, requests={"http": [GET, f"GET {target}"]})
    for name, location, target in [
        ("absolute-path", "/moved", "/moved"),
        ("relative", "moved", "/api/v1/moved"),
        ("parent", "../moved", "/api/moved"),
        ("dot-segments", "./a/../moved", "/api/v1/moved"),
        ("network-path", "//127.0.0.1:{http_port}/moved", "/moved"),
        ("absolute", "http://127.0.0.1:{http_port}/moved?x=1", "/moved?x=1"),
        ("query-only", "?page=2", "/api/v1/servers?page=2"),
    ]
]


@pytest.mark.parametrize("case", LOCATION_CASES, ids=names(LOCATION_CASES))
def test_redirect_location_is_resolved_against_the_request(whole_run, case):
    whole_run(case)


def own_headers_only(name, server, alpn=None) -> Case:
    """Only the client's own headers go out: Host, the user agent and the gzip request."""
    return Case(name=name, api=f"{{{server}}}/api/v1", env=TRUST, stdout=DOC_TABLE,
                **{server: SERVE_DOC},
                requests={server: [Seen(
                    GET, version="HTTP/1.1", header_names=("accept-encoding", "host", "user-agent"),
                    headers={"Host": f"127.0.0.1:{{{server}_port}}", "User-Agent": USER_AGENT,
                             "Accept-Encoding": "gzip"},
                    alpn=alpn)]})


def user_part(name, part, authorization=None) -> Case:
    """A user part in the API address adds an Authorization header only when it holds a name or
    a password."""
    sent = {"Authorization": authorization} if authorization else {}
    return Case(name=name, api=f"http://{part}@127.0.0.1:{{http_port}}/api/v1", http=SERVE_DOC,
                stdout=DOC_TABLE, requests={"http": [Seen(
                    GET, header_names=("accept-encoding", "host", "user-agent",
                                       *(h.lower() for h in sent)),
                    headers={"Host": "127.0.0.1:{http_port}", "User-Agent": USER_AGENT,
                             "Accept-Encoding": "gzip", **sent})]})


AUTHORIZED = Seen(GET, headers={"Authorization": "Basic dTpw"})  # base64 of "u:p"


def credentials_after_redirect(name, location, sent=True, server="http") -> Case:
    """The user part of the API address goes with every hop to its own origin, and no further."""
    moved = Seen("GET /moved", header_names=(
        "accept-encoding", "host", "user-agent", *(("authorization",) if sent else ())))
    routes = {"http": {PATH: redirect(302, location)}}
    routes.setdefault(server, {})["/moved"] = document(DOC)
    seen = {"http": [AUTHORIZED]}
    seen.setdefault(server, []).append(moved)
    return Case(name=name, api="http://u:p@127.0.0.1:{http_port}/api/v1", env=TRUST,
                stdout=DOC_TABLE, requests=seen, **routes)


# Over TLS the client offers protocols; this server picks HTTP/1.1.
HEADER_CASES = [
    own_headers_only("http", "http"), own_headers_only("https", "https", "http/1.1"),
    user_part("empty-user-part", ""),
    user_part("empty-user-and-password", ":"),
    user_part("user-without-password", "u", "Basic dTo="),  # base64 of "u:"
    credentials_after_redirect("credentials-after-relative-redirect", "/moved"),
    credentials_after_redirect("credentials-after-absolute-redirect-same-origin",
                               "http://127.0.0.1:{http_port}/moved"),
    credentials_after_redirect("credentials-after-absolute-redirect-capital-scheme",
                               "HTTP://127.0.0.1:{http_port}/moved"),
    credentials_after_redirect("no-credentials-to-another-origin", "{https}/moved",
                               server="https", sent=False),
]


@pytest.mark.parametrize("case", HEADER_CASES, ids=names(HEADER_CASES))
def test_request_headers(whole_run, case):
    whole_run(case)


def test_tls_session_keys_are_never_written(whole_run, tmp_path):
    """SSLKEYLOGFILE is not honoured: the secrets of the listing's TLS session stay in memory."""
    keys = tmp_path / "keys"
    whole_run(Case(name="keys-of-tls-sessions", api=TLS_API,
                   env={**TRUST, "SSLKEYLOGFILE": str(keys)}, https=SERVE_DOC, stdout=DOC_TABLE))
    assert not keys.exists()


# ---------------------------------------------------------------------------------------------
# Fallbacks
# ---------------------------------------------------------------------------------------------

# Every failure here is known at once; a client that tried anyway would wait for the limit.
AT_ONCE = Timing(ends_within=3)


EARLY_HINTS = b"HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n"


def switching(then: bytes, before: bytes = b"") -> Route:
    """A 101 the client never asked for, one byte of the other protocol, then a whole answer."""
    return document(then, interim=before + b"HTTP/1.1 101 Switching Protocols\r\n"
                    b"Upgrade: other\r\nConnection: Upgrade\r\n\r\nX")


def announced(name, **row) -> Case:
    return Case(name=name, stdout=FALLBACK, timing=AT_ONCE, **row)


ANNOUNCED_CASES = [
    announced("nothing-listening-http", api="http://127.0.0.1:{closed_port}/api/v1", env=TRUST),
    announced("nothing-listening-https", api="https://127.0.0.1:{closed_port}/api/v1", env=TRUST),
    announced("ca-not-trusted", api=TLS_API, https=SERVE_DOC),
    announced("other-ca-trusted", api=TLS_API, https=SERVE_DOC,
              env={"SSL_CERT_FILE": "{stranger_ca_pem}"}),
    # Through the proxy the certificate is checked against a name it does not carry.
    announced("name-not-in-certificate", api="https://stranger.invalid/api/v1",
              env={**TRUST, "HTTPS_PROXY": "{proxy}"}, https=SERVE_DOC,
              proxy={"stranger.invalid": "https"},
              requests={"proxy": ["CONNECT stranger.invalid:443"]}),
    # Pointed at the HTTP server, which never speaks first: a client that tried the scheme would
    # hang there until the limit.
    announced("scheme-ftp", api="ftp://127.0.0.1:{http_port}/api/v1", http=SERVE_DOC,
              requests={"http": 0}),
    announced("scheme-file", api="file://{tmp}/api/v1",
              files={"api/v1/servers": document_bytes(DOC)}),
    announced("no-scheme", api="127.0.0.1:{http_port}/api/v1", http=SERVE_DOC,
              requests={"http": 0}),
    announced("scheme-relative", api="//127.0.0.1:{http_port}/api/v1", http=SERVE_DOC,
              requests={"http": 0}),
    announced("empty-api", api=""),
    announced("unparsable-url", api="http://[127.0.0.1:{http_port}/api/v1"),
    announced("tenth-redirect", api=API, requests={"http": 10},
              http={**redirect_chain(PATH, 10, "/final"), "/final": document(DOC)}),
    announced("redirect-to-file-scheme", api=API, files={"servers": document_bytes(DOC)},
              http={PATH: redirect(302, "file://{tmp}/servers")}),
    # A scheme and no "//": the Location names no host, so the redirect leads nowhere. Neither an
    # address nor a name in its path is taken for one: no second request, no name looked up.
    announced("redirect-to-scheme-and-address-without-authority", api=API,
              http={PATH: redirect(302, "http:127.0.0.1:{http_port}/ok"), "/ok": document(DOC)},
              requests={"http": [GET]}),
    announced("redirect-to-scheme-and-name-without-authority", api=API, name_server=NameServer(),
              http={PATH: redirect(302, "http:ok"), "/ok": document(DOC)},
              requests={"http": [GET], "dns": 0}),
    announced("closed-before-headers", api=API, http={PATH: Route(close_before_headers=True)}),
    # 0.0.0.0 is reachable both directly and through the proxy (see test_no_proxy), so only a
    # refusal fails here.
    announced("cgi-refuses-http-proxy", api="http://0.0.0.0:{http_port}/api/v1",
              env={"REQUEST_METHOD": "GET", "HTTP_PROXY": "{proxy}"}, http=SERVE_DOC,
              proxy={"0.0.0.0": "http"}, requests={"proxy": [], "http": 0}),
    announced("proxy-refuses-connect", api="https://directory.invalid/api/v1",
              env={**TRUST, "HTTPS_PROXY": "{refusing}"},
              requests={"refusing": ["CONNECT directory.invalid:443"]}),
    # A switch to another protocol is no answer, whatever follows it: not even a whole
    # directory after it is read as one.
    announced("101-then-bytes-http", api=API, http={PATH: switching(DOC_BYTES)}),
    announced("101-then-bytes-https", api=TLS_API, env=TRUST, https={PATH: switching(DOC_BYTES)}),
    announced("103-then-101-then-bytes", api=API, http={PATH: switching(DOC_BYTES, EARLY_HINTS)}),
    announced("101-from-redirect-target", api=API,
              http={PATH: redirect(302, "/moved"), "/moved": switching(DOC_BYTES)}),
    # An answer after a redirect that opens with a continuation line: libcurl before 8.1 would
    # join it to a header of the previous answer, freed with it, on a reused handle.
    announced("continuation-line-first-after-redirect", api=API,
              http={PATH: redirect(307, "/next"), "/next": Route(raw=b"HTTP/1.1 200 OK\r\n :\r\n")},
              requests={"http": [GET, "GET /next"]}),
    announced("101-from-proxy", api="http://directory.invalid/api/v1",
              env={"HTTP_PROXY": "{proxy}"}, http={PATH: switching(DOC_BYTES)},
              proxy={"directory.invalid": "http"},
              requests={"proxy": ["GET http://directory.invalid/api/v1/servers"]}),
]


@pytest.mark.parametrize("case", ANNOUNCED_CASES, ids=names(ANNOUNCED_CASES))
def test_transport_failure_announces_the_registry(whole_run, case):
    whole_run(case)


def cut_mid_document(name, how) -> Case:
    body = document_bytes(DOC)
    return Case(name=name, api=API, stdout=REGISTRY_ALONE,
                http={PATH: Route(body=body, body_limit=len(body) // 2, after_body=how)})


EMPTY_SERVERS = Deferred(lambda: gzip_repeated(b'{"servers":[{}', b",{}", 22_000_000 - 1, b"]}"))


def unusable(name, route) -> Case:
    return Case(name=name, api=API, http={PATH: route}, stdout=REGISTRY_ALONE)


UNANNOUNCED_CASES = [
    unusable("404-html-page", Route(
        status=404, headers=(("Content-Type", "text/html"),),
        body=b"<!DOCTYPE html><html><head><title>404 Not Found</title></head>"
             b"<body><h1>Not Found</h1></body></html>\n")),
    unusable("malformed", document(b'{"count": 2, "servers": [{"id": "in-mum-01"}')),
    unusable("empty-body", document(b"")),
    unusable("null-document", document(b"null")),
    unusable("no-servers", document({"count": 3, "servers": []})),
    cut_mid_document("reset-mid-body", "reset"),
    cut_mid_document("closed-mid-body", "close"),
    unusable("gzip-over-64MiB-decompressed",
             document(padded(64 * MiB + 1), headers=(("Content-Encoding", "gzip"),))),
    unusable("gzip-label-on-plain-body", document(DOC, headers=(("Content-Encoding", "gzip"),))),
    # gzip is the one coding asked for and the one read: a well-made body in another coding, or
    # gzipped twice, is no answer to the request.
    unusable("deflate-coded-body",
             document(zlib.compress(DOC_BYTES), headers=(("Content-Encoding", "deflate"),))),
    unusable("gzip-applied-twice", document(gzip.compress(gzip.compress(DOC_BYTES)),
                                            headers=(("Content-Encoding", "gzip, gzip"),))),
    unusable("unrequested-coding-label", document(DOC, headers=(("Content-Encoding", "br"),))),
    # 64 KB that decompress to 22 million empty servers, just under the size cap: far more than the
    # records can hold. The decoder gives up when their budget is spent, not gigabytes later; the
    # limit on address space makes a client that tried to keep them all fail at once.
    Case(name="gzip-22-million-empty-servers", api=API, stdout=REGISTRY_ALONE,
         http={PATH: document(EMPTY_SERVERS, headers=GZIP)}, timing=Timing(ends_within=4),
         address_space=4 << 30),
    # The proxy's 403 page is an answer: the exchange worked, the directory is unusable.
    Case(name="proxy-refuses-get", api="http://directory.invalid/api/v1",
         env={"HTTP_PROXY": "{refusing}"}, stdout=REGISTRY_ALONE,
         requests={"refusing": ["GET http://directory.invalid/api/v1/servers"]}),
]


@pytest.mark.parametrize("case", UNANNOUNCED_CASES, ids=names(UNANNOUNCED_CASES))
def test_unusable_answer_prints_the_registry_alone(whole_run, case):
    whole_run(case)


# ---------------------------------------------------------------------------------------------
# Proxies
# ---------------------------------------------------------------------------------------------

def through_proxy(name, scheme, authority, expected) -> Case:
    return Case(name=name, api=f"{scheme}://{authority}/api/v1", stdout=DOC_TABLE,
                env={**TRUST, f"{scheme.upper()}_PROXY": "{proxy}"},
                **{scheme: SERVE_DOC}, proxy={"directory.invalid": scheme},
                requests={"proxy": [expected], scheme: [Seen(GET, headers={"Host": authority})]})


# http goes to HTTP_PROXY in absolute form, https through a CONNECT tunnel to HTTPS_PROXY.
THROUGH_PROXY_CASES = [
    through_proxy("http", "http", "directory.invalid",
                  "GET http://directory.invalid/api/v1/servers"),
    through_proxy("http-port", "http", "directory.invalid:8080",
                  "GET http://directory.invalid:8080/api/v1/servers"),
    through_proxy("https", "https", "directory.invalid", "CONNECT directory.invalid:443"),
    through_proxy("https-port", "https", "directory.invalid:8443",
                  "CONNECT directory.invalid:8443"),
]


@pytest.mark.parametrize("case", THROUGH_PROXY_CASES, ids=names(THROUGH_PROXY_CASES))
def test_request_through_proxy(whole_run, case):
    whole_run(case)


# Which variable serves: the scheme's own, upper case unless unset or empty, never ALL_PROXY.
# "good" is the recording proxy, "bad" one that refuses everything.
PROXY_URL = {"good": "{proxy}", "bad": "{refusing}", "": ""}


def proxy_choice(scheme, variables) -> Case:
    return Case(name=f"{scheme}-" + "-".join(f"{k}={v or 'empty'}" for k, v in variables.items()),
                api=f"{scheme}://directory.invalid/api/v1", stdout=DOC_TABLE,
                env={**TRUST, **{k: PROXY_URL[v] for k, v in variables.items()}},
                **{scheme: SERVE_DOC}, proxy={"directory.invalid": scheme},
                requests={"proxy": 1, "refusing": []})


CHOICE_CASES = [
    proxy_choice("http", {"HTTP_PROXY": "good"}),
    proxy_choice("http", {"http_proxy": "good"}),
    proxy_choice("http", {"HTTP_PROXY": "", "http_proxy": "good"}),
    proxy_choice("http", {"HTTP_PROXY": "good", "http_proxy": "bad"}),
    proxy_choice("http", {"HTTP_PROXY": "good", "HTTPS_PROXY": "bad", "https_proxy": "bad"}),
    proxy_choice("http", {"HTTP_PROXY": "good", "ALL_PROXY": "bad", "all_proxy": "bad"}),
    proxy_choice("https", {"HTTPS_PROXY": "good"}),
    proxy_choice("https", {"https_proxy": "good"}),
    proxy_choice("https", {"HTTPS_PROXY": "", "https_proxy": "good"}),
    proxy_choice("https", {"HTTPS_PROXY": "good", "https_proxy": "bad"}),
    proxy_choice("https", {"HTTPS_PROXY": "good", "HTTP_PROXY": "bad", "http_proxy": "bad"}),
    proxy_choice("https", {"HTTPS_PROXY": "good", "ALL_PROXY": "bad", "all_proxy": "bad"}),
]


@pytest.mark.parametrize("case", CHOICE_CASES, ids=names(CHOICE_CASES))
def test_proxy_variable_choice(whole_run, case):
    whole_run(case)


# 0.0.0.0 reaches the local server directly yet is neither localhost nor a loopback address, so
# only NO_PROXY can send it around the proxy.
NO_PROXY_CASES = [
    Case(name=name, api="http://0.0.0.0:{http_port}/api/v1", http=SERVE_DOC, stdout=DOC_TABLE,
         env={"HTTP_PROXY": "{proxy}", **variables}, proxy={"0.0.0.0": "http"},
         requests={"proxy": [] if direct else ["GET http://0.0.0.0:{http_port}/api/v1/servers"],
                   "http": [GET]})
    for name, variables, direct in [
        ("unset", {}, False),
        ("upper", {"NO_PROXY": "0.0.0.0"}, True),
        ("lower", {"no_proxy": "0.0.0.0"}, True),
        ("upper-empty", {"NO_PROXY": "", "no_proxy": "0.0.0.0"}, True),
        ("list", {"NO_PROXY": "other.invalid, 0.0.0.0"}, True),
        ("other-host", {"NO_PROXY": "other.invalid"}, False),
        ("upper-wins", {"NO_PROXY": "other.invalid", "no_proxy": "0.0.0.0"}, False),
    ]
]


@pytest.mark.parametrize("case", NO_PROXY_CASES, ids=names(NO_PROXY_CASES))
def test_no_proxy(whole_run, case):
    whole_run(case)


EVERY_PROXY = {name: "{proxy}" for name in ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
                                            "http_proxy", "https_proxy", "all_proxy")}
LOOPBACK_CASES = [
    Case(name=f"{host}-{scheme}", api=f"{scheme}://{host}:{{{scheme}_port}}/api/v1",
         env={**TRUST, **EVERY_PROXY}, **{scheme: SERVE_DOC}, stdout=DOC_TABLE,
         requests={"proxy": [], scheme: [GET]})
    for host in ("127.0.0.1", "localhost") for scheme in ("http", "https")
]


@pytest.mark.parametrize("case", LOOPBACK_CASES, ids=names(LOOPBACK_CASES))
def test_loopback_is_always_direct(whole_run, case):
    whole_run(case)


# Nothing listens there, so a direct attempt fails with the announcement; through the proxy it
# would have got the proxy's error page instead.
OTHER_LOOPBACK_CASES = [
    Case(name=host, api=f"http://{host}:{{closed_port}}/api/v1", env={"HTTP_PROXY": "{proxy}"},
         stdout=FALLBACK, requests={"proxy": []})
    for host in ("[::1]", "127.0.0.2")
]


@pytest.mark.parametrize("case", OTHER_LOOPBACK_CASES, ids=names(OTHER_LOOPBACK_CASES))
def test_other_loopback_addresses_are_direct(whole_run, case):
    whole_run(case)


HOP_CASES = [
    Case(name="proxied-then-direct", api="http://directory.invalid/api/v1",
         env={"HTTP_PROXY": "{proxy}"}, proxy={"directory.invalid": "http"},
         http={PATH: redirect(302, "{http}/final"), "/final": document(DOC)}, stdout=DOC_TABLE,
         requests={"proxy": ["GET http://directory.invalid/api/v1/servers"],
                   "http": [GET, "GET /final"], "refusing": []}),
    Case(name="direct-then-proxied", api=API, env={"HTTP_PROXY": "{proxy}"},
         proxy={"directory.invalid": "http"},
         http={PATH: redirect(301, "http://directory.invalid/final"), "/final": document(DOC)},
         stdout=DOC_TABLE,
         requests={"proxy": ["GET http://directory.invalid/final"], "http": [GET, "GET /final"],
                   "refusing": []}),
    Case(name="http-then-https", api=API,
         env={**TRUST, "HTTP_PROXY": "{refusing}", "HTTPS_PROXY": "{proxy}"},
         proxy={"directory.invalid": "https"},
         http={PATH: redirect(307, "https://directory.invalid/final")},
         https={"/final": document(DOC)}, stdout=DOC_TABLE,
         requests={"proxy": ["CONNECT directory.invalid:443"], "http": [GET], "refusing": []}),
]


@pytest.mark.parametrize("case", HOP_CASES, ids=names(HOP_CASES))
def test_each_redirect_hop_picks_its_proxy(whole_run, case):
    whole_run(case)


# A CGI process refuses HTTP_PROXY (see the announced cases); HTTPS_PROXY still serves it, and an
# empty REQUEST_METHOD is no CGI process.
CGI_CASES = [
    Case(name=name, api=f"{scheme}://directory.invalid/api/v1", stdout=DOC_TABLE,
         env={**TRUST, "REQUEST_METHOD": method, f"{scheme.upper()}_PROXY": "{proxy}"},
         **{scheme: SERVE_DOC}, proxy={"directory.invalid": scheme}, requests={"proxy": 1})
    for name, method, scheme in [("cgi-https-proxy-allowed", "GET", "https"),
                                 ("empty-request-method", "", "http")]
]


@pytest.mark.parametrize("case", CGI_CASES, ids=names(CGI_CASES))
def test_cgi_rule_touches_only_http_proxy(whole_run, case):
    whole_run(case)


# ---------------------------------------------------------------------------------------------
# Writing the table
# ---------------------------------------------------------------------------------------------

# A standard output shared with a process that made it non-blocking refuses writes while the pipe
# is full: the program waits for room rather than dropping the rest. The reader takes small
# pieces with pauses, so the pipe is full again and again.
LARGE = 200_000
LARGE_GZIP = Deferred(lambda: gzip.compress(document_bytes(directory_of(LARGE)), 1))

# The response lives until the table is written: on a keep-alive connection the server sees the
# program close it only after the last line. The table is larger than a pipe holds, so while the
# test reads nothing the program is held writing it.
HELD = 2_000

WRITING_CASES = [
    Case(name="non-blocking-pipe-read-slowly", api=API, stdout=Deferred(lambda: table_of(LARGE)),
         http={PATH: document(LARGE_GZIP, headers=GZIP)},
         reader=Reader(nonblocking=True, chunk=16384, pause=0.001)),
    Case(name="connection-open-until-the-table-is-written", api=API, stdout=table_of(HELD),
         http={PATH: document(directory_of(HELD), keep_alive=True)},
         reader=Reader(hold=1.0), held_open=("http",), requests={"http": [GET]}),
]


@pytest.mark.parametrize("case", WRITING_CASES, ids=names(WRITING_CASES))
def test_writing_the_table(whole_run, case):
    whole_run(case)


# ---------------------------------------------------------------------------------------------
# HTTP/2
# ---------------------------------------------------------------------------------------------

# The server drops any client that does not offer h2, so the table itself proves h2.
HTTP2_CASES = [
    Case(name="http2-only-server", api="{h2}/api/v1", env=TRUST,
         h2={"api/v1/servers": SAMPLE_BYTES}, stdout=live(SAMPLE_ROWS),
         requests={"h2": [Seen(GET, alpn="h2", header_names=("accept-encoding", "user-agent"),
                               headers={":authority": "127.0.0.1:{h2_port}",
                                        "user-agent": USER_AGENT, "accept-encoding": "gzip"})]}),
]


@pytest.mark.parametrize("case", HTTP2_CASES, ids=names(HTTP2_CASES))
def test_http2_only_server(whole_run, case):
    whole_run(case)


# ---------------------------------------------------------------------------------------------
# The 5-second limit. These cases each take about five seconds, so they run in the background,
# all at once; each test then checks its own run. The first line shows before the wait; the limit
# strikes about five seconds later.
# ---------------------------------------------------------------------------------------------

LIMIT = Timing(first_line_within=1.5, ends_after_first_line=(4.5, 8.0))
BODY = document_bytes(DOC)


def timed(name, api, stdout, **row) -> Case:
    return Case(name=name, api=api, stdout=stdout, env=TRUST, timing=LIMIT, background=True,
                **row)


TIMED_CASES = [
    timed("never-answers-http", "http://{silent}/api", FALLBACK),
    timed("never-finishes-tls-handshake", "https://{silent}/api", FALLBACK),
    timed("headers-after-the-limit", "{http}/late", FALLBACK,
          http={"/late/servers": Route(delay=7, body=BODY)}),
    # Each hop answers within the limit, but not the two together; the second is still under
    # way when the limit strikes, and a limit per hop would let it finish at 8.9 s.
    timed("redirects-slower-than-the-limit-together", "{http}/slow", FALLBACK,
          http={**redirect_chain("/slow/servers", 2, "/slow-final", delay=(4.0, 4.9)),
                "/slow-final": document(DOC)}),
    timed("body-stalls-mid-document", "{http}/stall", REGISTRY_ALONE,
          http={"/stall/servers": Route(body=BODY, body_limit=len(BODY) // 2,
                                        after_body="stall")}),
    timed("body-drips-past-the-limit", "{http}/drip", REGISTRY_ALONE,
          http={"/drip/servers": Route(body=BODY, drip=0.4)}),
    timed("body-stalls-after-whole-document", "{http}/whole", DOC_TABLE,
          http={"/whole/servers": Route(body=BODY + b" " * 100, body_limit=len(BODY),
                                        after_body="stall")}),
]


@pytest.mark.parametrize("case", TIMED_CASES, ids=names(TIMED_CASES))
def test_time_limit(whole_run, case):
    whole_run(case)
