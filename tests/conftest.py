"""Shared fixtures. The tests run against the installed module, never the
source tree."""

import importlib.util
import textwrap
from pathlib import Path

import pytest

import vornheskal

REPO = Path(__file__).resolve().parent.parent

MODULE_PATH = importlib.util.find_spec("vornheskal").origin

if Path(vornheskal.__file__).resolve().is_relative_to(REPO):
    raise pytest.UsageError(
        "vornheskal was imported from the source tree (%s); install it with "
        "`pip install .` and run the tests against the installed module" % vornheskal.__file__
    )


from support.runner import run_child, run_support_script  # noqa: E402


def run_python(code, *, check=True, env=None, timeout=600):
    """Runs code in a fresh interpreter (with tests/ on sys.path) and returns
    the completed process; with check, a non-zero exit fails the test with
    the child's output."""
    return run_child(["-c", textwrap.dedent(code)], check=check, env=env, timeout=timeout)


def run_script(name, *args, check=True, env=None, timeout=600):
    """Runs tests/support/child_<name>.py with args (each turned into a str)
    in a fresh interpreter, like run_python."""
    return run_support_script("child_%s.py" % name, *args, check=check, env=env,
                              timeout=timeout)


@pytest.fixture
def python():
    return run_python


@pytest.fixture
def script():
    return run_script


@pytest.fixture(scope="session")
def module_path():
    return MODULE_PATH


def pytest_report_header(config):
    from support.interpreter import sweep_notes

    return ["allocation-failure sweeps on this interpreter: " + note for note in sweep_notes()]
