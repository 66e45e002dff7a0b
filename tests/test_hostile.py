"""Callers that turn the module's own assumptions against it: keyword dicts
emptied while pivot binds, support modules dropped from sys.modules or gone
with the subinterpreter that imported the module, a function cleared by the
collector while code still reaches it, code objects run by hand, failures
overlapping in finalizers and threads, entries that share a cached code
object, a print fetched twice, an import retried after a late failure, a
foreign class planted as the shared function type, an import in a second
thread, runs of the import entry that overlap, and finalizers that see when
pivot releases what it holds.

Every case runs in a fresh interpreter with CPython's debug allocator (unless
an allocator is set already, as in the sanitizer pass), which overwrites
freed memory, so that a use of freed memory fails at once; a crash fails the
test with the child's output. The children are the scripts
tests/support/child_*.py.
"""

import ast
import json
import os
import re
import sys

import pytest

import vornheskal
from conftest import run_script
from reference import COUNT_COL, SCORING_COL, UID
from support import lines
from support.common import last_json

FUNCTION_SIZE = type(vornheskal.show).__basicsize__

CHILD_ENV = {} if os.environ.get("PYTHONMALLOC") else {"PYTHONMALLOC": "debug"}


def run(name, *args):
    """Runs a child script; a non-zero exit (a crash included) fails the test
    with the child's output."""
    proc = run_script(name, *args, check=False, env=CHILD_ENV)
    assert proc.returncode == 0, "child exited with %d\n--- stdout\n%s\n--- stderr\n%s" % (
        proc.returncode, proc.stdout[-3000:], proc.stderr[-5000:])
    return proc


# keyword dict emptied while pivot binds -------------------------------------------
#
# A caller in C (PyObject_Call through ctypes) passes its keyword dict to the
# call as it stands, so a key can be planted in it. A key that hashes like a
# parameter name is compared during pivot's look-up of
# that name, and its __eq__ empties the dict: the caller's references to
# everything bound from it so far go. pivot looks its parameters up as a dict
# lookup does, so the later lookups find what the dict holds by then; the
# outcome must be what a Python model of those lookups gives on the same dict,
# and every value bound before must stay alive for the body
# (tests/support/child_keyword_traps.py).

COL_MISSING = ["TypeError", "pivot() takes at least 4 positional arguments (3 given)"]


@pytest.mark.parametrize("given, key, value, after, expected", [
    # the key is compared during a look-up of an optional parameter: the
    # lookup restarts on the emptied dict and finds nothing, and nothing is
    # left over
    pytest.param(("train", "test", "keys", "col"), ("CollidingKey", "val"), ("plain", "x"), (),
                 None, id="object-hashed-as-val"),
    pytest.param(("train", "test", "keys", "col"), ("HashedAs", "colour", "val"),
                 ("plain", "x"), (), None, id="text-hashed-as-val"),
    pytest.param(("train", "test", "keys", "col"), ("TrapText", "val"), ("fresh", COUNT_COL),
                 (), None, id="text-val"),
    # the key is compared during a look-up of a required parameter, which
    # then finds nothing
    pytest.param(("train", "test", "keys"), ("TrapText", "col"), ("fresh", SCORING_COL), (),
                 COL_MISSING, id="text-col"),
    pytest.param(("train", "test", "keys"), ("CollidingKey", "col"), ("plain", "x"), ("col",),
                 COL_MISSING, id="object-ahead-of-col"),
])
def test_keyword_dict_emptied_during_binding(given, key, value, after, expected):
    proc = run("keyword_traps", json.dumps(dict(given=given, key=key, value=value, after=after)))
    assert last_json(proc) == expected


# support modules taken from sys.modules -------------------------------------------

@pytest.mark.parametrize("dropped", [
    pytest.param("traceback", id="traceback-module-dropped"),
    pytest.param("builtins", id="builtins-dropped"),
])
def test_support_module_dropped_from_sys_modules(dropped):
    proc = run("support_module_dropped", dropped)
    assert proc.stdout.endswith("ok\n"), proc.stdout


# The module across interpreters (tests/support/child_subinterpreters.py). The
# module state holds the objects of one interpreter: the one whose import ran
# the set-up. On CPython 3.12 and 3.13 the module's functions refuse to run in
# any other, where those objects cannot be used; on 3.11, which runs every
# interpreter on one allocator and lock, they run. The main interpreter can
# always import the module; each route ends with its import and three calls
# there.

U, W = UID, SCORING_COL


def refused(name):
    return ["raised", "RuntimeError",
            "%s() cannot run in this interpreter: module 'vornheskal' was set up in another "
            "interpreter" % name, [], ""]


SCORED = ["returned", [[U, W + "_values_1-2_sum", W + "_values_5-6_sum"], [0, 10, -1]],
          "(%r, %r, None, 'sum')\n" % ([U], W)]
MAIN_WORKS = {
    "import": ["returned", None, ""],
    "pivot": ["raised", "TypeError", "pivot() takes at least 4 positional arguments (1 given)",
              [[lines.DEF_PIVOT, "vornheskal.pivot"]], ""],
    "show": ["returned", None, "pass\n"],
    "scoring": SCORED,
}
SHARED_CALLS = sys.version_info < (3, 12)
# support.interpreters.attribute_outcomes where every read and store works;
# and where the functions cannot run, only plain reads of what they hold do
ATTRIBUTES_WORK = {
    "__defaults__": ["returned", "tuple", ""],
    "signature": ["returned", "Signature", ""],
    "__annotations__": ["returned", "dict", ""],
    "vars": ["returned", "dict", ""],
    "set attribute": ["returned", "NoneType", ""],
    "set through the descriptor": ["returned", "NoneType", ""],
    "set __defaults__": ["returned", "NoneType", ""],
    "__qualname__": ["returned", "'pivot'", ""],
    "__code__": ["returned", "'pivot'", ""],
}
ATTRIBUTES_READ_ONLY = dict(
    {name: refused("pivot") for name in
     ["__defaults__", "signature", "set through the descriptor", "set __defaults__"]},
    **{name: refused("show") for name in ["__annotations__", "vars", "set attribute"]},
    **{name: ATTRIBUTES_WORK[name] for name in ["__qualname__", "__code__"]})


@pytest.mark.parametrize("route, subinterpreter, main", [
    # CPython 3.12 refuses a single-phase module in an isolated interpreter
    # only after its import entry has run; the refusal must leave nothing
    # that keeps the main interpreter out, while that interpreter lives and
    # after it is gone
    pytest.param("isolated-first",
                 {"import": ["raised", "ImportError",
                             "module vornheskal does not support loading in subinterpreters",
                             [], ""]},
                 dict(MAIN_WORKS, **{"after destroy": SCORED}),
                 marks=pytest.mark.skipif(sys.version_info < (3, 12),
                                          reason="CPython 3.11 has no isolated interpreters"),
                 id="isolated-subinterpreter-first"),
    # the set-up ran in the subinterpreter (CPython 3.13 runs it in the main
    # one), whose objects are gone when the main interpreter imports
    pytest.param("legacy-first", {"import": ["returned", "None", ""]}, MAIN_WORKS,
                 id="legacy-subinterpreter-first-then-destroyed"),
    # the subinterpreter gets a copy of the main interpreter's namespace;
    # what it made and stored in the functions would stay there after it is
    # destroyed, where the main interpreter's stores release it
    pytest.param("main-first",
                 {"import": ["returned", "None", ""],
                  "pivot": MAIN_WORKS["pivot"] if SHARED_CALLS else refused("pivot"),
                  "show": ["returned", "None", "pass\n"] if SHARED_CALLS else refused("show"),
                  "converter": ["returned", "2", ""] if SHARED_CALLS else refused("lambda"),
                  "attributes": ATTRIBUTES_WORK if SHARED_CALLS else ATTRIBUTES_READ_ONLY},
                 dict(MAIN_WORKS, attributes=ATTRIBUTES_WORK),
                 id="main-first-then-legacy-subinterpreter"),
])
def test_subinterpreters(route, subinterpreter, main):
    proc = run("subinterpreters", route)
    [sub_line] = [line for line in proc.stdout.splitlines() if line.startswith("sub: ")]
    assert json.loads(sub_line[len("sub: "):]) == subinterpreter
    assert last_json(proc) == main


# The import entry runs in a subinterpreter, which is then destroyed. The
# module state keeps that interpreter's namespace, builtins module and
# traceback support module, which its finalization emptied: the namespace's
# values are None and the builtins dict is empty. The main interpreter
# imports the module before the destroy, and so holds the functions made in
# the subinterpreter, or after it (tests/support/child_subinterpreter_gone.py).
# CPython 3.13 runs the import entry of the subinterpreter's import in the
# main interpreter instead, so that the state keeps that one's objects.

BINDING_FAILS = ["raised", "TypeError", "pivot() takes at least 4 positional arguments (3 given)",
                 [[lines.DEF_PIVOT, "vornheskal.pivot"]], ""]
ARGUMENTS_PRINTED = "(['k'], 'c', None, 'sum')\n"
# the calls with the objects of a live interpreter in the state
LIVE_CALLS = {
    "binding": BINDING_FAILS,
    "body": ["raised", "TypeError", "'NoneType' object is not subscriptable",
             [[lines.STACK_ROWS, "vornheskal.pivot"]], ARGUMENTS_PRINTED],
    "show": ["returned", "None", "pass\n"],
}


def assert_print_missing(seen, line, name):
    """The call failed at its print with a missing name: the builtins module
    that the state keeps has an empty dict. Whether that reads as
    AttributeError or NameError is the module's choice; a SystemError or a
    crash would be a fault."""
    kind, type_name, message, entries, printed = seen
    assert (kind, entries, printed) == ("raised", [[line, name]], ""), seen
    assert type_name in ("AttributeError", "NameError") and "'print'" in message, seen


@pytest.mark.parametrize("case", [
    # CPython drops its saved copy of the namespace with the subinterpreter,
    # so that the main interpreter's import runs the entry again
    pytest.param("import-after-destroy", id="import-after-destroy"),
    pytest.param("import-before-destroy", id="import-before-destroy"),
    pytest.param("builtins-dropped-after-destroy", id="builtins-kept-by-the-state-alone"),
    pytest.param("printed-before-destroy", id="print-fetched-in-the-subinterpreter"),
])
def test_support_modules_of_a_destroyed_subinterpreter(case):
    seen = last_json(run("subinterpreter_gone", case))
    ran_in = seen.pop("ran_in")
    assert ran_in == ("main" if sys.version_info >= (3, 13) else "subinterpreter")
    # the main interpreter can always import the module
    assert seen.pop("import") == ["imported"]
    if ran_in == "main" or case == "import-after-destroy":
        assert seen == LIVE_CALLS
        return
    if not SHARED_CALLS:
        # the main interpreter holds the subinterpreter's functions, and the
        # state that interpreter's objects
        assert seen == {"binding": refused("pivot"), "body": refused("pivot"),
                        "show": refused("show")}
        return
    assert seen["binding"] == BINDING_FAILS
    if case == "printed-before-destroy":
        # print came from the subinterpreter's builtins while they lived,
        # and writes to the main interpreter's stdout; pd is None
        assert seen["body"] == [
            "raised", "AttributeError", "'NoneType' object has no attribute 'concat'",
            [[lines.STACK_ROWS, "vornheskal.pivot"]], ARGUMENTS_PRINTED]
        assert seen["show"] == LIVE_CALLS["show"]
    else:
        assert_print_missing(seen["body"], lines.PRINT_ARGUMENTS, "vornheskal.pivot")
        assert_print_missing(seen["show"], lines.SHOW_PRINT, "vornheskal.show")


# At shutdown the interpreter empties sys.modules before the object that the
# child keeps is released; its finalizer makes pivot fail at binding and
# writes the entries of that failure.
@pytest.mark.parametrize("keep", ["module-global", "in-a-cycle"])
def test_failure_in_a_finalizer_at_shutdown(keep):
    proc = run("fails_at_exit", keep)
    assert proc.stdout.startswith("set\n"), proc.stdout
    line = proc.stdout.splitlines()[-1]
    assert line.startswith("at exit "), proc.stdout
    message, entries = ast.literal_eval(line[len("at exit "):])
    assert message == "pivot() takes at least 4 positional arguments (3 given)"
    assert entries == [(lines.DEF_PIVOT, "vornheskal.pivot")]


# a function cleared by the collector ------------------------------------------------
#
# A converter that the collector has cleared, but not yet freed, is read from
# a finalizer (tests/support/child_cleared_converter.py).

def test_function_cleared_by_the_collector_stays_readable():
    seen = last_json(run("cleared_converter"))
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
def test_running_a_code_object_raises(statement):
    proc = run("run_code", statement)
    result = last_json(proc)
    kind, *detail = result["outcome"]
    assert kind == "raised", result["outcome"]
    assert detail[0] != "SystemError", detail
    assert "unknown opcode" not in proc.stderr
    # running left the code objects as they were
    assert result["show"] == ["show", "vornheskal", lines.DEF_SHOW, 0, []]
    assert result["pivot"] == ["pivot", "vornheskal", lines.DEF_PIVOT, 7, PIVOT_VARNAMES]
    show_sig, pivot_sig = result["signatures"]
    assert show_sig == "()"
    assert pivot_sig.startswith("(train, test, keys, col, val=None, op='sum', predict_df=")


# the line of a failure ----------------------------------------------------------------
#
# In the statement that stacks the frames, train[cols_sel] succeeds and
# test[cols_sel] raises; the object that train gave is released on the way
# out of the statement, before pivot adds its traceback entry, and its
# release fails other calls of the module (tests/support/child_line_of_failure.py).

@pytest.mark.parametrize("case", [
    pytest.param("finalizer", id="finalizer-fails-another-call"),
    pytest.param("threads", id="other-threads-fail"),
])
def test_entry_names_the_line_of_its_own_failure(case):
    proc = run("line_of_failure", case)
    assert proc.stdout.endswith("ok\n"), proc.stdout


# With the implementation position shown, the three statements of the scoring
# branch that go through the same code (two recode the prediction, one fills
# it) fail in turn, twice over, in one process.
SAME_CODE = (lines.RECODE_ONE, lines.RECODE_ZERO, lines.FILL_MISSING)


@pytest.mark.parametrize("order", [SAME_CODE, SAME_CODE[::-1]], ids=["in-order", "reversed"])
def test_shown_positions_keep_each_statement_line(order):
    seen = last_json(run("shown_positions", json.dumps(list(order))))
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
# builtins has no print and a module __getattr__ instead, and the first fetch
# prints through the module before it returns
# (tests/support/child_print_fetched_twice.py).

def test_print_fetched_during_its_own_fetch_is_cached_once():
    proc = run("print_fetched_twice")
    assert proc.stdout == "ok\n"


# an import retried after a late failure --------------------------------------------
#
# The import fails at its last statement, after show and pivot exist; the
# retry runs the whole set-up again, and the functions of the failed run must
# still work (tests/support/child_import_retry.py).

def test_functions_of_a_failed_import_work_after_the_retry():
    proc = run("import_retry", UID, SCORING_COL, "compare")
    assert last_json(proc) == ["pass\n", None]


# The converter is made with the namespace that the module state holds; the
# collector, run by the converter's allocation, runs the import again, which
# replaces that namespace and releases the old one.
@pytest.mark.skipif(sys.version_info >= (3, 12),
                    reason="CPython 3.12 and later collect between bytecodes, not in an allocation")
def test_converter_keeps_a_namespace_replaced_during_its_allocation():
    proc = run("import_retry", UID, SCORING_COL, "namespace-replaced")
    # the collection ran before the converter existed; the converter got the
    # namespace of the second run, which pivot read before the allocation
    converter_existed, [type_name, names, is_new] = last_json(proc)
    assert converter_existed is False
    assert type_name == "dict" and not is_new, (type_name, is_new)
    assert {"__builtins__", "pd", "sys", "uid", "predict_df"} <= set(names), names
    assert "show" not in names, names


# a foreign class planted as the shared function type ----------------------------------

@pytest.mark.parametrize("base, extra_slots", [
    pytest.param("object", (), id="slots"),
    pytest.param("object", ("__weakref__",), id="slots-and-weakref"),
    pytest.param("Exception", (), id="exception-subclass"),
])
def test_planted_class_of_the_function_size_is_refused(base, extra_slots):
    proc = run("planted_type", base, FUNCTION_SIZE, json.dumps(extra_slots))
    assert last_json(proc) == (
        "shared function type vornheskal_function is not the module's function type")


# an import of the module in a second thread while the first one's runs --------------
#
# The module is in sys.modules before its body has run. A finder on
# sys.meta_path slows the body's import of pandas down, and a second thread
# imports the module meanwhile: it must wait for the first, as for a Python
# module, and get the complete module; the import entry called by hand must
# not leave the module marked as initializing
# (tests/support/child_concurrent_import.py).

@pytest.mark.parametrize("route", ["through-import-system", "through-entry"])
def test_import_in_a_second_thread_waits_for_the_first(route, module_path):
    proc = run("concurrent_import", route, module_path)
    assert proc.stdout == "ok\n"


# runs of the import entry that overlap ------------------------------------------------
#
# One run of the import entry at a time. While a run is in progress, a call of
# the entry from another thread state is refused with ImportError and makes
# nothing: from another thread, from another interpreter, or from the thread
# state of its own in the main interpreter that CPython 3.13 runs a
# subinterpreter's import entry in. A nested call from the same thread state
# runs as before. A failing run releases only the module that it made, and a
# module made by the main interpreter's import is not handed to another
# interpreter that calls the entry. A run is held in its set-up by a module
# __getattr__ on the shared type module, or in its body at its import of
# pandas (tests/support/child_overlapping_imports.py).

BEING_IMPORTED = ["raised", "ImportError",
                  "module 'vornheskal' is being imported in another thread"]
IMPORTED = ["returned", "None", ""]
WORKS = {
    "unbound": [],
    "pivot": ["returned", ["u", "w_values_a_sum", "w_values_b_sum"],
              "(['u'], 'w', None, 'sum')\n"],
    "show": ["returned", "None", "pass\n"],
}
WHOLE = dict(WORKS, **{"own globals": True})
LEGACY_HELD = pytest.mark.skipif(
    sys.version_info >= (3, 13),
    reason="CPython 3.13 runs a subinterpreter's import entry in the main interpreter")


@pytest.mark.parametrize("route, expected", [
    # B comes while A's set-up waits, before A has made its module; A's
    # failure then must not release anything of B's run (with B in its body,
    # that crashes)
    pytest.param("two-threads",
                 {"B held in its body": False, "entered while A runs": False,
                  "A": ["raised", "LookupError", "the look-up fails"], "B": BEING_IMPORTED,
                  "import": IMPORTED, "module": WHOLE},
                 id="second-thread-while-the-set-up-runs"),
    # the outer run fails after the nested one made the module, which stays
    # the module: the next call runs nothing
    pytest.param("nested",
                 {"import": ["raised", "LookupError", "the look-up fails after a nested run"],
                  "next entry call returns it": True, "sys.modules holds it": True,
                  "'../' on sys.path": 1, "module": WHOLE},
                 id="set-up-fails-after-a-nested-run"),
    # a subinterpreter handed the half-built module keeps it in its
    # sys.modules, and its finalization empties the main interpreter's
    # namespace; CPython saves a copy of the namespace that the entry
    # returned, and gives it to the later imports
    pytest.param("main-held",
                 {"subinterpreter": {"import": BEING_IMPORTED}, "import": IMPORTED,
                  "module": WHOLE, "later subinterpreter": {"import": IMPORTED, "unbound": []},
                  "import again": IMPORTED, "module again": WORKS},
                 id="subinterpreter-while-the-main-body-runs"),
    # the main interpreter's import must not take the state over from a
    # subinterpreter's run in progress (once that run is done, and while the
    # subinterpreter lives, CPython 3.11 and 3.12 hand the main interpreter a
    # copy of its namespace without running the entry: the route imports
    # after the destroy)
    pytest.param("subinterpreter-held",
                 {"import": BEING_IMPORTED, "entered while the subinterpreter runs": False,
                  "subinterpreter": {"import": IMPORTED, "unbound": []},
                  "import after destroy": IMPORTED, "module": WHOLE},
                 marks=LEGACY_HELD, id="main-while-a-subinterpreter-body-runs"),
    # the subinterpreter keeps what the entry returns in its sys.modules, as
    # the import system does
    pytest.param("entry-in-subinterpreter",
                 {"subinterpreter": {"entry": [
                     "raised", "ImportError",
                     "module 'vornheskal' was imported in the main interpreter and cannot be "
                     "imported in this interpreter"]},
                  "module": WHOLE},
                 id="entry-in-a-subinterpreter-after-the-main-import"),
])
def test_overlapping_runs_of_the_import_entry(route, expected, module_path):
    assert last_json(run("overlapping_imports", route, module_path)) == expected


# when pivot releases what it holds ----------------------------------------------------
#
# Finalizers see the moment each object of a call goes. The child runs one
# call through the module and through the Python function that the module
# is written from, against the pandas stand-in, with objects that log their
# release (tests/support/child_release_order.py): the two logs must be the
# same, but for the module's traceback entry, after which only pivot's own
# locals go. Each case also names runs of events that must stand together in
# the log: a call's arguments go when it returns, before the next call of
# the statement; at the exit cols_sel goes, then df, then c (the last column
# key of the label loop).

CONCAT_ARGUMENTS = ["concat", "del test[cols_sel]", "del train[cols_sel]",
                    "stacked.reset_index(drop=True)", "del stacked"]
LABELS_SET = ["del iter(table)", "set table.columns"]


def recoded(method, result, n):
    column = "predict #%d" % n
    return ["%s on %s" % (method, column), "del " + column, "set merged['predict']",
            "del %s %s" % (result, column)]


RELEASE_ORDER = [
    # (case, runs of events, what goes after the traceback entry: None when
    # the call returns)
    pytest.param("counts", [
        CONCAT_ARGUMENTS, LABELS_SET,
        ["table.reset_index(inplace=True)", "del cols_sel", "del c1", "returned", "del table"],
    ], None, id="counts"),
    pytest.param("scoring", [
        CONCAT_ARGUMENTS,
        LABELS_SET,
        recoded("replace", "replaced", 1), recoded("replace", "replaced", 2),
        recoded("fillna", "filled", 3), recoded("apply", "converted", 4),
        ["merged.drop", "del merged", "del cols_sel", "del c2", "returned", "del dropped"],
    ], None, id="scoring"),
    # each + of a label drops its operands, the left one first, before the
    # next call
    pytest.param("logging label parts", [
        ["del c0[1]", "del str(c0[1])", "sum 'kind_count_a' + '_'", "del sum 'kind_count_a'",
         "str(op)", "sum 'kind_count_a_' + 'largest'", "del sum 'kind_count_a_'",
         "del str(op)", "del c0"],
    ], None, id="label-parts"),
    # str(op) fails for the first label, with c bound
    pytest.param("label fails", [["str(op)", "del iter(table)", "traceback entry"]],
                 ["del cols_sel", "del table", "del c0"], id="label-fails"),
    pytest.param("scoring test fails", [LABELS_SET],
                 ["del cols_sel", "del table", "del c1"], id="scoring-test-fails"),
    pytest.param("recoding not stored", [recoded("replace", "replaced", 1) + ["traceback entry"]],
                 ["del cols_sel", "del merged", "del c2"], id="recoding-not-stored"),
]


def holds_run(log, events):
    return any(log[i:i + len(events)] == events for i in range(len(log)))


@pytest.mark.parametrize("case, runs, after_entry", RELEASE_ORDER)
def test_pivot_releases_what_it_holds_when_python_does(case, runs, after_entry):
    logs = last_json(run("release_order", case))
    module, python = logs["module"], logs["python"]
    shown = "\n".join(module)
    for events in runs:
        assert holds_run(module, events), "%r not together in\n%s" % (events, shown)
    if after_entry is None:
        assert "traceback entry" not in module, shown
    else:
        entry = module.index("traceback entry")
        assert module[entry + 1:module.index("raised")] == after_entry, shown
    assert [event for event in module if event != "traceback entry"] == python
    assert logs["alive"] == 0
