"""README.md against the installed module: the example of its first command
prints what the README shows, line by line."""

import os
import shlex
import subprocess
import sys

import pytest

from conftest import REPO

INSTALL = "python -m pip install . && "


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


@pytest.fixture(scope="module")
def example():
    """(argument list of the example command, the output block after it)."""
    blocks = code_blocks((REPO / "README.md").read_text(encoding="utf-8"))
    assert blocks, "README.md has no code block"
    first = blocks[0]
    assert len(first) == 1 and first[0].startswith(INSTALL), (
        "the README's first code block is not the one-line install-and-run command: %r" % first)
    argv = shlex.split(first[0][len(INSTALL):])
    assert argv[0] == "python", argv
    assert len(blocks) > 1, "README.md shows no output of its example"
    return [sys.executable] + argv[1:], blocks[1]


def test_example_prints_what_the_readme_shows(example, tmp_path):
    argv, shown = example
    env = dict(os.environ)
    env.pop("PYTHONWARNINGS", None)
    env.pop("PYTHONPATH", None)
    proc = subprocess.run(argv, capture_output=True, text=True, encoding="utf-8", env=env,
                          cwd=tmp_path, timeout=300)
    assert proc.returncode == 0, proc.stderr
    printed = proc.stdout.splitlines()
    for number, (want, got) in enumerate(zip(shown, printed), 1):
        assert got == want, "line %d of the README's output differs:\nREADME:  %r\nprinted: %r" % (
            number, want, got)
    assert len(printed) == len(shown), "the README shows %d lines, the example prints %d:\n%s" % (
        len(shown), len(printed), proc.stdout)
