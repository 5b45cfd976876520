"""Broken and hostile peers the listing must survive: the prescribed output, exit status 0, and
nothing else on either stream."""

import pytest

from case import Case, names
from expected import FALLBACK
from localnet import ReplyServer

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
