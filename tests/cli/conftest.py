"""Shared pieces of the whole-program tests: where the binary is and how to run it."""

import os
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
BINARY = Path(os.environ.get("VANTOREL_VPN", ROOT / "build" / "vantorel-vpn"))

# A clean environment: no proxies or certificate settings leak in from the developer's shell.
BASE_ENV = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}


@pytest.fixture(scope="session")
def binary():
    assert BINARY.exists(), f"build the program first: {BINARY}"
    return BINARY


def run(args, env=None, timeout=30, argv0=None, **kwargs):
    """Runs the program to its end and returns the finished process, output as bytes.

    `env` is added to BASE_ENV (a None value removes the variable); `argv0` replaces the program
    name the process sees.
    """
    full_env = dict(BASE_ENV)
    full_env.update(env or {})
    full_env = {name: value for name, value in full_env.items() if value is not None}
    argv = [str(BINARY) if argv0 is None else argv0, *args]
    return subprocess.run(argv, executable=str(BINARY), env=full_env, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=timeout, **kwargs)
from servers import *  # noqa: E402,F401,F403  (the local servers of the listing tests)
