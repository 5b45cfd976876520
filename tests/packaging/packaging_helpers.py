"""What the packaging tests share besides fixtures: paths, the installed layout, a clean env,
the commit's time and a .deb's members."""

import gzip
import io
import subprocess
import tarfile
from dataclasses import dataclass
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]

# Where `cmake --install` puts each file, relative to the prefix, and what it copies: a file of
# the build directory or of the source tree.
INSTALLED_FILES = {
    "bin/vantorel-vpn": ("build", "vantorel-vpn"),
    "share/man/man1/vantorel-vpn.1": ("build", "packaging/vantorel-vpn.1"),
    "share/bash-completion/completions/vantorel-vpn":
        ("source", "packaging/completions/vantorel-vpn.bash"),
    "share/zsh/site-functions/_vantorel-vpn": ("source", "packaging/completions/_vantorel-vpn"),
    "share/fish/vendor_completions.d/vantorel-vpn.fish":
        ("source", "packaging/completions/vantorel-vpn.fish"),
}


def clean_env(home, **extra):
    """An environment that keeps the developer's shell settings, proxies and locale out."""
    env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "HOME": str(home), "TERM": "dumb"}
    env.update(extra)
    return env


def commit_time():
    """The time of the commit checked out, as SOURCE_DATE_EPOCH gives it: seconds, in decimal."""
    result = subprocess.run(["git", "-C", str(ROOT), "log", "-1", "--format=%ct"],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0 and result.stdout.strip().isdigit(), result.stderr
    return result.stdout.strip()


@dataclass
class Member:
    """One member of a .deb: of the ar archive itself, or of its control or data archive."""
    where: str  # "ar", "control" or "data"
    name: str
    mode: int
    owner: str
    mtime: int
    data: bytes  # a compressed file's contents uncompressed

    def header(self):
        return f"{self.where}: {self.name} {self.mode:o} {self.owner} {self.mtime} {len(self.data)}"


def deb_members(deb):
    """Every member of the .deb, in archive order."""
    raw = Path(deb).read_bytes()
    assert raw.startswith(b"!<arch>\n"), deb
    members, offset = [], 8
    while offset < len(raw):
        header = raw[offset:offset + 60].decode("ascii")
        assert header.endswith("`\n"), (deb, offset)
        size = int(header[48:58])
        data = raw[offset + 60:offset + 60 + size]
        name = header[:16].strip().rstrip("/")
        members.append(Member("ar", name, int(header[40:48], 8),
                              f"{int(header[28:34])}/{int(header[34:40])}", int(header[16:28]),
                              data))
        offset += 60 + size + size % 2
    for archive in [m for m in members if m.name.startswith(("control.tar", "data.tar"))]:
        with tarfile.open(fileobj=io.BytesIO(archive.data), mode="r:*") as tar:
            for entry in tar.getmembers():
                data = tar.extractfile(entry).read() if entry.isfile() else b""
                if entry.name.endswith(".gz"):
                    data = gzip.decompress(data)
                members.append(Member(archive.name.split(".")[0], entry.name, entry.mode,
                                      f"{entry.uid}/{entry.gid}", int(entry.mtime), data))
    return members
