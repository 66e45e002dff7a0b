"""Shared fixtures. The tests run against the installed module, never the
source tree."""

import importlib.util
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import vornheskal

REPO = Path(__file__).resolve().parent.parent
TESTS = Path(__file__).resolve().parent

MODULE_PATH = importlib.util.find_spec("vornheskal").origin

if Path(vornheskal.__file__).resolve().is_relative_to(REPO):
    raise pytest.UsageError(
        "vornheskal was imported from the source tree (%s); install it with "
        "`pip install .` and run the tests against the installed module" % vornheskal.__file__
    )


def run_python(code, *, check=True, env=None, timeout=600):
    """Runs code in a fresh interpreter (with tests/ on sys.path) and returns
    the completed process; with check, a non-zero exit fails the test with
    the child's output."""
    child_env = dict(os.environ)
    child_env["PYTHONPATH"] = os.pathsep.join(
        [str(TESTS)] + ([child_env["PYTHONPATH"]] if child_env.get("PYTHONPATH") else [])
    )
    child_env.pop("PYTHONWARNINGS", None)
    if env:
        child_env.update(env)
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env=child_env,
        timeout=timeout,
        cwd=str(TESTS),
    )
    if check and proc.returncode != 0:
        pytest.fail(
            "child exited with %d\n--- stdout\n%s\n--- stderr\n%s"
            % (proc.returncode, proc.stdout, proc.stderr)
        )
    return proc


@pytest.fixture
def python():
    return run_python


@pytest.fixture(scope="session")
def module_path():
    return MODULE_PATH


def pytest_report_header(config):
    from support.interpreter import sweep_notes

    return ["allocation-failure sweeps on this interpreter: " + note for note in sweep_notes()]
