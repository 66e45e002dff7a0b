"""Allocation failures cannot crash the module, raise the wrong error, leak
references or leave it in a state that gives wrong results later.

Every sweep runs in fresh interpreters with ``support.fake_pandas`` installed
as ``pandas`` (numpy and pandas themselves do not survive injected allocation
failures); the module's output goes to an ``io.StringIO``.

Whole-operation sweeps: for k = 0, 1, 2, ... a child arms
``_testcapi.set_nomemory(k, k + 1)`` so that exactly the (k + 1)-th allocation
after arming fails, runs the operation (import, ``show()``, the first read of
``pivot.__defaults__``, ``pivot`` on the plain and on the scoring branch),
removes the hook and checks:

- the child is still alive (a crash or a sanitizer report ends it, and the
  parent names the index it died at);
- the operation succeeded or raised MemoryError. The stand-in catches only
  TypeError, so a MemoryError raised inside it reaches the module unchanged;
  any other exception type means that the failure was turned into a wrong
  error somewhere, and is reported;
- the module's traceback entries (file name "vornheskal") have a name and
  line allowed for the operation; an entry directly above a frame of the
  stand-in names the statement that made that pandas call; and a failure
  inside a pandas call of the module carries the module's entry (with one
  failed allocation, building the entry has memory);
- with memory restored the same operation succeeds and gives what an unhurt
  run gave (result and printed text);
- nothing but MemoryError reaches ``sys.unraisablehook``;
- reference counts: see below.

A sweep ends at the first index at which the operation went through
without making the allocation that was set to fail (k + 1 more allocations
right after it meet the failure). Small tuples, lists, dicts and floats come
from free lists without calling the allocator, so the child empties those
free lists before arming; otherwise their allocations could never fail. The
children run with CPython's debug allocator (unless PYTHONMALLOC is set, as
in the sanitizer pass), which overwrites freed memory, so that a use of
freed memory fails at once.

CPython 3.11 itself leaks references when some allocations fail in Python
code (a failed cell at the start of a function leaks the function's
arguments, for example): a whole-operation sweep of ``train[cols]`` on the
stand-in, without the module, shows it. So a whole-operation sweep of
``pivot``, whose failures mostly land in the stand-in's Python code, cannot
tell the module's leaks from the interpreter's. Reference counts are
therefore checked, after every index, by confined sweeps of ``pivot``: the
stand-in's entry points are wrapped so that no allocation fails while the
stand-in runs, and the sweep fails, in turn, every allocation of every
stretch of the module's own code (between two pandas calls, and inside the
converter that ``apply`` calls back) and makes every pandas call raise
MemoryError in turn. After every index, ``sys.getrefcount`` of each argument
and of ``vornheskal.predict_df`` must be what it was before the sweep, and no
frame or series of the stand-in may stay alive. The whole-operation sweeps of
``show()`` and ``pivot.__defaults__``, which run no stand-in code, check
reference counts too; the import sweep checks that every reference to pandas
is held by an object that the collector knows (the import system keeps a
copy of the namespace, and a failed run's namespace lives until the next
run).

The indices of the import and of the whole-operation ``pivot`` sweeps are
shared out between a few children that run at the same time (child r takes
start + r * step, start + (r + W) * step, ...). An import that succeeds
although an allocation failed (CPython swallows some failures, for example
when interning a string), or that fails after the import entry has finished
(CPython 3.11 keeps the module in sys.modules then; 3.12 drops it, and the
next import hands out the same module without running the body again),
cannot be repeated in the same process: its child reports that and the next
index runs in a new child. So
does the index after a crash, so that one run lists every index that crashes.

One failure of the import system after the import entry has returned
drops the module; ``test_import_again_after_the_import_system_dropped_the_module``
makes that case happen every time.

The number of indices swept per operation is printed (shown with ``-s``) and
appears in the failure messages.

Where the interpreter itself does not survive some injected failures
(``support.interpreter``), the sweeps step around that code of the
interpreter; the header of pytest's report names what differs on the
running interpreter.
"""

import json
import os
import threading
from concurrent.futures import ThreadPoolExecutor

import pytest

WORKERS = max(1, min(4, os.cpu_count() or 1))

# The children run with CPython's debug allocator unless an allocator is set
# already (the sanitizer pass sets PYTHONMALLOC=malloc): it fills freed memory
# with a pattern, so that a use of freed memory fails at once instead of
# reading whatever is still there.
CHILD_ENV = {} if os.environ.get("PYTHONMALLOC") else {"PYTHONMALLOC": "debug"}

IMPORT_LINES = frozenset({1, 2, 3, 5, 6, *range(7, 2207), 2208, 2209, 2211, 2214})
PLAIN_LINES = frozenset({2214, 2215, 2216, 2217, 2218, 2220, 2221, 2222, 2223, 2225, 2228,
                         2229, 2231})
SCORING_LINES = PLAIN_LINES | {2233, 2234, 2235, 2236, 2237, 2238, 2239}

# The stand-in function that the module calls -> the statements that call it.
IMPORT_CALLS = {"__init__": {2208}, "columns": {2209}}
PIVOT_CALLS = {
    "__getitem__": {2218, 2234, 2235, 2236, 2237, 2238},
    "concat": {2218},
    "reset_index": {2218, 2229},
    "__setitem__": {2220, 2234, 2235, 2236, 2237, 2238},
    "pivot_table": {2221},
    "__iter__": {2228},
    "columns": {2228},
    "merge": {2233},
    "replace": {2234, 2235},
    "fillna": {2236},
    "apply": {2237},
    "drop": {2239},
}

# Runs in every child, before the code of the operation.
HARNESS = r"""
import ctypes, gc, io, json, sys, traceback, weakref
from support import fake_pandas
sys.modules["pandas"] = fake_pandas
import _testcapi

STANDIN_FILE = fake_pandas.__file__
REPORT = sys.__stdout__
SINK = io.StringIO()        # what the module prints while a sweep runs
sys.stdout = SINK
U, W = "用户标识", "星期几-行为类型"
PROBLEMS = []
MAX_PROBLEMS = 40


def problem(where, text):
    if len(PROBLEMS) < MAX_PROBLEMS:
        PROBLEMS.append("%s: %s" % (where, text))


UNRAISABLE = []
sys.unraisablehook = lambda u: UNRAISABLE.append(
    (u.exc_type.__name__, str(u.err_msg or ""), repr(u.object)[:100]))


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


ctypes.pythonapi.PyThreadState_GetDict.restype = ctypes.py_object
THREAD_DICT = ctypes.pythonapi.PyThreadState_GetDict()


def repair_repr_guard():
    '''CPython keeps a per-thread list of the containers whose repr is being
    built (Py_ReprEnter), so that a list inside itself prints as [...].
    Py_ReprLeave needs an allocation to shrink that list and, when it fails,
    leaves the entry there and drops the error: later reprs of that list or
    tuple print "[...]" and the entry holds a reference to it. That is the
    interpreter's doing, not the module's (pivot's print of its arguments
    only triggers it), so the guard is emptied after every attempt.'''
    guard = THREAD_DICT.get("Py_Repr")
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
    frames = [f for f in frames if f.name not in WRAPPERS or f.filename != "<string>"]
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
"""

# import ---------------------------------------------------------------------------
IMPORT_CHILD = r"""
ALLOWED = {"init vornheskal": set(%(lines)r)}
CALLS = %(calls)r
# importlib reports a lock it could not allocate as this RuntimeError
ALSO = [("RuntimeError", "can't allocate lock")]


def fingerprint(mod):
    '''What an import made, as plain data.'''
    ns = {name: type(value).__name__ for name, value in vars(mod).items()
          if name not in ("__file__", "__spec__", "__loader__", "__package__", "__cached__")}
    train = fake_pandas.DataFrame({U: [77074, 4870, 5], W: ["1-2", "5-6", "1-2"], "x": [1, 2, 3]})
    shown, shown_text = unhurt(mod.show)
    plain, plain_text = unhurt(lambda: mod.pivot(train, train, [U], "x"))
    scored, scored_text = unhurt(lambda: mod.pivot(train, train, [U], W))
    defaults = mod.pivot.__defaults__
    return {
        "namespace": sorted(ns.items()),
        "pd": mod.pd is fake_pandas, "sys": mod.sys is sys, "uid": mod.uid,
        "predict_df": snapshot(mod.predict_df),
        "show": [repr(shown), shown_text],
        "plain": [snapshot(plain), plain_text],
        "scoring": [snapshot(scored), scored_text],
        "defaults": [defaults[:2], defaults[2] is mod.predict_df],
        "parent_dirs_added": sys.path.count("../") - PARENT_DIRS,
    }


PARENT_DIRS = sys.path.count("../")
path_before = list(sys.path)
if %(unhurt)r:
    import vornheskal
    finish(fingerprint=fingerprint(vornheskal))
    raise SystemExit

import importlib.util
from support.interpreter import SET_UP_FIRST, THROUGH_IMPORT_SYSTEM
ENTRY = ctypes.PyDLL(importlib.util.find_spec("vornheskal").origin).PyInit_vornheskal
ENTRY.restype = ctypes.py_object


def op():
    if THROUGH_IMPORT_SYSTEM:
        import vornheskal
        return vornheskal
    # the import entry alone (it enters the module in sys.modules itself)
    return ENTRY()


if SET_UP_FIRST:
    # the module's set-up once with memory intact (see support.interpreter):
    # an import that fails at its first statement
    sys.modules["pandas"] = None
    try:
        op()
    except ImportError:
        pass
    sys.modules["pandas"] = fake_pandas
    assert "vornheskal" not in sys.modules and sys.path == path_before

base = sys.getrefcount(fake_pandas)
base_unaccounted = unaccounted(fake_pandas)


def check_pandas_references(where, usual):
    '''No reference to pandas got lost. usual: the changes of its count that
    need no closer look (the namespace of a failed run, which the next run
    drops, holds one); any other change must be held by objects that the
    collector knows (the namespace, the import system's copy of it).'''
    if sys.getrefcount(fake_pandas) - base not in usual \
            and unaccounted(fake_pandas) != base_unaccounted:
        problem(where, "pandas has %%+d references that no object holds"
                %% (unaccounted(fake_pandas) - base_unaccounted))


k = %(start)d
swept = 0
while True:
    progress(k)
    mod, exc, reached = attempt(op, k)
    swept += 1
    loaded = sys.modules.get("vornheskal")
    entered = exc is not None and any(frame.f_code.co_name == "init vornheskal"
                                      for frame, _ in traceback.walk_tb(exc.__traceback__))
    if exc is not None:
        check_exception("k=%%d" %% k, exc, ALLOWED, CALLS, also=ALSO)
    mod = exc = None
    if loaded is None and not entered and sys.path.count("../") > PARENT_DIRS:
        # The import entry finished (it appended "../"), and the import
        # system failed afterwards and dropped the module (CPython 3.12 does
        # when it cannot file the module away): the body does not run again,
        # and the next import hands out the module that this run made.
        loaded, _ = unhurt(op)
    if loaded is None:
        # a failed import leaves no module behind, and at most the namespace
        # of this run (which the next run drops) holds pandas
        if sys.path.count("../") > PARENT_DIRS + 1:
            problem("k=%%d" %% k, "a failed import appended '../' more than once")
        sys.path[:] = path_before
        check_pandas_references("k=%%d" %% k, (0, 1))
        check_unraisable("k=%%d" %% k)
        k += %(step)d
        continue
    # the module is imported (with or without a failure on the way): this
    # process cannot run the import again
    check_pandas_references("k=%%d" %% k, ())
    check_unraisable("k=%%d" %% k)
    finish(swept=swept, last=k, done=not reached, fingerprint=fingerprint(loaded))
    break
"""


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


def run_classes(python, make_code, start, step, restart):
    """Runs the children of one sweep, WORKERS at a time, each over its own
    class of indices; a child that stops before its class is done is
    followed by a new one (when restart allows it, or after a crash).
    Returns {"swept", "last", "results", "problems"}."""
    lock = threading.Lock()
    summary = {"swept": 0, "last": 0, "results": [], "problems": []}
    stride = WORKERS * step

    def one_class(r):
        k, crashes = start + r * step, 0
        while True:
            proc = python(make_code(k, stride), check=False, env=CHILD_ENV)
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


def assert_clean(text, problems):
    print("\n" + text)
    assert not problems, "%s; %d problem(s):\n%s" % (text, len(problems), "\n".join(problems[:40]))


def sweep_text(name, summary):
    return "%s: swept %d indices; the operation went through at index %d" % (
        name, summary["swept"], summary["last"])


@pytest.fixture
def unhurt_import(python):
    proc = python(HARNESS + IMPORT_CHILD % dict(lines=sorted(IMPORT_LINES), calls=IMPORT_CALLS,
                                                unhurt=True, start=0, step=1), env=CHILD_ENV)
    result, _ = parse_child(proc)
    assert result and not result["problems"], proc.stdout + proc.stderr
    return result["fingerprint"]


def test_import_survives_every_failed_allocation(python, unhurt_import):
    def make_code(start, step):
        return HARNESS + IMPORT_CHILD % dict(lines=sorted(IMPORT_LINES), calls=IMPORT_CALLS,
                                             unhurt=False, start=start, step=step)

    summary = run_classes(python, make_code, 0, 1, restart=True)
    for result in summary["results"]:
        # every import that went through, with or without a failure on the
        # way, gives the module that an unhurt import gives
        if result["fingerprint"] != unhurt_import:
            summary["problems"].append(
                "k=%d: the import that went through differs from an unhurt one:\n%s\n%s"
                % (result["last"], result["fingerprint"], unhurt_import))
    if not any(r["done"] for r in summary["results"]):
        summary["problems"].append("no child reached the end of the import")
    assert_clean(sweep_text("import", summary), summary["problems"])


# When an allocation fails in the import system after the import entry has
# returned the module (CPython 3.11 keeps a copy of a single-phase module's
# namespace, made right after the entry returns), the import system removes
# the module from sys.modules and drops its reference, and the module is
# freed. The next import calls the entry again, which must not hand back the
# freed module. The sweep above reaches that allocation only at an index that
# depends on the history of the process; this test makes the same sequence
# happen every time: it calls the entry as the import system does, then drops
# the module as the import system does after that failure.
DROPPED_CHILD = r"""
import ctypes, importlib.util
entry = ctypes.PyDLL(importlib.util.find_spec("vornheskal").origin).PyInit_vornheskal
entry.restype = ctypes.py_object
module = entry()
del sys.modules["vornheskal"]
module = None
progress("import again")
import vornheskal
unhurt(vornheskal.show)
finish(shown=SINK.getvalue(), pd=vornheskal.pd is fake_pandas,
       predict_df=snapshot(vornheskal.predict_df)[:60])
"""


def test_import_again_after_the_import_system_dropped_the_module(python):
    proc = python(HARNESS + DROPPED_CHILD, check=False, env=CHILD_ENV)
    result, last = parse_child(proc)
    assert result is not None, died(proc, last)
    assert result["shown"] == "pass\n" and result["pd"], result
    assert result["predict_df"].startswith("(['用户标识', 'predict'], [[77074, 61888"), result


# the functions ----------------------------------------------------------------
# The module is imported unhurt; a sweep starts with the first call of the
# function in the process.
FUNCTION_CHILD = r"""
import vornheskal
train = fake_pandas.DataFrame({
    U: [77074, 61888, 4870, 5],
    W: ["1-2", "5-6", "1-2", "7-8"],
    "count": [1, 2, 3, 4],
    "weight": [0.5, 1.5, 2.5, 3.5],
})
test = fake_pandas.DataFrame({
    U: [4870, 77074, 12345],
    W: ["5-6", "7-8", "1-2"],
    "count": [5, 6, 7],
    "weight": [4.5, 5.5, 6.5],
})
# users with prediction 1 and 0, users without one, and a prediction that is
# neither (its conversion to int needs memory)
small_predictions = fake_pandas.DataFrame({U: [77074, 4870, 61888], "predict": [0.0, 1.0, 300.0]})
keys = [U]
col = "".join(["cou", "nt"])
val = "".join(["wei", "ght"])
op_name = "".join(["m", "ax"])
watched = {"train": train, "test": test, "keys": keys, "col": col, "val": val,
           "op": op_name, "scoring col": W, "predict_df argument": small_predictions,
           "vornheskal.predict_df": vornheskal.predict_df}
PLAIN = {"vornheskal.pivot": set(%(plain)r)}
SCORING = {"vornheskal.pivot": set(%(scoring)r), "vornheskal.pivot.lambda": {2237}}
OPERATIONS = {
    "show": (lambda: vornheskal.show(), {"vornheskal.show": {2212}}, repr),
    "plain": (lambda: vornheskal.pivot(train, test, keys, col), PLAIN, snapshot),
    "plain, keywords": (
        lambda: vornheskal.pivot(train, test, keys=keys, col=col, val=val, op=op_name),
        PLAIN, snapshot),
    "scoring": (lambda: vornheskal.pivot(train, test, keys, W, predict_df=small_predictions),
                SCORING, snapshot),
    "scoring, default predictions": (lambda: vornheskal.pivot(train, test, keys, W),
                                     SCORING, snapshot),
}
operation, allowed, describe = OPERATIONS[%(name)r]
if %(confined)r:
    confined_sweep(operation, watched, allowed, %(calls)r, describe)
else:
    # show runs no stand-in code: its reference counts are checked here too
    sweep(operation, watched, allowed, %(calls)r, %(start)d, %(step)d, describe,
          strict=%(name)r == "show")
"""

# The scoring call with the default prediction frame merges its 2200 rows in
# the stand-in: about 18000 indices, the longest sweep (under a minute on two
# cores, about three under the sanitizers).
FUNCTION_SWEEPS = ["show", "plain", "plain, keywords", "scoring", "scoring, default predictions"]


def function_code(name, confined, start=0, step=1):
    return HARNESS + FUNCTION_CHILD % dict(
        name=name, plain=sorted(PLAIN_LINES), scoring=sorted(SCORING_LINES), calls=PIVOT_CALLS,
        confined=confined, start=start, step=step)


@pytest.mark.parametrize("name", FUNCTION_SWEEPS)
def test_whole_call_survives_every_failed_allocation(python, name):
    summary = run_classes(python, lambda start, step: function_code(name, False, start, step),
                          0, 1, restart=False)
    if not summary["results"]:
        summary["problems"].append("no child finished its sweep")
    drifted = sum(r["drifted"] for r in summary["results"])
    text = sweep_text(name, summary)
    if name != "show":
        text += "; %d indices changed reference counts inside the stand-in" % drifted
    assert_clean(text, summary["problems"])


CONFINED_SWEEPS = ["plain", "plain, keywords", "scoring", "scoring, default predictions"]


@pytest.mark.parametrize("name", CONFINED_SWEEPS)
def test_pivot_keeps_references_when_its_own_code_or_pandas_fails(python, name):
    proc = python(function_code(name, True), check=False, env=CHILD_ENV)
    result, last = parse_child(proc)
    assert result is not None, died(proc, last)
    text = ("%s, confined: %d pandas calls raised in turn, %d allocations of the module's code "
            "in %d segments failed in turn" % (name, result["calls"], result["allocations"],
                                               result["segments"]))
    assert_clean(text, result["problems"])


# pivot.__defaults__ -------------------------------------------------------------
# The first read builds and caches the defaults, so a failed read must leave
# nothing behind (the next read builds them again, and predict_df gains no
# reference), and the sweep ends with the first read that succeeds.
DEFAULTS_CHILD = r"""
import vornheskal
frame = vornheskal.predict_df
pivot = vornheskal.pivot
base = sys.getrefcount(frame)
k = 0
while True:
    progress(k)
    defaults, exc, reached = attempt(lambda: pivot.__defaults__, k)
    if exc is None:
        break
    check_exception("k=%d" % k, exc, {"vornheskal.__defaults__": {2214}}, {})
    exc = None
    if sys.getrefcount(frame) != base:
        problem("k=%d" % k, "a failed read changed the references to predict_df by %+d"
                % (sys.getrefcount(frame) - base))
    check_unraisable("k=%d" % k)
    k += 1
if reached:
    problem("k=%d" % k, "the first read that succeeded had an allocation fail on the way")
if defaults[:2] != (None, "sum") or defaults[2] is not frame or len(defaults) != 3:
    problem("k=%d" % k, "defaults %r" % (defaults,))
if pivot.__defaults__ is not defaults or pivot.__kwdefaults__ is not None:
    problem("k=%d" % k, "the defaults are not cached after the first read")
defaults = None
if sys.getrefcount(frame) != base + 1:
    problem("k=%d" % k, "the cached defaults hold %+d references to predict_df instead of +1"
            % (sys.getrefcount(frame) - base))
finish(swept=k + 1, last=k, done=True)
"""


def test_first_read_of_defaults_survives_every_failed_allocation(python):
    proc = python(HARNESS + DEFAULTS_CHILD, check=False, env=CHILD_ENV)
    result, last = parse_child(proc)
    assert result is not None, died(proc, "k=%s" % last)
    assert_clean(sweep_text("pivot.__defaults__", result), result["problems"])
