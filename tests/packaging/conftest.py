"""Shared pieces of the packaging tests: the build directory, its settings, an installed tree.

The tests need a configured and built build directory, named by VANTOREL_BUILD_DIR (ctest sets
it). What the program itself declares (its options, its built-in gateways) is read from the
built executable, so the manual page and the completions are checked against the real thing.
"""

import os
import re
import subprocess
from pathlib import Path

import pytest

from packaging_helpers import clean_env


@pytest.fixture(scope="session")
def build_dir():
    value = os.environ.get("VANTOREL_BUILD_DIR")
    if not value:
        pytest.fail("set VANTOREL_BUILD_DIR to a configured and built build directory")
    path = Path(value)
    assert (path / "CMakeCache.txt").is_file(), f"not a configured build directory: {path}"
    assert (path / "vantorel-vpn").is_file(), f"build the program first: {path / 'vantorel-vpn'}"
    return path


@pytest.fixture(scope="session")
def cache(build_dir):
    """The build's CMake cache entries, by name."""
    entries = {}
    for line in (build_dir / "CMakeCache.txt").read_text().splitlines():
        match = re.match(r"^([A-Za-z_][\w.+-]*):[A-Z]+=(.*)$", line)
        if match:
            entries[match[1]] = match[2]
    return entries


@pytest.fixture(scope="session")
def home(tmp_path_factory):
    return tmp_path_factory.mktemp("home")


@pytest.fixture(scope="session")
def executable(build_dir):
    return build_dir / "vantorel-vpn"


@pytest.fixture(scope="session")
def program_options(executable, home):
    """The option names the program declares, from its usage text."""
    result = subprocess.run([str(executable), "-h"], capture_output=True, text=True,
                            env=clean_env(home), timeout=30)
    assert result.returncode == 0, result.stderr
    names = re.findall(r"^  -(\w+)", result.stderr, re.MULTILINE)
    assert len(names) >= 6, result.stderr
    return names


@pytest.fixture(scope="session")
def registry_ids(executable, home):
    """The gateway IDs of the built-in registry, from the table the program falls back to."""
    # An empty API base is no address at all, so the listing falls back without any network.
    result = subprocess.run([str(executable), "--servers", "--api="], capture_output=True,
                            text=True, env=clean_env(home), timeout=30)
    assert result.returncode == 0, result.stderr
    rows = result.stdout.split("-" * 72 + "\n", 1)[1].splitlines()
    ids = [row.split()[0] for row in rows if row.strip()]
    assert len(ids) == 6, result.stdout
    return ids


@pytest.fixture(scope="session")
def prefix(build_dir, tmp_path_factory):
    """A tree installed by `cmake --install` from the build directory."""
    path = tmp_path_factory.mktemp("prefix")
    subprocess.run(["cmake", "--install", str(build_dir), "--prefix", str(path)], check=True,
                   capture_output=True, timeout=120)
    return path
