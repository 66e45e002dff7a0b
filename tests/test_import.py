"""The import of vornheskal: the import entry, its set-up, the module body and
what a failed import leaves behind.

Each failing import runs in a fresh interpreter. A failure adds one traceback
entry (file "vornheskal", function "init vornheskal") whose line names the
statement of the module body that failed; the frame of that entry runs in the
namespace of the failed module, which is how the children look at the
namespace after sys.modules has dropped the module. The children are the
scripts tests/support/child_*import*.py; those that do not need real pandas
use ``support.fake_pandas``.
"""

import sys
import textwrap

import pytest

import vornheskal
from reference import UID
from support import interpreter, lines
from support.common import last_json

ROW_LINES = lines.ROWS


def child(*parts, **values):
    """One child program: ``values`` bound as globals, then the snippets, each
    dedented on its own."""
    head = "".join("%s = %r\n" % item for item in values.items())
    return head + "\n".join(textwrap.dedent(part) for part in parts)


@pytest.mark.parametrize(
    "case, error, message, line, registered",
    [
        pytest.param("pandas-blocked", "ImportError", "pandas", lines.IMPORT_PANDAS, False,
                     id="pandas-blocked"),
        pytest.param("pandas-raises", "RuntimeError", "pandas is broken", lines.IMPORT_PANDAS,
                     False, id="pandas-raises"),
        pytest.param("path-without-append", "AttributeError", "append", lines.APPEND_PATH,
                     False, id="path-without-append"),
        pytest.param("path-append-raises", "ValueError", "read-only", lines.APPEND_PATH, False,
                     id="path-append-raises"),
        pytest.param("no-DataFrame", "AttributeError", "DataFrame", lines.PREDICTION_FRAME,
                     False, id="no-DataFrame"),
        pytest.param("DataFrame-raises", "ValueError", "no frame today",
                     lines.PREDICTION_FRAME, False, id="DataFrame-raises"),
        pytest.param("columns-refused", "TypeError", "fixed", lines.FRAME_LABELS, False,
                     id="columns-refused"),
        pytest.param("entry-replaced-during-import", "ValueError", "entry swapped",
                     lines.PREDICTION_FRAME, True, id="entry-replaced-during-import"),
    ],
)
def test_failed_import_reports_the_failing_statement(script, case, error, message, line,
                                                     registered):
    result = last_json(script("failed_import", "report", case, UID))
    assert error in result["types"]
    assert message in result["message"]
    assert result["line"] == line
    assert result["registered"] is registered


@pytest.mark.parametrize(
    "case, line, parent_dirs",
    [
        pytest.param("pandas-blocked", lines.IMPORT_PANDAS, 1, id="failed-at-import-pandas"),
        pytest.param("columns-refused", lines.FRAME_LABELS, 2, id="failed-at-column-labels"),
    ],
)
def test_import_after_a_failed_one_runs_again(script, case, line, parent_dirs):
    # The failed import removed its module from sys.modules, so the next
    # import calls the import entry again, and every statement runs again:
    # "../" then stands in sys.path once per run that got past the append.
    script("failed_import", "again", case, UID, line, parent_dirs)


def test_import_does_not_go_through_builtins_import(script):
    script("import_path", "builtins-import")


@pytest.mark.parametrize("room", ["none", "spare"],
                         ids=["list-without-spare-room", "list-with-spare-room"])
def test_parent_dir_is_appended_to_an_exact_list(script, room):
    script("import_path", "exact-list", room)


@pytest.mark.parametrize("kind", ["list-subclass", "append-attribute"],
                         ids=["list-subclass", "object-with-append-attribute"])
def test_parent_dir_goes_through_the_append_of_another_path_object(script, kind):
    script("import_path", "path-object", kind)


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
        pytest.param("not-a-type", "is not a type object", id="not-a-type"),
        pytest.param("other-size", "has the wrong size, try recompiling",
                     id="type-of-other-size"),
    ],
)
def test_wrong_function_type_on_the_shared_module(script, wrong, message):
    proc = script("failed_import", "wrong-type", wrong)
    assert message in last_json(proc)
    assert "vornheskal_function" in last_json(proc)


# Children that call the import entry directly, through ctypes on the built
# library (tests/support/child_import_entry.py).

def test_second_call_of_import_entry_returns_the_module_and_runs_nothing(script, module_path):
    script("import_entry", "second-call", module_path)


def test_is_main_flag_renames_the_module_only(script, module_path):
    script("import_entry", "is-main", module_path)


def test_existing_sys_modules_entry_is_left_alone(script, module_path):
    script("failed_import", "existing-entry", module_path)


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
