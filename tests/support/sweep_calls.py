"""Child: a sweep of a call of one of the module's functions, the module
imported unhurt; the sweep starts with the first call in the process.

    sweep_calls.py NAME whole START STEP   whole-operation sweep of k = START,
                                          START + STEP, ...
    sweep_calls.py NAME confined           confined sweep
"""

import sys

from support import fake_pandas, sweep
from support.lines import PLAIN_LINES, SCORING_LINES, SHOW_PRINT, CONVERT
from support.sweep import U, W

sweep.install()
import vornheskal  # noqa: E402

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
PLAIN = {"vornheskal.pivot": PLAIN_LINES}
SCORING = {"vornheskal.pivot": SCORING_LINES, "vornheskal.pivot.lambda": {CONVERT}}
OPERATIONS = {
    "show": (lambda: vornheskal.show(), {"vornheskal.show": {SHOW_PRINT}}, repr),
    "plain": (lambda: vornheskal.pivot(train, test, keys, col), PLAIN, sweep.snapshot),
    "plain, keywords": (
        lambda: vornheskal.pivot(train, test, keys=keys, col=col, val=val, op=op_name),
        PLAIN, sweep.snapshot),
    "scoring": (lambda: vornheskal.pivot(train, test, keys, W, predict_df=small_predictions),
                SCORING, sweep.snapshot),
    "scoring, default predictions": (lambda: vornheskal.pivot(train, test, keys, W),
                                     SCORING, sweep.snapshot),
}
name, kind = sys.argv[1:3]
operation, allowed, describe = OPERATIONS[name]
if kind == "confined":
    sweep.confined_sweep(operation, watched, allowed, sweep.PIVOT_CALLS, describe)
else:
    start, step = map(int, sys.argv[3:])
    # show runs no stand-in code: its reference counts are checked here too
    sweep.sweep(operation, watched, allowed, sweep.PIVOT_CALLS, start, step, describe,
                strict=name == "show")
