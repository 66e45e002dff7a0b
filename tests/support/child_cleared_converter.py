"""Reads a converter that the collector has cleared but not yet freed.

The collector clears every object of a cycle in turn; an object still
referenced by a member not cleared yet stays alive, cleared, until that
member's turn. The converter of a scoring call is put in a cycle of its own;
a Keeper, made later (so cleared later), holds it and a Reader that the
Keeper's finalizer makes while the collector runs finalizers. Clearing the
Keeper drops the Reader first, whose finalizer reaches the cleared converter
through a weak reference made at that time and reads it. Prints what each
read gave as JSON."""

import gc
import json
import sys
import weakref

import pandas as pd

import vornheskal
from reference import SCORING_COL, UID, make_frames

FunctionType = type(vornheskal.show)
captured = []
apply = pd.Series.apply


def capturing_apply(self, func, *args, **kwargs):
    if type(func) is FunctionType:
        captured.append(func)
    return apply(self, func, *args, **kwargs)


pd.Series.apply = capturing_apply
vornheskal.pivot(*make_frames(20, 5, 1, known_ids=vornheskal.predict_df[UID]), [UID],
                 SCORING_COL)
pd.Series.apply = apply
[converter] = captured
del captured

READS = {
    "repr": repr,
    "__reduce__": lambda f: f.__reduce__(),
    "call": lambda f: f(2.5),
}
for name in ("__name__", "__qualname__", "__module__", "__doc__", "__globals__", "__code__",
             "__defaults__", "__kwdefaults__", "__annotations__", "__dict__"):
    READS[name] = lambda f, name=name: getattr(f, name)
seen = {}
unraisable = []
sys.unraisablehook = lambda u: unraisable.append(repr(u.exc_value))


class Reader:
    def __init__(self, func):
        self.func = weakref.ref(func)

    def __del__(self):
        func = self.func()
        seen["reached"] = func is not None
        for name, read in READS.items() if func is not None else ():
            try:
                value = read(func)
            except Exception as exc:
                seen[name] = ["raised", type(exc).__name__, str(exc)]
            else:
                seen[name] = ["value", type(value).__name__, repr(value)]


class Keeper:
    def __init__(self, func):
        self.reader = None      # released before the function
        self.func = func
        self.me = self

    def __del__(self):
        self.reader = Reader(self.func)


converter.__dict__["me"] = converter
gc.collect()                    # the converter's cycle moves to the oldest generation
keeper = Keeper(converter)
del converter, keeper
gc.collect()
assert not unraisable, unraisable
print(json.dumps(seen))
