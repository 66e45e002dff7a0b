"""Runs child interpreters for the tests: a fresh interpreter in tests/ with
tests/ on sys.path and without the caller's PYTHONWARNINGS."""

import os
import subprocess
import sys

import pytest

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SUPPORT = os.path.join(TESTS, "support")

# Children run several times slower against the sanitizer build (and CI runs
# other passes beside that one): their time limits grow with it.
TIME_SCALE = 4 if os.environ.get("VORNHESKAL_ASAN") == "1" else 1


def child_env(env=None):
    """The environment of a child interpreter: tests/ on sys.path, no
    PYTHONWARNINGS of the caller, then env on top."""
    child = dict(os.environ)
    child["PYTHONPATH"] = os.pathsep.join(
        [TESTS] + ([child["PYTHONPATH"]] if child.get("PYTHONPATH") else [])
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
        cwd=TESTS,
    )
    if check and proc.returncode != 0:
        pytest.fail(
            "child exited with %d\n--- stdout\n%s\n--- stderr\n%s"
            % (proc.returncode, proc.stdout, proc.stderr)
        )
    return proc


def run_support_script(filename, *args, **options):
    """Runs tests/support/<filename> with args (each turned into a str)."""
    script = os.path.join(SUPPORT, filename)
    assert os.path.isfile(script), script
    return run_child([script, *map(str, args)], **options)
