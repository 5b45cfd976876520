"""The Debian package is reproducible: the same sources give the same .deb, byte for byte.

The source tree is copied into two folders of different names, one of them under umask 002 (the
copy's files and the build's then get group write permission, as in a checkout made that way),
and each copy is configured, built (the executable alone) and packaged with
SOURCE_DATE_EPOCH set from the commit. lintian must find the umask-002 package as clean as the
other.
"""

import difflib
import os
import shutil
import subprocess

import pytest

from packaging_helpers import ROOT, commit_time, deb_members

JOBS = "3"


def source_files():
    """The files of the source tree that git knows or would add: what a checkout holds."""
    listed = subprocess.run(["git", "-C", str(ROOT), "ls-files", "-z", "--cached", "--others",
                             "--exclude-standard"], check=True, capture_output=True,
                            timeout=60).stdout
    return [name for name in listed.decode().split("\0") if name and (ROOT / name).is_file()]


def copy_tree(files, destination, umask):
    """Each file copied with the mode a checkout under `umask` gives it."""
    for name in files:
        source, target = ROOT / name, destination / name
        target.parent.mkdir(parents=True, exist_ok=True)
        os.chmod(target.parent, 0o777 & ~umask)
        shutil.copyfile(source, target)
        executable = os.stat(source).st_mode & 0o100
        os.chmod(target, (0o777 if executable else 0o666) & ~umask)


def build_package(source, umask, epoch):
    """The .deb made from a copy of the sources, every step under `umask`."""
    build = source / "build"
    env = dict(os.environ, SOURCE_DATE_EPOCH=epoch)
    env.pop("MAKEFLAGS", None)
    steps = [
        # The build type `make package` builds with, whose debugging information names the
        # folders, and with them the build ID that stays in the stripped executable.
        ["cmake", "-S", str(source), "-B", str(build), "-G", "Ninja",
         "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DBUILD_TESTING=OFF"],
        ["cmake", "--build", str(build), "-j", JOBS, "--target", "vantorel-vpn"],
        ["cpack", "--config", str(build / "CPackConfig.cmake"), "-B", str(build / "out")],
    ]
    for step in steps:
        result = subprocess.run(step, capture_output=True, text=True, env=env, timeout=600,
                                preexec_fn=lambda: os.umask(umask))
        assert result.returncode == 0, " ".join(step) + "\n" + result.stdout + result.stderr
    packages = list((build / "out").glob("*.deb"))
    assert len(packages) == 1, packages
    return packages[0]


@pytest.fixture(scope="module")
def packages(cache, tmp_path_factory):
    """The package built from two copies of the sources: under umask 022 and under umask 002."""
    if cache.get("VANTOREL_SANITIZE"):
        # The packages are built from copies of the sources, not from this build directory.
        pytest.skip("checked once, by the tests of the plain build")
    files = source_files()
    epoch = commit_time()
    built = {}
    for umask, folder in [(0o022, "first-checkout"), (0o002, "second-checkout-elsewhere")]:
        source = tmp_path_factory.mktemp(folder) / "vantorel-vpn"
        copy_tree(files, source, umask)
        built[umask] = build_package(source, umask, epoch)
    return built


def test_two_checkouts_give_the_same_package(packages):
    if packages[0o022].read_bytes() != packages[0o002].read_bytes():
        one, other = deb_members(packages[0o022]), deb_members(packages[0o002])
        headers = difflib.unified_diff([m.header() for m in one], [m.header() for m in other],
                                       lineterm="")
        changed = [a.header() for a, b in zip(one, other) if a.data != b.data]
        pytest.fail("the packages differ:\n" + "\n".join(headers) + "\ncontents differ: "
                    + ", ".join(changed))


def test_lintian_is_clean_on_the_umask_002_package(packages):
    result = subprocess.run(["lintian", "--fail-on", "error,warning", str(packages[0o002])],
                            capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr
