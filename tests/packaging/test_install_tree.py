"""`cmake --install BUILD --prefix P`: every file lands where its tools look for it, and runs."""

import os
import stat
import subprocess

import pytest

from packaging_helpers import INSTALLED_FILES, ROOT, clean_env


def test_installs_exactly_the_expected_files(prefix):
    installed = {str(p.relative_to(prefix)) for p in prefix.rglob("*") if not p.is_dir()}
    assert installed == set(INSTALLED_FILES)


@pytest.mark.parametrize("relative", sorted(INSTALLED_FILES))
def test_each_file_is_a_copy_of_its_source(prefix, build_dir, relative):
    installed = prefix / relative
    assert installed.is_file() and not installed.is_symlink()
    base, path = INSTALLED_FILES[relative]
    source = (build_dir if base == "build" else ROOT) / path
    assert installed.read_bytes() == source.read_bytes()
    mode = stat.S_IMODE(installed.stat().st_mode)
    if relative.startswith("bin/"):
        assert mode & 0o111 == 0o111, oct(mode)
    else:
        assert mode & 0o111 == 0 and mode & 0o444 == 0o444, oct(mode)


def test_installed_program_runs_from_the_prefix(prefix, home):
    env = clean_env(home, PATH=f"{prefix / 'bin'}{os.pathsep}/usr/bin:/bin")
    result = subprocess.run(["vantorel-vpn", "--status"], capture_output=True, text=True, env=env,
                            timeout=30)
    assert result.returncode == 0
    assert "Fail-Closed Kill Switch: ARMED" in result.stdout
