"""A name server on 127.0.0.1 that takes every query and never answers."""

from __future__ import annotations

import socket
import struct
import time

from .http import HARD_LIFETIME, LOOPBACK, LoopbackSocket, Request

QUERY_TYPES = {1: "A", 2: "NS", 5: "CNAME", 6: "SOA", 12: "PTR", 15: "MX", 16: "TXT", 28: "AAAA",
               33: "SRV", 64: "SVCB", 65: "HTTPS"}


def _question(packet: bytes) -> tuple[str, str] | None:
    """The type and name of a query's first question, or None for what is no query."""
    if len(packet) < 12 or struct.unpack_from("!H", packet, 4)[0] == 0:
        return None
    labels, at = [], 12
    while at < len(packet) and packet[at]:
        length = packet[at]
        if length > 63:  # a compression pointer has no place in a query's first name
            return None
        labels.append(packet[at + 1:at + 1 + length].decode("latin-1"))
        at += 1 + length
    if at + 3 > len(packet):
        return None
    kind = struct.unpack_from("!H", packet, at + 1)[0]
    return QUERY_TYPES.get(kind, str(kind)), ".".join(labels)


class SilentNameServer(LoopbackSocket):
    """Takes every query on UDP 127.0.0.1:`port` and never answers, as a name server behind a link
    that died: a resolver asking it waits out its own timeouts.

    Each query is recorded in `requests` as a Request whose method is the query type ("A",
    "AAAA", ...) and whose target is the name asked for, so a query reads "A ok". Port 53 needs
    the right to bind it: in practice, a network namespace of the caller's own.
    """

    def __init__(self, port: int = 0, lifetime: float = HARD_LIFETIME):
        self.requests: list[Request] = []
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind((LOOPBACK, port))
        super().__init__(sock, lifetime)

    def _loop(self):
        while not self.stopped.is_set():
            try:
                packet, _ = self._sock.recvfrom(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            question = _question(packet)
            if question is None:
                continue
            with self.lock:
                self.requests.append(Request(question[0], question[1], "DNS", [],
                                             received_ns=time.perf_counter_ns()))
