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


SUPPORT = TESTS / "support"

# Children run several times slower against the sanitizer build (and CI runs
# other passes beside that one): their time limits grow with it.
TIME_SCALE = 4 if os.environ.get("VORNHESKAL_ASAN") == "1" else 1


def child_env(env=None):
    """The environment of a child interpreter: tests/ on sys.path, no
    PYTHONWARNINGS of the caller, then env on top."""
    child = dict(os.environ)
    child["PYTHONPATH"] = os.pathsep.join(
        [str(TESTS)] + ([child["PYTHONPATH"]] if child.get("PYTHONPATH") else [])
    )
    child.pop("PYTHONWARNINGS", None)
    if env:
        child.update(env)
    return child


def run_child(argv, *, check=True, env=None, timeout=600):
    """Runs the interpreter with argv in tests/ and returns the completed
    process; with check, a non-zero exit fails the test with the child's
    output."""
    proc = subprocess.run(
        [sys.executable, *argv],
        capture_output=True,
        text=True,
        env=child_env(env),
        timeout=timeout * TIME_SCALE,
        cwd=str(TESTS),
    )
    if check and proc.returncode != 0:
        pytest.fail(
            "child exited with %d\n--- stdout\n%s\n--- stderr\n%s"
            % (proc.returncode, proc.stdout, proc.stderr)
        )
    return proc


def run_python(code, *, check=True, env=None, timeout=600):
    """Runs code in a fresh interpreter (with tests/ on sys.path) and returns
    the completed process; with check, a non-zero exit fails the test with
    the child's output."""
    return run_child(["-c", textwrap.dedent(code)], check=check, env=env, timeout=timeout)


def run_script(name, *args, check=True, env=None, timeout=600):
    """Runs tests/support/child_<name>.py with args (each turned into a str)
    in a fresh interpreter, like run_python."""
    script = SUPPORT / ("child_%s.py" % name)
    assert script.is_file(), script
    return run_child([str(script), *map(str, args)], check=check, env=env, timeout=timeout)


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
