"""Broken and hostile peers the listing must survive: the prescribed output, exit status 0, and
nothing else on either stream."""

import subprocess

import pytest

from conftest import BASE_ENV, BINARY
from expected import offline_listing
from servers import _Listener

# A fatal handshake_failure alert, as a TLS server sends when it will not go on with the client.
HANDSHAKE_FAILURE_ALERT = bytes([0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x28])


class AlertServer(_Listener):
    """Reads the client's hello, answers with a fatal alert and closes."""

    def handle(self, conn):
        conn.recv(16384)
        conn.sendall(HANDSHAKE_FAILURE_ALERT)


class GarbageServer(_Listener):
    """Answers the client's hello with bytes that are no TLS record at all."""

    def handle(self, conn):
        conn.recv(16384)
        conn.sendall(b"\x1b[2J\x1b[31mnot tls\r\n" * 64)


@pytest.mark.parametrize("server_class", [AlertServer, GarbageServer], ids=["alert", "garbage"])
def test_tls_handshake_failure_announces_the_registry(server_class):
    server = server_class(lifetime=60)
    try:
        api = f"https://127.0.0.1:{server.port}/api/v1"
        result = subprocess.run([BINARY, "--servers", "--api", api], env=BASE_ENV,
                                stdin=subprocess.DEVNULL, capture_output=True, timeout=20)
        assert (result.returncode, result.stdout, result.stderr) == (0, offline_listing(api), b"")
    finally:
        server.stop()


def test_unresolvable_name_announces_the_registry():
    # Inside a network namespace of its own the program has no route anywhere, so looking the
    # name up fails here without a single packet leaving the machine.
    api = "https://directory.invalid/api/v1"
    try:
        result = subprocess.run(["unshare", "--net", BINARY, "--servers", "--api", api],
                                env=BASE_ENV, stdin=subprocess.DEVNULL, capture_output=True,
                                timeout=20)
    except FileNotFoundError:
        pytest.skip("unshare is not installed")
    if result.returncode != 0 and b"unshare" in result.stderr:
        pytest.skip("network namespaces need root here")
    assert (result.returncode, result.stdout, result.stderr) == (0, offline_listing(api), b"")
