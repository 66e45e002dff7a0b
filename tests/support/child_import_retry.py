"""An import retried after a late failure.

The import fails at its last statement (__test__ = {}), after show and pivot
exist: an allocation failure injected right after the last Python code of the
import (the stand-in frame's column setter) fails it; forked children find
which allocation that is. The retry runs the whole set-up again; the
functions of the failed run must still work like the new ones.

argv: the user column's and the scoring column's labels, then the case:
"compare" (the functions of both runs agree; prints what show printed and
returned as JSON) or "namespace-replaced" (see namespace_replaced)."""

import gc
import io
import json
import os
import sys
from contextlib import redirect_stdout

import _testcapi

from support import fake_pandas, lines
from support.common import init_entries, tb_entries

UID, WEEK, CASE = sys.argv[1:4]
sys.modules["pandas"] = fake_pandas

ARMED = [None]
HELD = []
labels = fake_pandas.DataFrame.columns


def set_labels(frame, new):
    labels.fset(frame, new)
    if ARMED[0] is not None:
        HELD.append([{} for _ in range(100)])       # empties the dict free list
        _testcapi.set_nomemory(ARMED[0], ARMED[0] + 1)


fake_pandas.DataFrame.columns = property(labels.fget, set_labels)


def failed_import(n):
    """Imports with allocation n + 1 after the column labels failing: (line,
    namespace) of the failure's entry, or None."""
    ARMED[0] = n
    try:
        import vornheskal  # noqa: F401
    except MemoryError as exc:
        failure = exc
    else:
        failure = None
    finally:
        _testcapi.remove_mem_hooks()
        ARMED[0] = None
    for frame, line in init_entries(failure) if failure else ():
        return line, frame.f_globals
    return None


def fails_at_test_dict(n):
    pid = os.fork()
    if pid == 0:
        try:
            found = failed_import(n)
            os._exit(0 if found and found[0] == lines.TEST_DICT and "pivot" in found[1] else 1)
        finally:
            os._exit(2)
    return os.waitpid(pid, 0)[1] == 0


n = next((n for n in range(200) if fails_at_test_dict(n)), None)
assert n is not None, "no allocation after the column labels fails the import at __test__"
line, ns = failed_import(n)
assert line == lines.TEST_DICT and "vornheskal" not in sys.modules
old_show, old_pivot = ns["show"], ns["pivot"]
del ns
HELD.clear()


def namespace_replaced():
    """The old pivot's scoring branch makes its converter after a second
    failed run (at the prediction frame) left its namespace to the module
    state alone. The converter's
    allocation runs the collector, whose callback runs the import again and
    so replaces that namespace; the converter must still get it as its
    __globals__ (CPython 3.11: later versions collect only between
    bytecodes, not inside an allocation). Prints, as JSON, whether the
    converter existed when the collector ran, and the type and keys of its
    __globals__ and whether that is the new namespace."""
    frame_type = fake_pandas.DataFrame
    fake_pandas.DataFrame = None  # the second run fails at the prediction frame
    try:
        import vornheskal  # noqa: F401
    except TypeError:
        pass
    else:
        raise AssertionError("the import went through without a frame type")
    fake_pandas.DataFrame = frame_type
    gc.collect()

    armed = []
    seen = []
    original_apply = fake_pandas.Series.apply

    def rerun_import(phase, info):
        if phase == "start" and armed:
            gc.set_threshold(700)
            armed.clear()
            # the collection that the converter's allocation runs comes
            # before the converter exists
            seen.append(any(type(f).__name__ == "vornheskal_function"
                            and f.__qualname__ == "pivot.<locals>.<lambda>"
                            for f in gc.get_objects()))
            import vornheskal  # noqa: F401

    def recording_apply(self, func):
        globals_ = func.__globals__
        seen.append([type(globals_).__name__, sorted(globals_),
                     globals_ is vars(sys.modules["vornheskal"])])
        return original_apply(self, func)

    def apply_taken(self):
        method = recording_apply.__get__(self)
        gc.collect()
        # The column stays, so that its release does not count an object
        # off; the next allocation of an object that the collector tracks
        # collects.
        armed.append([self])
        gc.set_threshold(gc.get_count()[0])
        return method

    fake_pandas.Series.apply = property(apply_taken)
    gc.callbacks.append(rerun_import)
    try:
        with redirect_stdout(io.StringIO()):
            old_pivot(train, train, [UID], WEEK)
    finally:
        gc.set_threshold(700)
        gc.callbacks.remove(rerun_import)
        fake_pandas.Series.apply = original_apply
    assert "vornheskal" in sys.modules, "the collector did not run the import"
    print(json.dumps(seen))


train = fake_pandas.DataFrame({UID: [77074, 4870, 5], WEEK: ["1-2", "5-6", "1-2"], "x": [1, 2, 3]})
if CASE == "namespace-replaced":
    namespace_replaced()
    raise SystemExit

import vornheskal  # noqa: E402

gc.collect()
assert vornheskal.show is not old_show and vornheskal.pivot is not old_pivot


def printed(call):
    out = io.StringIO()
    with redirect_stdout(out):
        result = call()
    return out.getvalue(), result


def snapshot(frame):
    return repr((frame._labels, frame._cols, frame._index))


def describe(show, pivot):
    defaults = pivot.__defaults__
    try:
        pivot(1, 2, 3)
    except TypeError as exc:
        binding = [str(exc), tb_entries(exc)[-1]]
    return {
        "repr": [repr(f).split(" at ")[0] for f in (show, pivot)],
        "names": [[f.__name__, f.__qualname__, f.__module__] for f in (show, pivot)],
        "code": [[f.__code__.co_name, f.__code__.co_filename, f.__code__.co_firstlineno,
                  f.__code__.co_varnames] for f in (show, pivot)],
        "defaults": [repr(defaults[:2]), snapshot(defaults[2])],
        "globals": sorted(k for k in pivot.__globals__ if not k.startswith("__")),
        "show": printed(show),
        "plain": printed(lambda: snapshot(pivot(train, train, [UID], "x"))),
        "scoring": printed(lambda: snapshot(pivot(train, train, [UID], WEEK))),
        "binding": binding,
    }


old = describe(old_show, old_pivot)
gc.collect()
assert old == describe(vornheskal.show, vornheskal.pivot), old
print(json.dumps(old["show"]))
