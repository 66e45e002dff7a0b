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
# The children are support/sweep_import_*.py; support.sweep is their harness
# (and that of the other sweeps).

from support import lines as source_lines  # noqa: E402
from support import sweep  # noqa: E402


def sweep_result(name):
    result, _ = sweep.parse_child(sweep.run_script(name, timeout=300))
    assert result is not None and not result["problems"], result
    return result


def test_import_survives_each_failed_allocation():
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
    result = sweep_result("import_forked")
    print("allocation indices swept:", result["swept"], "errors:", result["errors"],
          "finished although an allocation failed:", result["swallowed"])
    # the sweep reached every statement of the body that allocates
    statements = {source_lines.SETUP, source_lines.PREDICTION_LIST,
                  source_lines.PREDICTION_FRAME, source_lines.FRAME_LABELS,
                  source_lines.DEF_SHOW, source_lines.DEF_PIVOT}
    assert {"none", "row"} | {str(line) for line in statements} <= result["seen"].keys(), result
    # A failed allocation gives MemoryError. CPython 3.11 itself may turn one
    # into SystemError: when a frame is torn down during the unwinding and
    # the frame object of its caller cannot be made, it clears the pending
    # exception, and the call then reports a null result without one.
    assert result["errors"].keys() <= {"MemoryError", "SystemError"}, result["errors"]


def test_lasting_allocation_failure_leaves_no_module_behind():
    # Every allocation after the k-th fails, for k every 50 allocations until
    # the import entry finishes (each such k is the same kind of case: all of
    # the error exit runs short of memory too). The failed import must still
    # take its module out of sys.modules, or the next import would hand out
    # the half-built module.
    assert sweep_result("import_lasting")["finished"] > len(source_lines.ROWS)


def test_failed_allocation_in_set_up_leaves_existing_entry_alone():
    # With pandas blocked every import fails at line 1, right after the
    # set-up; with one allocation failing anywhere before, an existing
    # sys.modules entry must stay as it is (the look-up of that entry must not
    # take a failure for "no entry"). The sweep ends when the import needs
    # no more than k allocations to reach its ImportError. The objects that
    # the set-up makes are kept by the first run that makes them, so every
    # index runs in a forked copy of a process that has made none of them
    # (but where the set-up runs once first, the objects are there and only
    # the module's own steps are swept).
    ends_at = sweep_result("import_set_up")["ends_at"]
    assert ends_at > (0 if interpreter.SET_UP_FIRST else len(source_lines.ROWS))
