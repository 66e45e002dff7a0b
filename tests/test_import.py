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

import re
import sys

import pytest

import vornheskal
from reference import UID
from support import interpreter, lines, sweep
from support.common import last_json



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


def test_entry_called_again_during_set_up_makes_one_module(script, module_path):
    script("import_entry", "nested-call", module_path, env={"PYTHONMALLOC": "debug"})


def test_existing_sys_modules_entry_is_left_alone(script, module_path):
    script("failed_import", "existing-entry", module_path)


# Allocation failures. numpy and pandas do not survive injected allocation
# failures, so these children use the stand-in. Small tuples, lists and
# dicts come from free lists without calling the allocator; each attempt
# empties those free lists before arming the hook, so that such allocations
# can fail too.
# The children are support/sweep_import_*.py; support.sweep is their harness
# (and that of the other sweeps).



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
    statements = {lines.SETUP, lines.PREDICTION_LIST,
                  lines.PREDICTION_FRAME, lines.FRAME_LABELS,
                  lines.DEF_SHOW, lines.DEF_PIVOT}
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
    assert sweep_result("import_lasting")["finished"] > len(lines.ROWS)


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
    assert ends_at > (0 if interpreter.SET_UP_FIRST else len(lines.ROWS))


# An import that failed, retried after a change between the runs: the retry
# runs every set-up step again (tests/support/child_retry_set_up.py).

def test_retry_looks_up_the_shared_function_type_again(script):
    seen = last_json(script("retry_set_up", "type-replaced", env={"PYTHONMALLOC": "debug"}))
    assert seen == {"retry": [
        "TypeError", "shared function type vornheskal_function is not a type object", []]}


def test_retry_fetches_the_traceback_support_module_again(script):
    seen = last_json(script("retry_set_up", "traceback-dropped", env={"PYTHONMALLOC": "debug"}))
    assert seen.pop("new support module") is True
    assert seen.pop("option on the dropped module") == [[lines.DEF_PIVOT, "vornheskal.pivot"]]
    [[line, name]] = seen.pop("option on the new module")
    assert line == lines.DEF_PIVOT and re.fullmatch(r"vornheskal\.pivot \(pivot\.cpp:\d+\)", name), name
    assert seen == {}

