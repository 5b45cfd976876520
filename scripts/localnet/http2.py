"""nghttpd as an HTTP/2-only server over TLS, its verbose log read back as requests."""

from __future__ import annotations

import os
import re
import shutil
import signal
import subprocess
import time
from pathlib import Path

from .certificates import TlsFiles
from .http import HARD_LIFETIME, LOOPBACK, Request, free_port

# Debian installs the server under sbin, which an ordinary user's PATH may leave out.
NGHTTPD = shutil.which("nghttpd", path=os.pathsep.join(
    [os.environ.get("PATH", ""), "/usr/sbin", "/sbin"])) or "nghttpd"

# One header of a request stream as the verbose log shows what the server received, and the line
# that tells each connection's protocol before its streams.
_RECEIVED_HEADER = re.compile(
    r"\[id=(\d+)\] \[[^]]*\] recv \(stream_id=(\d+)\) ([^:\s][^:]*|:[a-z]+): (.*)")
_NEGOTIATED = re.compile(r"The negotiated protocol: (\S+)")


class Http2Server:
    """nghttpd serving `htdocs` over TLS, HTTP/2 only: a client that does not offer h2 is dropped.

    Its verbose log (`log()`) shows the ALPN offers, the negotiated protocol and every request
    header the client sent on its streams; `requests()` reads those back, one per stream.
    """

    def __init__(self, tls: TlsFiles, htdocs: Path, workdir: Path, lifetime: float = HARD_LIFETIME):
        self.htdocs = htdocs
        self.log_path = workdir / "nghttpd.log"
        for _ in range(5):
            self.port = free_port()
            log = open(self.log_path, "wb")
            # `timeout` bounds the server's life even if its owner dies without stopping it.
            self.proc = subprocess.Popen(
                ["timeout", "-s", "KILL", str(int(lifetime)), NGHTTPD, "-v",
                 f"--address={LOOPBACK}", f"--htdocs={htdocs}", str(self.port),
                 str(tls.key), str(tls.cert)],
                stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
            log.close()
            if self._wait_listening():
                return
            self.stop()
        raise RuntimeError("nghttpd did not start: " + self.log())

    def _wait_listening(self) -> bool:
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            if "listen" in self.log():
                return True
            time.sleep(0.05)
        return False

    @property
    def url(self) -> str:
        return f"https://{LOOPBACK}:{self.port}"

    def log(self) -> str:
        try:
            return self.log_path.read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def requests(self) -> list[Request]:
        """One request per connection and stream, in the order the log shows them, pseudo-headers
        included (a header shown twice keeps its last value); `alpn` is the protocol the log
        reported for the connection."""
        streams: dict[tuple[str, str], tuple[dict[str, str], str | None]] = {}
        alpn = None
        for line in self.log().splitlines():
            if negotiated := _NEGOTIATED.search(line):
                alpn = negotiated[1]
            elif header := _RECEIVED_HEADER.search(line):
                session, stream, name, value = header.groups()
                streams.setdefault((session, stream), ({}, alpn))[0][name] = value
        return [Request(h.get(":method", ""), h.get(":path", ""), "HTTP/2", list(h.items()),
                        alpn=protocol)
                for h, protocol in streams.values()]

    def stop(self):
        # SIGTERM reaches `timeout`, which passes it on to nghttpd; its process group is the
        # backstop should either linger.
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(timeout=5)
