"""The machine a run measured on, the versions of what it compared, and the load around it."""

from __future__ import annotations

import os
import platform
import re
import subprocess
from dataclasses import dataclass, field
from pathlib import Path


@dataclass
class RunInfo:
    quick: bool
    load_before: str
    machine: dict[str, str] = field(default_factory=dict)   # shown as the Machine table
    versions: dict[str, str] = field(default_factory=dict)  # Debian package -> version
    load_after: str = ""
    elapsed: float = 0.0  # seconds the whole run took


def load() -> str:
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


def machine(build_dir: Path) -> dict[str, str]:
    info = {"nproc": str(os.cpu_count())}
    try:
        info["nproc"] = subprocess.run(["nproc"], capture_output=True, text=True).stdout.strip()
    except OSError:
        pass
    cpu = "unknown"
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    info["cpu"] = cpu
    try:
        for line in Path("/proc/meminfo").read_text().splitlines():
            if line.startswith("MemTotal:"):
                info["memory"] = f"{int(line.split()[1]) / 1024 / 1024:.1f} GiB"
    except OSError:
        info["memory"] = "unknown"
    info["kernel"] = f"{platform.system()} {platform.release()} {platform.machine()}"
    try:
        info["os"] = "Debian " + Path("/etc/debian_version").read_text().strip()
    except OSError:
        info["os"] = platform.platform()
    compiler = "unknown"
    cache = build_dir / "CMakeCache.txt"
    cxx = "c++"
    if cache.exists():
        m = re.search(r"^CMAKE_CXX_COMPILER:\w+=(.*)$", cache.read_text(), re.M)
        if m:
            cxx = m.group(1)
    try:
        compiler = subprocess.run([cxx, "--version"], capture_output=True, text=True).stdout.splitlines()[0]
    except (OSError, IndexError):
        pass
    info["compiler"] = compiler
    for tool, argv in (("curl", ["curl", "--version"]), ("openssl", ["openssl", "version"])):
        try:
            info[tool] = subprocess.run(argv, capture_output=True, text=True).stdout.splitlines()[0]
        except (OSError, IndexError):
            info[tool] = "missing"
    info["python"] = platform.python_version()
    return info


def package_versions() -> dict[str, str]:
    names = ["rapidjson-dev", "libsimdjson-dev", "nlohmann-json3-dev", "libbenchmark-dev",
             "libcurl4-openssl-dev", "valgrind"]
    out = subprocess.run(["dpkg-query", "-W", "-f=${Package} ${Version}\\n", *names],
                         capture_output=True, text=True).stdout
    return dict(line.split(" ", 1) for line in out.splitlines() if " " in line)
