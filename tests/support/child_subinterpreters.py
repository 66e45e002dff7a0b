"""The module across interpreters, with the pure-Python pandas stand-in as
pandas in each. argv[1], the route:

  "isolated-first"   an isolated subinterpreter (the default of CPython 3.12
                     and 3.13) imports the module first and is refused; the
                     main interpreter imports it while that one lives;
  "legacy-first"     a legacy subinterpreter imports the module first and is
                     destroyed; then the main interpreter imports it;
  "main-first"       the main interpreter imports the module; a legacy
                     subinterpreter imports it (CPython hands it a copy of
                     the main interpreter's namespace), calls pivot, show
                     and the converter of a scoring call, reads and sets
                     attributes of the functions (support.interpreters.
                     attribute_outcomes: pivot's defaults are not made yet,
                     show has no __dict__ yet), and is destroyed.

Each subinterpreter prints one line "sub: <JSON>" of what it saw. Then the
main interpreter imports the module and calls pivot(1), show() and a scoring
pivot, and on the main-first route reads and sets the same attributes; the
last line is JSON of those outcomes.
"""

import gc
import io
import json
import sys
from contextlib import redirect_stdout

from support import fake_pandas
from support.interpreters import attribute_outcomes, create, destroy, outcome, run_string

ROUTE = sys.argv[1]


# What a subinterpreter runs: the import, and the calls that the route asks
# for.
SUB = """
import json, sys
from support import fake_pandas
from support.interpreters import attribute_outcomes, outcome
sys.modules["pandas"] = fake_pandas

seen = {"import": outcome(lambda: __import__("vornheskal") and None)}
if CALLS and "vornheskal" in sys.modules:
    import vornheskal
    seen["pivot"] = outcome(vornheskal.pivot, 1)
    seen["show"] = outcome(vornheskal.show)
    seen["converter"] = outcome(vornheskal.pivot.converter, 2.5)
    seen["attributes"] = attribute_outcomes(vornheskal)
print("sub: " + json.dumps(seen), flush=True)
"""


def in_subinterpreter(interp, calls):
    sys.stdout.flush()
    run_string(interp, "CALLS = %r\n" % calls + SUB)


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


def same(result):
    return result


seen = {"import": outcome(lambda: __import__("vornheskal") and None, show=same)}
import vornheskal  # noqa: E402

seen["pivot"] = outcome(vornheskal.pivot, 1, show=same)
seen["show"] = outcome(vornheskal.show, show=same)
seen["scoring"] = outcome(scoring, vornheskal, show=same)
if ROUTE == "isolated-first":
    destroy(interp)
    gc.collect()
    seen["after destroy"] = outcome(scoring, vornheskal, show=same)
if ROUTE == "main-first":
    seen["attributes"] = attribute_outcomes(vornheskal)
print(json.dumps(seen), flush=True)
