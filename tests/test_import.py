"""The import of vornheskal: the import entry, its set-up, the module body and
what a failed import leaves behind.

Each failing import runs in a fresh interpreter. A failure adds one traceback
entry (file "vornheskal", function "init vornheskal") whose line names the
statement of the module body that failed; the frame of that entry runs in the
namespace of the failed module, which is how the children below look at the
namespace after sys.modules has dropped the module. Children that do not need
real pandas use ``support.fake_pandas``.
"""

import json
import sys
import textwrap

import pytest

import vornheskal
from support import interpreter

UID = "用户标识"

# Source lines of the module body: 1 import pandas (and __test__ = {} at the
# end), 2 import sys, 3 sys.path.append, 5 uid, 6 the table, 7..2206 one per
# row, 2208 pd.DataFrame, 2209 the column labels, 2211 show, 2214 pivot.
ROW_LINES = range(7, 2207)


def child(*parts, **values):
    """One child program: ``values`` bound as globals, then the snippets, each
    dedented on its own."""
    head = "".join("%s = %r\n" % item for item in values.items())
    return head + "\n".join(textwrap.dedent(part) for part in parts)


def last_json(proc):
    return json.loads(proc.stdout.strip().splitlines()[-1])


# Helpers for children whose import fails.
FAILURES = """
import io, json, sys, traceback, types

def init_entries(exc):
    return [(frame, line) for frame, line in traceback.walk_tb(exc.__traceback__)
            if frame.f_code.co_name == "init vornheskal"]

def failed_import(load=None):
    '''Runs the import, which must fail. Returns the exception, the line of
    the one traceback entry that the import added and the namespace that the
    failed module had.'''
    try:
        if load is None:
            import vornheskal
        else:
            load()
    except Exception as exc:
        failure = exc
        printed = io.StringIO()
        traceback.print_exc(file=printed)
    else:
        raise AssertionError("the import succeeded")
    entries = init_entries(failure)
    assert len(entries) == 1, entries
    frame, line = entries[0]
    assert frame.f_code.co_filename == "vornheskal"
    summaries = [(fs.filename, fs.lineno) for fs in traceback.extract_tb(failure.__traceback__)
                 if fs.name == "init vornheskal"]
    assert summaries == [("vornheskal", line)], summaries
    shown = 'File "vornheskal", line %d, in init vornheskal' % line
    assert shown in printed.getvalue(), printed.getvalue()
    return failure, line, frame.f_globals

def report(failure, line):
    print(json.dumps({"types": [cls.__name__ for cls in type(failure).__mro__],
                      "message": str(failure), "line": line,
                      "registered": "vornheskal" in sys.modules}))
"""

FAKE_PANDAS = """
import sys
from support import fake_pandas
sys.modules["pandas"] = fake_pandas
"""

# A stand-in pandas module whose DataFrame records its calls and the entry of
# sys.modules at the time, and then refuses to make a frame.
RECORDING_DATAFRAME = """
calls = []
def DataFrame(*args, **kwargs):
    calls.append((args, kwargs, sys.modules.get("vornheskal")))
    raise ValueError("no frame today")
stand_in = types.ModuleType("pandas")
stand_in.DataFrame = DataFrame
sys.modules["pandas"] = stand_in
"""

# A stand-in pandas module whose frames refuse new column labels.
FIXED_COLUMNS = """
stored = []
class Frame:
    def __init__(self, data):
        self.data = data
    @property
    def columns(self):
        return None
    @columns.setter
    def columns(self, labels):
        stored.append(labels)
        raise TypeError("the columns of this frame are fixed")
stand_in = types.ModuleType("pandas")
stand_in.DataFrame = Frame
sys.modules["pandas"] = stand_in
"""

# sys.path as an object that iterates (the path finder needs that) but has
# no append.
PATH_WITHOUT_APPEND = """
class PathWithoutAppend:
    def __init__(self, entries):
        self.entries = list(entries)
    def __iter__(self):
        return iter(self.entries)
sys.path = PathWithoutAppend(sys.path)
"""

PATH_APPEND_RAISES = """
class ReadOnlyPath:
    def __init__(self, entries):
        self.entries = list(entries)
    def __iter__(self):
        return iter(self.entries)
    def append(self, item):
        raise ValueError("this path is read-only")
sys.path = ReadOnlyPath(sys.path)
"""

# A pandas package on the front of sys.path that fails inside its own code.
BROKEN_PANDAS = """
import atexit, os, shutil, tempfile
broken_dir = tempfile.mkdtemp()
atexit.register(shutil.rmtree, broken_dir)
broken_file = os.path.join(broken_dir, "pandas.py")
with open(broken_file, "w") as f:
    f.write("def _load():\\n    raise RuntimeError('pandas is broken')\\n_load()\\n")
sys.path.insert(0, broken_dir)
"""


@pytest.mark.parametrize(
    "setup, error, message, line, registered, check",
    [
        pytest.param(
            "sys.modules['pandas'] = None", "ImportError", "pandas", 1, False,
            """
            assert "pd" not in ns and "sys" not in ns
            assert ns["__name__"] == "vornheskal"
            assert ns["__builtins__"] is sys.modules["builtins"]
            assert sys.path.count("../") == 0
            """,
            id="pandas-blocked"),
        pytest.param(
            BROKEN_PANDAS, "RuntimeError", "pandas is broken", 1, False,
            """
            summaries = traceback.extract_tb(failure.__traceback__)
            entry = [fs.name for fs in summaries].index("init vornheskal")
            in_pandas = [i for i, fs in enumerate(summaries) if fs.filename == broken_file]
            # the import's entry comes before (above) the frames of the callee
            assert in_pandas and min(in_pandas) > entry, summaries
            assert summaries[-1].name == "_load"
            assert "pandas" not in sys.modules and "pd" not in ns
            """,
            id="pandas-raises"),
        pytest.param(
            FAKE_PANDAS + PATH_WITHOUT_APPEND, "AttributeError", "append", 3, False,
            """
            assert ns["pd"] is sys.modules["pandas"] and ns["sys"] is sys
            assert "uid" not in ns
            """,
            id="path-without-append"),
        pytest.param(
            FAKE_PANDAS + PATH_APPEND_RAISES, "ValueError", "read-only", 3, False,
            """
            assert ns["pd"] is sys.modules["pandas"] and ns["sys"] is sys
            assert "uid" not in ns
            """,
            id="path-append-raises"),
        pytest.param(
            "sys.modules['pandas'] = types.ModuleType('pandas')", "AttributeError", "DataFrame",
            2208, False,
            """
            rows = ns["predict_df"]
            assert type(rows) is list and len(rows) == 2200
            assert all(type(row) is list and len(row) == 2 for row in rows)
            assert rows[0] == [77074, 0] and rows[5] == [4870, 1] and rows[2199] == [63654, 0]
            assert sum(row[1] for row in rows) == 319
            assert ns["uid"] == UID and sys.path.count("../") == 1
            assert "show" not in ns and "pivot" not in ns and "__test__" not in ns
            """,
            id="no-DataFrame"),
        pytest.param(
            RECORDING_DATAFRAME, "ValueError", "no frame today", 2208, False,
            """
            [(args, kwargs, entry)] = calls
            # the very list bound as predict_df, alone, without keywords
            assert len(args) == 1 and args[0] is ns["predict_df"] and kwargs == {}
            # while the body runs, sys.modules holds the module being built
            assert isinstance(entry, types.ModuleType) and vars(entry) is ns
            """,
            id="DataFrame-raises"),
        pytest.param(
            FIXED_COLUMNS, "TypeError", "fixed", 2209, False,
            """
            frame = ns["predict_df"]
            assert type(frame) is Frame and len(frame.data) == 2200
            assert stored == [[UID, "predict"]] and type(stored[0]) is list
            assert "show" not in ns and "pivot" not in ns
            """,
            id="columns-refused"),
        pytest.param(
            """
            other = types.ModuleType("vornheskal")
            def DataFrame(rows):
                sys.modules["vornheskal"] = other
                raise ValueError("entry swapped")
            stand_in = types.ModuleType("pandas")
            stand_in.DataFrame = DataFrame
            sys.modules["pandas"] = stand_in
            """,
            "ValueError", "entry swapped", 2208, True,
            """
            # the entry no longer holds the failed module: it stays
            assert sys.modules["vornheskal"] is other
            """,
            id="entry-replaced-during-import"),
    ],
)
def test_failed_import_reports_the_failing_statement(python, setup, error, message, line,
                                                     registered, check):
    proc = python(child(
        FAILURES,
        setup,
        "failure, line, ns = failed_import()",
        check,
        "report(failure, line)",
        UID=UID,
    ))
    result = last_json(proc)
    assert error in result["types"]
    assert message in result["message"]
    assert result["line"] == line
    assert result["registered"] is registered


@pytest.mark.parametrize(
    "setup, line, parent_dirs",
    [
        pytest.param("sys.modules['pandas'] = None", 1, 1, id="failed-at-import-pandas"),
        pytest.param(FIXED_COLUMNS, 2209, 2, id="failed-at-column-labels"),
    ],
)
def test_import_after_a_failed_one_runs_again(python, setup, line, parent_dirs):
    # The failed import removed its module from sys.modules, so the next
    # import calls the import entry again, and every statement runs again:
    # "../" then stands in sys.path once per run that got past line 3.
    python(child(
        FAILURES,
        setup,
        """
        failure, line, failed_ns = failed_import()
        assert line == LINE, line
        assert "vornheskal" not in sys.modules
        del sys.modules["pandas"]

        import pandas as pd
        import vornheskal
        assert sys.modules["vornheskal"] is vornheskal
        assert vars(vornheskal) is not failed_ns
        assert vornheskal.pd is pd and vornheskal.sys is sys and vornheskal.uid == UID
        frame = vornheskal.predict_df
        assert isinstance(frame, pd.DataFrame) and frame.shape == (2200, 2)
        assert list(frame.columns) == [UID, "predict"]
        assert vornheskal.pivot.__defaults__[-1] is frame
        assert vornheskal.__test__ == {}
        assert sys.path.count("../") == PARENT_DIRS, sys.path
        """,
        UID=UID, LINE=line, PARENT_DIRS=parent_dirs,
    ))


def test_import_does_not_go_through_builtins_import(python):
    python(child(
        FAKE_PANDAS,
        """
        import builtins
        names = []
        builtin_import = builtins.__import__
        def spy(name, *args, **kwargs):
            names.append(name)
            return builtin_import(name, *args, **kwargs)
        builtins.__import__ = spy
        import vornheskal
        builtins.__import__ = builtin_import
        assert "vornheskal" in names, names
        assert "pandas" not in names and "sys" not in names, names
        assert vornheskal.pd is fake_pandas and vornheskal.sys is sys
        """,
    ))


@pytest.mark.parametrize(
    "setup",
    [
        pytest.param(
            """
            path = sys.path[:]
            assert len(path) == capacity(path)
            """,
            id="list-without-spare-room"),
        pytest.param(
            """
            path = sys.path[:]
            while not capacity(path) // 2 < len(path) < capacity(path):
                path.append("/nonexistent/vornheskal-test")
            """,
            id="list-with-spare-room"),
    ],
)
def test_parent_dir_is_appended_to_an_exact_list(python, setup):
    python(child(
        """
        import struct, sys
        def capacity(lst):
            return (sys.getsizeof(lst) - sys.getsizeof([])) // struct.calcsize("P")
        """,
        FAKE_PANDAS,
        setup,
        """
        sys.path = path
        before = list(path)
        import vornheskal
        assert sys.path is path
        assert path == before + ["../"], path
        """,
    ))


@pytest.mark.parametrize(
    "setup",
    [
        pytest.param(
            """
            class RecordingPath(list):
                def append(self, *args, **kwargs):
                    calls.append((args, kwargs))
                    super().append(*args, **kwargs)
            path = RecordingPath(sys.path)
            """,
            id="list-subclass"),
        pytest.param(
            """
            class IterablePath:
                def __init__(self, entries):
                    self.entries = list(entries)
                def __iter__(self):
                    return iter(self.entries)
            path = IterablePath(sys.path)
            path.append = lambda *args, **kwargs: calls.append((args, kwargs))
            """,
            id="object-with-append-attribute"),
    ],
)
def test_parent_dir_goes_through_the_append_of_another_path_object(python, setup):
    python(child(
        FAKE_PANDAS,
        "calls = []",
        setup,
        """
        sys.path = path
        import vornheskal
        assert sys.path is path
        assert calls == [(("../",), {})], calls
        assert vornheskal.uid == "用户标识"
        """,
    ))


def test_module_and_support_modules_after_import():
    assert vornheskal.__name__ == "vornheskal"
    assert vornheskal.__doc__ is None
    shared = sys.modules["_vornheskal_shared_1_0"]
    function_type = shared.vornheskal_function
    assert isinstance(function_type, type)
    assert type(vornheskal.show) is function_type and type(vornheskal.pivot) is function_type
    assert "_vornheskal_traceback" in sys.modules


@pytest.mark.parametrize(
    "wrong, message",
    [
        pytest.param("42", "is not a type object", id="not-a-type"),
        pytest.param("type('Other', (), {'__slots__': ()})", "has the wrong size, try recompiling",
                     id="type-of-other-size"),
    ],
)
def test_wrong_function_type_on_the_shared_module(python, wrong, message):
    proc = python(child(
        FAILURES,
        FAKE_PANDAS,
        "wrong = " + wrong,
        """
        shared = types.ModuleType("_vornheskal_shared_1_0")
        shared.vornheskal_function = wrong
        sys.modules["_vornheskal_shared_1_0"] = shared
        try:
            import vornheskal
        except TypeError as exc:
            failure = exc
        else:
            raise AssertionError("the import succeeded")
        # the check comes before the module exists: no entry, no module
        assert init_entries(failure) == []
        assert "vornheskal" not in sys.modules
        traceback.print_exception(failure, file=io.StringIO())

        del shared.vornheskal_function
        import vornheskal
        assert shared.vornheskal_function is type(vornheskal.show)
        print(json.dumps(str(failure)))
        """,
    ))
    assert message in last_json(proc)
    assert "vornheskal_function" in last_json(proc)


# Children that call the import entry directly, through ctypes on the built
# library.
ENTRY = """
import ctypes, sys
library = ctypes.PyDLL(MODULE_PATH)
entry = library.PyInit_vornheskal
entry.argtypes = []
entry.restype = ctypes.py_object
"""


def test_second_call_of_import_entry_returns_the_module_and_runs_nothing(python, module_path):
    python(child(
        ENTRY,
        FAKE_PANDAS,
        """
        import warnings
        with warnings.catch_warnings():
            warnings.simplefilter("error")  # the version check passes silently
            import vornheskal
        namespace = dict(vars(vornheskal))
        path = list(sys.path)
        refs = sys.getrefcount(vornheskal)

        again = entry()
        assert again is vornheskal
        assert sys.getrefcount(vornheskal) == refs + 1
        del again
        assert sys.getrefcount(vornheskal) == refs

        assert sys.modules["vornheskal"] is vornheskal
        assert sys.path == path and sys.path.count("../") == 1
        assert vars(vornheskal).keys() == namespace.keys()
        assert all(vars(vornheskal)[name] is value for name, value in namespace.items())
        """,
        MODULE_PATH=module_path,
    ))


def test_is_main_flag_renames_the_module_only(python, module_path):
    python(child(
        ENTRY,
        FAKE_PANDAS,
        """
        flag = ctypes.c_int32.in_dll(library, "module_is_main_vornheskal")
        assert flag.value == 0
        flag.value = 1
        main = sys.modules["__main__"]
        import vornheskal
        assert vornheskal.__name__ == "__main__"
        assert sys.modules["vornheskal"] is vornheskal
        assert sys.modules["__main__"] is main
        assert vornheskal.show.__module__ == "vornheskal"
        assert vornheskal.pivot.__module__ == "vornheskal"
        assert type(vornheskal.predict_df) is fake_pandas.DataFrame
        """,
        MODULE_PATH=module_path,
    ))


def test_existing_sys_modules_entry_is_left_alone(python, module_path):
    python(child(
        FAILURES,
        ENTRY,
        """
        other = object()
        sys.modules["vornheskal"] = other

        sys.modules["pandas"] = None
        failure, line, ns = failed_import(entry)
        assert isinstance(failure, ImportError) and line == 1
        assert sys.modules["vornheskal"] is other
        """,
        FAKE_PANDAS,
        """
        module = entry()
        assert sys.modules["vornheskal"] is other
        assert type(module) is types.ModuleType and module.__name__ == "vornheskal"
        assert vars(module) is not ns
        assert type(module.predict_df) is fake_pandas.DataFrame
        assert entry() is module
        """,
        MODULE_PATH=module_path,
    ))


# Allocation failures. numpy and pandas do not survive injected allocation
# failures, so these children use the stand-in. Small tuples, lists and
# dicts come from free lists without calling the allocator; each attempt
# empties those free lists before arming the hook, so that such allocations
# can fail too.
ALLOCATION = """
import collections, ctypes, io, json, os, sys, traceback, types
import _imp, _testcapi
from support import fake_pandas
from support.interpreter import SET_UP_FIRST, THROUGH_IMPORT_SYSTEM
sys.modules["pandas"] = fake_pandas

# What the import system hands to the loader of an extension module; the
# loader reads its name and origin.
WHERE = types.SimpleNamespace(name="vornheskal", origin=MODULE_PATH)
ENTRY = ctypes.PyDLL(MODULE_PATH).PyInit_vornheskal
ENTRY.restype = ctypes.py_object

def load():
    if THROUGH_IMPORT_SYSTEM:
        # the loader's step for an extension module: finds the module's
        # initialisation function, calls it and files the module away
        return _imp.create_dynamic(WHERE)
    # the import entry alone (it enters the module in sys.modules itself)
    return ENTRY()

def init_entries(exc):
    return [(frame, line) for frame, line in traceback.walk_tb(exc.__traceback__)
            if frame.f_code.co_name == "init vornheskal"]

def forget_traceback(exc):
    # CPython 3.12 and newer raise one static MemoryError object once their
    # free list is empty, and it keeps the traceback of its earlier raises
    exc.__traceback__ = None

def set_up_first():
    '''Where the interpreter does not survive a failure inside PyType_Ready
    or string interning (support.interpreter), runs the module's set-up once
    with memory intact: an import that fails at its first statement.'''
    if SET_UP_FIRST:
        sys.modules["pandas"] = None
        try:
            load()
        except ImportError as exc:
            assert [line for _, line in init_entries(exc)] == [1], exc
        else:
            raise AssertionError("the import succeeded without pandas")
        sys.modules["pandas"] = fake_pandas

def empty_free_lists():
    return ([[] for _ in range(100)], [{} for _ in range(100)],
            [(i,) for i in range(2100)], [(i, i) for i in range(2100)])
"""

# Names that the module body binds, in order, and for each line the index of
# the first name that a failure there leaves unbound. Line 1 is both the
# set-up (nothing bound) and __test__ = {} (everything but __test__ bound).
SWEEP = """
ROW_LINES = range(7, 2207)
ALLOWED = {1, 2, 3, 5, 6, 2208, 2209, 2211, 2214}.union(ROW_LINES)
BODY_NAMES = ["pd", "sys", "uid", "predict_df", "show", "pivot", "__test__"]
FIRST_UNBOUND = {2: 1, 3: 2, 5: 2, 6: 3, 2208: 4, 2209: 4, 2211: 4, 2214: 5}
COMPLETE = set(BODY_NAMES)

def attempt(k):
    '''Loads the module with the (k + 1)-th allocation failing. Returns None
    when the import entry finished, else the kind of failure: "none" (no
    traceback entry), "row" or the line of the entry.'''
    path_len = len(sys.path)
    held = empty_free_lists()
    _testcapi.set_nomemory(k, k + 1)
    try:
        load()
    except Exception as exc:
        _testcapi.remove_mem_hooks()
        failure = exc
    else:
        _testcapi.remove_mem_hooks()
        return None
    del held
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
    assert frame.f_code.co_filename == "vornheskal" and line in ALLOWED, (k, line)
    ns = frame.f_globals
    assert ns["__name__"] == "vornheskal", k
    if line == 1:
        first = 6 if "pivot" in ns else 0
    else:
        first = FIRST_UNBOUND.get(line, 3)
    bound = [name for name in BODY_NAMES if name in ns]
    assert bound == BODY_NAMES[:first], (k, line, bound)
    assert appended == (["../"] if first >= 3 or line == 5 else []), (k, line, appended)
    if first >= 4:
        frame_type = list if line == 2208 else fake_pandas.DataFrame
        assert type(ns["predict_df"]) is frame_type, (k, line, type(ns["predict_df"]))
    kind = "row" if line in ROW_LINES else str(line)
    if kind not in seen:
        printed = io.StringIO()
        traceback.print_exception(failure, file=printed)
        shown = 'File "vornheskal", line %d, in init vornheskal' % line
        assert shown in printed.getvalue(), printed.getvalue()
    return kind

def check_module():
    from contextlib import redirect_stdout
    module = sys.modules["vornheskal"]
    import vornheskal
    assert vornheskal is module
    assert vornheskal.pd is fake_pandas and vornheskal.sys is sys and vornheskal.uid == UID
    frame = vornheskal.predict_df
    assert type(frame) is fake_pandas.DataFrame and frame.shape == (2200, 2)
    assert frame.columns == [UID, "predict"] and frame["predict"].sum() == 319
    assert vornheskal.pivot.__defaults__[-1] is frame
    assert vornheskal.__test__ == {}
    assert sys.path.count("../") == 1, sys.path
    out = io.StringIO()
    with redirect_stdout(out):
        vornheskal.show()
    assert out.getvalue() == "pass\\n"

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
        _testcapi.set_nomemory(k, 0)
        try:
            load()
        except BaseException:
            pass
        _testcapi.remove_mem_hooks()
        left = sys.modules.get("vornheskal")
        os._exit(0 if left is not None and COMPLETE <= vars(left).keys() else 1)
    _, status = os.waitpid(pid, 0)
    return status == 0

set_up_first()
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
print(json.dumps({"swept": k, "seen": seen, "errors": errors, "swallowed": swallowed}))
"""


def test_import_survives_each_failed_allocation(python, module_path):
    # For k = 0, 1, 2, ... the (k + 1)-th allocation of the import fails; one
    # process retries after each failure (the failed import must have taken
    # its module out of sys.modules) until the import entry finishes.
    #
    # A finished import cannot be repeated in the process that made it, and
    # CPython swallows some failed allocations (the import then finishes
    # although the allocation failed, for example when it formats an
    # AttributeError that it clears again). So the sweep runs in forked
    # children: a child retries index after index and stops when the import
    # finishes; the sweeper then asks whether the import needs no more
    # allocations than that index (a child where every later allocation
    # fails), and if it does not, the sweep goes on after that index in a new
    # child. A new child starts from the state before any import, where the
    # import needs a few more allocations than a retry does, so the index at
    # which a retry finished is tried again there first.
    proc = python(child(ALLOCATION, SWEEP, MODULE_PATH=module_path, UID=UID), timeout=300)
    result = last_json(proc)
    print("allocation indices swept:", result["swept"], "errors:", result["errors"],
          "finished although an allocation failed:", result["swallowed"])
    # the sweep reached every statement of the body that allocates
    assert {"none", "1", "6", "row", "2208", "2209", "2211", "2214"} <= result["seen"].keys(), result
    # A failed allocation gives MemoryError. CPython 3.11 itself may turn one
    # into SystemError: when a frame is torn down during the unwinding and
    # the frame object of its caller cannot be made, it clears the pending
    # exception, and the call then reports a null result without one.
    assert result["errors"].keys() <= {"MemoryError", "SystemError"}, result["errors"]


def test_lasting_allocation_failure_leaves_no_module_behind(python, module_path):
    # Every allocation after the k-th fails, for k every 50 allocations until
    # the import entry finishes (each such k is the same kind of case: all of
    # the error exit runs short of memory too). The failed import must still
    # take its module out of sys.modules, or the next import would hand out
    # the half-built module.
    proc = python(child(
        ALLOCATION,
        """
        NAMES = {"pd", "sys", "uid", "predict_df", "show", "pivot", "__test__"}
        set_up_first()

        def sweep():
            # a function: its names are stored without allocating
            k = 0
            while True:
                assert k < 100000, "the import never finishes"
                held = empty_free_lists()
                _testcapi.set_nomemory(k, 0)
                try:
                    load()
                except BaseException as exc:
                    _testcapi.remove_mem_hooks()
                    assert isinstance(exc, (MemoryError, SystemError)), (k, exc)
                else:
                    _testcapi.remove_mem_hooks()
                    return k
                del held
                left = sys.modules.get("vornheskal")
                if left is not None:
                    # only after the import entry finished (the loader failed)
                    assert NAMES <= vars(left).keys(), (k, sorted(vars(left)))
                    return k
                k += 50

        k = sweep()
        import vornheskal
        assert NAMES <= vars(vornheskal).keys(), sorted(vars(vornheskal))
        assert type(vornheskal.predict_df) is fake_pandas.DataFrame
        print(json.dumps(k))
        """,
        MODULE_PATH=module_path,
    ), timeout=300)
    assert last_json(proc) > len(ROW_LINES)


def test_failed_allocation_in_set_up_leaves_existing_entry_alone(python, module_path):
    # With pandas blocked every import fails at line 1, right after the
    # set-up; with one allocation failing anywhere before, an existing
    # sys.modules entry must stay as it is (the look-up of that entry must not
    # take a failure for "no entry"). The sweep ends when the import needs
    # no more than k allocations to reach its ImportError. The objects that
    # the set-up makes are kept by the first run that makes them, so every
    # index runs in a forked copy of a process that has made none of them
    # (but where the set-up runs once first, the objects are there and only
    # the module's own steps are swept).
    proc = python(child(
        ALLOCATION,
        """
        set_up_first()
        other = object()
        sys.modules["vornheskal"] = other
        sys.modules["pandas"] = None

        def fails(k, stop):
            held = empty_free_lists()
            _testcapi.set_nomemory(k, stop)
            try:
                load()
            except BaseException as exc:
                _testcapi.remove_mem_hooks()
                assert isinstance(exc, (ImportError, MemoryError, SystemError)), (k, stop, exc)
                failure = exc
            else:
                _testcapi.remove_mem_hooks()
                raise AssertionError("the import succeeded at %d" % k)
            assert sys.modules.get("vornheskal") is other, (k, stop, sys.modules.get("vornheskal"))
            return failure

        def ends_at(k):
            failure = fails(k, k + 1)
            done = False
            if isinstance(failure, ImportError):
                lasting = fails(k, 0)
                done = (isinstance(lasting, ImportError)
                        and [line for _, line in init_entries(lasting)] == [1])
                forget_traceback(lasting)
            forget_traceback(failure)
            return done

        def in_fork(k):
            pid = os.fork()
            if pid == 0:
                status = 2
                try:
                    status = 1 if ends_at(k) else 0
                except BaseException:
                    traceback.print_exc()
                finally:
                    sys.stderr.flush()
                    os._exit(status)
            _, status = os.waitpid(pid, 0)
            assert os.WIFEXITED(status) and os.WEXITSTATUS(status) in (0, 1), (k, status)
            return os.WEXITSTATUS(status) == 1

        def sweep():
            k = 0
            while True:
                assert k < 100000, "the sweep does not end"
                if in_fork(k):
                    return k
                k += 1

        print(json.dumps(sweep()))
        """,
        MODULE_PATH=module_path,
    ), timeout=300)
    assert last_json(proc) > (0 if interpreter.SET_UP_FIRST else 2200)
