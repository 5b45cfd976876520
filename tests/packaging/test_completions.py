"""The bash, zsh and fish completions, as installed, in the shells that load them.

Every shell is asked the same table of questions: what does Tab offer after this much of a
command line? The answers are compared as whole words (`--proto=wireguard`, not `wireguard`),
with the option names and gateway IDs read from the program itself.
"""

import re
import shlex
import subprocess
from pathlib import Path

import pytest

from packaging_helpers import clean_env
from terminal import Terminal

BASH_COMPLETION = "/usr/share/bash-completion/bash_completion"

# The line typed before Tab, and the words offered. -OPTIONS and --OPTIONS stand for every option
# of the program with one or two dashes, GATEWAYS for the IDs of its built-in registry.
CASES = [
    ("vantorel-vpn -", "-OPTIONS --OPTIONS"),
    ("vantorel-vpn --", "--OPTIONS"),
    ("vantorel-vpn --s", "--servers --status"),
    ("vantorel-vpn -s", "-servers -status"),
    ("vantorel-vpn --connect ", "GATEWAYS"),
    ("vantorel-vpn -connect ", "GATEWAYS"),
    ("vantorel-vpn -connect u", "uk-lon-01 us-nyc-01"),
    ("vantorel-vpn --connect=", "--connect=GATEWAYS"),
    ("vantorel-vpn -connect=u", "-connect=uk-lon-01 -connect=us-nyc-01"),
    ("vantorel-vpn --connect x", ""),
    ("vantorel-vpn --proto ", "wireguard tor_stealth"),
    ("vantorel-vpn -proto t", "tor_stealth"),
    ("vantorel-vpn --proto=w", "--proto=wireguard"),
    ("vantorel-vpn --connect de-fra-01 --proto ", "wireguard tor_stealth"),
    # The value of -api is free text, even when it looks like an option.
    ("vantorel-vpn --api ", ""),
    ("vantorel-vpn --api --", ""),
    ("vantorel-vpn --api http://127.0.0.1:8080/api/v1 --proto ", "wireguard tor_stealth"),
    ("vantorel-vpn --api=http://127.0.0.1:8080/api/v1 --c", "--connect"),
    ("vantorel-vpn --servers --st", "--status"),
    ("vantorel-vpn --connect in-mum-01 --proto tor_stealth --s", "--servers --status"),
    # Where the program stops reading options, the completions stop offering them.
    ("vantorel-vpn extra --", ""),
    ("vantorel-vpn -- --", ""),
    ("vantorel-vpn - --", ""),
]

# An empty word: bash and zsh list the options, fish (by its convention) waits for a dash.
EMPTY_WORD = {"bash": "-OPTIONS --OPTIONS", "zsh": "-OPTIONS --OPTIONS", "fish": ""}


def expected_words(want, options, gateways):
    words = set()
    for word in want.split():
        if word.endswith("OPTIONS"):
            words |= {word.removesuffix("OPTIONS") + name for name in options}
        elif word.endswith("GATEWAYS"):
            words |= {word.removesuffix("GATEWAYS") + gateway for gateway in gateways}
        else:
            words.add(word)
    return words


# Lines where a shell's own matching offers more than the script does: for a word of one dash,
# fish 4 (Debian 13) also offers the double-dash form of each option it matches.
SHELL_FORMS = {
    "fish 4": {"vantorel-vpn -s": "-servers -status --servers --status"},
}


def shell_version(shell):
    """The shell's major version, from its --version line; None without the shell (whose tests
    then fail on their own)."""
    try:
        result = subprocess.run([shell, "--version"], capture_output=True, text=True, timeout=30)
    except FileNotFoundError:
        return None
    match = re.search(r"(\d+)\.\d+", result.stdout)
    return match and int(match[1])


def cases_for(shell):
    forms = {}
    if any(key.startswith(shell + " ") for key in SHELL_FORMS):
        forms = SHELL_FORMS.get(f"{shell} {shell_version(shell)}", {})
    return [pytest.param(line, forms.get(line, want), id=line) for line, want in CASES] + [
        pytest.param("vantorel-vpn ", EMPTY_WORD[shell], id="vantorel-vpn <empty>")]


# bash

BASH_DRIVER = r"""
source "$1"
COMP_LINE=$2
COMP_POINT=${#COMP_LINE}
COMP_CWORD=$3
shift 3
COMP_WORDS=("$@")
[[ $(complete -p vantorel-vpn) =~ -F\ ([^ ]+) ]] || { echo 'no completion function' >&2; exit 1; }
COMPREPLY=()
"${BASH_REMATCH[1]}" vantorel-vpn "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
printf '%s\n' "${COMPREPLY[@]}"
"""
BASH_WORD_BREAKS = " \t\n\"'><=;|&(:"  # bash's default COMP_WORDBREAKS


def bash_complete(script, line, home):
    # bash splits the line into COMP_WORDS at blanks and at its word-break characters, and
    # replaces only the part of the current word after the last break character with the reply.
    words = [part for word in line.split() for part in re.findall(r"[=:]+|[^=:]+", word)]
    if line.endswith(" "):
        words.append("")
    result = subprocess.run(["bash", "--norc", "--noprofile", "-c", BASH_DRIVER, "bash",
                             str(script), line, str(len(words) - 1), *words],
                            capture_output=True, text=True, env=clean_env(home), timeout=30)
    assert result.returncode == 0 and result.stderr == "", result.stderr
    current = line.split(" ")[-1]
    kept = current[:max(current.rfind(c) for c in BASH_WORD_BREAKS) + 1]
    return {kept + reply for reply in result.stdout.splitlines() if reply}


@pytest.mark.parametrize("line, want", cases_for("bash"))
def test_bash(prefix, home, program_options, registry_ids, line, want):
    script = prefix / "share/bash-completion/completions/vantorel-vpn"
    assert bash_complete(script, line, home) == expected_words(want, program_options, registry_ids)


@pytest.fixture(scope="module")
def bash_with_bash_completion(prefix, home):
    """An interactive bash that loads completions on demand, as a user's does."""
    assert Path(BASH_COMPLETION).is_file(), \
        f"{BASH_COMPLETION} is missing: install bash-completion (scripts/install-deps)"
    env = clean_env(home, PATH=f"{prefix}/bin:/usr/bin:/bin", XDG_DATA_DIRS=f"{prefix}/share",
                    INPUTRC="/dev/null")
    with Terminal(["bash", "--norc", "--noprofile", "-i"], env) as shell:
        shell.send(f"PS1= PS2=; source {BASH_COMPLETION}; echo '<read''y>'\n")
        shell.read_until("<ready>")
        yield shell


@pytest.mark.parametrize("typed, completed", [
    ("vantorel-vpn --proto=w", "vantorel-vpn --proto=wireguard "),
    ("vantorel-vpn -connect sg", "vantorel-vpn -connect sg-sin-01 "),
    ("vantorel-vpn --api=http://127.0.0.1:8080/api/v1 --se",
     "vantorel-vpn --api=http://127.0.0.1:8080/api/v1 --servers "),
])
def test_bash_completion_finds_the_installed_script(bash_with_bash_completion, typed, completed):
    # bash-completion looks the script up by the command's name in XDG_DATA_DIRS (here only
    # PREFIX/share) the first time Tab is pressed on it; readline then completes the word in place.
    shell = bash_with_bash_completion
    shell.send(typed + "\t")
    try:
        shell.read_until(completed, timeout=10)
    finally:
        shell.send("\x15")  # discard the line for the next case


# zsh

ZSH_SETUP = r"""
PROMPT= RPROMPT= PS2=
fpath=({site_functions} $fpath)
autoload -Uz compinit && compinit -u -D
# Every match offered is printed as a whole word between markers; nothing is inserted or listed.
compadd() {{
  if [[ ${{@[1,(i)(-|--)]}} == *-(O|A|D)\ * ]]; then builtin compadd "$@"; return; fi
  local -a __matches
  builtin compadd -O __matches "$@"
  local __match
  for __match in $__matches; do print -r -- "<match>$IPREFIX$__match</match>"; done
  builtin compadd "$@"
}}
_capture_done() {{ compstate[insert]=''; compstate[list]=''; print -r -- '<done>'; }}
_capture_complete() {{ comppostfuncs=(_capture_done); zle complete-word; }}
zle -N _capture_complete
bindkey '^I' _capture_complete
print -r -- '<ready>'
"""


@pytest.fixture(scope="module")
def zsh(prefix, home, tmp_path_factory):
    zdotdir = tmp_path_factory.mktemp("zdotdir")
    setup = zdotdir / "setup.zsh"
    setup.write_text(ZSH_SETUP.format(site_functions=prefix / "share/zsh/site-functions"))
    env = clean_env(home, ZDOTDIR=str(zdotdir))
    with Terminal(["zsh", "-f", "-i"], env) as shell:
        shell.send(f"source {shlex.quote(str(setup))}\n")
        shell.read_until("<ready>")
        yield shell


def test_zsh_compinit_binds_the_function_to_the_command(prefix, home, tmp_path):
    script = ("fpath=($1 $fpath); autoload -Uz compinit; compinit -u -D;"
              " print -r -- $_comps[vantorel-vpn]")
    result = subprocess.run(["zsh", "-f", "-c", script, "zsh",
                             str(prefix / "share/zsh/site-functions")],
                            capture_output=True, text=True, timeout=60,
                            env=clean_env(home, ZDOTDIR=str(tmp_path)))
    assert (result.stdout, result.stderr) == ("_vantorel-vpn\n", "")


@pytest.mark.parametrize("line, want", cases_for("zsh"))
def test_zsh(zsh, program_options, registry_ids, line, want):
    zsh.send(line + "\t")
    try:
        shown = zsh.read_until("<done>")
    finally:
        zsh.send("\x15")  # kill the whole line for the next case
    assert not re.search(r"_arguments:|command not found|parse error|bad pattern", shown), shown
    offered = set(re.findall(r"<match>(.*?)</match>", shown))
    assert offered == expected_words(want, program_options, registry_ids)


# fish

@pytest.mark.parametrize("line, want", cases_for("fish"))
def test_fish(prefix, home, program_options, registry_ids, line, want):
    # fish loads the script from XDG_DATA_DIRS/fish/vendor_completions.d once the command is on
    # PATH; `complete -C` prints each candidate with its description after a tab.
    env = clean_env(home, PATH=f"{prefix}/bin:/usr/bin:/bin", XDG_DATA_DIRS=f"{prefix}/share",
                    XDG_CONFIG_HOME=str(home / "config"), XDG_DATA_HOME=str(home / "data"))
    result = subprocess.run(["fish", "-c", "complete -C $argv[1]", line], capture_output=True,
                            text=True, env=env, timeout=60)
    assert result.returncode == 0 and result.stderr == "", result.stderr
    offered = {candidate.split("\t")[0] for candidate in result.stdout.splitlines()}
    assert offered == expected_words(want, program_options, registry_ids)
