"""The Homebrew formula, read against the CMake build it drives (there is no macOS here), and the
source tarball `make dist` makes for it."""

import hashlib
import re
import shutil
import subprocess
import tarfile
from pathlib import Path

import pytest

from packaging_helpers import INSTALLED_FILES, ROOT

FORMULA = ROOT / "packaging/homebrew/vantorel-vpn.rb"

# Homebrew's directory methods, relative to the formula's prefix.
HOMEBREW_DIRS = {"bin": "bin", "share": "share", "man1": "share/man/man1",
                 "zsh_completion": "share/zsh/site-functions",
                 "fish_completion": "share/fish/vendor_completions.d"}


@pytest.fixture(scope="module")
def formula():
    return FORMULA.read_text()


@pytest.fixture(scope="module")
def cache_variables():
    """The project's cache variables and their defaults, as the top-level CMakeLists declares."""
    text = (ROOT / "CMakeLists.txt").read_text()
    variables = dict(re.findall(r'^set\((\w+) "([^"]*)" CACHE', text, re.MULTILINE))
    variables.update({name: None for name in re.findall(r"^option\((\w+)", text, re.MULTILINE)})
    return variables


def passed_settings(formula):
    settings = re.search(r"settings = \{(.*?)\}", formula, re.DOTALL)[1]
    return dict(re.findall(r'"(\w+)"\s*=>\s*("[^"]*"|[\w.]+)', settings))


def test_passes_every_build_time_setting_and_nothing_cmake_ignores(formula, cache_variables):
    passed = passed_settings(formula)
    build_settings = {name for name in cache_variables if not name.startswith("VANTOREL_")}
    assert set(passed) == build_settings
    assert passed["ProductVersion"] == "version.to_s"
    for name in re.findall(r'"-D(\w+)=', formula):
        assert name in cache_variables or name.startswith("CMAKE_"), name


def test_release_url_is_of_the_version_cmake_builds(formula, cache_variables):
    url = re.search(r'^\s*url "([^"]+)"', formula, re.MULTILINE)[1]
    assert url.endswith(f"/vantorel-vpn-{cache_variables['ProductVersion']}.tar.gz")


def test_files_it_moves_and_checks_are_ones_cmake_installs(formula):
    installed = set(INSTALLED_FILES)
    for source in re.findall(r'bash_completion\.install share/"([^"]+)"', formula):
        assert f"share/{source}" in installed
    checked = re.findall(r'assert_path_exists (\w+)/"([^"]+)"', formula)
    assert len(checked) == 4
    for directory, name in checked:
        if directory != "bash_completion":  # moved there by the formula itself, checked above
            assert f"{HOMEBREW_DIRS[directory]}/{name}" in installed


def git(*arguments):
    return subprocess.run(["git", "-C", str(ROOT), *arguments], capture_output=True, text=True,
                          check=True, timeout=60).stdout


def formula_field(text, field):
    return re.search(rf'^  {field} "([^"]*)"$', text, re.MULTILINE)[1]


@pytest.fixture(scope="module")
def dist(tmp_path_factory):
    """What scripts/dist makes from HEAD, twice, each time into a folder of its own with a copy of
    the formula: (tarball, formula written) pairs."""
    made = []
    for attempt in ("first", "second"):
        folder = tmp_path_factory.mktemp(f"dist-{attempt}")
        formula = folder / FORMULA.name
        shutil.copy(FORMULA, formula)
        result = subprocess.run([str(ROOT / "scripts/dist"), str(folder), str(formula)],
                                capture_output=True, text=True, timeout=300)
        assert result.returncode == 0, result.stderr
        made.append((Path(result.stdout.split()[0]), formula))
    return made


def test_formula_is_ruby_before_and_after_dist_writes_it(dist):
    for formula in (FORMULA, dist[0][1]):
        result = subprocess.run(["ruby", "-c", str(formula)], capture_output=True, text=True,
                                timeout=60)
        assert result.returncode == 0 and result.stdout.strip() == "Syntax OK", result.stderr


def test_dist_makes_the_same_bytes_from_the_same_commit(dist):
    (first, _), (second, _) = dist
    assert first.name == second.name
    assert first.read_bytes() == second.read_bytes()


def test_formula_written_names_the_tarball_and_its_digest(dist, cache_variables):
    tarball, formula = dist[0]
    written = formula.read_text()
    assert tarball.name == f"vantorel-vpn-{cache_variables['ProductVersion']}.tar.gz"
    assert formula_field(written, "url").endswith(f"/{tarball.name}")
    assert formula_field(written, "sha256") == hashlib.sha256(tarball.read_bytes()).hexdigest()


def test_dist_changes_nothing_in_the_formula_but_url_and_digest(dist):
    before = FORMULA.read_text().splitlines()
    after = dist[0][1].read_text().splitlines()
    assert len(before) == len(after)
    changed = [(old, new) for old, new in zip(before, after) if old != new]
    assert all(re.match(r'^  (url|sha256) "', new) for _, new in changed), changed


def test_committed_formula_holds_a_digest(formula):
    assert re.fullmatch(r"[0-9a-f]{64}", formula_field(formula, "sha256"))
    assert formula_field(formula, "sha256") != "0" * 64


def test_tarball_holds_every_file_of_the_commit_with_the_commits_time(dist, cache_variables):
    tarball, _ = dist[0]
    prefix = f"vantorel-vpn-{cache_variables['ProductVersion']}/"
    committed = set(git("ls-tree", "-r", "--name-only", "HEAD").splitlines())
    commit_time = int(git("show", "-s", "--format=%ct", "HEAD"))
    with tarfile.open(tarball) as archive:
        members = [m for m in archive.getmembers() if m.type != tarfile.XGLTYPE]
    assert all(m.name.startswith(prefix) or m.name == prefix.rstrip("/") for m in members)
    files = {m.name[len(prefix):] for m in members if m.isfile() or m.issym()}
    assert files == committed
    assert {m.mtime for m in members} == {commit_time}
    assert {(m.uid, m.gid) for m in members} == {(0, 0)}
    # Writable by the owner alone, whatever the umask of the one who made it.
    assert all(m.mode & 0o022 == 0 for m in members), [(m.name, oct(m.mode)) for m in members]
