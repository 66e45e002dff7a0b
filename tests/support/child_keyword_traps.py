"""A pivot call whose keyword dict holds a planted key that empties the dict
at its first comparison, once armed.

argv[1] is JSON: {"given": [parameters passed before the key],
"key": [class name, text, (name it hashes like)], "value": ["plain" or
"fresh", text], "after": [parameters passed after the key]}.

pivot looks each parameter up in the dict it is given, as a dict lookup
does, so a lookup that springs the key leaves the later lookups to find what
the dict holds by then. The armed call must give what a Python model of
those lookups gives on the same armed dict, and the unarmed call what a
Python function of the same signature gives. Every value that pivot bound
must stay alive while its body runs, although the emptied dict held the
only other reference. Prints, as JSON, the armed call's error as [type,
message], or null when it returned a frame.
"""

import ctypes
import io
import json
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


PARAMS = ("train", "test", "keys", "col", "val", "op", "predict_df")
REQUIRED = 4
ABSENT = object()


def names(key, name):
    """A key names a parameter when it is a str with the name's characters;
    its own __eq__ is not asked."""
    return isinstance(key, str) and len(key) == len(name) and str.__eq__(key, name)


def modelled_pivot(kwargs):
    """pivot(**kwargs) as pivot binds it: a dict lookup for each parameter
    in order (a failed lookup of a required one counts as missing), the
    optional ones only while keywords remain unmatched, then a pass over
    what the dict holds by then for the keys that remain."""
    slots = [ABSENT] * REQUIRED + [None, "sum", DEFAULT_PREDICT]
    unmatched = len(kwargs)
    for p, name in enumerate(PARAMS):
        if p >= REQUIRED and unmatched <= 0:
            break
        try:
            value = kwargs.get(name, ABSENT)
        except Exception:
            if p >= REQUIRED:
                raise
            value = ABSENT
        if value is ABSENT:
            if p < REQUIRED:
                raise TypeError("pivot() takes at least 4 positional arguments (%d given)" % p)
            continue
        slots[p] = value
        unmatched -= 1
    if unmatched > 0:
        for key, value in list(kwargs.items()):
            matched = [p for p, name in enumerate(PARAMS) if names(key, name)]
            if matched:
                slots[matched[0]] = value
            elif not isinstance(key, str):
                raise TypeError("pivot() keywords must be strings")
            else:
                raise TypeError("pivot() got an unexpected keyword argument '%s'" % key)
    return plain_pivot(*slots)


# Calls an object with a dict of keyword arguments that it gets as it
# stands, not a copy (operator.methodcaller passes its own dict up to
# CPython 3.12 only).
call_with_dict = ctypes.pythonapi.PyObject_Call
call_with_dict.restype = ctypes.py_object
call_with_dict.argtypes = [ctypes.py_object] * 3


def outcome(target, armed):
    """Calls target.pivot with a keyword dict that holds the only references
    to the arguments and the planted key (target None: the model on that
    dict). Returns (printed text, frame or (exception type, message))."""
    train, test = make_frames(30, 5, 0, known_ids=DEFAULT_PREDICT[UID])
    values = dict(train=train, test=test, keys=[fresh(UID)], col=fresh(SCORING_COL))
    del train, test
    kwargs = {name: values.pop(name) for name in CASE["given"]}
    key = make_key()
    kwargs[key] = make_value()
    for name in CASE["after"]:
        kwargs[name] = values.pop(name)
    if armed:
        key.home = kwargs
    del key, values
    if target is None:
        call = lambda: modelled_pivot(kwargs)  # noqa: E731
    elif target is Plain:
        call = lambda: Plain.pivot(**kwargs)  # noqa: E731
    else:
        call = lambda: call_with_dict(target.pivot, (), kwargs)  # noqa: E731
    printed = io.StringIO()
    try:
        with redirect_stdout(printed):
            result = call()
    except Exception as exc:
        result = (type(exc).__name__, str(exc))
    return printed.getvalue(), result


def same(a, b):
    if isinstance(a, pd.DataFrame) and isinstance(b, pd.DataFrame):
        assert_frame_equal(a, b)
        return True
    return a == b


python_text, python = outcome(Plain, armed=False)
calm_text, calm = outcome(vornheskal, armed=False)
# the unarmed call agrees with the Python function: a frame, or the same error type
if isinstance(python, pd.DataFrame):
    assert isinstance(calm, pd.DataFrame), calm
    assert_frame_equal(calm, python)
    assert calm_text == python_text, (calm_text, python_text)
else:
    assert not isinstance(calm, pd.DataFrame) and calm[0] == python[0], (calm, python)
model_text, model = outcome(None, armed=True)
text, hostile = outcome(vornheskal, armed=True)
assert type(hostile) is type(model) and same(hostile, model), (hostile, model)
assert text == model_text, (text, model_text)
print(json.dumps(None if isinstance(hostile, pd.DataFrame) else hostile))
