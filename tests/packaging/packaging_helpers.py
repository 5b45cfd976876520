"""What the packaging tests share besides fixtures: paths, the installed layout, a clean env."""

from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]

# Where `cmake --install` puts each file, relative to the prefix, and what it copies: a file of
# the build directory or of the source tree.
INSTALLED_FILES = {
    "bin/vantorel-vpn": ("build", "vantorel-vpn"),
    "share/man/man1/vantorel-vpn.1": ("build", "packaging/vantorel-vpn.1"),
    "share/bash-completion/completions/vantorel-vpn":
        ("source", "packaging/completions/vantorel-vpn.bash"),
    "share/zsh/site-functions/_vantorel-vpn": ("source", "packaging/completions/_vantorel-vpn"),
    "share/fish/vendor_completions.d/vantorel-vpn.fish":
        ("source", "packaging/completions/vantorel-vpn.fish"),
}


def clean_env(home, **extra):
    """An environment that keeps the developer's shell settings, proxies and locale out."""
    env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "HOME": str(home), "TERM": "dumb"}
    env.update(extra)
    return env
