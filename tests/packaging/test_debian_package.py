"""The Debian package CPack builds: its control fields, its contents, that it runs, and what
Debian's checker, lintian, says of it.

The package is never installed into this system: it is unpacked into a scratch root, and its
dependencies are checked against the packages installed here.
"""

import gzip
import re
import subprocess

import pytest

from packaging_helpers import INSTALLED_FILES, ROOT, clean_env

DEBIAN = ROOT / "packaging/debian"

# What the package holds under /usr and where each file comes from: the installed tree (with its
# manual pages compressed, as Debian installs them) and the Debian files of packaging/debian.
PACKAGE_FILES = {
    **{relative + ".gz" if relative.startswith("share/man/") else relative: ("installed", relative)
       for relative in INSTALLED_FILES},
    "share/doc/vantorel-vpn/copyright": ("source", "packaging/debian/copyright"),
    "share/doc/vantorel-vpn/changelog.gz": ("source", "packaging/debian/changelog"),
    "share/lintian/overrides/vantorel-vpn": ("source", "packaging/debian/lintian-overrides"),
}

# The first libcurl with the *_PROTOCOLS_STR options the client sets.
LIBCURL_FLOOR = "7.85.0"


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


def installed_version(package, architecture):
    # The package of the architecture asked for: with another architecture's build of a library
    # installed beside it (as make test-arm64 installs them), the bare name matches both. An
    # architecture-independent package answers to its bare name only.
    for name in (f"{package}:{architecture}", package):
        result = subprocess.run(["dpkg-query", "-W", "-f", "${db:Status-Status} ${Version}", name],
                                capture_output=True, text=True)
        status, _, version = result.stdout.partition(" ")
        if result.returncode == 0 and status == "installed":
            return version
    return None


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


def test_depends_on_the_packages_of_each_library_it_loads(root, fields):
    # dpkg-shlibdeps works the field out from the executable's own links; libcurl, which the
    # executable loads only when a listing starts, is named in the field by hand. Either way,
    # every shared library the program needs must be provided by a package the field names.
    depended = {name for group in parse_depends(fields["Depends"]) for name, _, _ in group}
    dynamic = run("objdump", "-p", str(root / "usr/bin/vantorel-vpn")).stdout
    libraries = re.findall(r"^\s*NEEDED\s+(\S+)", dynamic, re.MULTILINE)
    assert "libc.so.6" in libraries, libraries
    for library in sorted(set(libraries) | {"libcurl.so.4"}):
        owners = run("dpkg-query", "--search", f"*/{library}").stdout
        providers = {owner.split(":")[0] for line in owners.splitlines()
                     for owner in line.split(": ", 1)[0].split(", ")}
        assert providers & depended, f"{library} comes from {providers}, Depends: {depended}"


def satisfied_here(package, operator, version, architecture):
    have = installed_version(package, architecture)
    if have is None or operator is None:
        return have is not None
    return subprocess.run(["dpkg", "--compare-versions", have, operator, version]).returncode == 0


def test_dependencies_are_satisfied_on_this_system(fields):
    # What dpkg would check before installing the package here.
    for group in parse_depends(fields["Depends"]):
        assert any(satisfied_here(*alternative, fields["Architecture"]) for alternative in group), \
            group


def test_contents(deb):
    # Every file of the installed tree and the Debian files under /usr, owned by root, with the
    # usual modes; nothing else but the directories leading to them.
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
                     for relative in PACKAGE_FILES}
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


@pytest.mark.parametrize("relative", sorted(f for f in PACKAGE_FILES if not f.startswith("bin/")))
def test_each_unpacked_file_is_its_source(root, prefix, relative):
    # The executable is left out: the package's is stripped, and it runs (above).
    packaged = (root / "usr" / relative).read_bytes()
    if relative.endswith(".gz"):
        packaged = gzip.decompress(packaged)
    base, path = PACKAGE_FILES[relative]
    assert packaged == ((prefix if base == "installed" else ROOT) / path).read_bytes()


def test_depends_on_the_libcurl_it_loads_at_run_time(fields):
    # dpkg-shlibdeps sees only the libraries the executable links, and libcurl may be loaded at
    # run time instead: the field must name it by itself, the build against OpenSSL, new enough.
    floors = [version for group in parse_depends(fields["Depends"]) if len(group) == 1
              for name, operator, version in group if name == "libcurl4" and operator == ">="]
    assert any(subprocess.run(["dpkg", "--compare-versions", floor, "ge", LIBCURL_FLOOR]).returncode
               == 0 for floor in floors), fields["Depends"]


# lintian

@pytest.fixture(scope="module")
def lintian(deb):
    """lintian's run on the package: the process, and its tags as (severity letter, tag), the
    overridden ones (letter O) included."""
    result = subprocess.run(["lintian", "--fail-on", "error,warning", "--display-info",
                             "--show-overrides", str(deb)],
                            capture_output=True, text=True, timeout=600)
    tags = re.findall(r"^([EWIPXO]): vantorel-vpn: (\S+)", result.stdout, re.MULTILINE)
    return result, tags


def test_lintian_finds_no_error_and_no_warning(lintian):
    result, tags = lintian
    assert result.returncode == 0, result.stdout + result.stderr
    assert [tag for tag in tags if tag[0] in "EW"] == [], result.stdout


def test_each_lintian_override_says_why_and_is_still_needed(lintian):
    # An override hides a tag for good: each one carries its reason on the line above, and goes
    # once lintian no longer raises the tag.
    _, tags = lintian
    overridden = {tag for letter, tag in tags if letter == "O"}
    lines = (DEBIAN / "lintian-overrides").read_text().splitlines()
    overrides = [(number, line) for number, line in enumerate(lines) if line and line[0] != "#"]
    assert overrides, "an empty override file: remove it and its install step"
    for number, line in overrides:
        assert number > 0 and re.fullmatch(r"# \S.*", lines[number - 1]), f"no reason for {line!r}"
        tag = re.fullmatch(r"vantorel-vpn: (\S+)(?: .*)?", line)[1]
        assert tag in overridden, f"{tag} is overridden but lintian no longer raises it"


# The Debian files

def deb822(text):
    """The paragraphs of a Debian control-style file, each a dict; a multi-line value keeps its
    continuation lines, without their leading blank."""
    paragraphs = []
    for block in re.split(r"\n\s*\n", text.strip()):
        fields = {}
        for name, value in re.findall(r"^(\S[^:]*): ?(.*(?:\n .*)*)", block, re.MULTILINE):
            fields[name] = re.sub(r"\n ", "\n", value)
        paragraphs.append(fields)
    return paragraphs


def test_changelog_opens_with_the_version_cmake_declares(fields):
    # A release without its changelog entry would ship last release's notes under a new number.
    declared = re.search(r'^set\(ProductVersion "([^"]+)"', (ROOT / "CMakeLists.txt").read_text(),
                         re.MULTILINE)[1]
    parsed = deb822(run("dpkg-parsechangelog", "-l", str(DEBIAN / "changelog")).stdout)[0]
    assert (parsed["Source"], parsed["Version"]) == ("vantorel-vpn", declared)
    assert parsed["Maintainer"] == fields["Maintainer"]
    assert parsed["Changes"].strip()


def test_copyright_file_is_machine_readable_and_carries_the_licence():
    # lintian checks only that the file is there. Each Files paragraph needs its holders and a
    # licence whose text the file gives; the program's are those of LICENSE.
    header, *paragraphs = deb822((DEBIAN / "copyright").read_text())
    assert header["Format"] == "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
    texts = {p["License"].split("\n", 1)[0]: p["License"] for p in paragraphs if "Files" not in p}
    files = [p for p in paragraphs if "Files" in p]
    for paragraph in files:
        assert paragraph.get("Copyright"), paragraph
        name = paragraph["License"].split("\n", 1)[0]
        assert "\n" in paragraph["License"] or name in texts, f"no text for licence {name}"
        for pattern in paragraph["Files"].split():
            assert list(ROOT.glob(pattern)), f"{pattern} matches nothing in the source tree"

    program = next(p for p in files if p["Files"] == "*")
    title, notice, *terms = (ROOT / "LICENSE").read_text().split("\n\n")
    assert title == "MIT License"
    assert program["Copyright"] == notice.removeprefix("Copyright (c) ")
    given = texts[program["License"]].split("\n", 1)[1].replace("\n.\n", "\n\n")
    assert given.split() == "\n\n".join(terms).split()
