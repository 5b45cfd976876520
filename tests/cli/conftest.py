"""Fixtures of the whole-program tests: the binary, the throw-away CA, and `whole_run`, which runs
one case row (case.py) against a lab of local servers of its own and checks everything it expects.

The servers come from scripts/localnet, shared with the demo and the benchmarks.
"""

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "scripts"))
# The runner's checks explain a failure as a test's own asserts do.
pytest.register_assert_rewrite("whole_run")

from localnet import make_tls_files  # noqa: E402
from whole_run import BINARY, Lab, Running, check  # noqa: E402

# Host names the test certificate covers besides 127.0.0.1 and localhost; reached through proxies.
CERT_NAMES = ("directory.invalid", "api.vantorel.invalid")


@pytest.fixture(scope="session")
def binary():
    assert BINARY.exists(), f"build the program first: {BINARY}"
    return BINARY


@pytest.fixture(scope="session")
def tls_files(tmp_path_factory):
    return make_tls_files(tmp_path_factory.mktemp("tls"), names=CERT_NAMES)


@pytest.fixture
def whole_run(request, binary, tls_files, tmp_path):
    """Runs a case to its end, checks it against its row and returns the Result."""
    labs = []

    def run(case):
        if case.background:
            running = request.getfixturevalue("background_runs")[case.name]
            if isinstance(running, BaseException):
                raise running
        else:
            labs.append(Lab(tls_files, tmp_path / f"lab{len(labs)}"))
            running = Running(case, labs[-1])
        result = running.finish()
        check(case, result, running.lab)
        return result

    yield run
    for lab in labs:
        lab.stop()


@pytest.fixture(scope="module")
def background_runs(request, binary, tls_files, tmp_path_factory):
    """Every background case of the module, started at once so that their waits overlap; each
    test then finishes and checks its own."""
    cases = [item.callspec.params["case"] for item in request.session.items
             if item.module is request.module and hasattr(item, "callspec")
             and getattr(item.callspec.params.get("case"), "background", False)]
    runs = {}
    for case in cases:
        if case.name in runs:
            continue
        lab = Lab(tls_files, tmp_path_factory.mktemp(case.name))
        try:
            runs[case.name] = Running(case, lab)
        # A skip or a failure to start belongs to the case's own test, not to all of them.
        except (Exception, pytest.skip.Exception, pytest.fail.Exception) as failure:
            runs[case.name] = failure
            lab.stop()
    yield runs
    for running in runs.values():
        if isinstance(running, Running):
            running.kill()
            running.lab.stop()
