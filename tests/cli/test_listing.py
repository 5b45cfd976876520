"""The gateway listing (--servers) run as a whole program against local servers.

Every case checks the exact bytes on standard output, an empty standard error and exit status 0:
the live table, the registry after the offline announcement (no usable exchange), or the registry
alone (an answer arrived but holds no usable directory).
"""

import json
import platform
import re
import subprocess
import threading
import time
from pathlib import Path

import pytest

from conftest import BASE_ENV, BINARY, run
from servers import HttpServer, SilentServer, document_bytes, free_port, gzip_padded_document

DATA = Path(__file__).parent / "data"
SAMPLE = json.loads((DATA / "sample_directory.json").read_text(encoding="utf-8"))

ARCH = {"x86_64": "amd64", "aarch64": "arm64"}.get(platform.machine(), platform.machine())
BANNER = ("=" * 56 + "\n"
          "\U0001F6E1\uFE0F  Vantorel VPN v2.4.0 \u2014 High-Performance Multi-Hop Tunnel\n"
          f"\U0001F512 Platform: linux/{ARCH} | Cryptography: ChaCha20 + Tor\n"
          + "=" * 56 + "\n\n")
ANNOUNCEMENT = "\u26A0\uFE0F  Using offline fallback gateway registry:\n\n"
LIVE_HEADER = "NODE ID      LOCATION                  ENDPOINT HOST                LATENCY   \n"
REGISTRY_HEADER = "NODE ID      LOCATION                     ENDPOINT HOST                LATENCY   \n"
RULE = "-" * 72 + "\n"
FOOTER = "\nTo connect: vantorel-vpn --connect in-mum-01 --proto wireguard\n"
USER_AGENT = "vantorel-vpn/2.4.0"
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
DOC_ROWS = [
    "in-mum-01    🇮🇳 India - Mumbai       in-mum-01.vantorel.example   14 ms\n",
    "de-fra-01    🇩🇪 Germany - Frankfurt  de-fra-01.vantorel.example   110 ms\n",
]
PATH = "/api/v1/servers"


def querying(api: str) -> str:
    return f"\U0001F4E1 Querying global edge fleet from: {api}/servers ...\n\n"


def live(api: str, rows) -> str:
    return BANNER + querying(api) + LIVE_HEADER + RULE + "".join(rows) + FOOTER


def row(node_id, flag, location, host, ping) -> str:
    """One live row; Python pads by code points, as the table does."""
    return f"{node_id:<12} {flag} {location:<20} {host:<28} {ping} ms\n"


def listing(api: str, env=None, timeout=20):
    return run(["--servers", f"--api={api}"], env=env, timeout=timeout)


def assert_stdout(proc, expected: str):
    # Undecodable bytes show as \xNN, so they can never pass for an expected U+FFFD.
    assert proc.stdout.decode("utf-8", "backslashreplace") == expected
    assert proc.stdout == expected.encode()
    assert proc.stderr == b""
    assert proc.returncode == 0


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


@pytest.fixture(scope="session")
def registry(binary) -> str:
    """The registry table (header to last row), cut from a run against a port nobody listens on."""
    api = f"http://127.0.0.1:{free_port()}/api/v1"
    proc = listing(api)
    out = proc.stdout.decode()
    prefix = BANNER + querying(api) + ANNOUNCEMENT
    assert out.startswith(prefix), out
    return out[len(prefix):]


def announced(api: str, registry: str) -> str:
    return BANNER + querying(api) + ANNOUNCEMENT + registry


def unannounced(api: str, registry: str) -> str:
    return BANNER + querying(api) + registry


def test_registry_layout(registry):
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

def test_sample_directory(http_server):
    http_server.document(PATH, (DATA / "sample_directory.json").read_bytes())
    api = http_server.url + "/api/v1"
    assert_stdout(listing(api), live(api, SAMPLE_ROWS))
    assert http_server.targets() == [PATH]


@pytest.mark.parametrize("trust", ["SSL_CERT_FILE", "SSL_CERT_DIR"])
def test_sample_directory_over_https(https_server, tls_files, trust):
    https_server.document(PATH, SAMPLE)
    api = https_server.url + "/api/v1"
    env = {"SSL_CERT_FILE": str(tls_files.ca_pem)} if trust == "SSL_CERT_FILE" else \
        {"SSL_CERT_DIR": str(tls_files.ca_dir)}
    assert_stdout(listing(api, env), live(api, SAMPLE_ROWS))


ONE_SERVER_CASES = [
    pytest.param({"id": "in-mum-01"},
                 "in-mum-01   " + " " + "" + " " + " - " + " " * 17 + " " + " " * 28 + " 0 ms\n",
                 id="only-an-id"),
    pytest.param(None,
                 " " * 12 + " " + "" + " " + " - " + " " * 17 + " " + " " * 28 + " 0 ms\n",
                 id="null-entry"),
    pytest.param({"id": "in-mum-01", "flag": "", "country": "India", "city": "Mumbai",
                  "host": "in-mum-01.vantorel.example", "basePingMs": 14},
                 "in-mum-01     India - Mumbai       in-mum-01.vantorel.example   14 ms\n",
                 id="empty-flag"),
    pytest.param({"id": "de-fra-01", "flag": "🇩🇪", "country": "Germany", "city": "Frankfurt",
                  "host": "de-fra-01.vantorel.example", "basePingMs": -7},
                 "de-fra-01    🇩🇪 Germany - Frankfurt  de-fra-01.vantorel.example   -7 ms\n",
                 id="negative-latency"),
    pytest.param({"id": "nl-ams-01", "flag": "🇳🇱", "country": "Netherlands", "city": "Amsterdam",
                  "host": "nl-ams-01.vantorel.example", "basePingMs": 118},
                 "nl-ams-01    🇳🇱 Netherlands - Amsterdam nl-ams-01.vantorel.example   118 ms\n",
                 id="location-over-20"),
    pytest.param({"id": "us-sfo-01", "flag": "🇺🇸", "country": "USA", "city": "San Francisco",
                  "host": "us-sfo-01.pacific.edge.vantorel.example", "basePingMs": 203},
                 "us-sfo-01    🇺🇸 USA - San Francisco  us-sfo-01.pacific.edge.vantorel.example 203 ms\n",
                 id="host-over-28"),
    pytest.param({"id": "ch-zrh-01", "flag": "🇨🇭", "country": "Schweiz", "city": "Zürich",
                  "host": "zürich.vantorel.example", "basePingMs": 9},
                 "ch-zrh-01    🇨🇭 Schweiz - Zürich     zürich.vantorel.example      9 ms\n",
                 id="padding-counts-code-points"),
    pytest.param({"id": "a-very-long-node-id", "flag": "🇺🇸", "country": "USA", "city": "NYC",
                  "host": "nyc.vantorel.example", "basePingMs": 9223372036854775807},
                 "a-very-long-node-id 🇺🇸 USA - NYC            nyc.vantorel.example         "
                 "9223372036854775807 ms\n",
                 id="long-id-and-largest-latency"),
    pytest.param({"id": "us-nyc-01", "basePingMs": -9223372036854775808},
                 "us-nyc-01   " + "  " + " - " + " " * 17 + " " + " " * 28 + " -9223372036854775808 ms\n",
                 id="smallest-latency"),
]


@pytest.mark.parametrize("server, expected_row", ONE_SERVER_CASES)
def test_one_server_document(http_server, server, expected_row):
    http_server.document(PATH, {"count": 1, "servers": [server]})
    api = http_server.url + "/api/v1"
    assert_stdout(listing(api), live(api, [expected_row]))


def test_rows_are_printed_as_they_come(http_server):
    """No row is skipped, sorted or merged: not for its status, Tor support or a repeated ID."""
    servers = [
        {"id": "us-nyc-01", "flag": "🇺🇸", "country": "USA", "city": "New York",
         "host": "us-nyc-01.vantorel.example", "basePingMs": 185, "status": "offline"},
        {"id": "in-mum-01", "flag": "🇮🇳", "country": "India", "city": "Mumbai",
         "host": "in-mum-01.vantorel.example", "basePingMs": 14, "status": "maintenance",
         "supportsTor": False},
        {"id": "us-nyc-01", "flag": "🇺🇸", "country": "USA", "city": "New York",
         "host": "us-nyc-02.vantorel.example", "basePingMs": 185, "status": "online"},
    ]
    http_server.document(PATH, {"count": 1, "servers": servers})
    api = http_server.url + "/api/v1"
    assert_stdout(listing(api), live(api, [
        "us-nyc-01    🇺🇸 USA - New York       us-nyc-01.vantorel.example   185 ms\n",
        "in-mum-01    🇮🇳 India - Mumbai       in-mum-01.vantorel.example   14 ms\n",
        "us-nyc-01    🇺🇸 USA - New York       us-nyc-02.vantorel.example   185 ms\n",
    ]))


def test_controls_in_texts_print_as_replacement_characters(http_server):
    """Texts from the directory cannot steer the terminal: every C0 and C1 control and DEL prints
    as U+FFFD, which the padding counts as one code point; other characters stay."""
    body = (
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
    assert b"\x1b" not in body  # the escape character only ever travels escaped in JSON
    http_server.document(PATH, body)
    api = http_server.url + "/api/v1"
    r = "\ufffd"
    assert_stdout(listing(api), live(api, [
        row(f"{r}[2Jx", r, "No - Oslo", f"a{r}b{r}c{r}d", 1),
        row("de-fra-01", "🇩🇪", f"{r}31m - Ber\u00a0lin{r}", "de.vantorel.example", 2),
        row(f"x{r}y", "", f"{r} - {r}", f"h{r}", 3),
    ]))


# ---------------------------------------------------------------------------------------------
# Answers that are used although they look odd, and URL handling
# ---------------------------------------------------------------------------------------------

def answer_500(lab):
    lab.http.document(PATH, DOC, status=500)
    return lab.http.url + "/api/v1", {}


def nine_redirects(lab):
    lab.http.redirect_chain(PATH, 9, "/final", absolute=False)
    lab.http.document("/final", DOC)
    lab.expect_requests = 10
    return lab.http.url + "/api/v1", {}


def one_redirect(code):
    def setup(lab):
        lab.http.route(PATH, status=code, headers=[("Location", "/moved/servers")])
        lab.http.document("/moved/servers", DOC)
        lab.expect_requests = 2
        return lab.http.url + "/api/v1", {}
    return setup


def redirect_without_location(lab):
    lab.http.document(PATH, DOC, status=302)
    lab.expect_requests = 1
    return lab.http.url + "/api/v1", {}


def redirect_http_to_https(lab):
    lab.http.route(PATH, status=307, headers=[("Location", lab.https.url + "/secure")])
    lab.https.document("/secure", DOC)
    return lab.http.url + "/api/v1", lab.tls.trusted_env()


def gzip_body(lab):
    lab.http.document(PATH, DOC, gzip=True)
    return lab.http.url + "/api/v1", {}


def gzip_at_the_cap(lab):
    lab.http.document(PATH, lab.padded(64 * MiB), headers=[("Content-Encoding", "gzip")])
    return lab.http.url + "/api/v1", {}


def capital_scheme(scheme, host):
    def setup(lab):
        server = lab.https if scheme.lower() == "https" else lab.http
        server.document(PATH, DOC)
        return f"{scheme}://{host}:{server.port}/api/v1", lab.tls.trusted_env()
    return setup


def cut_after_whole_document(how):
    def setup(lab):
        body = document_bytes(DOC)
        lab.http.route(PATH, body=body + b" " * 4000, body_limit=len(body), after_body=how,
                       headers=[("Content-Type", "application/json")])
        return lab.http.url + "/api/v1", {}
    return setup


LIVE_CASES = [
    pytest.param(answer_500, id="500-with-usable-body"),
    pytest.param(nine_redirects, id="nine-redirects"),
    *[pytest.param(one_redirect(code), id=f"redirect-{code}") for code in (301, 302, 303, 307, 308)],
    pytest.param(redirect_without_location, id="redirect-status-without-location"),
    pytest.param(redirect_http_to_https, id="redirect-http-to-https"),
    pytest.param(gzip_body, id="gzip-body"),
    pytest.param(gzip_at_the_cap, id="gzip-exactly-64MiB-decompressed"),
    pytest.param(capital_scheme("HTTP", "127.0.0.1"), id="scheme-HTTP"),
    pytest.param(capital_scheme("hTtP", "127.0.0.1"), id="scheme-hTtP"),
    pytest.param(capital_scheme("HTTPS", "localhost"), id="scheme-HTTPS"),
    pytest.param(cut_after_whole_document("reset"), id="reset-after-whole-document"),
    pytest.param(cut_after_whole_document("close"), id="closed-after-whole-document"),
]


@pytest.mark.parametrize("setup", LIVE_CASES)
def test_live_table(lab, setup):
    api, env = setup(lab)
    assert_stdout(listing(api, env), live(api, DOC_ROWS))
    if lab.expect_requests is not None:
        assert len(lab.http.requests) == lab.expect_requests


@pytest.mark.parametrize("suffix, target", [
    ("/api/v1/", "/api/v1//servers"),
    ("", "/servers"),
    ("/api?region=eu", "/api?region=eu/servers"),
    ("/api/v1#top", "/api/v1"),
    ("/api/my dir", "/api/my%20dir/servers"),
    ("/api/zürich", "/api/z%C3%BCrich/servers"),
    ("/api?q=a b", "/api?q=a%20b/servers"),
    ("/api/%7Ev1", "/api/%7Ev1/servers"),
], ids=["trailing-slash", "bare-origin", "query", "fragment", "space", "non-ascii", "query-space",
        "escaped"])
def test_request_target(http_server, suffix, target):
    """The base URL and "/servers" are read as one URL; the line shows the base as written."""
    http_server.document(target, DOC)
    api = http_server.url + suffix
    assert_stdout(listing(api), live(api, DOC_ROWS))
    assert http_server.targets() == [target]


@pytest.mark.parametrize("location, target", [
    ("/moved", "/moved"),
    ("moved", "/api/v1/moved"),
    ("../moved", "/api/moved"),
    ("./a/../moved", "/api/v1/moved"),
    ("//127.0.0.1:{port}/moved", "/moved"),
    ("http://127.0.0.1:{port}/moved?x=1", "/moved?x=1"),
    ("?page=2", "/api/v1/servers?page=2"),
], ids=["absolute-path", "relative", "parent", "dot-segments", "network-path", "absolute",
        "query-only"])
def test_redirect_location_is_resolved_against_the_request(http_server, location, target):
    http_server.route(PATH, status=302,
                      headers=[("Location", location.format(port=http_server.port))])
    http_server.document(target, DOC)
    api = http_server.url + "/api/v1"
    assert_stdout(listing(api), live(api, DOC_ROWS))
    assert http_server.targets() == [PATH, target]


@pytest.mark.parametrize("secure", [False, True], ids=["http", "https"])
def test_request_headers(http_server, https_server, tls_files, secure):
    """Only the client's own headers go out: Host, the user agent and the gzip request."""
    server = https_server if secure else http_server
    server.document(PATH, DOC)
    api = server.url + "/api/v1"
    assert_stdout(listing(api, tls_files.trusted_env()), live(api, DOC_ROWS))
    [req] = server.requests
    assert (req.method, req.target, req.version) == ("GET", PATH, "HTTP/1.1")
    assert sorted(req.header_names) == ["accept-encoding", "host", "user-agent"]
    assert req.header("Host") == f"127.0.0.1:{server.port}"
    assert req.header("User-Agent") == USER_AGENT
    assert req.header("Accept-Encoding") == "gzip"
    if secure:
        assert req.alpn == "http/1.1"  # the client offered protocols; this server picks 1.1


# ---------------------------------------------------------------------------------------------
# Fallbacks
# ---------------------------------------------------------------------------------------------

def no_server(scheme):
    def setup(lab):
        return f"{scheme}://127.0.0.1:{lab.closed_port}/api/v1", lab.tls.trusted_env()
    return setup


def untrusted(env_of):
    def setup(lab):
        lab.https.document(PATH, DOC)
        return lab.https.url + "/api/v1", env_of(lab.tls)
    return setup


def name_not_in_certificate(lab):
    # Through the proxy the certificate is checked against a name it does not carry.
    lab.https.document(PATH, DOC)
    lab.proxy.map("stranger.invalid", lab.https)
    lab.expect_proxy = ["CONNECT stranger.invalid:443"]
    return "https://stranger.invalid/api/v1", {**lab.tls.trusted_env(), "HTTPS_PROXY": lab.proxy.url}


def other_scheme(scheme):
    # Pointed at the HTTP server, which never speaks first: a client that tried the scheme would
    # hang there until the limit.
    def setup(lab):
        lab.http.document(PATH, DOC)
        lab.expect_requests = 0
        return f"{scheme}://127.0.0.1:{lab.http.port}/api/v1", {}
    return setup


def file_scheme(lab):
    (lab.tmp / "api" / "v1").mkdir(parents=True)
    (lab.tmp / "api" / "v1" / "servers").write_bytes(document_bytes(DOC))
    return f"file://{lab.tmp}/api/v1", {}


def without_scheme(prefix):
    def setup(lab):
        lab.http.document(PATH, DOC)
        lab.expect_requests = 0
        return f"{prefix}127.0.0.1:{lab.http.port}/api/v1", {}
    return setup


def empty_api(lab):
    return "", {}


def unparsable(lab):
    return f"http://[127.0.0.1:{lab.http.port}/api/v1", {}


def ten_redirects(lab):
    lab.http.redirect_chain(PATH, 10, "/final")
    lab.http.document("/final", DOC)
    lab.expect_requests = 10
    return lab.http.url + "/api/v1", {}


def redirect_to_file(lab):
    (lab.tmp / "servers").write_bytes(document_bytes(DOC))
    lab.http.route(PATH, status=302, headers=[("Location", f"file://{lab.tmp}/servers")])
    return lab.http.url + "/api/v1", {}


def closed_before_headers(lab):
    lab.http.route(PATH, close_before_headers=True)
    return lab.http.url + "/api/v1", {}


def cgi_with_http_proxy(lab):
    # 0.0.0.0 is reachable both directly and through the proxy (see test_no_proxy), so only a
    # refusal fails here.
    lab.proxy.map("0.0.0.0", lab.http)
    lab.http.document(PATH, DOC)
    lab.expect_proxy = []
    lab.expect_requests = 0
    return (f"http://0.0.0.0:{lab.http.port}/api/v1",
            {"REQUEST_METHOD": "GET", "HTTP_PROXY": lab.proxy.url})


def proxy_refuses_connect(lab):
    lab.expect_refused = ["CONNECT directory.invalid:443"]
    return "https://directory.invalid/api/v1", {**lab.tls.trusted_env(),
                                               "HTTPS_PROXY": lab.refusing.url}


ANNOUNCED_CASES = [
    pytest.param(no_server("http"), id="nothing-listening-http"),
    pytest.param(no_server("https"), id="nothing-listening-https"),
    pytest.param(untrusted(lambda tls: {}), id="ca-not-trusted"),
    pytest.param(untrusted(lambda tls: {"SSL_CERT_FILE": str(tls.stranger_ca_pem)}),
                 id="other-ca-trusted"),
    pytest.param(name_not_in_certificate, id="name-not-in-certificate"),
    pytest.param(other_scheme("ftp"), id="scheme-ftp"),
    pytest.param(file_scheme, id="scheme-file"),
    pytest.param(without_scheme(""), id="no-scheme"),
    pytest.param(without_scheme("//"), id="scheme-relative"),
    pytest.param(empty_api, id="empty-api"),
    pytest.param(unparsable, id="unparsable-url"),
    pytest.param(ten_redirects, id="tenth-redirect"),
    pytest.param(redirect_to_file, id="redirect-to-file-scheme"),
    pytest.param(closed_before_headers, id="closed-before-headers"),
    pytest.param(cgi_with_http_proxy, id="cgi-refuses-http-proxy"),
    pytest.param(proxy_refuses_connect, id="proxy-refuses-connect"),
]


@pytest.mark.parametrize("setup", ANNOUNCED_CASES)
def test_transport_failure_announces_the_registry(lab, registry, setup):
    api, env = setup(lab)
    start = time.monotonic()
    proc = listing(api, env)
    # Every failure here is known at once; a client that tried anyway would wait for the limit.
    assert time.monotonic() - start < 3
    assert_stdout(proc, announced(api, registry))
    lab.check_records()


def not_found_page(lab):
    lab.http.route(PATH, status=404, headers=[("Content-Type", "text/html")],
                   body=b"<!DOCTYPE html><html><head><title>404 Not Found</title></head>"
                        b"<body><h1>Not Found</h1></body></html>\n")
    return lab.http.url + "/api/v1", {}


def body_of(body):
    def setup(lab):
        lab.http.document(PATH, body)
        return lab.http.url + "/api/v1", {}
    return setup


def cut_mid_document(how):
    def setup(lab):
        body = document_bytes(DOC)
        lab.http.route(PATH, body=body, body_limit=len(body) // 2, after_body=how)
        return lab.http.url + "/api/v1", {}
    return setup


def gzip_bomb(lab):
    lab.http.document(PATH, lab.padded(64 * MiB + 1), headers=[("Content-Encoding", "gzip")])
    return lab.http.url + "/api/v1", {}


def false_gzip_label(lab):
    lab.http.document(PATH, DOC, headers=[("Content-Encoding", "gzip")])
    return lab.http.url + "/api/v1", {}


def proxy_refuses_get(lab):
    # The proxy's 403 page is an answer: the exchange worked, the directory is unusable.
    lab.expect_refused = ["GET http://directory.invalid/api/v1/servers"]
    return "http://directory.invalid/api/v1", {"HTTP_PROXY": lab.refusing.url}


UNANNOUNCED_CASES = [
    pytest.param(not_found_page, id="404-html-page"),
    pytest.param(body_of(b'{"count": 2, "servers": [{"id": "in-mum-01"}'), id="malformed"),
    pytest.param(body_of(b""), id="empty-body"),
    pytest.param(body_of(b"null"), id="null-document"),
    pytest.param(body_of({"count": 3, "servers": []}), id="no-servers"),
    pytest.param(cut_mid_document("reset"), id="reset-mid-body"),
    pytest.param(cut_mid_document("close"), id="closed-mid-body"),
    pytest.param(gzip_bomb, id="gzip-over-64MiB-decompressed"),
    pytest.param(false_gzip_label, id="gzip-label-on-plain-body"),
    pytest.param(proxy_refuses_get, id="proxy-refuses-get"),
]


@pytest.mark.parametrize("setup", UNANNOUNCED_CASES)
def test_unusable_answer_prints_the_registry_alone(lab, registry, setup):
    api, env = setup(lab)
    assert_stdout(listing(api, env), unannounced(api, registry))
    lab.check_records()


# ---------------------------------------------------------------------------------------------
# Proxies
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("secure, authority, expected", [
    (False, "directory.invalid", "GET http://directory.invalid/api/v1/servers"),
    (False, "directory.invalid:8080", "GET http://directory.invalid:8080/api/v1/servers"),
    (True, "directory.invalid", "CONNECT directory.invalid:443"),
    (True, "directory.invalid:8443", "CONNECT directory.invalid:8443"),
], ids=["http", "http-port", "https", "https-port"])
def test_request_through_proxy(lab, secure, authority, expected):
    """http goes to HTTP_PROXY in absolute form, https through a CONNECT tunnel to HTTPS_PROXY."""
    server = lab.https if secure else lab.http
    server.document(PATH, DOC)
    lab.proxy.map("directory.invalid", server)
    scheme = "https" if secure else "http"
    api = f"{scheme}://{authority}/api/v1"
    env = {**lab.tls.trusted_env(), f"{scheme.upper()}_PROXY": lab.proxy.url}
    assert_stdout(listing(api, env), live(api, DOC_ROWS))
    assert lab.proxy.targets() == [expected]
    [req] = server.requests
    assert req.target == PATH
    assert req.header("Host") == authority


# Which variable serves: the scheme's own, upper case unless unset or empty, never ALL_PROXY.
# "good" is the recording proxy, "bad" one that refuses everything.
CHOICE_CASES = [
    ("http", {"HTTP_PROXY": "good"}),
    ("http", {"http_proxy": "good"}),
    ("http", {"HTTP_PROXY": "", "http_proxy": "good"}),
    ("http", {"HTTP_PROXY": "good", "http_proxy": "bad"}),
    ("http", {"HTTP_PROXY": "good", "HTTPS_PROXY": "bad", "https_proxy": "bad"}),
    ("http", {"HTTP_PROXY": "good", "ALL_PROXY": "bad", "all_proxy": "bad"}),
    ("https", {"HTTPS_PROXY": "good"}),
    ("https", {"https_proxy": "good"}),
    ("https", {"HTTPS_PROXY": "", "https_proxy": "good"}),
    ("https", {"HTTPS_PROXY": "good", "https_proxy": "bad"}),
    ("https", {"HTTPS_PROXY": "good", "HTTP_PROXY": "bad", "http_proxy": "bad"}),
    ("https", {"HTTPS_PROXY": "good", "ALL_PROXY": "bad", "all_proxy": "bad"}),
]


@pytest.mark.parametrize("scheme, variables", CHOICE_CASES,
                         ids=[f"{s}-" + "-".join(f"{k}={v or 'empty'}" for k, v in e.items())
                              for s, e in CHOICE_CASES])
def test_proxy_variable_choice(lab, scheme, variables):
    server = lab.https if scheme == "https" else lab.http
    server.document(PATH, DOC)
    lab.proxy.map("directory.invalid", server)
    urls = {"good": lab.proxy.url, "bad": lab.refusing.url, "": ""}
    env = {**lab.tls.trusted_env(), **{k: urls[v] for k, v in variables.items()}}
    api = f"{scheme}://directory.invalid/api/v1"
    assert_stdout(listing(api, env), live(api, DOC_ROWS))
    assert len(lab.proxy.requests) == 1
    assert lab.refusing.requests == []


# 0.0.0.0 reaches the local server directly yet is neither localhost nor a loopback address, so
# only NO_PROXY can send it around the proxy.
@pytest.mark.parametrize("variables, direct", [
    ({}, False),
    ({"NO_PROXY": "0.0.0.0"}, True),
    ({"no_proxy": "0.0.0.0"}, True),
    ({"NO_PROXY": "", "no_proxy": "0.0.0.0"}, True),
    ({"NO_PROXY": "other.invalid, 0.0.0.0"}, True),
    ({"NO_PROXY": "other.invalid"}, False),
    ({"NO_PROXY": "other.invalid", "no_proxy": "0.0.0.0"}, False),
], ids=["unset", "upper", "lower", "upper-empty", "list", "other-host", "upper-wins"])
def test_no_proxy(lab, variables, direct):
    lab.http.document(PATH, DOC)
    lab.proxy.map("0.0.0.0", lab.http)
    api = f"http://0.0.0.0:{lab.http.port}/api/v1"
    assert_stdout(listing(api, {"HTTP_PROXY": lab.proxy.url, **variables}), live(api, DOC_ROWS))
    assert lab.proxy.targets() == ([] if direct else [f"GET {api}/servers"])
    assert lab.http.targets() == [PATH]


@pytest.mark.parametrize("scheme", ["http", "https"])
@pytest.mark.parametrize("host", ["127.0.0.1", "localhost"])
def test_loopback_is_always_direct(lab, scheme, host):
    server = lab.https if scheme == "https" else lab.http
    server.document(PATH, DOC)
    every_proxy = {name: lab.proxy.url for name in
                   ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy",
                    "all_proxy")}
    api = f"{scheme}://{host}:{server.port}/api/v1"
    assert_stdout(listing(api, {**lab.tls.trusted_env(), **every_proxy}), live(api, DOC_ROWS))
    assert lab.proxy.requests == []
    assert server.targets() == [PATH]


@pytest.mark.parametrize("host", ["[::1]", "127.0.0.2"])
def test_other_loopback_addresses_are_direct(lab, registry, host):
    """Nothing listens there, so a direct attempt fails with the announcement; through the proxy it
    would have got the proxy's error page instead."""
    api = f"http://{host}:{lab.closed_port}/api/v1"
    assert_stdout(listing(api, {"HTTP_PROXY": lab.proxy.url}), announced(api, registry))
    assert lab.proxy.requests == []


def hop_proxied_then_direct(lab):
    lab.proxy.map("directory.invalid", lab.http)
    lab.http.route(PATH, status=302, headers=[("Location", lab.http.url + "/final")])
    lab.http.document("/final", DOC)
    return ("http://directory.invalid/api/v1", {"HTTP_PROXY": lab.proxy.url},
            ["GET http://directory.invalid/api/v1/servers"], [PATH, "/final"])


def hop_direct_then_proxied(lab):
    lab.proxy.map("directory.invalid", lab.http)
    lab.http.route(PATH, status=301, headers=[("Location", "http://directory.invalid/final")])
    lab.http.document("/final", DOC)
    return (lab.http.url + "/api/v1", {"HTTP_PROXY": lab.proxy.url},
            ["GET http://directory.invalid/final"], [PATH, "/final"])


def hop_http_then_https(lab):
    lab.proxy.map("directory.invalid", lab.https)
    lab.http.route(PATH, status=307, headers=[("Location", "https://directory.invalid/final")])
    lab.https.document("/final", DOC)
    env = {**lab.tls.trusted_env(), "HTTP_PROXY": lab.refusing.url, "HTTPS_PROXY": lab.proxy.url}
    return lab.http.url + "/api/v1", env, ["CONNECT directory.invalid:443"], [PATH]


@pytest.mark.parametrize("setup", [hop_proxied_then_direct, hop_direct_then_proxied,
                                   hop_http_then_https],
                         ids=["proxied-then-direct", "direct-then-proxied", "http-then-https"])
def test_each_redirect_hop_picks_its_proxy(lab, setup):
    api, env, proxied, direct_targets = setup(lab)
    assert_stdout(listing(api, env), live(api, DOC_ROWS))
    assert lab.proxy.targets() == proxied
    assert lab.http.targets() == direct_targets
    assert lab.refusing.requests == []


@pytest.mark.parametrize("request_method, scheme, through_proxy", [
    ("GET", "https", True),
    ("", "http", True),
], ids=["cgi-https-proxy-allowed", "empty-request-method"])
def test_cgi_rule_touches_only_http_proxy(lab, request_method, scheme, through_proxy):
    """A CGI process refuses HTTP_PROXY (see the announced cases); HTTPS_PROXY still serves it,
    and an empty REQUEST_METHOD is no CGI process."""
    server = lab.https if scheme == "https" else lab.http
    server.document(PATH, DOC)
    lab.proxy.map("directory.invalid", server)
    env = {**lab.tls.trusted_env(), "REQUEST_METHOD": request_method,
           f"{scheme.upper()}_PROXY": lab.proxy.url}
    api = f"{scheme}://directory.invalid/api/v1"
    assert_stdout(listing(api, env), live(api, DOC_ROWS))
    assert len(lab.proxy.requests) == 1


# ---------------------------------------------------------------------------------------------
# HTTP/2
# ---------------------------------------------------------------------------------------------

def test_http2_only_server(h2_server, tls_files):
    """The server drops any client that does not offer h2, so the table itself proves h2."""
    (h2_server.htdocs / "api" / "v1").mkdir(parents=True)
    (h2_server.htdocs / "api" / "v1" / "servers").write_bytes(
        (DATA / "sample_directory.json").read_bytes())
    api = h2_server.url + "/api/v1"
    assert_stdout(listing(api, tls_files.trusted_env()), live(api, SAMPLE_ROWS))
    log = h2_server.log()
    assert "The negotiated protocol: h2" in log
    sent = dict(re.findall(r"recv \(stream_id=1\) ([^:\s][^:]*|:[a-z]+): (.*)", log))
    assert sent[":method"] == "GET"
    assert sent[":path"] == PATH
    assert sent[":authority"] == f"127.0.0.1:{h2_server.port}"
    assert sorted(k for k in sent if not k.startswith(":")) == ["accept-encoding", "user-agent"]
    assert sent["user-agent"] == USER_AGENT
    assert sent["accept-encoding"] == "gzip"


# ---------------------------------------------------------------------------------------------
# The 5-second limit. These cases each take about five seconds, so they all run at once, from
# one module-wide fixture; each test then checks its own run.
# ---------------------------------------------------------------------------------------------

class TimedRun:
    """A run of the program whose output is watched as it arrives."""

    def __init__(self, api, env):
        self.api = api
        full_env = dict(BASE_ENV)
        full_env.update(env)
        self.start = time.monotonic()
        self.proc = subprocess.Popen([str(BINARY), "--servers", f"--api={api}"], env=full_env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.first_line_at = None
        self.stdout = b""
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while chunk := self.proc.stdout.read1(65536):
            self.stdout += chunk
            if self.first_line_at is None and b"Querying" in self.stdout:
                self.first_line_at = time.monotonic()

    def finish(self, timeout=30):
        try:
            self.proc.wait(timeout=timeout)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
        self.end = time.monotonic()
        self.reader.join(5)
        self.stderr = self.proc.stderr.read()
        return self


TIMED_CASES = {
    # case: which output it must end in; the servers are set up in timed_runs below
    "never-answers-http": "announced",
    "never-finishes-tls-handshake": "announced",
    "headers-after-the-limit": "announced",
    "redirects-slower-than-the-limit-together": "announced",
    "body-stalls-mid-document": "unannounced",
    "body-drips-past-the-limit": "unannounced",
    "body-stalls-after-whole-document": "live",
}


@pytest.fixture(scope="module")
def timed_runs(binary, tls_files):
    http = HttpServer()
    silent = SilentServer()
    body = document_bytes(DOC)
    http.route("/late/servers", delay=7, body=body)
    # Each hop answers within the limit, but not the two together; the second is still under
    # way when the limit strikes, and a limit per hop would let it finish at 8.9 s.
    http.redirect_chain("/slow/servers", 2, "/slow-final", delay=(4.0, 4.9))
    http.document("/slow-final", DOC)
    http.route("/stall/servers", body=body, body_limit=len(body) // 2, after_body="stall")
    http.route("/drip/servers", body=body, drip=0.4)
    http.route("/whole/servers", body=body + b" " * 100, body_limit=len(body), after_body="stall")
    apis = {
        "never-answers-http": f"http://{silent.address}/api",
        "never-finishes-tls-handshake": f"https://{silent.address}/api",
        "headers-after-the-limit": http.url + "/late",
        "redirects-slower-than-the-limit-together": http.url + "/slow",
        "body-stalls-mid-document": http.url + "/stall",
        "body-drips-past-the-limit": http.url + "/drip",
        "body-stalls-after-whole-document": http.url + "/whole",
    }
    runs = {name: TimedRun(api, tls_files.trusted_env()) for name, api in apis.items()}
    yield runs
    for r in runs.values():
        if r.proc.poll() is None:
            r.proc.kill()
            r.proc.wait()
    for server in (http, silent):
        server.stop()


@pytest.mark.parametrize("case", list(TIMED_CASES))
def test_time_limit(timed_runs, registry, case):
    r = timed_runs[case].finish()
    expected = {
        "announced": announced(r.api, registry),
        "unannounced": unannounced(r.api, registry),
        "live": live(r.api, DOC_ROWS),
    }[TIMED_CASES[case]]
    assert r.stdout.decode("utf-8", "backslashreplace") == expected
    assert r.stderr == b"" and r.proc.returncode == 0
    # The first line shows before the wait; the limit strikes about five seconds later.
    assert r.first_line_at is not None and r.first_line_at - r.start < 1.5
    assert 4.5 <= r.end - r.first_line_at <= 8.0, r.end - r.first_line_at


# ---------------------------------------------------------------------------------------------
# The servers each case may need, bundled
# ---------------------------------------------------------------------------------------------

class Lab:
    def __init__(self, http, https, proxy, refusing, tls, tmp, closed_port):
        self.http, self.https, self.proxy, self.refusing = http, https, proxy, refusing
        self.tls, self.tmp, self.closed_port = tls, tmp, closed_port
        self.expect_requests = None  # how many requests the plain server must have seen
        self.expect_proxy = None     # what the recording proxy must have been asked
        self.expect_refused = None   # what the refusing proxy must have been asked

    def padded(self, size):
        return padded_gzip(size)

    def check_records(self):
        if self.expect_requests is not None:
            assert len(self.http.requests) == self.expect_requests
        if self.expect_proxy is not None:
            assert self.proxy.targets() == self.expect_proxy
        if self.expect_refused is not None:
            assert self.refusing.targets() == self.expect_refused


_padded_cache = {}


def padded_gzip(size):
    """A usable one-server document, gzip-compressed, `size` bytes once decompressed."""
    if size not in _padded_cache:
        _padded_cache[size] = gzip_padded_document({"servers": DOC["servers"]}, size)
    return _padded_cache[size]


@pytest.fixture
def lab(binary, http_server, https_server, proxy, refusing_proxy, tls_files, tmp_path,
        closed_port):
    return Lab(http_server, https_server, proxy, refusing_proxy, tls_files, tmp_path, closed_port)
