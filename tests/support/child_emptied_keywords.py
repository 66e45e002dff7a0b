"""A caller that passes its own keyword dict to the call (PyObject_Call, as
operator.methodcaller does up to CPython 3.12). An op that empties that dict
drops the caller's references to every argument; the call must keep its
own, as a Python function's parameters do, until it returns. Prints "ok"."""

import ctypes
import weakref

from pandas.testing import assert_frame_equal

import vornheskal
from reference import SCORING_COL, UID, make_frames, pivot_reference
from support.common import fresh

events = []
caller_dict = None
call_with_dict = ctypes.pythonapi.PyObject_Call
call_with_dict.restype = ctypes.py_object
call_with_dict.argtypes = [ctypes.py_object] * 3


class EmptyingOp:
    def __call__(self, values):
        if caller_dict is not None:
            caller_dict.clear()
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
caller_dict = a
del a
result = call_with_dict(vornheskal.pivot, (), caller_dict)
events.append("returned")
assert events.index("op freed") > max(i for i, e in enumerate(events) if e == "str(op)"), events
assert events.index("predict_df freed") < events.index("returned"), events
assert_frame_equal(result, expected)
print("ok")
