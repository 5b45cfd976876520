"""The Debian package CPack builds: its control fields, its contents, and that it runs.

The package is never installed into this system: it is unpacked into a scratch root, and its
dependencies are checked against the packages installed here.
"""

import re
import subprocess

import pytest

from packaging_helpers import INSTALLED_FILES, clean_env


def run(*argv, **kwargs):
    return subprocess.run(argv, check=True, capture_output=True, text=True, timeout=120, **kwargs)


@pytest.fixture(scope="module")
def deb(build_dir, tmp_path_factory):
    out = tmp_path_factory.mktemp("cpack")
    run("cpack", "--config", str(build_dir / "CPackConfig.cmake"), "-B", str(out))
    packages = list(out.glob("*.deb"))
    assert len(packages) == 1, packages
    return packages[0]


@pytest.fixture(scope="module")
def fields(deb):
    """The control fields, by name; a multi-line field keeps its continuation lines."""
    control = run("dpkg-deb", "--field", str(deb)).stdout
    return dict(re.findall(r"^(\S+): (.*(?:\n .*)*)", control, re.MULTILINE))


@pytest.fixture(scope="module")
def root(deb, tmp_path_factory):
    path = tmp_path_factory.mktemp("root")
    run("dpkg", "--extract", str(deb), str(path))
    return path


def parse_depends(text):
    """A Depends field as a list of alternatives, each (package, operator, version or None)."""
    groups = []
    for group in text.split(","):
        alternatives = []
        for alternative in group.split("|"):
            match = re.fullmatch(r"\s*([a-z0-9][a-z0-9+.-]+)(?::\w+)?\s*(?:\((<<|<=|=|>=|>>)\s*"
                                 r"([^)\s]+)\s*\))?\s*", alternative)
            assert match, f"malformed dependency {alternative!r} in {text!r}"
            alternatives.append(match.groups())
        groups.append(alternatives)
    return groups


def installed_version(package):
    result = subprocess.run(["dpkg-query", "-W", "-f", "${db:Status-Status} ${Version}", package],
                            capture_output=True, text=True)
    status, _, version = result.stdout.partition(" ")
    return version if result.returncode == 0 and status == "installed" else None


def test_file_name_and_identity(deb, fields, cache):
    architecture = run("dpkg", "--print-architecture").stdout.strip()
    version = cache["ProductVersion"]
    assert deb.name == f"vantorel-vpn_{version}_{architecture}.deb"
    assert fields["Package"] == "vantorel-vpn"
    assert fields["Version"] == version
    assert fields["Architecture"] == architecture


def test_maintainer_and_description(fields):
    assert re.fullmatch(r"[^<>]+ <[^@<>\s]+@[^@<>\s]+>", fields["Maintainer"])
    summary, *extended = fields["Description"].split("\n")
    assert summary and len(summary) <= 80
    assert extended and all(line.startswith(" ") and len(line) <= 80 for line in extended)


def test_depends_on_the_packages_of_each_linked_library(root, fields):
    # dpkg-shlibdeps works the field out from the executable: every shared library it links
    # must be provided by a package the field names.
    depended = {name for group in parse_depends(fields["Depends"]) for name, _, _ in group}
    dynamic = run("objdump", "-p", str(root / "usr/bin/vantorel-vpn")).stdout
    libraries = re.findall(r"^\s*NEEDED\s+(\S+)", dynamic, re.MULTILINE)
    assert {"libcurl.so.4", "libc.so.6"} <= set(libraries), libraries
    for library in libraries:
        owners = run("dpkg-query", "--search", f"*/{library}").stdout
        providers = {owner.split(":")[0] for line in owners.splitlines()
                     for owner in line.split(": ", 1)[0].split(", ")}
        assert providers & depended, f"{library} comes from {providers}, Depends: {depended}"


def satisfied_here(package, operator, version):
    have = installed_version(package)
    if have is None or operator is None:
        return have is not None
    return subprocess.run(["dpkg", "--compare-versions", have, operator, version]).returncode == 0


def test_dependencies_are_satisfied_on_this_system(fields):
    # What dpkg would check before installing the package here.
    for group in parse_depends(fields["Depends"]):
        assert any(satisfied_here(*alternative) for alternative in group), group


def test_contents(deb):
    # Every file of the installed tree under /usr, owned by root, with the usual modes; nothing
    # else but the directories leading to them.
    listing = run("dpkg-deb", "--contents", str(deb)).stdout.splitlines()
    files, directories = {}, set()
    for line in listing:
        mode, owner, _size, _date, _time, path = line.split(None, 5)
        assert owner == "root/root", line
        if mode.startswith("d"):
            assert mode == "drwxr-xr-x", line
            directories.add(path.removeprefix("./").rstrip("/"))
        else:
            files[path.removeprefix("./usr/")] = mode
    assert files == {relative: "-rwxr-xr-x" if relative.startswith("bin/") else "-rw-r--r--"
                     for relative in INSTALLED_FILES}
    parents = {"/".join(("usr/" + f).split("/")[:n]) for f in files
               for n in range(1, len(("usr/" + f).split("/")))}
    assert directories == parents


def test_unpacked_program_runs_the_status_report(root, home, cache):
    result = subprocess.run([str(root / "usr/bin/vantorel-vpn"), "--status"], capture_output=True,
                            text=True, env=clean_env(home), timeout=30)
    assert result.returncode == 0
    assert f"{cache['ProductName']} v{cache['ProductVersion']}" in result.stdout  # the banner
    assert "✓ Fail-Closed Kill Switch: ARMED\n" in result.stdout
    assert "Simulated report" in result.stderr


def test_unpacked_manual_page_and_completions_are_the_installed_ones(root, prefix):
    for relative in INSTALLED_FILES:
        if not relative.startswith("bin/"):
            assert (root / "usr" / relative).read_bytes() == (prefix / relative).read_bytes()
