"""The throw-away certificates: a CA, a server certificate it issued, and an unrelated CA.

P-256 keys keep the handshakes quick. The server certificate covers 127.0.0.1, localhost and any
further names a caller reaches through a proxy.
"""

from __future__ import annotations

import shutil
import ssl
import subprocess
from dataclasses import dataclass
from pathlib import Path


@dataclass(frozen=True)
class TlsFiles:
    """A throw-away CA and what it signed, all under one directory."""
    dir: Path
    ca_pem: Path           # the CA a client is told to trust
    ca_dir: Path           # the same CA as a hashed certificate directory
    cert: Path             # server certificate: 127.0.0.1, localhost and the extra names
    key: Path
    stranger_ca_pem: Path  # an unrelated CA: trusting it must not make `cert` trusted

    def trusted_env(self) -> dict[str, str]:
        return {"SSL_CERT_FILE": str(self.ca_pem)}

    def server_context(self, alpn=("http/1.1",)) -> ssl.SSLContext:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(self.cert, self.key)
        ctx.set_alpn_protocols(list(alpn))
        return ctx


def _openssl(*args, cwd: Path) -> None:
    subprocess.run(["openssl", *map(str, args)], cwd=cwd, check=True, capture_output=True,
                   timeout=60)


_P256 = ("-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes")


def _make_ca(directory: Path, name: str, cn: str, days: int) -> tuple[Path, Path]:
    key, pem = directory / f"{name}.key", directory / f"{name}.pem"
    _openssl("req", "-x509", *_P256, "-keyout", key, "-out", pem, "-days", days,
             "-subj", f"/CN={cn}", "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=directory)
    return key, pem


def make_tls_files(directory: Path, names=(), days: int = 2) -> TlsFiles:
    """Makes the CA, the unrelated CA and a server certificate for 127.0.0.1, localhost and
    `names` (DNS names), valid for `days` days, under `directory`."""
    directory = Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    ca_key, ca_pem = _make_ca(directory, "ca", "Vantorel test CA", days)
    _, stranger_pem = _make_ca(directory, "stranger-ca", "Unrelated test CA", days)
    alt_names = ",".join(["IP:127.0.0.1", "DNS:localhost"] + [f"DNS:{n}" for n in names])
    ext = directory / "server.ext"
    ext.write_text(f"subjectAltName={alt_names}\nbasicConstraints=critical,CA:FALSE\n"
                   "keyUsage=critical,digitalSignature,keyEncipherment\n"
                   "extendedKeyUsage=serverAuth\n")
    key, csr, cert = directory / "server.key", directory / "server.csr", directory / "server.pem"
    _openssl("req", *_P256, "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1", cwd=directory)
    _openssl("x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial",
             "-out", cert, "-days", days, "-extfile", ext, cwd=directory)
    ca_dir = directory / "trusted"
    ca_dir.mkdir(exist_ok=True)
    shutil.copy(ca_pem, ca_dir / "ca.pem")
    _openssl("rehash", ca_dir, cwd=directory)
    return TlsFiles(directory, ca_pem, ca_dir, cert, key, stranger_pem)
