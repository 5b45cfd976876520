"""The manual page: renders cleanly, and documents what this build of the program does."""

import re
import selectors
import subprocess
import time

import pytest

from packaging_helpers import clean_env


@pytest.fixture(scope="module")
def page(prefix):
    return prefix / "share/man/man1/vantorel-vpn.1"


@pytest.fixture(scope="module")
def rendered(page, home):
    """The page as `man` shows it on an 80-column terminal, split into its sections."""
    result = subprocess.run(["man", "-l", str(page)], capture_output=True, text=True, timeout=60,
                            env=clean_env(home, MANWIDTH="80", MANPAGER="cat", PAGER="cat"))
    assert result.returncode == 0, result.stderr
    sections, name = {}, None
    for line in result.stdout.splitlines():
        if re.match(r"^[A-Z][A-Z ]+$", line):
            name = line
            sections[name] = ""
        elif name:
            sections[name] += line + "\n"
    return sections


def flowed(text):
    """The text with its line breaks and hyphenation undone, runs of blanks made one space."""
    text = re.sub("\u2010\n *", "", text)  # a word hyphenated at the end of a line
    return re.sub(r"\s+", " ", text)


@pytest.mark.parametrize("command", [
    ["man", "--warnings", "-l"],
    ["groff", "-ww", "-z", "-k", "-man", "-Tutf8"],
], ids=["man", "groff"])
@pytest.mark.parametrize("width", ["80", "60"])
def test_renders_without_warnings(page, home, command, width):
    result = subprocess.run([*command, str(page)], capture_output=True, text=True, timeout=60,
                            env=clean_env(home, MANWIDTH=width, MANPAGER="cat", PAGER="cat"))
    assert result.returncode == 0
    assert result.stderr == ""


def test_mandoc_finds_no_fault(page):
    # mandoc, the other formatter of manual pages, is stricter than groff on what it parses: the
    # date of .TH, for one. Its style remarks (source lines over 80 bytes) are left out.
    result = subprocess.run(["mandoc", "-Tlint", "-W", "warning", str(page)], capture_output=True,
                            text=True, timeout=60)
    assert (result.returncode, result.stdout + result.stderr) == (0, "")


def test_has_a_whatis_entry(page):
    # What mandb indexes for apropos and whatis.
    result = subprocess.run(["lexgrog", str(page)], capture_output=True, text=True, timeout=30)
    assert result.returncode == 0, result.stdout + result.stderr
    assert '"vantorel-vpn - command-line client of the' in result.stdout


def test_option_and_gateway_names_are_written_with_minus_signs(page, registry_ids):
    # A plain "-" is a hyphen, which many formatters print as U+2010: an option or an ID
    # written with it could not be copied to a shell. (What Debian's lintian checks too.)
    for number, line in enumerate(page.read_text().splitlines(), 1):
        if line.startswith('.\\"'):
            continue
        assert not re.search(r"(?:^|[\s(\[|])-", line), f"line {number}: {line}"
        for gateway in registry_ids:
            assert gateway not in line, f"line {number}: {line}"


def test_has_the_usual_sections(rendered):
    for name in ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "ENVIRONMENT",
                 "DIAGNOSTICS", "EXAMPLES", "SEE ALSO"]:
        assert rendered.get(name, "").strip(), f"section {name} missing or empty"


def test_documents_every_option_the_program_declares(rendered, program_options):
    # Each option heads an entry of OPTIONS in its double-dash form, printed as a plain ASCII
    # hyphen-minus so that it can be copied to a shell.
    headings = re.findall(r"^ {7}(--?\w+(?:, --?\w+)*)(?: [a-zA-Z]+)?(?: {2,}|$)",
                          rendered["OPTIONS"], re.MULTILINE)
    documented = {name.lstrip("-") for heading in headings for name in heading.split(", ")}
    assert set(program_options) | {"h", "help"} <= documented
    for name in program_options:
        assert f"--{name}" in rendered["SYNOPSIS"] + rendered["OPTIONS"]


def test_shows_the_settings_of_this_build(rendered, cache):
    options = flowed(rendered["OPTIONS"])
    assert f"The default is {cache['DefaultApiBase']}." in options
    assert cache["WebClientUrl"] in options
    page_text = "".join(rendered.values())
    assert f"{cache['ProductName']} {cache['ProductVersion']}" in page_text  # the footer


def test_lists_the_gateways_of_the_builtin_registry(rendered, registry_ids):
    options = flowed(rendered["OPTIONS"])
    for gateway in registry_ids:
        assert gateway in options


@pytest.mark.parametrize("variables", [
    "HTTPS_PROXY, https_proxy", "HTTP_PROXY, http_proxy", "NO_PROXY, no_proxy",
    "SSL_CERT_FILE, SSL_CERT_DIR", "PATH",
])
def test_documents_the_environment_read(rendered, variables):
    assert re.search(rf"^ {{7}}{re.escape(variables)}\b", rendered["ENVIRONMENT"], re.MULTILINE)


def test_cgi_guard_is_documented(rendered):
    assert "REQUEST_METHOD" in rendered["ENVIRONMENT"]


@pytest.mark.parametrize("status", ["0", "2"])
def test_documents_the_exit_statuses(rendered, status):
    assert re.search(rf"^ {{7}}{status} {{2,}}\S", rendered["EXIT STATUS"], re.MULTILINE)


def notice_of(executable, args, home, timeout=10):
    """The first line the program writes on standard error, without its leading warning sign.

    The connect sequence never ends by itself, so the program is stopped once the line is read.
    """
    process = subprocess.Popen([str(executable), *args], stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, env=clean_env(home))
    try:
        selector = selectors.DefaultSelector()
        selector.register(process.stderr, selectors.EVENT_READ)
        data, deadline = b"", time.monotonic() + timeout
        while b"\n" not in data and time.monotonic() < deadline:
            if selector.select(deadline - time.monotonic()):
                chunk = process.stderr.read1(4096)
                if not chunk:
                    break
                data += chunk
    finally:
        process.kill()
        process.wait()
        process.stderr.close()
    line = data.decode().split("\n", 1)[0]
    assert line.startswith("\u26a0\ufe0f  "), repr(line)
    return line.removeprefix("\u26a0\ufe0f  ")


@pytest.mark.parametrize("args", [["--status"], ["--connect", "in-mum-01"]],
                         ids=["status", "connect"])
def test_quotes_the_notice_the_program_prints(rendered, executable, home, args):
    notice = notice_of(executable, args, home)
    assert notice in rendered["DIAGNOSTICS"]
