"""The module across interpreters, with the pure-Python pandas stand-in as
pandas in each. argv[1], the route:

  "isolated-first"   an isolated subinterpreter (the default of CPython 3.12
                     and 3.13) imports the module first and is refused; the
                     main interpreter imports it while that one lives;
  "legacy-first"     a legacy subinterpreter imports the module first and is
                     destroyed; then the main interpreter imports it;
  "main-first"       the main interpreter imports the module; a legacy
                     subinterpreter imports it (CPython hands it a copy of
                     the main interpreter's namespace) and calls pivot,
                     show and the converter of a scoring call, and is
                     destroyed.

Each subinterpreter prints one line "sub: <JSON>" of what it saw. Then the
main interpreter imports the module and calls pivot(1), show() and a scoring
pivot; the last line is JSON of those outcomes.
"""

import gc
import io
import json
import os
import sys
from contextlib import redirect_stdout

from support import fake_pandas
from support.common import module_entries

try:
    import _interpreters  # 3.13
except ImportError:
    _interpreters = None
    import _xxsubinterpreters

ROUTE = sys.argv[1]


def create(kind):
    if _interpreters is not None:
        return _interpreters.create(kind)
    if sys.version_info >= (3, 12):
        return _xxsubinterpreters.create(isolated=(kind == "isolated"))
    return _xxsubinterpreters.create()  # 3.11 has legacy ones only


def run_string(interp, code):
    if _interpreters is not None:
        failure = _interpreters.exec(interp, code)
        if failure is not None:
            raise RuntimeError("the subinterpreter failed: %s" % (failure,))
    else:
        _xxsubinterpreters.run_string(interp, code)


def destroy(interp):
    (_interpreters or _xxsubinterpreters).destroy(interp)


# What a subinterpreter runs: outcome() as below, the import, and the calls
# that the route asks for.
SUB = """
import io, json, sys
from contextlib import redirect_stdout
from support import fake_pandas
from support.common import module_entries
sys.modules["pandas"] = fake_pandas

def outcome(call):
    printed = io.StringIO()
    try:
        with redirect_stdout(printed):
            result = call()
    except Exception as exc:
        return ["raised", type(exc).__name__, str(exc), module_entries(exc), printed.getvalue()]
    return ["returned", repr(result), printed.getvalue()]

seen = {"import": outcome(lambda: __import__("vornheskal") and None)}
if CALLS and "vornheskal" in sys.modules:
    import vornheskal
    seen["pivot"] = outcome(lambda: vornheskal.pivot(1))
    seen["show"] = outcome(vornheskal.show)
    seen["converter"] = outcome(lambda: vornheskal.pivot.converter(2.5))
print("sub: " + json.dumps(seen), flush=True)
"""


def in_subinterpreter(interp, calls):
    sys.stdout.flush()
    run_string(interp, "CALLS = %r\n" % calls + SUB)


def outcome(call):
    printed = io.StringIO()
    try:
        with redirect_stdout(printed):
            result = call()
    except Exception as exc:
        return ["raised", type(exc).__name__, str(exc), module_entries(exc), printed.getvalue()]
    return ["returned", result, printed.getvalue()]


sys.modules["pandas"] = fake_pandas
U, W = "用户标识", "星期几-行为类型"
train = fake_pandas.DataFrame({U: [77074, 4870, 5], W: ["1-2", "5-6", "1-2"]})


def scoring(vornheskal):
    frame = vornheskal.pivot(train, train, [U], W)
    return [frame.columns, frame[W + "_values_5-6_sum"].tolist()]


if ROUTE == "isolated-first":
    interp = create("isolated")
    in_subinterpreter(interp, calls=False)
elif ROUTE == "legacy-first":
    interp = create("legacy")
    in_subinterpreter(interp, calls=False)
    destroy(interp)
    gc.collect()
else:
    import vornheskal
    # the converter of a scoring call, where the subinterpreter's copy of
    # the namespace reaches it
    apply = fake_pandas.Series.apply
    fake_pandas.Series.apply = lambda self, func: (
        setattr(vornheskal.pivot, "converter", func) or apply(self, func))
    with redirect_stdout(io.StringIO()):
        scoring(vornheskal)
    fake_pandas.Series.apply = apply
    del vornheskal
    interp = create("legacy")
    in_subinterpreter(interp, calls=True)
    destroy(interp)
    gc.collect()

seen = {"import": outcome(lambda: __import__("vornheskal") and None)}
import vornheskal  # noqa: E402

seen["pivot"] = outcome(lambda: vornheskal.pivot(1))
seen["show"] = outcome(vornheskal.show)
seen["scoring"] = outcome(lambda: scoring(vornheskal))
if ROUTE == "isolated-first":
    destroy(interp)
    gc.collect()
    seen["after destroy"] = outcome(lambda: scoring(vornheskal))
print(json.dumps(seen), flush=True)
if sys.version_info[:2] == (3, 12) and ROUTE != "isolated-first":
    # CPython 3.12 crashes at exit after a subinterpreter that imported a
    # single-phase module is destroyed (its own _testsinglephase too).
    os._exit(0)
