"""The Debian package CPack builds: its control fields, its contents, that it runs, and what
Debian's checker, lintian, says of it.

The package is never installed into this system: it is unpacked into a scratch root, and its
dependencies are checked against the packages installed here.
"""

import gzip
import json
import os
import re
import shlex
import subprocess

import pytest

from packaging_helpers import INSTALLED_FILES, ROOT, clean_env, commit_time, deb_members

DEBIAN = ROOT / "packaging/debian"

# Where the package puts a file of the installed tree: manual pages compressed, as Debian installs
# them, and the zsh function where Debian's zsh looks for packaged ones.
def packaged_path(relative):
    if relative.startswith("share/man/"):
        return relative + ".gz"
    return relative.replace("share/zsh/site-functions/", "share/zsh/vendor-completions/")


# What the package holds under /usr and where each file comes from: the installed tree and the
# Debian files of packaging/debian.
PACKAGE_FILES = {
    **{packaged_path(relative): ("installed", relative) for relative in INSTALLED_FILES},
    "share/doc/vantorel-vpn/copyright": ("source", "packaging/debian/copyright"),
    "share/doc/vantorel-vpn/changelog.gz": ("source", "packaging/debian/changelog"),
    "share/lintian/overrides/vantorel-vpn": ("source", "packaging/debian/lintian-overrides"),
}

# The first libcurl with the *_PROTOCOLS_STR options the client sets.
LIBCURL_FLOOR = "7.85.0"

# The libraries the executable loads at run time (dlopen), which dpkg-shlibdeps cannot see: libcurl
# when the listing starts, zlib when a body comes compressed.
LOADED_LIBRARIES = {"libcurl.so.4", "libz.so.1"}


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


@pytest.fixture(scope="module")
def installed():
    """What each installed package answers for, by name: the package itself at its version, and
    each name it provides at the version it provides it with (None for an unversioned Provides).
    Debian 13's libcurl4t64, for one, provides libcurl4 (= its own version)."""
    result = run("dpkg-query", "-W", "-f", "${db:Status-Status}\t${Package}\t${Version}\t"
                 "${Provides}\n")
    answers = {}
    for line in result.stdout.splitlines():
        status, package, version, provides = line.split("\t")
        if status != "installed":
            continue
        answers.setdefault(package, set()).add((package, version))
        for group in parse_depends(provides) if provides else []:
            for name, operator, provided in group:
                assert operator in (None, "="), provides
                answers.setdefault(name, set()).add((package, provided))
    return answers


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


def test_depends_on_the_packages_of_each_library_it_loads(root, fields, installed):
    # dpkg-shlibdeps works the field out from the executable's own links; the libraries it loads
    # at run time are named in the field by hand. Either way, every shared library the program
    # needs must come from a package that the field names, itself or by a name it provides.
    depended = {name for group in parse_depends(fields["Depends"]) for name, _, _ in group}
    dynamic = run("objdump", "-p", str(root / "usr/bin/vantorel-vpn")).stdout
    libraries = re.findall(r"^\s*NEEDED\s+(\S+)", dynamic, re.MULTILINE)
    assert "libc.so.6" in libraries, libraries
    for library in sorted(set(libraries) | LOADED_LIBRARIES):
        owners = run("dpkg-query", "--search", f"*/{library}").stdout
        shipping = {owner.split(":")[0] for line in owners.splitlines()
                    for owner in line.split(": ", 1)[0].split(", ")}
        names = {name for name in depended
                 if any(package in shipping for package, _ in installed.get(name, ()))}
        assert names, f"{library} comes from {shipping}, Depends: {depended}"


def satisfied_here(installed, package, operator, version):
    answers = installed.get(package, set())
    if operator is None:
        return bool(answers)
    return any(have is not None and subprocess.run(
        ["dpkg", "--compare-versions", have, operator, version]).returncode == 0
        for _, have in answers)


def test_dependencies_are_satisfied_on_this_system(fields, installed):
    # What dpkg would check before installing the package here: a versioned dependency is met by
    # a package of that name or by a versioned Provides of it.
    for group in parse_depends(fields["Depends"]):
        assert any(satisfied_here(installed, *alternative) for alternative in group), group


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


def test_members_are_dated_by_the_commit(deb):
    # No date of the build goes into the package: CPack dates every member at SOURCE_DATE_EPOCH,
    # the time of the commit unless it is set already.
    epoch = os.environ.get("SOURCE_DATE_EPOCH") or commit_time()
    dates = {member.header(): member.mtime for member in deb_members(deb)}
    assert set(dates.values()) == {int(epoch)}, dates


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


# Hardening

@pytest.fixture(scope="module")
def hardened(cache):
    """Whether the build is hardened: the sanitizer and fuzz builds are left out by design."""
    if cache.get("VANTOREL_HARDENING") != "ON" or cache.get("VANTOREL_SANITIZE") \
            or cache.get("VANTOREL_FUZZ") == "ON":
        pytest.skip("a build without hardening (-DVANTOREL_HARDENING=OFF, sanitizers or fuzzing)")
    return True


def x86_64():
    return run("dpkg", "--print-architecture").stdout.strip() == "amd64"


def start_files_marked(cache):
    """Whether the C library's start files, linked into every executable, carry the x86 marking
    for indirect branch tracking and shadow stacks. The linker marks an executable only when every
    object in it is marked, and Debian 12 and 13 ship these unmarked."""
    for name in ("Scrt1.o", "crti.o", "crtn.o"):
        path = run(cache["CMAKE_CXX_COMPILER"], f"-print-file-name={name}").stdout.strip()
        if not re.search(r"x86 feature: IBT, SHSTK", run("readelf", "-n", path).stdout):
            return False
    return True


def test_sources_compile_with_the_hardening_flags(build_dir, hardened, cache):
    # What hardening-check cannot always see in the executable (a function without a large frame
    # has nothing to probe, a call proven in bounds nothing to check), the compile lines show.
    entries = json.loads((build_dir / "compile_commands.json").read_text())
    sources = [e for e in entries if e["file"].startswith(str(ROOT / "builds/desktop") + "/")]
    assert len(sources) > 10, [e["file"] for e in entries]
    wanted = [r"-D_FORTIFY_SOURCE=[23]", r"-fstack-protector-strong", r"-fstack-clash-protection"]
    if x86_64():
        wanted.append(r"-fcf-protection(=full)?")
    for entry in sources:
        flags = shlex.split(entry["command"])
        for pattern in wanted:
            assert any(re.fullmatch(pattern, flag) for flag in flags), (pattern, entry["command"])
        fortify = [flag for flag in flags if "_FORTIFY_SOURCE" in flag]
        assert fortify[-1].startswith("-D"), entry["command"]  # not undefined after it


def hardening_lines(executable):
    result = subprocess.run(["hardening-check", str(executable)], capture_output=True, text=True,
                            timeout=120)
    assert result.stderr == "", result.stderr
    return dict(line.strip().split(": ", 1) for line in result.stdout.splitlines()[1:])


def test_hardening_check_passes_but_where_it_cannot(root, build_dir, hardened, cache):
    # Each line of Debian's hardening-check and what it may say. Two lines cannot pass for this
    # program, each for its reason, and say exactly what they then say:
    # - "Fortify Source functions": the build fortifies, but no call is left with a buffer whose
    #   size is unknown when compiling (the program's C library calls are proven in bounds, the
    #   C++ containers copy through the compiler's own builtins); the unchecked read and sprintf
    #   that remain come from the C++ runtime linked in. lintian's tag for it is overridden.
    # - "Control flow integrity": the linker marks the executable only when every object is
    #   marked, and the C library's start files are not (checked here); the program's own code
    #   starts every function with its landing pad all the same (checked below).
    # "Stack clash protection" says "unknown" (no failure) when no frame is large enough to be
    # probed. What the executable cannot show, the compile lines do (the test above). Debian 13's
    # hardening-check adds "Branch Protection", arm64's marking, which no x86 executable has.
    lines = hardening_lines(root / "usr/bin/vantorel-vpn")
    unfortified = "no, only unprotected functions found!"
    unprobed = "unknown, no -fstack-clash-protection instructions found"
    unmarked = "no, not found!"
    overridden = (DEBIAN / "lintian-overrides").read_text()
    allowed = {
        "Position Independent Executable": {"yes"},
        "Stack protected": {"yes"},
        "Fortify Source functions": {"yes", "yes (some protected functions found)"}
        | ({unfortified} if "hardening-no-fortify-functions" in overridden else set()),
        "Read-only relocations": {"yes"},
        "Immediate binding": {"yes"},
        "Stack clash protection": {"yes", unprobed},
        "Control flow integrity": {"yes"} | (set() if start_files_marked(cache) else {unmarked}),
        "Branch Protection": {unmarked} if x86_64() else {"yes"},
    }
    assert set(allowed) - {"Branch Protection"} <= lines.keys() <= allowed.keys(), lines
    for name, said in lines.items():
        assert said in allowed[name], f"{name}: {said}"
    if lines["Control flow integrity"] == unmarked and x86_64():
        main = run("objdump", "-d", "--no-show-raw-insn", "--disassemble=main",
                   str(build_dir / "vantorel-vpn")).stdout
        first = re.search(r"^\s*[0-9a-f]+:\s+(\S+)", main.split("<main>:", 1)[1], re.MULTILINE)
        assert first and first[1] == "endbr64", main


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
