"""README.md against the installed module: its two commands set up one
virtual environment and use it, and the example script that the first one
runs prints what the README shows, line by line."""

import os
import shlex
import subprocess
import sys

import pandas
import pytest

from conftest import REPO

PYARROW_WARNING = "Pyarrow will become a required dependency of pandas"


def code_blocks(text):
    """The indented code blocks of a Markdown text, each as its lines
    without the indent (blank lines inside a block kept, at its end
    dropped)."""
    blocks, current, previous_blank = [], None, True
    for line in text.splitlines():
        if current is not None and (line.startswith("    ") or not line.strip()):
            current.append(line[4:])
        elif line.startswith("    ") and previous_blank:
            current = [line[4:]]
            blocks.append(current)
        else:
            current = None
        previous_blank = not line.strip()
    for block in blocks:
        while block and not block[-1].strip():
            block.pop()
    return blocks


def commands(line):
    """The commands of a shell line `a && b && ...`, each as its words."""
    result = [[]]
    for word in shlex.split(line):
        if word == "&&":
            result.append([])
        else:
            result[-1].append(word)
    return result


@pytest.fixture(scope="module")
def readme():
    """(the first command, the output block after it, the second command),
    the commands split as by commands()."""
    blocks = code_blocks((REPO / "README.md").read_text(encoding="utf-8"))
    assert len(blocks) >= 3, "README.md lacks its command, output, command blocks: %r" % blocks
    first, shown, second = blocks[:3]
    for block in first, second:
        assert len(block) == 1, "a README command is not one line: %r" % block
    return commands(first[0]), shown, commands(second[0])


@pytest.fixture(scope="module")
def example_script(readme):
    """The path of the script that the README's first command runs, as
    written there (relative to the repository root)."""
    return readme[0][-1][1]


def test_commands_make_one_environment_with_python3_and_use_it(readme):
    first, _, second = readme
    assert len(first) == 3, first
    make, install, run = first
    assert make[:3] == ["python3", "-m", "venv"] and len(make) == 4, make
    python = make[3] + "/bin/python"
    # the tests refuse a module installed under the repository (conftest)
    place = (REPO / os.path.expanduser(make[3])).resolve()
    assert not place.is_relative_to(REPO.resolve()), make
    assert install[:4] == [python, "-m", "pip", "install"] and install[-1] == ".", install
    assert len(run) == 2 and run[0] == python, run
    assert (REPO / run[1]).is_file(), run

    assert len(second) == 2, second
    install_test, pytest_run = second
    assert install_test[:4] == [python, "-m", "pip", "install"], install_test
    assert install_test[-1] == ".[test]", install_test
    assert pytest_run == [python, "-m", "pytest"], pytest_run


@pytest.fixture(scope="module")
def example_run(example_script):
    env = dict(os.environ)
    env.pop("PYTHONWARNINGS", None)
    env.pop("PYTHONPATH", None)
    proc = subprocess.run([sys.executable, example_script], capture_output=True, text=True,
                          encoding="utf-8", env=env, cwd=REPO, timeout=300)
    assert proc.returncode == 0, proc.stderr
    return proc


def test_example_prints_what_the_readme_shows(readme, example_run):
    shown = readme[1]
    printed = example_run.stdout.splitlines()
    for number, (want, got) in enumerate(zip(shown, printed), 1):
        assert got == want, "line %d of the README's output differs:\nREADME:  %r\nprinted: %r" % (
            number, want, got)
    assert len(printed) == len(shown), "the README shows %d lines, the example prints %d:\n%s" % (
        len(shown), len(printed), example_run.stdout)


def test_example_warns_only_of_pyarrow_and_only_with_pandas_2_2_0(example_run):
    # pivot's reset_index warning of pandas 3.1 and newer is filtered by the
    # script; pandas 2.2.0 (alone) warns at import that it will need pyarrow
    stderr = example_run.stderr
    if pandas.__version__ == "2.2.0":
        assert PYARROW_WARNING in stderr and stderr.count("Warning:") == 1, stderr
    else:
        assert stderr == ""
