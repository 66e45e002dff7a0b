"""Allocation failures cannot crash the module, raise the wrong error, leak
references or leave it in a state that gives wrong results later.

Every sweep runs in fresh interpreters with ``support.fake_pandas`` installed
as ``pandas`` (numpy and pandas themselves do not survive injected allocation
failures); the module's output goes to an ``io.StringIO``. The harness is
``support.sweep``; the children are the scripts ``support/sweep_*.py``.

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

import pytest

from support.common import last_json
from support.runner import run_support_script
from support.sweep import DEBUG_ALLOCATOR, assert_clean, run_classes, run_one, sweep_text


@pytest.fixture
def unhurt_import():
    result = run_one("import", "unhurt")
    assert not result["problems"], result
    return result["fingerprint"]


def test_import_survives_every_failed_allocation(unhurt_import):
    summary = run_classes("import", lambda start, step: (start, step), 0, 1, restart=True)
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
# happen every time (support/sweep_dropped.py): it calls the entry as the
# import system does, then drops the module as the import system does after
# that failure.
def test_import_again_after_the_import_system_dropped_the_module():
    result = run_one("dropped")
    assert result["shown"] == "pass\n" and result["pd"], result
    assert result["predict_df"].startswith("(['用户标识', 'predict'], [[77074, 61888"), result


# the functions ----------------------------------------------------------------
# The module is imported unhurt; a sweep starts with the first call of the
# function in the process (support/sweep_calls.py).
#
# The scoring call with the default prediction frame merges its 2200 rows in
# the stand-in: about 18000 indices, the longest sweep (under a minute on two
# cores, about three under the sanitizers).
FUNCTION_SWEEPS = ["show", "plain", "plain, keywords", "scoring", "scoring, default predictions"]


@pytest.mark.parametrize("name", FUNCTION_SWEEPS)
def test_whole_call_survives_every_failed_allocation(name):
    summary = run_classes("calls", lambda start, step: (name, "whole", start, step),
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
def test_pivot_keeps_references_when_its_own_code_or_pandas_fails(name):
    result = run_one("calls", name, "confined")
    text = ("%s, confined: %d pandas calls raised in turn, %d allocations of the module's code "
            "in %d segments failed in turn" % (name, result["calls"], result["allocations"],
                                               result["segments"]))
    assert_clean(text, result["problems"])


# pivot.__defaults__ -------------------------------------------------------------
# The first read builds and caches the defaults, so a failed read must leave
# nothing behind (the next read builds them again, and predict_df gains no
# reference), and the sweep ends with the first read that succeeds
# (support/sweep_defaults.py).
def test_first_read_of_defaults_survives_every_failed_allocation():
    result = run_one("defaults")
    assert_clean(sweep_text("pivot.__defaults__", result), result["problems"])


# the traceback entry itself -------------------------------------------------------
# A call fails and the module makes its entry: for every allocation on that
# way in turn (each in a fork made before the module made any entry, so that
# the entry's code object is made anew), the outcome is the call's exception
# with the entry, or a MemoryError. When the entry cannot be made (its code
# object, frame or traceback link), the entry is missing and a MemoryError
# is pending instead, with the call's exception as its context
# (support/child_entry_without_memory.py).
ENTRY_OUTCOMES = {"entry", "memory, entry", "entry missing", "after return"}


@pytest.mark.parametrize("call", ["binding", "show"])
def test_entry_that_cannot_be_made_leaves_a_memory_error(call):
    outcomes = last_json(run_support_script("child_entry_without_memory.py", call,
                                            env=DEBUG_ALLOCATOR))
    unexpected = {k: o for k, o in enumerate(outcomes) if o not in ENTRY_OUTCOMES}
    assert not unexpected, outcomes
    # the code object, the frame and the link each failed at least once
    assert outcomes.count("entry missing") >= 3, outcomes
    assert outcomes[-1] == "entry", outcomes
