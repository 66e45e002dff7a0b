"""The allocation-failure sweeps: one harness for the children that sweep
and for the tests that start them.

A child is a script ``tests/support/sweep_<name>.py`` that runs in a fresh
interpreter with its parameters as command-line arguments (``run_script``).
It calls ``install()`` first, which puts ``support.fake_pandas`` in place of
pandas (numpy and pandas themselves do not survive injected allocation
failures), sends what the module prints to an ``io.StringIO`` and collects
what reaches ``sys.unraisablehook``; it reports the index that each attempt
starts (``progress``) and its result as one JSON line (``finish``), which the
test reads with ``parse_child``.

For each index the child empties the free lists, arms
``_testcapi.set_nomemory``, runs the operation, removes the hook and checks
what the failure left: ``attempt`` (or ``attempt_confined``) and
``check_exception`` for the traceback entries against the lines allowed for
the operation, ``Afterwards`` for the state after it. ``sweep`` and
``confined_sweep`` run a repeatable operation. The import can finish only
once in a process, so its children have their own loops over the same
steps: ``sweep_import`` (whole-import sweep of test_allocation_failures,
shared out by ``run_classes``) and ``sweep_import_*`` (the sweeps of
test_import, which arm with ``fail_during`` and fork per try).
"""

import ctypes
import gc
import io
import json
import os
import sys
import traceback
import types
import weakref

import _testcapi

from support import fake_pandas
from support.interpreter import SET_UP_FIRST, THROUGH_IMPORT_SYSTEM
from support.lines import (
    CONVERT, COPY_SCORE, DROP_PREDICT, FILL_MISSING, FRAME_LABELS, MERGE,
    NAME_FEATURES, PIVOT_TABLE, PREDICTION_FRAME, RECODE_ONE, RECODE_ZERO, RESET_KEYS,
    SETUP, STACK_ROWS, VALUES_COLUMN,
)

SUPPORT = os.path.dirname(os.path.realpath(__file__))
TESTS = os.path.dirname(SUPPORT)

U, W = "用户标识", "星期几-行为类型"

# The stand-in function that the module calls -> the statements that call it.
IMPORT_CALLS = {"__init__": {PREDICTION_FRAME}, "columns": {FRAME_LABELS}}
PIVOT_CALLS = {
    "__getitem__": {STACK_ROWS, RECODE_ONE, RECODE_ZERO, FILL_MISSING, CONVERT, COPY_SCORE},
    "concat": {STACK_ROWS},
    "reset_index": {STACK_ROWS, RESET_KEYS},
    "__setitem__": {VALUES_COLUMN, RECODE_ONE, RECODE_ZERO, FILL_MISSING, CONVERT, COPY_SCORE},
    "pivot_table": {PIVOT_TABLE},
    "__iter__": {NAME_FEATURES},
    "columns": {NAME_FEATURES},
    "merge": {MERGE},
    "replace": {RECODE_ONE, RECODE_ZERO},
    "fillna": {FILL_MISSING},
    "apply": {CONVERT},
    "drop": {DROP_PREDICT},
}


# running the children (in the test process) ------------------------------------
# What only the test process needs is imported where it is used, so that the
# children, which fork, stay small.
WORKERS = max(1, min(4, os.cpu_count() or 1))

# The children run with CPython's debug allocator unless an allocator is set
# already (the sanitizer pass sets PYTHONMALLOC=malloc): it fills freed memory
# with a pattern, so that a use of freed memory fails at once instead of
# reading whatever is still there.
DEBUG_ALLOCATOR = {} if os.environ.get("PYTHONMALLOC") else {"PYTHONMALLOC": "debug"}


def run_script(name, *args, check=True, env=None, timeout=600):
    """Runs tests/support/sweep_<name>.py with args in a fresh interpreter
    (with tests/ on sys.path) and returns the completed process; with check,
    a non-zero exit fails the test with the child's output."""
    from support.runner import run_support_script

    return run_support_script("sweep_%s.py" % name, *args, check=check, env=env,
                              timeout=timeout)


def parse_child(proc):
    """(result dict or None, label of the last attempt started)."""
    result, last = None, None
    for line in proc.stdout.splitlines():
        if line.startswith("@"):
            last = line[1:]
        elif line.startswith("RESULT "):
            result = json.loads(line[len("RESULT "):])
    return result, last


def died(proc, last):
    return ("child died with status %d in the attempt at %s (a sanitizer report goes to the "
            "log_path of ASAN_OPTIONS when that is set)\n--- stderr (end)\n%s"
            % (proc.returncode, last, proc.stderr[-3000:]))


def run_classes(name, arguments, start, step, restart):
    """Runs the children sweep_<name>.py of one sweep, WORKERS at a time, each
    over its own class of indices (child r takes start + r * step, start +
    (r + WORKERS) * step, ...; arguments(first, stride) gives its command
    line); a child that stops before its class is done is followed by a new
    one (when restart allows it, or after a crash). Returns {"swept",
    "last", "results", "problems"}."""
    import threading
    from concurrent.futures import ThreadPoolExecutor

    lock = threading.Lock()
    summary = {"swept": 0, "last": 0, "results": [], "problems": []}
    stride = WORKERS * step

    def one_class(r):
        k, crashes = start + r * step, 0
        while True:
            proc = run_script(name, *arguments(k, stride), check=False, env=DEBUG_ALLOCATOR)
            result, last = parse_child(proc)
            with lock:
                if result is None:
                    crashes += 1
                    summary["problems"].append(died(proc, "k=%s" % last))
                    if last is None or crashes >= 3:
                        return
                    summary["swept"] += (int(last) - k) // stride + 1
                    k = int(last) + stride
                    continue
                summary["swept"] += result["swept"]
                summary["last"] = max(summary["last"], result["last"])
                summary["results"].append(result)
                summary["problems"].extend(result["problems"])
            if result["done"] or not restart:
                return
            k = result["last"] + stride

    with ThreadPoolExecutor(WORKERS) as pool:
        list(pool.map(one_class, range(WORKERS)))
    return summary


def run_one(name, *args):
    """Runs one child sweep_<name>.py with the debug allocator and returns
    its result; a child that died fails the test with the attempt it died
    in."""
    import pytest

    proc = run_script(name, *args, check=False, env=DEBUG_ALLOCATOR)
    result, last = parse_child(proc)
    if result is None:
        pytest.fail(died(proc, last))
    return result


def assert_clean(text, problems):
    print("\n" + text)
    assert not problems, "%s; %d problem(s):\n%s" % (text, len(problems), "\n".join(problems[:40]))


def sweep_text(name, summary):
    return "%s: swept %d indices; the operation went through at index %d" % (
        name, summary["swept"], summary["last"])


# in the children --------------------------------------------------------------
STANDIN_FILE = fake_pandas.__file__
REPORT = sys.__stdout__
SINK = io.StringIO()        # what the module prints while a sweep runs
PROBLEMS = []
MAX_PROBLEMS = 40
UNRAISABLE = []
THREAD_DICT = [None]


def install(unraisable=True):
    """Sets a child up for sweeping: the stand-in in place of pandas, the
    module's output into SINK and (with unraisable) unraisable exceptions
    into UNRAISABLE, for check_unraisable."""
    sys.modules["pandas"] = fake_pandas
    sys.stdout = SINK
    if unraisable:
        sys.unraisablehook = lambda u: UNRAISABLE.append(
            (u.exc_type.__name__, str(u.err_msg or ""), repr(u.object)[:100]))
    ctypes.pythonapi.PyThreadState_GetDict.restype = ctypes.py_object
    THREAD_DICT[0] = ctypes.pythonapi.PyThreadState_GetDict()


def problem(where, text):
    if len(PROBLEMS) < MAX_PROBLEMS:
        PROBLEMS.append("%s: %s" % (where, text))


def progress(where):
    REPORT.write("@%s\n" % (where,))
    REPORT.flush()


def forget_traceback(exc):
    '''Once the free list of MemoryError objects is empty, CPython 3.12 and
    newer raise one static MemoryError object for every failed allocation,
    and raising it again keeps the traceback that it had: entries of an
    earlier failure would show up in the next one. So every MemoryError
    that a sweep has looked at drops its traceback.'''
    exc.__traceback__ = None


# free lists -----------------------------------------------------------------
_SLOTS = list(range(2100))          # more than any tuple free list holds
_SHAPES = [list(range(n)) for n in range(1, 20)]


def drain():
    '''Takes every tuple off the tuple free lists (arming a hook that fails
    every allocation, so that a tuple is made only while its free list has
    one) and enough lists, dicts, dict key tables and floats to empty theirs.
    The caller keeps the result alive while the operation runs.'''
    held = []
    for shape in _SHAPES:
        keep = [None] * len(_SLOTS)
        slots = iter(_SLOTS)
        _testcapi.set_nomemory(0, 0)
        try:
            for i in slots:
                keep[i] = tuple(shape)
        except MemoryError as exc:
            forget_traceback(exc)
        finally:
            _testcapi.remove_mem_hooks()
        held.append(keep)
    held.append([[] for _ in range(100)])
    held.append([{} for _ in range(100)])
    held.append([{"k": None} for _ in range(100)])
    held.append([i + 0.5 for i in range(120)])
    return held


def repair_repr_guard():
    '''CPython keeps a per-thread list of the containers whose repr is being
    built (Py_ReprEnter), so that a list inside itself prints as [...].
    Py_ReprLeave needs an allocation to shrink that list and, when it fails,
    leaves the entry there and drops the error: later reprs of that list or
    tuple print "[...]" and the entry holds a reference to it. That is the
    interpreter's doing, not the module's (pivot's print of its arguments
    only triggers it), so the guard is emptied after every attempt.'''
    guard = THREAD_DICT[0].get("Py_Repr")
    if guard:
        del guard[:]


def still_armed(k):
    '''Called right after an operation that succeeded with allocation k + 1
    after arming set to fail: makes k + 1 more allocations, and so tells
    whether that failure is still to come (the operation made fewer
    allocations) or already happened (and the operation got over it).'''
    try:
        for _ in range(k + 1):
            bytearray(64)
    except MemoryError:
        return True
    return False


def attempt(op, k):
    '''Runs op with allocation k + 1 after arming failing. Returns (result,
    exception, reached); reached is False when op finished before making
    that allocation.'''
    held = drain()
    result = exc = None
    SINK.seek(0)
    SINK.truncate()
    _testcapi.set_nomemory(k, k + 1)
    try:
        result = op()
        reached = not still_armed(k)
    except BaseException as e:
        exc = e
        reached = True
    finally:
        _testcapi.remove_mem_hooks()
    del held
    repair_repr_guard()
    return result, exc, reached


def unhurt(op):
    '''op with memory intact: (result, printed text).'''
    SINK.seek(0)
    SINK.truncate()
    result = op()
    return result, SINK.getvalue()


# confining failures to the module's own code ----------------------------------
# The run is cut into segments: one starts with the operation, one after each
# pandas call of the module returns, and one when the stand-in calls back into
# the module (the converter that apply gets). CONFINE["target"] names the
# segment whose (offset + 1)-th allocation fails; CONFINE["raise_at"] the
# pandas call that raises MemoryError instead of running.
CONFINE = {"target": -1, "offset": 0, "raise_at": -1, "segment": 0, "calls": 0,
           "depth": 0, "armed": False, "reached": False, "raised_in": None}
INJECTED = "pandas call failed on purpose"
WRAPPERS = ("pandas_entry", "pandas_call", "apply_calling_back", "module_code")


def begin_segment():
    if CONFINE["segment"] == CONFINE["target"]:
        CONFINE["armed"] = True
        _testcapi.set_nomemory(CONFINE["offset"], CONFINE["offset"] + 1)


def end_segment():
    if CONFINE["armed"]:
        CONFINE["reached"] = not still_armed(CONFINE["offset"])
        _testcapi.remove_mem_hooks()
        CONFINE["armed"] = False
    CONFINE["segment"] += 1


def pandas_call(fn, args, kwargs):
    outermost = CONFINE["depth"] == 0
    if outermost:
        end_segment()
        CONFINE["calls"] += 1
        if CONFINE["calls"] - 1 == CONFINE["raise_at"]:
            CONFINE["raised_in"] = fn.__name__
            begin_segment()
            raise MemoryError(INJECTED)
    CONFINE["depth"] += 1
    try:
        return fn(*args, **kwargs)
    finally:
        CONFINE["depth"] -= 1
        if outermost:
            begin_segment()


def confined(fn):
    def pandas_entry(*args, **kwargs):
        return pandas_call(fn, args, kwargs)
    pandas_entry.__name__ = fn.__name__
    return pandas_entry


def module_callback(func):
    '''The stand-in calls back into the module: a segment of module code.'''
    def module_code(*args, **kwargs):
        depth = CONFINE["depth"]
        CONFINE["depth"] = 0
        begin_segment()
        try:
            return func(*args, **kwargs)
        finally:
            end_segment()
            CONFINE["depth"] = depth
    return module_code


LIVE = weakref.WeakSet()     # frames and series of the stand-in, in confined sweeps


def tracked_new(cls, *args, **kwargs):
    obj = object.__new__(cls)
    LIVE.add(obj)
    return obj


def confine_standin():
    '''Wraps every entry point of the stand-in that the module calls, and
    keeps track of the frames and series alive.'''
    frame, series = fake_pandas.DataFrame, fake_pandas.Series
    frame.__new__ = series.__new__ = tracked_new
    for name in ("concat", "pivot_table", "merge"):
        setattr(fake_pandas, name, confined(getattr(fake_pandas, name)))
    for name in ("__getitem__", "__setitem__", "__iter__", "reset_index", "drop"):
        setattr(frame, name, confined(getattr(frame, name)))
    frame.columns = property(frame.columns.fget, confined(frame.columns.fset))
    for name in ("replace", "fillna"):
        setattr(series, name, confined(getattr(series, name)))
    apply = series.apply

    def apply_calling_back(self, func, *args, **kwargs):
        return apply(self, module_callback(func), *args, **kwargs)
    apply_calling_back.__name__ = "apply"
    series.apply = confined(apply_calling_back)


def attempt_confined(op, target=-1, offset=0, raise_at=-1):
    '''Runs op with the (offset + 1)-th allocation of segment target failing,
    or with pandas call raise_at raising. Returns (result, exception,
    reached, pandas calls made, segments run).'''
    held = drain()
    SINK.seek(0)
    SINK.truncate()
    CONFINE.update(target=target, offset=offset, raise_at=raise_at, segment=0, calls=0,
                   depth=0, armed=False, reached=False, raised_in=None)
    result = exc = None
    begin_segment()
    try:
        result = op()
        end_segment()
    except BaseException as e:
        exc = e
        if CONFINE["armed"]:
            CONFINE["reached"] = True
    finally:
        _testcapi.remove_mem_hooks()
        CONFINE["armed"] = False
    del held
    repair_repr_guard()
    return result, exc, CONFINE["reached"], CONFINE["calls"], CONFINE["segment"]


# checks ---------------------------------------------------------------------
def check_exception(where, exc, allowed, calls, injected_in=None, need_entry=False,
                    also=()):
    '''The exception of a failed attempt. injected_in names the pandas call
    that was made to raise; need_entry says that the failure happened in the
    module's code, so that its entry must be there; also lists other
    (exception type, message) pairs that are a failed allocation too.'''
    if not isinstance(exc, MemoryError) and (type(exc).__name__, str(exc)) not in also:
        problem(where, "raised %s instead of MemoryError: %s" % (
            type(exc).__name__, "".join(traceback.format_exception(exc))[-1500:]))
    frames = traceback.StackSummary.extract(traceback.walk_tb(exc.__traceback__),
                                            lookup_lines=False)
    shown = " <- ".join("%s:%s:%s" % (f.filename.rsplit("/", 1)[-1], f.name, f.lineno)
                        for f in frames)
    injected_at = next((i for i, f in enumerate(frames) if f.name == "pandas_entry"), None)
    # the wrappers of the confined sweeps stand between the module and pandas
    frames = [f for f in frames if f.name not in WRAPPERS or f.filename != __file__]
    names = []
    for i, f in enumerate(frames):
        if f.filename != "vornheskal":
            continue
        names.append(f.name)
        if f.lineno not in allowed.get(f.name, ()):
            problem(where, "entry %s line %s not allowed here; traceback %s"
                    % (f.name, f.lineno, shown))
        inner = frames[i + 1] if i + 1 < len(frames) else None
        if inner is not None and inner.filename == STANDIN_FILE and inner.name in calls \
                and f.lineno not in calls[inner.name]:
            problem(where, "entry %s line %s above a failing pandas %s(); traceback %s"
                    % (f.name, f.lineno, inner.name, shown))
    for name in set(names):
        if names.count(name) > 1:
            problem(where, "entry %s appears %d times; traceback %s"
                    % (name, names.count(name), shown))
    first_standin = next((i for i, f in enumerate(frames) if f.filename == STANDIN_FILE), None)
    if first_standin is not None and (first_standin == 0
                                      or frames[first_standin - 1].filename != "vornheskal"):
        problem(where, "a pandas call of the module failed but the module added no entry; "
                       "traceback %s" % shown)
    if injected_in is not None:
        # the innermost frames are the wrapper's: the last frame before them
        # is the module's entry for the statement that made the call
        if str(exc) != INJECTED or injected_at is None:
            problem(where, "the MemoryError of pandas' %s() did not come through; traceback %s"
                    % (injected_in, shown))
        elif not frames or frames[-1].filename != "vornheskal" \
                or frames[-1].lineno not in calls.get(injected_in, ()):
            problem(where, "no entry naming the statement that called pandas' %s(); "
                           "traceback %s" % (injected_in, shown))
    if need_entry and not names:
        problem(where, "the module's code failed but it added no entry; traceback %s" % shown)
    traceback.clear_frames(exc.__traceback__)
    forget_traceback(exc)


def refcounts(watched):
    # the interpreter's attribute cache holds references to attribute names
    # (pandas looks the aggregation up by the name given as op)
    sys._clear_type_cache()
    return {name: sys.getrefcount(obj) for name, obj in watched.items()}


def refcount_drift(watched, baseline):
    '''{name: change} of the watched objects' reference counts.'''
    now = refcounts(watched)
    if now != baseline:
        gc.collect()        # a reference held only by a cycle is not a leak
        now = refcounts(watched)
    return {name: now[name] - baseline[name] for name in now if now[name] != baseline[name]}


def unaccounted(obj):
    '''References to obj that no object known to the collector holds (the
    same local references of the caller every time): a reference that was
    taken and never dropped shows here.'''
    gc.collect()
    held = 0
    for holder in gc.get_referrers(obj):
        held += sum(1 for x in gc.get_referents(holder) if x is obj)
    return sys.getrefcount(obj) - held


def check_unraisable(where):
    for event in UNRAISABLE:
        if event[0] != "MemoryError":
            problem(where, "unraisable %r" % (event,))
    del UNRAISABLE[:]


def finish(**fields):
    fields["problems"] = PROBLEMS
    REPORT.write("RESULT " + json.dumps(fields) + "\n")
    REPORT.flush()


def snapshot(frame):
    '''A frame of the stand-in as plain text, for comparing results.'''
    return repr((frame._labels, frame._cols, frame._index, frame._index_names))


class Afterwards:
    '''The checks after every index of a repeatable operation: with memory
    restored it gives what an unhurt run gave, the watched reference counts
    are unchanged (when strict; otherwise changes are only counted), no
    frame or series of the stand-in stays alive (when strict; only confined
    sweeps keep track of them), and only MemoryError was unraisable.'''

    def __init__(self, op, watched, describe, strict):
        self.op, self.watched, self.describe, self.strict = op, watched, describe, strict
        result, self.text = unhurt(op)
        self.expected = describe(result)
        result = None
        self.baseline = refcounts(watched)
        gc.collect()
        self.live = len(LIVE)
        self.drifted = 0

    def check(self, where):
        result, text = unhurt(self.op)
        if self.describe(result) != self.expected or text != self.text:
            problem(where, "afterwards the operation gives %s / printed %r instead of %s / %r"
                    % (self.describe(result)[:300], text, self.expected[:300], self.text))
        result = None
        drift = refcount_drift(self.watched, self.baseline)
        if drift:
            self.drifted += 1
            if self.strict:
                problem(where, "reference counts changed: %r" % (drift,))
            self.baseline = refcounts(self.watched)
        if self.strict and LIVE:
            gc.collect()
            if len(LIVE) != self.live:
                problem(where, "%d frames or series of pandas stay alive: %s"
                        % (len(LIVE) - self.live, [repr(x)[:200] for x in LIVE][:3]))
                self.live = len(LIVE)
        check_unraisable(where)


def sweep(op, watched, allowed, calls, start, step, describe=snapshot, strict=True):
    '''Whole-operation sweep of k = start, start + step, ... of a repeatable
    operation.'''
    after = Afterwards(op, watched, describe, strict)
    swept = 0
    k = start
    while True:
        progress(k)
        result, exc, reached = attempt(op, k)
        swept += 1
        done = exc is None and not reached
        if exc is not None:
            check_exception("k=%d" % k, exc, allowed, calls)
        result = exc = None
        after.check("k=%d" % k)
        if done:
            return finish(swept=swept, last=k, done=True, drifted=after.drifted)
        k += step


def confined_sweep(op, watched, allowed, calls, describe=snapshot):
    '''Confined sweep: every pandas call raises in turn, then every
    allocation of every segment of the module's code fails in turn.'''
    confine_standin()
    after = Afterwards(op, watched, describe, True)
    _, _, _, n_calls, n_segments = attempt_confined(op)
    swept = 0
    for c in range(n_calls):
        where = "pandas call %d" % c
        progress(where)
        result, exc, _, _, _ = attempt_confined(op, raise_at=c)
        swept += 1
        raised_in = CONFINE["raised_in"]
        if exc is None:
            problem(where, "pandas' %s() raised MemoryError but the operation succeeded"
                    % (raised_in,))
        else:
            check_exception(where, exc, allowed, calls, injected_in=raised_in)
        result = exc = None
        after.check(where)
    allocations = 0
    for segment in range(n_segments):
        offset = 0
        while True:
            where = "segment %d allocation %d" % (segment, offset)
            progress(where)
            result, exc, reached, _, _ = attempt_confined(op, segment, offset)
            swept += 1
            if exc is not None:
                check_exception(where, exc, allowed, calls, need_entry=segment > 0)
            result = exc = None
            after.check(where)
            if not reached:
                break
            offset += 1
            allocations += 1
    finish(swept=swept, last=swept - 1, done=True, calls=n_calls, segments=n_segments,
           allocations=allocations)


# the import -----------------------------------------------------------------
def module_path():
    import importlib.util

    return importlib.util.find_spec("vornheskal").origin


def import_entry():
    """PyInit_vornheskal, called directly (it enters the module in
    sys.modules itself)."""
    entry = ctypes.PyDLL(module_path()).PyInit_vornheskal
    entry.restype = ctypes.py_object
    return entry


def loader():
    """What the import sweeps of test_import load the module with: the
    loader's step for an extension module, which finds the module's
    initialisation function, calls it and files the module away (where the
    import system survives failures in it, see support.interpreter); else
    the import entry alone."""
    import _imp

    if not THROUGH_IMPORT_SYSTEM:
        entry = import_entry()
        return lambda: entry()
    # what the import system hands to the loader; it reads name and origin
    where = types.SimpleNamespace(name="vornheskal", origin=module_path())
    return lambda: _imp.create_dynamic(where)


def init_entries(exc):
    """(frame, line) of each traceback entry of the module's import."""
    return [(frame, line) for frame, line in traceback.walk_tb(exc.__traceback__)
            if frame.f_code.co_name == "init vornheskal"]


def set_up_first(load):
    """Where the interpreter does not survive a failure inside PyType_Ready
    or string interning (support.interpreter), runs the module's set-up once
    with memory intact: an import that fails at its first statement and
    leaves nothing behind."""
    if not SET_UP_FIRST:
        return
    path_before = list(sys.path)
    sys.modules["pandas"] = None
    try:
        load()
    except ImportError as exc:
        assert [line for _, line in init_entries(exc)] == [SETUP], exc
        forget_traceback(exc)
    else:
        raise AssertionError("the import succeeded without pandas")
    finally:
        sys.modules["pandas"] = fake_pandas
    assert "vornheskal" not in sys.modules and sys.path == path_before


def empty_free_lists():
    """A lighter drain for the sweeps of test_import: enough lists, dicts and
    1- and 2-tuples to empty their free lists. The caller keeps the result
    alive while the import runs."""
    return ([[] for _ in range(100)], [{} for _ in range(100)],
            [(i,) for i in range(2100)], [(i, i) for i in range(2100)])


def fail_during(op, k, stop, free_lists=empty_free_lists):
    """Runs op with allocations k + 1 to stop after arming failing (stop 0:
    every allocation after the k-th), the free lists emptied by free_lists()
    first (unless it is None). Returns the exception that op raised, or
    None."""
    held = free_lists() if free_lists is not None else None
    _testcapi.set_nomemory(k, stop)
    try:
        op()
    except BaseException as exc:
        failure = exc
    else:
        failure = None
    finally:
        _testcapi.remove_mem_hooks()
    del held
    return failure
