#!/usr/bin/env python3
"""Builds the sdist and, from it, the wheel (python -m build), with stray
untracked files in the tree, and checks what they hold:

- the sdist: exactly the files that git tracks, plus PKG-INFO, among them
  the example scripts under examples/ that the README runs;
- the wheel: the one extension module for this interpreter, plus its
  .dist-info (METADATA, WHEEL, RECORD).

Run from a git checkout with the `build` package installed:
python tools/check_dist.py. Exits 1 and names the differences otherwise.
"""

import subprocess
import sys
import sysconfig
import tarfile
import tempfile
import zipfile
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
# untracked files that a developer may well leave in the tree
STRAYS = ["notes.txt", "src/vornheskal/notes.txt", "tests/notes.txt", "examples/notes.txt"]


def tracked_files():
    out = subprocess.run(["git", "ls-files", "-z"], cwd=REPO, check=True, capture_output=True)
    return {name for name in out.stdout.decode().split("\0") if name}


def build(outdir):
    subprocess.run([sys.executable, "-m", "build", "--outdir", str(outdir), str(REPO)],
                   check=True, stdout=subprocess.DEVNULL)


def sdist_members(path):
    with tarfile.open(path) as sdist:
        names = [member.name for member in sdist.getmembers() if member.isfile()]
    top = {name.split("/", 1)[0] for name in names}
    assert len(top) == 1, top
    return {name.split("/", 1)[1] for name in names}


def wheel_members(path):
    with zipfile.ZipFile(path) as wheel:
        return set(wheel.namelist())


def main():
    made = []
    for stray in STRAYS:
        path = REPO / stray
        if not path.exists():
            path.write_text("a stray untracked file; it must not reach the sdist\n")
            made.append(path)
    try:
        tracked = tracked_files()
        assert not tracked & set(STRAYS), "a stray file is tracked"
        with tempfile.TemporaryDirectory() as outdir:
            build(outdir)
            [sdist] = Path(outdir).glob("*.tar.gz")
            [wheel] = Path(outdir).glob("*.whl")
            in_sdist = sdist_members(sdist)
            in_wheel = wheel_members(wheel)
    finally:
        for path in made:
            path.unlink()

    problems = []
    expected = tracked | {"PKG-INFO"}
    if in_sdist != expected:
        problems.append("sdist %s: extra %s, missing %s" % (
            sdist.name, sorted(in_sdist - expected), sorted(expected - in_sdist)))
    if not any(name.startswith("examples/") and name.endswith(".py") for name in in_sdist):
        problems.append("sdist %s: no example script under examples/" % sdist.name)
    module = "vornheskal" + sysconfig.get_config_var("EXT_SUFFIX")
    info = wheel.name.split("-")[0] + "-" + wheel.name.split("-")[1] + ".dist-info/"
    expected = {module, info + "METADATA", info + "WHEEL", info + "RECORD"}
    if in_wheel != expected:
        problems.append("wheel %s: extra %s, missing %s" % (
            wheel.name, sorted(in_wheel - expected), sorted(expected - in_wheel)))
    for problem in problems:
        print(problem, file=sys.stderr)
    if problems:
        return 1
    print("sdist: the %d tracked files and PKG-INFO; wheel: %s and its .dist-info"
          % (len(tracked), module))
    return 0


if __name__ == "__main__":
    sys.exit(main())
