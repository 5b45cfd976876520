"""The web client launcher: the opener is looked up on PATH, started detached, never waited for."""

import stat
import time

import pytest

from conftest import run
from expected import BANNER, LAUNCHING, OPEN_BY_HAND, WEB_CLIENT_URL

OPENER = "xdg-open"


def make_opener(directory, body):
    """An opener script that records what it was given; `body` runs after the record is written.

    It names its tools by absolute path, since the tests give the program a PATH of their own.
    """
    directory.mkdir(parents=True, exist_ok=True)
    path = directory / OPENER
    fds = " ".join(f'"$(/bin/readlink /proc/$$/fd/{fd})"' for fd in range(3))
    path.write_text(
        "#!/bin/sh\n"
        f'printf "%s\\n" "$#" "$@" {fds} "$PROBE" > "{directory}/record.tmp"\n'
        f'/bin/mv "{directory}/record.tmp" "{directory}/record"\n'
        f"{body}\n")
    path.chmod(0o755)
    return directory / "record"


def wait_for(path, seconds=5.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if path.exists():
            return path.read_text().splitlines()
        time.sleep(0.02)
    return None


def test_opener_gets_the_url_detached_and_its_output_is_discarded(tmp_path):
    record = make_opener(tmp_path / "bin", 'echo "opener output"; echo "opener error" >&2; exit 3')
    result = run(["--gui"], env={"PATH": f"/nonexistent:{tmp_path / 'bin'}", "PROBE": "inherited"})
    assert (result.returncode, result.stdout, result.stderr) == (0, BANNER + LAUNCHING, b"")
    assert wait_for(record) == ["1", WEB_CLIENT_URL, "/dev/null", "/dev/null", "/dev/null", "inherited"]


def test_program_does_not_wait_for_the_opener(tmp_path):
    record = make_opener(tmp_path / "bin", "/bin/sleep 3")
    started = time.monotonic()
    result = run([], env={"PATH": str(tmp_path / "bin")})
    assert time.monotonic() - started < 2.0
    assert result.stdout == BANNER + LAUNCHING
    assert wait_for(record) is not None


@pytest.mark.parametrize(
    "path_for",
    [
        pytest.param(lambda d: "", id="empty PATH"),
        pytest.param(None, id="unset PATH"),
        pytest.param(lambda d: str(d / "empty"), id="no opener on PATH"),
        pytest.param(lambda d: f":{d / 'bin'}", id="empty entry holds an opener"),
        pytest.param(lambda d: f"cwd:{d / 'bin'}", id="relative entry holds an opener"),
        pytest.param(lambda d: str(d / "noexec"), id="opener not executable"),
        pytest.param(lambda d: str(d / "dir"), id="opener is a directory"),
    ],
)
def test_without_a_usable_opener_the_url_is_printed(tmp_path, path_for):
    # The current directory and its "cwd" subfolder hold working openers that must not run.
    cwd_record = make_opener(tmp_path, "")
    sub_record = make_opener(tmp_path / "cwd", "")
    bin_record = make_opener(tmp_path / "bin", "")
    (tmp_path / "empty").mkdir()
    (tmp_path / "dir" / OPENER).mkdir(parents=True)
    make_opener(tmp_path / "noexec", "").parent.joinpath(OPENER).chmod(stat.S_IRUSR | stat.S_IWUSR)

    result = run(["--gui"], env={"PATH": path_for(tmp_path) if path_for else None}, cwd=tmp_path)
    assert (result.returncode, result.stdout, result.stderr) == (0, BANNER + LAUNCHING + OPEN_BY_HAND, b"")
    time.sleep(0.2)
    assert not any(r.exists() for r in (cwd_record, sub_record, bin_record))
