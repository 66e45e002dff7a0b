"""A pivot call through operator.methodcaller whose keyword dict holds a
planted key that empties the dict at its first comparison, once armed.

argv[1] is JSON: {"given": [parameters passed before the key],
"key": [class name, text, (name it hashes like)], "value": ["plain" or
"fresh", text], "after": [parameters passed after the key]}. The armed call
must give what the unarmed call gives, and the unarmed call what a Python
function of the same signature gives. Prints "ok".
"""

import gc
import io
import json
import operator
import sys
from contextlib import redirect_stdout

import pandas as pd
from pandas.testing import assert_frame_equal

import vornheskal
from reference import SCORING_COL, UID, make_frames, pivot_reference
from support.common import fresh

CASE = json.loads(sys.argv[1])
DEFAULT_PREDICT = vornheskal.predict_df


class Trap:
    """Empties the dict it was planted in at its first comparison once armed."""
    home = None

    def spring(self):
        home, self.home = self.home, None
        if home is not None:
            home.clear()


class CollidingKey(Trap):
    """Not a str: hashes like a parameter name and equals nothing."""

    def __init__(self, name):
        self.name = name

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        self.spring()
        return False


class TrapText(str, Trap):
    """A str key that compares as a str once it has sprung."""
    __hash__ = str.__hash__

    def __eq__(self, other):
        self.spring()
        return str.__eq__(self, other)


class HashedAs(TrapText):
    """A str key that hashes like another parameter's name."""

    def __new__(cls, text, hashed_as):
        self = super().__new__(cls, text)
        self.hashed_as = hashed_as
        return self

    def __hash__(self):
        return hash(self.hashed_as)


KEYS = {"CollidingKey": CollidingKey, "TrapText": TrapText, "HashedAs": HashedAs}


def make_key():
    kind, *args = CASE["key"]
    return KEYS[kind](*args)


def make_value():
    kind, text = CASE["value"]
    return fresh(text) if kind == "fresh" else text


def plain_pivot(train, test, keys, col, val=None, op="sum", predict_df=DEFAULT_PREDICT):
    print((keys, col, val, op))
    return pivot_reference(train, test, keys, col, val, op, predict_df)


class Plain:
    pivot = staticmethod(plain_pivot)


def outcome(target, armed):
    """Calls target.pivot through a methodcaller whose dict holds the only
    references to the arguments and the planted key. Returns (printed text,
    frame or (exception type, message))."""
    train, test = make_frames(30, 5, 0, known_ids=DEFAULT_PREDICT[UID])
    values = dict(train=train, test=test, keys=[fresh(UID)], col=fresh(SCORING_COL))
    del train, test
    caller = operator.methodcaller("pivot", **{name: values.pop(name) for name in CASE["given"]})
    [stored] = [r for r in gc.get_referents(caller) if type(r) is dict]
    key = make_key()
    stored[key] = make_value()
    for name in CASE["after"]:
        stored[name] = values.pop(name)
    if armed:
        key.home = stored
    del stored, key, values
    printed = io.StringIO()
    try:
        with redirect_stdout(printed):
            result = caller(target)
    except Exception as exc:
        result = (type(exc).__name__, str(exc))
    return printed.getvalue(), result


def same(a, b):
    if isinstance(a, pd.DataFrame) and isinstance(b, pd.DataFrame):
        assert_frame_equal(a, b)
        return True
    return a == b


python_text, python = outcome(Plain, armed=True)
calm_text, calm = outcome(vornheskal, armed=False)
# the unarmed call agrees with the Python function: a frame, or the same error type
if isinstance(python, pd.DataFrame):
    assert isinstance(calm, pd.DataFrame), calm
    assert_frame_equal(calm, python)
    assert calm_text == python_text, (calm_text, python_text)
else:
    assert not isinstance(calm, pd.DataFrame) and calm[0] == python[0], (calm, python)
text, hostile = outcome(vornheskal, armed=True)
assert type(hostile) is type(calm) and same(hostile, calm), (hostile, calm)
assert text == calm_text, (text, calm_text)
print("ok")
