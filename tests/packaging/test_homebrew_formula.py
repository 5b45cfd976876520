"""The Homebrew formula, read against the CMake build it drives (there is no macOS here)."""

import re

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
