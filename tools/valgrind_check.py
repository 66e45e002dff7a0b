#!/usr/bin/env python3
"""Runs short workloads of the installed vornheskal module under valgrind's
memcheck and fails when the module's code made a block that is definitely
lost, or made a memcheck error (an invalid read or write, a use of an
uninitialised value): a frame of the module's shared object in the stack,
with no frame of the interpreter loop between it and the allocation or the
access.

    python tools/valgrind_check.py [--python PYTHON]

PYTHON (default: the interpreter running this script) must have the module
and pandas installed. Two workloads run, each in its own valgrind process
with PYTHONMALLOC=malloc (so that every Python object is a malloc block
that memcheck follows):

- with pandas: the import, pivot on the plain and on the scoring branch
  (positional and keyword arguments, the default and an explicit prediction
  frame), show, the defaults, and calls that fail (wrong arguments, a
  missing column, pandas raising inside the scoring branch);
- with the pure-Python pandas stand-in of the tests (tests/support): pivot on
  both branches with every allocation of a sweep failing in turn
  (_testcapi.set_nomemory), so that the error paths run too.

Leaks of the interpreter itself are many and are not the module's. A record
whose stack has a frame of the module only further out, beyond the
interpreter loop, was made by Python code that the module called: pandas, or
the stand-in, where CPython 3.11 leaks some objects when an allocation fails
(the tests show the same without the module); those are counted, and do not
fail the check. Exit status 0 when the module made no record, 1 otherwise, 2
when valgrind is missing. The module's frames show as "?" unless it was
built without stripping (SKBUILD_INSTALL_STRIP=false pip install .).
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent

WITH_PANDAS = r'''
import io, sys, warnings
warnings.simplefilter("ignore")
import pandas as pd
import vornheskal

real_stdout, sys.stdout = sys.stdout, io.StringIO()

U, W = "用户标识", "星期几-行为类型"
train = pd.DataFrame({U: [77074, 61888, 4870, 5, 4870],
                      W: ["1-2", "5-6", "1-2", "7-8", "5-6"],
                      "count": [1, 2, 3, 4, 5]})
test = pd.DataFrame({U: [4870, 77074, 12345], W: ["5-6", "7-8", "1-2"], "count": [6, 7, 8]})
small = pd.DataFrame({U: [77074, 4870], "predict": [0, 1]})
for _ in range(3):
    vornheskal.pivot(train, test, [U], "count")
    vornheskal.pivot(train, test, keys=[U], col=W, val="count", op="max")
    vornheskal.pivot(train, test, [U], W)
    vornheskal.pivot(train, test, [U], W, predict_df=small)
    vornheskal.show()
    vornheskal.pivot.__defaults__
failing = [
    lambda: vornheskal.pivot(train, test),
    lambda: vornheskal.pivot(train, test, [U], "count", nonsense=1),
    lambda: vornheskal.pivot(train, test, [U], "missing"),
    lambda: vornheskal.pivot(train, test, [U], W, predict_df=train),
    lambda: vornheskal.show(1),
]
for call in failing:
    for _ in range(3):
        try:
            call()
        except Exception:
            pass
sys.stdout = real_stdout
print("workload with pandas done")
'''

# Every allocation of each call fails in turn, until the call goes through
# (free lists are not drained: the point is to run the error paths, not to
# reach every allocation).
WITH_STANDIN = r'''
import io, sys
from support import fake_pandas
sys.modules["pandas"] = fake_pandas
import _testcapi
import vornheskal

U, W = "用户标识", "星期几-行为类型"
train = fake_pandas.DataFrame({U: [77074, 61888, 4870, 5], W: ["1-2", "5-6", "1-2", "7-8"],
                               "count": [1, 2, 3, 4]})
test = fake_pandas.DataFrame({U: [4870, 77074, 12345], W: ["5-6", "7-8", "1-2"],
                              "count": [5, 6, 7]})
small = fake_pandas.DataFrame({U: [77074, 4870, 61888], "predict": [0.0, 1.0, 300.0]})
calls = [
    lambda: vornheskal.pivot(train, test, [U], "count"),
    lambda: vornheskal.pivot(train, test, keys=[U], col=W, val="count", op="max",
                             predict_df=small),
    lambda: vornheskal.show(),
]
real_stdout, sys.stdout = sys.stdout, io.StringIO()
failed = 0
for call in calls:
    k = 0
    while True:
        _testcapi.set_nomemory(k, k + 1)
        try:
            call()
            # the call went through: it is done when it made fewer than k + 1
            # allocations (k + 1 more allocations now meet the failure)
            try:
                for _ in range(k + 1):
                    bytearray(64)
                done = False
            except MemoryError:
                done = True
        except MemoryError:
            done = False
            failed += 1
        finally:
            _testcapi.remove_mem_hooks()
        if done:
            break
        k += 1
sys.stdout = real_stdout
print("workload with the stand-in done,", failed, "calls failed with MemoryError")
'''


def run_workload(python, name, code, workdir, env_extra):
    script = Path(workdir) / (name + ".py")
    script.write_text(code, encoding="utf-8")
    xml_file = Path(workdir) / (name + ".xml")
    env = dict(os.environ)
    env.update(env_extra)
    env["PYTHONMALLOC"] = "malloc"
    command = ["valgrind", "--tool=memcheck", "--leak-check=full",
               "--show-leak-kinds=definite", "--num-callers=40", "--xml=yes",
               "--xml-file=%s" % xml_file, python, str(script)]
    started = time.monotonic()
    proc = subprocess.run(command, env=env, cwd=env_extra.get("CWD", workdir),
                          capture_output=True, text=True)
    took = time.monotonic() - started
    if proc.returncode != 0:
        print(proc.stdout, proc.stderr, sep="\n")
        raise SystemExit("%s: the workload exited with status %d" % (name, proc.returncode))
    print("%s: %s (%.0f s under valgrind)" % (name, proc.stdout.strip(), took))
    return xml_file


def frames(error):
    for frame in error.iter("frame"):
        yield (frame.findtext("obj") or "", frame.findtext("fn") or "?",
               frame.findtext("file") or "", frame.findtext("line") or "")


def made_by_module(stack, module_file):
    """Whether the module's code made the allocation (or the access) itself,
    or through C functions that it called: going outwards from the
    innermost frame, a frame of the module comes before any frame of the
    interpreter loop. When the loop comes first, Python code that the module
    called (pandas) made it, and a leak there is the interpreter's or that
    code's."""
    for obj, fn, _, _ in stack:
        if Path(obj).name == module_file:
            return True
        if fn.startswith("_PyEval_EvalFrameDefault"):
            return False
    return False


def module_records(xml_file, module_file):
    """(kind, what, stack) of the error and leak records made by the module,
    the number of records of each kind, and the number of records with a
    frame of the module further out (made by code that the module called)."""
    found = []
    total = {}
    called = 0
    for error in ET.parse(xml_file).getroot().iter("error"):
        kind = error.findtext("kind")
        total[kind] = total.get(kind, 0) + 1
        stack = list(frames(error))
        if not made_by_module(stack, module_file):
            called += any(Path(obj).name == module_file for obj, _, _, _ in stack)
            continue
        what = error.findtext("xwhat/text") or error.findtext("what") or ""
        found.append((kind, what, stack))
    return found, total, called


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--python", default=sys.executable)
    args = parser.parse_args()
    if shutil.which("valgrind") is None:
        print("valgrind is not installed", file=sys.stderr)
        return 2
    module_path = subprocess.run(
        [args.python, "-c", "import importlib.util; "
         "print(importlib.util.find_spec('vornheskal').origin)"],
        capture_output=True, text=True, check=True, cwd=tempfile.gettempdir()).stdout.strip()
    module_file = Path(module_path).name
    print("module:", module_path)
    bad = 0
    with tempfile.TemporaryDirectory() as workdir:
        workloads = [
            ("with-pandas", WITH_PANDAS, {}),
            ("with-standin", WITH_STANDIN, {
                "PYTHONPATH": os.pathsep.join(
                    [str(REPO / "tests")] + ([os.environ["PYTHONPATH"]]
                                             if os.environ.get("PYTHONPATH") else [])),
                "CWD": str(REPO / "tests")}),
        ]
        for name, code, env_extra in workloads:
            xml_file = run_workload(args.python, name, code, workdir, env_extra)
            found, total, called = module_records(xml_file, module_file)
            print("%s: memcheck records %s; %d made by the module's code, %d by Python code "
                  "that it called" % (name, dict(sorted(total.items())) or "none", len(found),
                                      called))
            for kind, what, stack in found:
                bad += 1
                print("\n%s: %s" % (kind, what))
                for obj, fn, file, line in stack:
                    where = "%s:%s" % (file, line) if file else Path(obj).name
                    print("    %s (%s)" % (fn, where))
    if bad:
        print("\n%d record(s) made by the module's code" % bad)
        return 1
    print("no memcheck record made by the module's code")
    return 0


if __name__ == "__main__":
    sys.exit(main())
