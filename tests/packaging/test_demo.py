"""`make demo`: a sample directory served on the loopback interface, listed as the live table."""

import json
import re
import socket
import subprocess

import pytest

from packaging_helpers import ROOT, clean_env

SAMPLE = ROOT / "tests/cli/data/sample_directory.json"


@pytest.fixture(scope="module")
def demo(build_dir, home):
    # `-o build` runs the demo recipe against the existing build instead of configuring and
    # building it again.
    return subprocess.run(["make", "-s", "-o", "build", "demo", f"BUILD_DIR={build_dir}"],
                          cwd=ROOT, capture_output=True, text=True, timeout=120,
                          env=clean_env(home))


def test_shows_the_live_table_of_the_sample(demo):
    assert demo.returncode == 0, demo.stderr
    servers = json.loads(SAMPLE.read_text())["servers"]
    table = demo.stdout.split("-" * 72 + "\n", 1)[1]
    rows = table.split("\n\n", 1)[0].splitlines()
    assert [row.split()[0] for row in rows] == [server["id"] for server in servers]
    for row, server in zip(rows, servers):
        assert f"{server['country']} - {server['city']}" in row
        assert row.endswith(f" {server['basePingMs']} ms")
    assert "offline fallback" not in demo.stdout
    assert demo.stdout.endswith("\nTo connect: vantorel-vpn --connect in-mum-01 --proto wireguard\n")


def test_stops_its_server_afterwards(demo):
    match = re.search(r"http://127\.0\.0\.1:(\d+)/api/v1", demo.stderr)
    assert match, demo.stderr
    assert f"Querying global edge fleet from: {match[0]}/servers" in demo.stdout
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", int(match[1])), timeout=5).close()


def test_without_an_executable_says_how_to_get_one(tmp_path, home):
    result = subprocess.run([str(ROOT / "scripts/demo"), str(tmp_path / "vantorel-vpn")],
                            capture_output=True, text=True, timeout=60, env=clean_env(home))
    assert result.returncode == 1
    assert "make build" in result.stderr and "127.0.0.1" not in result.stderr
    assert result.stdout == ""
