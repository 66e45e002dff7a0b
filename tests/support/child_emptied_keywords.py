"""operator.methodcaller passes its own keyword dict to the call, and
gc.get_referents reaches that dict from Python. An op that empties it drops
the caller's references to every argument; the call must keep its own, as a
Python function's parameters do, until it returns. Prints "ok"."""

import gc
import operator
import weakref

from pandas.testing import assert_frame_equal

import vornheskal
from reference import SCORING_COL, UID, make_frames, pivot_reference
from support.common import fresh

events = []
caller = None


class EmptyingOp:
    def __call__(self, values):
        for referent in gc.get_referents(caller) if caller else ():
            if isinstance(referent, dict):
                referent.clear()
        return len(values)

    def __str__(self):
        events.append("str(op)")
        return "emptying"

    def __repr__(self):
        return "EmptyingOp()"

    def __del__(self):
        events.append("op freed")


def make_args():
    train, test = make_frames(30, 5, 0, known_ids=vornheskal.predict_df[UID])
    return dict(train=train, test=test, keys=[fresh(UID)], col=fresh(SCORING_COL),
                op=EmptyingOp(), predict_df=vornheskal.predict_df.copy())


a = make_args()
expected = pivot_reference(echo=False, **a)
del a
events.clear()

a = make_args()
weakref.finalize(a["predict_df"], events.append, "predict_df freed")
caller = operator.methodcaller("pivot", **a)
del a
result = caller(vornheskal)
events.append("returned")
assert events.index("op freed") > max(i for i, e in enumerate(events) if e == "str(op)"), events
assert events.index("predict_df freed") < events.index("returned"), events
assert_frame_equal(result, expected)
print("ok")
