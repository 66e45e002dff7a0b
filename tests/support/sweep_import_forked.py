"""Child: the import sweep of test_import, in forked children. For k = 0, 1,
2, ... the (k + 1)-th allocation of the import fails; a forked child retries
index after index until the import entry finishes and checks what each
failed import left behind (see test_import_survives_each_failed_allocation).
Reports the indices swept, the kinds of failure seen, the exception types
and the indices at which the import finished although the allocation
failed."""

import collections
import io
import json
import os
import sys
import traceback
from contextlib import redirect_stdout

from support import fake_pandas, sweep
from support.lines import (
    APPEND_PATH, DEF_PIVOT, DEF_SHOW, FRAME_LABELS, IMPORT_LINES, IMPORT_SYS, PREDICTION_FRAME,
    PREDICTION_LIST, ROWS, SETUP, UID,
)
from support.common import BODY_NAMES
from support.sweep import forget_traceback, init_entries

sweep.install(unraisable=False)
load = sweep.loader()

# For each line, the index in BODY_NAMES (the names that the module body
# binds, in order) of the first name that a failure there leaves unbound (a
# row: 3). Line 1 is
# both the set-up (nothing bound) and __test__ = {} (everything but __test__
# bound).
FIRST_UNBOUND = {IMPORT_SYS: 1, APPEND_PATH: 2, UID: 2, PREDICTION_LIST: 3,
                 PREDICTION_FRAME: 4, FRAME_LABELS: 4, DEF_SHOW: 4, DEF_PIVOT: 5}
COMPLETE = set(BODY_NAMES)


def attempt(k):
    '''Loads the module with the (k + 1)-th allocation failing. Returns None
    when the import entry finished, else the kind of failure: "none" (no
    traceback entry), "row" or the line of the entry.'''
    path_len = len(sys.path)
    failure = sweep.fail_during(load, k, k + 1)
    if failure is None:
        return None
    try:
        return examine(k, failure, path_len)
    finally:
        forget_traceback(failure)


def examine(k, failure, path_len):
    '''What the failed attempt k left: see attempt.'''
    errors[type(failure).__name__] += 1
    entries = init_entries(failure)
    assert len(entries) <= 1, (k, entries)
    left = sys.modules.get("vornheskal")
    if left is not None:
        # Only a module whose import entry finished may stay: the loader
        # failed after it, and the interpreter keeps the module then.
        assert not entries and COMPLETE <= vars(left).keys(), (k, sorted(vars(left)))
        return None
    appended = sys.path[path_len:]
    if not entries and appended:
        # The import entry finished (it appended "../"), and the loader
        # failed afterwards and dropped the module (CPython 3.12 does when
        # it cannot file the module away). The body does not run again: the
        # next load hands out the module that this run made.
        assert appended == ["../"], (k, appended)
        module = load()
        assert COMPLETE <= vars(module).keys(), (k, sorted(vars(module)))
        assert vars(module) is module.pivot.__globals__, k
        assert sys.path[path_len:] == ["../"], (k, sys.path[path_len:])
        return None
    del sys.path[path_len:]
    if not entries:
        return "none"
    frame, line = entries[0]
    assert frame.f_code.co_filename == "vornheskal" and line in IMPORT_LINES, (k, line)
    ns = frame.f_globals
    assert ns["__name__"] == "vornheskal", k
    if line == SETUP:
        first = 6 if "pivot" in ns else 0
    else:
        first = FIRST_UNBOUND.get(line, 3)
    bound = tuple(name for name in BODY_NAMES if name in ns)
    assert bound == BODY_NAMES[:first], (k, line, bound)
    assert appended == (["../"] if first >= 3 or line == UID else []), (k, line, appended)
    if first >= 4:
        frame_type = list if line == PREDICTION_FRAME else fake_pandas.DataFrame
        assert type(ns["predict_df"]) is frame_type, (k, line, type(ns["predict_df"]))
    kind = "row" if line in ROWS else str(line)
    if kind not in seen:
        printed = io.StringIO()
        traceback.print_exception(failure, file=printed)
        shown = 'File "vornheskal", line %d, in init vornheskal' % line
        assert shown in printed.getvalue(), printed.getvalue()
    return kind


def check_module():
    module = sys.modules["vornheskal"]
    import vornheskal
    assert vornheskal is module
    assert vornheskal.pd is fake_pandas and vornheskal.sys is sys and vornheskal.uid == sweep.U
    frame = vornheskal.predict_df
    assert type(frame) is fake_pandas.DataFrame and frame.shape == (len(ROWS), 2)
    assert frame.columns == [sweep.U, "predict"] and frame["predict"].sum() == 319
    assert vornheskal.pivot.__defaults__[-1] is frame
    assert vornheskal.__test__ == {}
    assert sys.path.count("../") == 1, sys.path
    out = io.StringIO()
    with redirect_stdout(out):
        vornheskal.show()
    assert out.getvalue() == "pass\n"


def scout(k, pipe):
    '''Runs in a forked child: attempts k, k + 1, ... in this one process
    until the import entry finishes, then checks the module. Reports what
    this child saw.'''
    seen.clear()
    errors.clear()
    try:
        while True:
            kind = attempt(k)
            if kind is None:
                break
            seen[kind] += 1
            k += 1
        check_module()
        report = {"finished": k, "seen": seen, "errors": errors}
    except BaseException:
        report = {"error": traceback.format_exc()}
    os.write(pipe, json.dumps(report).encode())
    os._exit(0)


def run_scout(k):
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        scout(k, w)
    os.close(w)
    chunks = []
    while chunk := os.read(r, 65536):
        chunks.append(chunk)
    os.close(r)
    _, status = os.waitpid(pid, 0)
    assert status == 0 and chunks, "the child sweeping from %d died (status %d)" % (k, status)
    report = json.loads(b"".join(chunks))
    assert "error" not in report, report.get("error")
    errors.update(report["errors"])
    return report["finished"], report["seen"]


def needs_at_most(k):
    '''Whether the import entry finishes when every allocation after the
    k-th fails (in a forked child).'''
    pid = os.fork()
    if pid == 0:
        sweep.fail_during(load, k, 0, free_lists=None)
        left = sys.modules.get("vornheskal")
        os._exit(0 if left is not None and COMPLETE <= vars(left).keys() else 1)
    _, status = os.waitpid(pid, 0)
    return status == 0


sweep.set_up_first(load)
seen = collections.Counter()
errors = collections.Counter()
k = 0
swallowed = []
while True:
    assert k < 100000, "the sweep does not end"
    finished, found = run_scout(k)
    seen.update(found)
    if finished > k:
        # Finished after failures: retry that index from the start state.
        k = finished
    elif needs_at_most(k):
        break
    else:
        # The import finished although its (k + 1)-th allocation failed.
        swallowed.append(k)
        k += 1
sweep.finish(swept=k, seen=seen, errors=errors, swallowed=swallowed)
