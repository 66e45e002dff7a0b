"""Callers that turn the module's own assumptions against it: keyword dicts
emptied while pivot binds, support modules dropped from sys.modules, a
function cleared by the collector while code still reaches it, code objects
run by hand, failures overlapping in finalizers and threads, entries that
share a cached code object, a print fetched twice, an import retried after a
late failure and a foreign class planted as the shared function type.

Every case runs in a fresh interpreter with CPython's debug allocator (unless
an allocator is set already, as in the sanitizer pass), which overwrites
freed memory, so that a use of freed memory fails at once; a crash fails the
test with the child's output.
"""

import ast
import json
import os
import re
import textwrap

import pytest

import vornheskal

UID = "用户标识"
SCORING_COL = "星期几-行为类型"
FUNCTION_SIZE = type(vornheskal.show).__basicsize__

CHILD_ENV = {} if os.environ.get("PYTHONMALLOC") else {"PYTHONMALLOC": "debug"}


def child(*parts, **values):
    """One child program: ``values`` bound as globals, then the snippets, each
    dedented on its own."""
    head = "".join("%s = %r\n" % item for item in values.items())
    return head + "\n".join(textwrap.dedent(part) for part in parts)


def run(python, *parts, **values):
    """Runs a child program; a non-zero exit (a crash included) fails the test
    with the child's output."""
    proc = python(child(*parts, **values), check=False, env=CHILD_ENV)
    assert proc.returncode == 0, "child exited with %d\n--- stdout\n%s\n--- stderr\n%s" % (
        proc.returncode, proc.stdout[-3000:], proc.stderr[-5000:])
    return proc


def last_json(proc):
    return json.loads(proc.stdout.strip().splitlines()[-1])


# Helpers for children that look at the module's traceback entries.
ENTRIES = """
import traceback

def entries(exc):
    '''(line, name) of the module's entries in the traceback of exc.'''
    return [(f.lineno, f.name) for f in traceback.extract_tb(exc.__traceback__)
            if f.filename == "vornheskal"]
"""


# keyword dict emptied while pivot binds -------------------------------------------
#
# operator.methodcaller passes the keyword dict it stores to the call, and
# gc.get_referents reaches that dict, so a key can be planted in it. A key
# that hashes like a parameter name is compared during pivot's look-up of
# that name, and its __eq__ empties the dict: the caller's references to
# everything bound from it so far go. A Python function copies the keyword
# arguments before it compares any key, so the call means what the dict held
# when it was made: the module must give the outcome of the same call with the
# key left unarmed, and that outcome must agree with a Python function of the
# same signature.

KEYWORD_TRAPS = """
import gc, io, operator
from contextlib import redirect_stdout
import pandas as pd
from pandas.testing import assert_frame_equal
import vornheskal
from reference import COUNT_COL, SCORING_COL, UID, make_frames, pivot_reference

DEFAULT_PREDICT = vornheskal.predict_df


def fresh(text):
    return "".join(list(text))


class Trap:
    '''Empties the dict it was planted in at its first comparison once armed.'''
    home = None

    def spring(self):
        home, self.home = self.home, None
        if home is not None:
            home.clear()


class CollidingKey(Trap):
    '''Not a str: hashes like a parameter name and equals nothing.'''

    def __init__(self, name):
        self.name = name

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        self.spring()
        return False


class TrapText(str, Trap):
    '''A str key that compares as a str once it has sprung.'''
    __hash__ = str.__hash__

    def __eq__(self, other):
        self.spring()
        return str.__eq__(self, other)


class HashedAs(TrapText):
    '''A str key that hashes like another parameter's name.'''

    def __new__(cls, text, hashed_as):
        self = super().__new__(cls, text)
        self.hashed_as = hashed_as
        return self

    def __hash__(self):
        return hash(self.hashed_as)


def plain_pivot(train, test, keys, col, val=None, op="sum", predict_df=DEFAULT_PREDICT):
    print((keys, col, val, op))
    return pivot_reference(train, test, keys, col, val, op, predict_df)


class Plain:
    pivot = staticmethod(plain_pivot)


def outcome(target, armed):
    '''Calls target.pivot through a methodcaller whose dict holds the only
    references to the arguments and the planted key. Returns (printed text,
    frame or (exception type, message)).'''
    train, test = make_frames(30, 5, 0, known_ids=DEFAULT_PREDICT[UID])
    values = dict(train=train, test=test, keys=[fresh(UID)], col=fresh(SCORING_COL))
    del train, test
    caller = operator.methodcaller("pivot", **{name: values.pop(name) for name in GIVEN})
    [stored] = [r for r in gc.get_referents(caller) if type(r) is dict]
    key = eval(KEY)
    stored[key] = eval(VALUE)
    for name in AFTER:
        stored[name] = values.pop(name)
    if armed:
        key.home = stored
    del stored, key, values
    printed = io.StringIO()
    try:
        with redirect_stdout(printed):
            result = caller(target)
    except Exception as exc:
        result = (type(exc).__name__, str(exc))
    return printed.getvalue(), result


def same(a, b):
    if isinstance(a, pd.DataFrame) and isinstance(b, pd.DataFrame):
        assert_frame_equal(a, b)
        return True
    return a == b


python_text, python = outcome(Plain, armed=True)
calm_text, calm = outcome(vornheskal, armed=False)
# the unarmed call agrees with the Python function: a frame, or the same error type
if isinstance(python, pd.DataFrame):
    assert isinstance(calm, pd.DataFrame), calm
    assert_frame_equal(calm, python)
    assert calm_text == python_text, (calm_text, python_text)
else:
    assert not isinstance(calm, pd.DataFrame) and calm[0] == python[0], (calm, python)
text, hostile = outcome(vornheskal, armed=True)
assert type(hostile) is type(calm) and same(hostile, calm), (hostile, calm)
assert text == calm_text, (text, calm_text)
print("ok")
"""


@pytest.mark.parametrize("given, key, value, after", [
    # the key is compared during a look-up of an optional parameter; binding
    # goes on with what the emptied dict held
    pytest.param(("train", "test", "keys", "col"), "CollidingKey('val')", "'x'", (),
                 id="object-hashed-as-val"),
    pytest.param(("train", "test", "keys", "col"), "HashedAs('colour', 'val')", "'x'", (),
                 id="text-hashed-as-val"),
    pytest.param(("train", "test", "keys", "col"), "TrapText('val')", "fresh(COUNT_COL)", (),
                 id="text-val"),
    # the key is compared during a look-up of a required parameter
    pytest.param(("train", "test", "keys"), "TrapText('col')", "fresh(SCORING_COL)", (),
                 id="text-col"),
    pytest.param(("train", "test", "keys"), "CollidingKey('col')", "'x'", ("col",),
                 id="object-ahead-of-col"),
])
def test_keyword_dict_emptied_during_binding(python, given, key, value, after):
    run(python, KEYWORD_TRAPS, GIVEN=given, KEY=key, VALUE=value, AFTER=after)


# support modules taken from sys.modules -------------------------------------------

TRACEBACK_MODULE_DROPPED = """
import gc, io, sys
from contextlib import redirect_stdout
import vornheskal

del sys.modules["_vornheskal_traceback"]
gc.collect()
try:
    vornheskal.pivot(1, 2, 3)
except TypeError as exc:
    assert str(exc) == "pivot() takes at least 4 positional arguments (3 given)", exc
    assert entries(exc) == [(2214, "vornheskal.pivot")], entries(exc)
else:
    raise AssertionError("pivot(1, 2, 3) did not fail")
try:
    with redirect_stdout(io.StringIO()):
        vornheskal.pivot(None, None, ["k"], "c")
except TypeError as exc:
    assert "not subscriptable" in str(exc), exc
    assert entries(exc) == [(2218, "vornheskal.pivot")], entries(exc)
else:
    raise AssertionError("pivot on None frames did not fail")
print("ok")
"""

# At shutdown the interpreter empties sys.modules before the objects below are
# released; their finalizer makes pivot fail at binding and writes the
# entries of that failure (without imports: modules are being torn down).
FAILS_AT_EXIT = """
import os
import vornheskal

def module_entries(exc):
    found, tb = [], exc.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename == "vornheskal":
            found.append((tb.tb_lineno, code.co_name))
        tb = tb.tb_next
    return found

class FailsAtExit:
    def __del__(self, pivot=vornheskal.pivot, write=os.write, entries=module_entries):
        try:
            pivot(1, 2, 3)
        except TypeError as exc:
            write(1, ("at exit %r\\n" % ([str(exc), entries(exc)],)).encode())
        else:
            write(1, b"at exit: no error\\n")
"""

BUILTINS_DROPPED = """
import gc, sys, types, weakref
import pandas

# The import takes builtins from sys.modules: there it finds a stand-in,
# which only the module keeps once the names below are gone.
real_builtins = sys.modules["builtins"]
printed = []
stand_in = types.ModuleType("builtins")
stand_in.print = lambda *args: printed.append(args)
sys.modules["builtins"] = stand_in
try:
    import vornheskal
finally:
    sys.modules["builtins"] = real_builtins
# the namespace and the import system's copy of it
for holder in gc.get_referrers(stand_in):
    if isinstance(holder, dict) and holder.get("__builtins__") is stand_in:
        del holder["__builtins__"]
del holder, stand_in
gc.collect()
vornheskal.show()
assert printed == [("pass",)], printed
print("ok")
"""


@pytest.mark.parametrize("code", [
    pytest.param(ENTRIES + TRACEBACK_MODULE_DROPPED, id="traceback-module-dropped"),
    pytest.param(BUILTINS_DROPPED, id="builtins-dropped"),
])
def test_support_module_dropped_from_sys_modules(python, code):
    proc = run(python, code)
    assert proc.stdout.endswith("ok\n"), proc.stdout


@pytest.mark.parametrize("keep", [
    pytest.param("keeper = FailsAtExit()", id="module-global"),
    # only the collection at shutdown frees it
    pytest.param("import gc\ngc.disable()\nkeeper = FailsAtExit()\nkeeper.me = keeper\ndel keeper",
                 id="in-a-cycle"),
])
def test_failure_in_a_finalizer_at_shutdown(python, keep):
    proc = run(python, FAILS_AT_EXIT, keep, 'print("set")')
    assert proc.stdout.startswith("set\n"), proc.stdout
    line = proc.stdout.splitlines()[-1]
    assert line.startswith("at exit "), proc.stdout
    message, entries = ast.literal_eval(line[len("at exit "):])
    assert message == "pivot() takes at least 4 positional arguments (3 given)"
    assert entries == [(2214, "vornheskal.pivot")]


# a function cleared by the collector ------------------------------------------------
#
# The collector clears every object of a cycle in turn; an object still
# referenced by a member not cleared yet stays alive, cleared, until that
# member's turn. The converter of a scoring call is put in a cycle of its
# own; a Keeper, made later (so cleared later), holds it and a Reader that
# the Keeper's finalizer makes while the collector runs finalizers. Clearing
# the Keeper drops the Reader first, whose finalizer reaches the cleared
# converter through a weak reference made at that time and reads it.

CLEARED_CONVERTER = """
import gc, json, sys, weakref
import pandas as pd
import vornheskal
from reference import SCORING_COL, UID, make_frames

FunctionType = type(vornheskal.show)
captured = []
apply = pd.Series.apply

def capturing_apply(self, func, *args, **kwargs):
    if type(func) is FunctionType:
        captured.append(func)
    return apply(self, func, *args, **kwargs)

pd.Series.apply = capturing_apply
vornheskal.pivot(*make_frames(20, 5, 1, known_ids=vornheskal.predict_df[UID]), [UID],
                 SCORING_COL)
pd.Series.apply = apply
[converter] = captured
del captured

READS = {
    "repr": repr,
    "__reduce__": lambda f: f.__reduce__(),
    "call": lambda f: f(2.5),
}
for name in ("__name__", "__qualname__", "__module__", "__doc__", "__globals__", "__code__",
             "__defaults__", "__kwdefaults__", "__annotations__", "__dict__"):
    READS[name] = lambda f, name=name: getattr(f, name)
seen = {}
unraisable = []
sys.unraisablehook = lambda u: unraisable.append(repr(u.exc_value))


class Reader:
    def __init__(self, func):
        self.func = weakref.ref(func)

    def __del__(self):
        func = self.func()
        seen["reached"] = func is not None
        for name, read in READS.items() if func is not None else ():
            try:
                value = read(func)
            except Exception as exc:
                seen[name] = ["raised", type(exc).__name__, str(exc)]
            else:
                seen[name] = ["value", type(value).__name__, repr(value)]


class Keeper:
    def __init__(self, func):
        self.reader = None      # released before the function
        self.func = func
        self.me = self

    def __del__(self):
        self.reader = Reader(self.func)


converter.__dict__["me"] = converter
gc.collect()                    # the converter's cycle moves to the oldest generation
keeper = Keeper(converter)
del converter, keeper
gc.collect()
assert not unraisable, unraisable
print(json.dumps(seen))
"""


def test_function_cleared_by_the_collector_stays_readable(python):
    seen = last_json(run(python, CLEARED_CONVERTER))
    assert seen.pop("reached") is True, "the reader did not reach the converter"
    # the cycle through __dict__ was cleared before the reads
    assert seen.pop("__dict__") == ["value", "dict", "{}"]
    assert seen.pop("__name__") == ["value", "str", "''"]
    assert seen.pop("__qualname__") == ["value", "str", "''"]
    kind, type_name, _ = seen.pop("repr")
    assert (kind, type_name) == ("value", "str")
    allowed_values = {
        "__reduce__": {"str", "NoneType"},
        "__annotations__": {"dict", "NoneType"},
        "call": {"int"},
    }
    for name, (kind, type_name, text) in seen.items():
        if kind == "raised":
            # a clear error, not the interpreter's report of a bad result
            assert type_name != "SystemError", (name, text)
        else:
            assert type_name in allowed_values.get(name, {"NoneType"}), (name, type_name, text)


# running the code objects --------------------------------------------------------
#
# show's and pivot's __code__ carry no bytecode of their own. Running one must
# raise an exception; SystemError("unknown opcode") is the interpreter reading
# past the end of the code (the debug allocator's guard bytes), which without
# the debug allocator reads whatever follows and crashes.

RUN_CODE = """
import inspect, json, types
import vornheskal

show, pivot = vornheskal.show, vornheskal.pivot
try:
    result = eval(STATEMENT)
except Exception as exc:
    outcome = ["raised", type(exc).__name__, str(exc)]
else:
    outcome = ["returned", repr(result)]
attributes = ("co_name", "co_filename", "co_firstlineno", "co_argcount", "co_varnames")
print(json.dumps({
    "outcome": outcome,
    "show": [getattr(show.__code__, a) for a in attributes],
    "pivot": [getattr(pivot.__code__, a) for a in attributes],
    "signatures": [str(inspect.signature(show)), str(inspect.signature(pivot))],
}))
"""

PIVOT_VARNAMES = ["train", "test", "keys", "col", "val", "op", "predict_df", "cols_sel", "df",
                  "c"]


@pytest.mark.parametrize("statement", [
    "exec(show.__code__)",
    "exec(show.__code__, {})",
    "eval(show.__code__)",
    "types.FunctionType(show.__code__, {})()",
    "types.FunctionType(pivot.__code__, {})(*range(7))",
    "types.FunctionType(pivot.__code__, vars(vornheskal))(*range(7))",
    "exec(pivot.__code__)",
])
def test_running_a_code_object_raises(python, statement):
    proc = run(python, RUN_CODE, STATEMENT=statement)
    result = last_json(proc)
    kind, *detail = result["outcome"]
    assert kind == "raised", result["outcome"]
    assert detail[0] != "SystemError", detail
    assert "unknown opcode" not in proc.stderr
    # running left the code objects as they were
    assert result["show"] == ["show", "vornheskal", 2211, 0, []]
    assert result["pivot"] == ["pivot", "vornheskal", 2214, 7, PIVOT_VARNAMES]
    show_sig, pivot_sig = result["signatures"]
    assert show_sig == "()"
    assert pivot_sig.startswith("(train, test, keys, col, val=None, op='sum', predict_df=")


# the line of a failure ----------------------------------------------------------------
#
# In the statement at 2218, train[cols_sel] succeeds and test[cols_sel]
# raises; the object that train gave is released on the way out of the
# statement, before pivot adds its traceback entry.

LINE_CASE = """
import io, sys, threading, time
from contextlib import redirect_stdout
import vornheskal

class Missing(LookupError):
    pass

class Train:
    def __getitem__(self, key):
        return Released()

class Test:
    def __getitem__(self, key):
        raise Missing("no such columns")

def stacking_failure():
    '''pivot failing at 2218: (exception message, entries).'''
    try:
        with redirect_stdout(io.StringIO()):
            vornheskal.pivot(Train(), Test(), ["k"], "c")
    except Missing as exc:
        return str(exc), entries(exc)
    raise AssertionError("pivot did not fail")

def binding_failure():
    try:
        vornheskal.pivot()
    except TypeError as exc:
        return entries(exc)
    raise AssertionError("pivot() did not fail")
"""

FINALIZER_FAILS = """
inner = []

class Released:
    '''Makes another call of the module fail when released.'''
    def __del__(self):
        inner.append(binding_failure())

outcome = stacking_failure()
assert outcome == ("no such columns", [(2218, "vornheskal.pivot")]), outcome
assert inner == [[(2214, "vornheskal.pivot")]], inner
print("ok")
"""

# Threads fail at binding in a loop; the main thread fails at 2218, and the
# release of train's object there waits (the GIL released) until another
# thread has failed once more.
THREADS_FAIL = """
binding = []
stop = threading.Event()

class Released:
    def __del__(self):
        before = len(binding)
        deadline = time.monotonic() + 10
        while len(binding) == before and time.monotonic() < deadline:
            time.sleep(0.0002)

def fail_binding():
    while not stop.is_set():
        binding.append(binding_failure())

sys.setswitchinterval(1e-5)
threads = [threading.Thread(target=fail_binding) for _ in range(3)]
for thread in threads:
    thread.start()
try:
    stacking = [stacking_failure() for _ in range(40)]
finally:
    stop.set()
    for thread in threads:
        thread.join()
wrong = [outcome for outcome in stacking
         if outcome != ("no such columns", [(2218, "vornheskal.pivot")])]
assert not wrong, "%d of %d: %r" % (len(wrong), len(stacking), wrong[:3])
assert len(binding) >= len(stacking)
assert all(e == [(2214, "vornheskal.pivot")] for e in binding), set(map(repr, binding))
print("ok")
"""


@pytest.mark.parametrize("case", [
    pytest.param(FINALIZER_FAILS, id="finalizer-fails-another-call"),
    pytest.param(THREADS_FAIL, id="other-threads-fail"),
])
def test_entry_names_the_line_of_its_own_failure(python, case):
    proc = run(python, ENTRIES, LINE_CASE, case)
    assert proc.stdout.endswith("ok\n"), proc.stdout


# With the implementation position shown, the three statements of the scoring
# branch that go through the same code (2234 and 2235 recode the prediction,
# 2236 fills it) fail in turn, twice over, in one process.
POSITIONS = """
import io, json, sys
from contextlib import redirect_stdout
import pandas as pd
import vornheskal
from reference import SCORING_COL, UID, make_frames

sys.modules["_vornheskal_traceback"].show_c_lines = True
train, test = make_frames(30, 6, 2, known_ids=vornheskal.predict_df[UID])
replace, fillna = pd.Series.replace, pd.Series.fillna

class Refused(Exception):
    pass

def failing_at(line):
    def patched_replace(self, *args, **kwargs):
        if args == ({1: 10},) and line == 2234 or args == ({0: -1},) and line == 2235:
            raise Refused(line)
        return replace(self, *args, **kwargs)
    def patched_fillna(self, *args, **kwargs):
        if line == 2236:
            raise Refused(line)
        return fillna(self, *args, **kwargs)
    return patched_replace, patched_fillna

seen = []
for line in ORDER * 2:
    pd.Series.replace, pd.Series.fillna = failing_at(line)
    try:
        with redirect_stdout(io.StringIO()):
            vornheskal.pivot(train, test, [UID], SCORING_COL)
    except Refused as exc:
        seen.append([line, entries(exc)])
    else:
        raise AssertionError("pivot did not fail at %d" % line)
    finally:
        pd.Series.replace, pd.Series.fillna = replace, fillna
print(json.dumps(seen))
"""


@pytest.mark.parametrize("order", [(2234, 2235, 2236), (2236, 2235, 2234)],
                         ids=["in-order", "reversed"])
def test_shown_positions_keep_each_statement_line(python, order):
    seen = last_json(run(python, ENTRIES, POSITIONS, ORDER=list(order)))
    assert [line for line, _ in seen] == list(order) * 2
    names = {}
    for line, found in seen:
        assert len(found) == 1, (line, found)
        [(entry_line, name)] = found
        assert entry_line == line, seen
        assert re.fullmatch(r"vornheskal\.pivot \(pivot\.cpp:\d+\)", name), name
        assert names.setdefault(line, name) == name, seen


# the cached print -------------------------------------------------------------------
#
# builtins has no print and a module __getattr__ instead: each fetch makes a
# new printer, and the first fetch prints through the module before it
# returns, so a second fetch runs inside the first. The printer that the
# inner fetch cached stays for good; the outer one is dropped.

PRINT_FETCHED_TWICE = """
import builtins, gc, weakref
import vornheskal

real_print = builtins.print
printed = []
made = []

class Printer:
    def __init__(self):
        self.number = len(made)
        made.append(weakref.ref(self))
    def __call__(self, *args):
        printed.append((self.number, args))

def fetch(name):
    if name != "print":
        raise AttributeError(name)
    printer = Printer()
    if printer.number == 0:
        vornheskal.show()
    return printer

del builtins.print
builtins.__getattr__ = fetch
vornheskal.show()
del builtins.__getattr__
builtins.print = real_print
gc.collect()
vornheskal.show()
gc.collect()
assert len(made) == 2, made
outer, inner = made
assert inner() is not None, "the cached printer died"
assert outer() is None, "the second printer fetched is still alive"
assert printed[0] == (1, ("pass",)), printed
assert printed[1][1] == ("pass",) and len(printed) == 3, printed
assert printed[2] == (1, ("pass",)), "later calls do not use the cached printer: %r" % printed
print("ok")
"""


def test_print_fetched_during_its_own_fetch_is_cached_once(python):
    proc = run(python, PRINT_FETCHED_TWICE)
    assert proc.stdout == "ok\n"


# an import retried after a late failure --------------------------------------------
#
# The import fails at its last statement (__test__ = {}, line 1), after show
# and pivot exist: an allocation failure injected right after the last Python
# code of the import (the stand-in frame's column setter at 2209) fails it;
# forked children find which allocation that is. The retry runs the whole
# set-up again; the functions of the failed run must still work.

RETRY = """
import gc, io, json, os, sys, traceback
from contextlib import redirect_stdout
import _testcapi
from support import fake_pandas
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
    '''Imports with allocation n + 1 after 2209 failing: (line, namespace) of
    the failure's entry, or None.'''
    ARMED[0] = n
    try:
        import vornheskal
    except MemoryError as exc:
        failure = exc
    else:
        failure = None
    finally:
        _testcapi.remove_mem_hooks()
        ARMED[0] = None
    for frame, line in traceback.walk_tb(failure.__traceback__ if failure else None):
        if frame.f_code.co_name == "init vornheskal":
            return line, frame.f_globals
    return None

def fails_at_test_dict(n):
    pid = os.fork()
    if pid == 0:
        try:
            found = failed_import(n)
            os._exit(0 if found and found[0] == 1 and "pivot" in found[1] else 1)
        finally:
            os._exit(2)
    return os.waitpid(pid, 0)[1] == 0

n = next((n for n in range(200) if fails_at_test_dict(n)), None)
assert n is not None, "no allocation after 2209 fails the import at line 1"
line, ns = failed_import(n)
assert line == 1 and "vornheskal" not in sys.modules
old_show, old_pivot = ns["show"], ns["pivot"]
del ns
HELD.clear()

import vornheskal
gc.collect()
assert vornheskal.show is not old_show and vornheskal.pivot is not old_pivot

def printed(call):
    out = io.StringIO()
    with redirect_stdout(out):
        result = call()
    return out.getvalue(), result

train = fake_pandas.DataFrame({UID: [77074, 4870, 5], WEEK: ["1-2", "5-6", "1-2"], "x": [1, 2, 3]})
def snapshot(frame):
    return repr((frame._labels, frame._cols, frame._index))

def describe(show, pivot):
    defaults = pivot.__defaults__
    try:
        pivot(1, 2, 3)
    except TypeError as exc:
        binding = [str(exc), [(f.filename, f.lineno, f.name)
                              for f in traceback.extract_tb(exc.__traceback__)][-1]]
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
"""


def test_functions_of_a_failed_import_work_after_the_retry(python):
    proc = run(python, RETRY, UID=UID, WEEK=SCORING_COL)
    assert last_json(proc) == ["pass\n", None]


# a foreign class planted as the shared function type ----------------------------------

PLANTED_TYPE = """
import gc, io, json, sys, types
from contextlib import redirect_stdout
from support import fake_pandas
sys.modules["pandas"] = fake_pandas

def sized(n):
    slots = tuple("s%d" % i for i in range(n)) + EXTRA_SLOTS
    return type("Planted", (BASE,), {"__slots__": slots})

Planted = next((t for t in map(sized, range(64)) if t.__basicsize__ == SIZE), None)
assert Planted is not None, "no class of %d bytes" % SIZE
shared = types.ModuleType("_vornheskal_shared_1_0")
shared.vornheskal_function = Planted
sys.modules["_vornheskal_shared_1_0"] = shared
try:
    import vornheskal
except TypeError as exc:
    failure = exc
else:
    raise AssertionError("the import adopted %r" % Planted)
assert "vornheskal" not in sys.modules
message = str(failure)
del failure
gc.collect()

del shared.vornheskal_function
import vornheskal
assert shared.vornheskal_function is type(vornheskal.show) is not Planted
out = io.StringIO()
with redirect_stdout(out):
    vornheskal.show()
assert out.getvalue() == "pass\\n"
print(json.dumps(message))
"""


@pytest.mark.parametrize("base, extra_slots", [
    pytest.param("object", (), id="slots"),
    pytest.param("object", ("__weakref__",), id="slots-and-weakref"),
    pytest.param("Exception", (), id="exception-subclass"),
])
def test_planted_class_of_the_function_size_is_refused(python, base, extra_slots):
    proc = run(python, "BASE = %s" % base, PLANTED_TYPE, SIZE=FUNCTION_SIZE,
               EXTRA_SLOTS=extra_slots)
    assert last_json(proc) == (
        "shared function type vornheskal_function is not the module's function type")
