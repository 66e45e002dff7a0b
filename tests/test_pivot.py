"""vornheskal.pivot as a computation: results, argument binding, the
traceback entry of each failing statement, reference counts and memory
growth."""

import builtins
import contextlib
import sys
import traceback
import tracemalloc
import types
import warnings
from pathlib import Path

import pandas as pd
import pytest
from pandas.testing import assert_frame_equal

import vornheskal
from reference import COUNT_COL, SCORE_TARGET, SCORING_COL, UID, pivot_reference
from support import lines
from support.common import fresh, module_summaries, settle

# The frame bound as pivot's default at import, before any test touches the
# module namespace.
DEFAULT_PREDICT = vornheskal.predict_df

KIND = "kind"
THIS_FILE = str(Path(__file__).resolve())
PANDAS_DIR = Path(pd.__file__).resolve().parent
INPLACE_MESSAGE = "The inplace keyword in DataFrame.reset_index is deprecated"

# In vornheskal.predict_df user 4870 has predict 1 and user 77074 predict 0;
# user 1 is absent.
TRAIN_ROWS = {
    UID: [4870, 77074, 1, 4870, 77074],
    SCORING_COL: ["1-2", "5-6", "1-2", "3-4", "1-2"],
    COUNT_COL: [3, 5, 2, 7, 1],
    KIND: ["a", "b", "a", "a", "b"],
}
TEST_ROWS = {
    UID: [1, 77074, 4870],
    SCORING_COL: ["3-4", "1-2", "1-2"],
    COUNT_COL: [1, 4, 3],
    KIND: ["b", "a", "b"],
}


def label(col, value_col, category, op):
    return "%s_%s_%s_%s" % (col, value_col, category, op)


def scoring_label(category):
    return label(SCORING_COL, "values", category, "sum")


def largest(series):
    return series.max()


class Largest:
    """A callable aggregation whose str() is short and readable."""

    def __call__(self, series):
        return series.max()

    def __str__(self):
        return "largest"


def columns_as_lists(frame):
    return {c: frame[c].tolist() for c in frame.columns}


@pytest.fixture
def frames():
    return pd.DataFrame(TRAIN_ROWS), pd.DataFrame(TEST_ROWS)


def call_pivot(train, test, keys, col, **optional):
    return vornheskal.pivot(train, test, keys, col, **optional)


def tuple_line(keys, col, val=None, op="sum"):
    return repr((keys, col, val, op)) + "\n"


# --------------------------------------------------------------------------
# Results
#
# Each case returns the keyword arguments after train/test and the expected
# columns as lists, counted by hand from TRAIN_ROWS and TEST_ROWS (and, for
# one case, the columns pandas 2.2 adds).  Rows come sorted by the keys:
# users 1, 4870, 77074.

def case_scoring_counts():
    return dict(keys=[UID], col=SCORING_COL), {
        UID: [1, 4870, 77074],
        scoring_label("1-2"): [1, 2, 2],
        scoring_label("3-4"): [1, 1, 0],
        # the "5-6" counts (0, 0, 1) replaced by the recoded predictions
        SCORE_TARGET: [0, 10, -1],
    }


def case_scoring_with_equal_column_name():
    # compared by value: a distinct string object still selects the branch
    return dict(keys=[UID], col=fresh(SCORING_COL)), case_scoring_counts()[1]


def case_category_counts():
    return dict(keys=[UID], col=KIND), {
        UID: [1, 4870, 77074],
        label(KIND, "values", "a", "sum"): [1, 2, 1],
        label(KIND, "values", "b", "sum"): [1, 1, 2],
    }


def case_value_column():
    return dict(keys=[UID], col=KIND, val=COUNT_COL), {
        UID: [1, 4870, 77074],
        label(KIND, COUNT_COL, "a", "sum"): [2, 10, 4],
        label(KIND, COUNT_COL, "b", "sum"): [1, 3, 6],
    }


def case_value_column_mean():
    return dict(keys=[UID], col=KIND, val=COUNT_COL, op="mean"), {
        UID: [1, 4870, 77074],
        label(KIND, COUNT_COL, "a", "mean"): [2.0, 5.0, 4.0],
        label(KIND, COUNT_COL, "b", "mean"): [1.0, 3.0, 3.0],
    }


def case_int_category():
    return dict(keys=[UID], col=COUNT_COL), {
        UID: [1, 4870, 77074],
        label(COUNT_COL, "values", 1, "sum"): [1, 0, 1],
        label(COUNT_COL, "values", 2, "sum"): [1, 0, 0],
        label(COUNT_COL, "values", 3, "sum"): [0, 2, 0],
        label(COUNT_COL, "values", 4, "sum"): [0, 0, 1],
        label(COUNT_COL, "values", 5, "sum"): [0, 0, 1],
        label(COUNT_COL, "values", 7, "sum"): [0, 1, 0],
    }


def case_function_op():
    return dict(keys=[UID], col=KIND, val=COUNT_COL, op=largest), {
        UID: [1, 4870, 77074],
        label(KIND, COUNT_COL, "a", str(largest)): [2, 7, 4],
        label(KIND, COUNT_COL, "b", str(largest)): [1, 3, 5],
    }


def case_callable_object_op():
    return dict(keys=[UID], col=KIND, val=COUNT_COL, op=Largest()), {
        UID: [1, 4870, 77074],
        "kind_次数_a_largest": [2, 7, 4],
        "kind_次数_b_largest": [1, 3, 5],
    }


def case_two_keys_scoring():
    return dict(keys=[UID, KIND], col=SCORING_COL), {
        UID: [1, 1, 4870, 4870, 77074, 77074],
        KIND: ["a", "b", "a", "b", "a", "b"],
        scoring_label("1-2"): [1, 0, 1, 1, 1, 1],
        scoring_label("3-4"): [0, 1, 1, 0, 0, 0],
        SCORE_TARGET: [0, 0, 10, 10, -1, -1],
    }


def case_col_among_keys():
    # cols_sel is keys itself; pandas accepts the column as index and columns
    return dict(keys=[UID, KIND], col=KIND), {
        UID: [1, 1, 4870, 4870, 77074, 77074],
        KIND: ["a", "b", "a", "b", "a", "b"],
        label(KIND, "values", "a", "sum"): [1, 0, 2, 0, 1, 0],
        label(KIND, "values", "b", "sum"): [0, 1, 0, 1, 0, 2],
    }


def case_col_among_keys_with_value():
    # pandas 2.2 also aggregates the "values" column here, pandas 3 does not:
    # only the 次数 columns are counted by hand
    return dict(keys=[UID, KIND], col=KIND, val=COUNT_COL), {
        UID: [1, 1, 4870, 4870, 77074, 77074],
        KIND: ["a", "b", "a", "b", "a", "b"],
        label(KIND, COUNT_COL, "a", "sum"): [2, 0, 10, 0, 4, 0],
        label(KIND, COUNT_COL, "b", "sum"): [0, 1, 0, 3, 0, 6],
    }, {label(KIND, "values", "a", "sum"), label(KIND, "values", "b", "sum")}


def case_scoring_with_value_column():
    # the "5-6" column is labelled with 次数, so the score column is added
    return dict(keys=[UID], col=SCORING_COL, val=COUNT_COL), {
        UID: [1, 4870, 77074],
        label(SCORING_COL, COUNT_COL, "1-2", "sum"): [2, 6, 5],
        label(SCORING_COL, COUNT_COL, "3-4", "sum"): [1, 7, 0],
        label(SCORING_COL, COUNT_COL, "5-6", "sum"): [0, 0, 5],
        SCORE_TARGET: [0, 10, -1],
    }


def case_caller_predictions():
    predict_df = pd.DataFrame({UID: [1, 4870, 99], "predict": [1, 0, 1]})
    return dict(keys=[UID], col=SCORING_COL, predict_df=predict_df), {
        UID: [1, 4870, 77074],
        scoring_label("1-2"): [1, 2, 2],
        scoring_label("3-4"): [1, 1, 0],
        SCORE_TARGET: [10, -1, 0],
    }


def case_caller_predictions_with_extra_column_and_repeats():
    predict_df = pd.DataFrame({UID: [4870, 4870, 77074], "predict": [1, 0, 1],
                               "note": ["p", "q", "r"]})
    return dict(keys=[UID], col=SCORING_COL, predict_df=predict_df), {
        UID: [1, 4870, 4870, 77074],
        scoring_label("1-2"): [1, 2, 2, 2],
        scoring_label("3-4"): [1, 1, 1, 0],
        SCORE_TARGET: [0, 10, -1, 10],
        "note": [float("nan"), "p", "q", "r"],
    }


RESULT_CASES = [
    case_scoring_counts,
    case_scoring_with_equal_column_name,
    case_category_counts,
    case_value_column,
    case_value_column_mean,
    case_int_category,
    case_function_op,
    case_callable_object_op,
    case_two_keys_scoring,
    case_col_among_keys,
    case_col_among_keys_with_value,
    case_scoring_with_value_column,
    case_caller_predictions,
    case_caller_predictions_with_extra_column_and_repeats,
]


def assert_columns(result, expected, may_add=()):
    """The columns named in expected, in that order, hold those values; the
    result has no other column except those in may_add."""
    assert [c for c in result.columns if c not in expected and c not in may_add] == []
    assert [c for c in result.columns if c in expected] == list(expected)
    got = columns_as_lists(result)
    for name, values in expected.items():
        assert len(got[name]) == len(values), name
        for g, e in zip(got[name], values):
            assert g == e or (pd.isna(g) and pd.isna(e)), (name, got[name], values)


@pytest.mark.parametrize("case", RESULT_CASES, ids=lambda c: c.__name__[5:])
def test_result_matches_pandas_and_hand_counts(case, frames, capsys):
    train, test = frames
    kwargs, expected, *may_add = case()
    keys = kwargs["keys"]
    keys_before = list(keys)

    result = vornheskal.pivot(train, test, **kwargs)

    assert capsys.readouterr().out == tuple_line(
        keys, kwargs["col"], kwargs.get("val"), kwargs.get("op", "sum"))
    ref_kwargs = dict(kwargs)
    ref_kwargs.setdefault("predict_df", DEFAULT_PREDICT)
    assert_frame_equal(result, pivot_reference(train, test, **ref_kwargs))
    assert_columns(result, expected, *may_add)
    assert "predict" not in result.columns
    # keys is read, never extended in place
    assert keys == keys_before
    # the inputs are left as they were
    assert_frame_equal(train, pd.DataFrame(TRAIN_ROWS))
    assert_frame_equal(test, pd.DataFrame(TEST_ROWS))


def test_score_column_added_when_no_5_6_category(frames):
    train, test = frames
    train = train[train[SCORING_COL] != "5-6"].reset_index(drop=True)

    result = vornheskal.pivot(train, test, [UID], SCORING_COL)

    assert_frame_equal(result, pivot_reference(train, test, [UID], SCORING_COL,
                                               predict_df=DEFAULT_PREDICT))
    assert_columns(result, {
        UID: [1, 4870, 77074],
        scoring_label("1-2"): [1, 2, 2],
        scoring_label("3-4"): [1, 1, 0],
        SCORE_TARGET: [0, 10, -1],
    })


def test_equal_labels_are_both_kept():
    # categories 1 and "1" give the same label text twice
    train = pd.DataFrame({UID: [1, 2, 2], "c": pd.Series([1, "1", 1], dtype=object)})
    test = train.iloc[:0]

    result = vornheskal.pivot(train, test, [UID], "c")

    assert_frame_equal(result, pivot_reference(train, test, [UID], "c"))
    assert list(result.columns) == [UID, "c_values_1_sum", "c_values_1_sum"]
    assert result.values.tolist() == [[1, 1, 0], [2, 1, 1]]


@pytest.mark.parametrize("col, columns", [
    (COUNT_COL, [UID]),
    (SCORING_COL, [UID, SCORE_TARGET]),
], ids=["count", "scoring"])
def test_empty_frames_give_no_category_columns(frames, col, columns):
    # pandas 2.2 and 3 both give a frame of the keys alone (plus the score)
    train, test = (f.iloc[:0] for f in frames)

    result = vornheskal.pivot(train, test, [UID], col)

    assert_frame_equal(result, pivot_reference(train, test, [UID], col,
                                               predict_df=DEFAULT_PREDICT))
    assert list(result.columns) == columns and len(result) == 0


def test_scoring_branch_warns_like_python(frames):
    """The module may warn about reset_index(inplace=True) and nothing else;
    the same pandas calls written in Python warn about nothing."""
    train, test = frames
    with warnings.catch_warnings(record=True) as module_warnings:
        warnings.simplefilter("always")
        vornheskal.pivot(train, test, [UID], SCORING_COL)
    with warnings.catch_warnings(record=True) as python_warnings:
        warnings.simplefilter("always")
        pivot_reference(train, test, [UID], SCORING_COL, predict_df=DEFAULT_PREDICT)

    unexpected = [(w.category.__name__, str(w.message).splitlines()[0])
                  for w in module_warnings if INPLACE_MESSAGE not in str(w.message)]
    assert python_warnings == []
    assert unexpected == []


# --------------------------------------------------------------------------
# The default prediction frame and the module namespace


def test_rebinding_module_predict_df_keeps_default(frames, monkeypatch):
    train, test = frames
    other = pd.DataFrame({UID: [1, 4870, 77074], "predict": [1, 1, 1]})
    monkeypatch.setattr(vornheskal, "predict_df", other)

    result = vornheskal.pivot(train, test, [UID], SCORING_COL)

    assert result[SCORE_TARGET].tolist() == [0, 10, -1]


def test_reassigned_defaults_are_not_used(frames, monkeypatch, capsys):
    train, test = frames
    other = pd.DataFrame({UID: [1, 4870, 77074], "predict": [1, 1, 1]})
    monkeypatch.setattr(vornheskal.pivot, "__defaults__", (COUNT_COL, "count", other))

    result = vornheskal.pivot(train, test, [UID], SCORING_COL)

    assert capsys.readouterr().out == tuple_line([UID], SCORING_COL)
    assert_frame_equal(result, pivot_reference(train, test, [UID], SCORING_COL,
                                               predict_df=DEFAULT_PREDICT))


def test_in_place_change_of_default_frame_is_seen(frames):
    train, test = frames
    row = DEFAULT_PREDICT.index[DEFAULT_PREDICT[UID] == 77074]
    assert DEFAULT_PREDICT.loc[row, "predict"].tolist() == [0]
    try:
        DEFAULT_PREDICT.loc[row, "predict"] = 1
        result = vornheskal.pivot(train, test, [UID], SCORING_COL)
    finally:
        DEFAULT_PREDICT.loc[row, "predict"] = 0
    assert result[SCORE_TARGET].tolist() == [0, 10, 10]
    assert DEFAULT_PREDICT.loc[row, "predict"].tolist() == [0]


def test_uid_is_read_from_the_namespace_at_the_call(monkeypatch):
    monkeypatch.setattr(vornheskal, "uid", "user")
    train = pd.DataFrame({"user": [5, 6, 5], SCORING_COL: ["1-2", "5-6", "5-6"]})
    predict_df = pd.DataFrame({"user": [5, 6], "predict": [0, 1]})

    result = vornheskal.pivot(train, train.iloc[:0], ["user"], SCORING_COL,
                              predict_df=predict_df)

    assert columns_as_lists(result) == {
        "user": [5, 6],
        scoring_label("1-2"): [1, 0],
        SCORE_TARGET: [-1, 10],
    }


def test_count_branch_does_not_need_uid(frames, monkeypatch):
    train, test = frames
    monkeypatch.delattr(vornheskal, "uid")
    result = vornheskal.pivot(train, test, [UID], KIND)
    assert_frame_equal(result, pivot_reference(train, test, [UID], KIND))


class RecordingPandas:
    """Stands in for pandas in the module namespace; forwards to pandas and
    records each call."""

    def __init__(self):
        self.calls = []

    def __getattr__(self, name):
        real = getattr(pd, name)

        def forward(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            return real(*args, **kwargs)

        return forward


@pytest.mark.parametrize("where", ["module", "builtins"])
def test_pd_is_looked_up_at_each_call(frames, monkeypatch, where):
    train, test = frames
    recorder = RecordingPandas()
    keys, predict_df = [UID], DEFAULT_PREDICT.iloc[:50]
    if where == "module":
        monkeypatch.setattr(vornheskal, "pd", recorder)
    else:
        monkeypatch.delattr(vornheskal, "pd")
        monkeypatch.setattr(builtins, "pd", recorder, raising=False)

    result = vornheskal.pivot(train, test, keys, SCORING_COL, None, "sum", predict_df)

    assert [name for name, _, _ in recorder.calls] == ["concat", "pivot_table", "merge"]
    (_, concat_args, concat_kw), (_, pivot_args, pivot_kw), (_, merge_args, merge_kw) = \
        recorder.calls
    assert len(concat_args) == 1 and concat_kw == {"axis": 0}
    assert [list(f.columns) for f in concat_args[0]] == [[UID, SCORING_COL]] * 2
    assert len(pivot_args) == 1
    assert pivot_kw == {"index": keys, "values": ["values"], "columns": [SCORING_COL],
                        "aggfunc": "sum", "fill_value": 0}
    assert pivot_kw["index"] is keys
    assert len(merge_args) == 2 and merge_args[1] is predict_df
    assert merge_kw == {"on": UID, "how": "left"}
    assert_frame_equal(result, pivot_reference(train, test, keys, SCORING_COL,
                                               predict_df=predict_df))


class _StrMeta(type):
    def __instancecheck__(cls, obj):
        return isinstance(obj, _REAL_STR)

    def __subclasscheck__(cls, sub):
        return issubclass(sub, _REAL_STR)


_REAL_STR = str


class _ReboundStr(str, metaclass=_StrMeta):
    """Acts as str for everybody except on Largest instances, where it gives
    a text that would show in a label."""

    def __new__(cls, *args, **kwargs):
        if args and isinstance(args[0], Largest):
            return "REBOUND"
        return _REAL_STR(*args, **kwargs)


@pytest.mark.parametrize("where", ["builtins", "module"])
def test_rebinding_str_changes_no_label(frames, where):
    train, test = frames
    op = Largest()
    expected = pivot_reference(train, test, [UID], KIND, COUNT_COL, op)
    target = builtins if where == "builtins" else vornheskal
    saved = target.__dict__.get("str", None)
    target.str = _ReboundStr
    try:
        result = vornheskal.pivot(train, test, [UID], KIND, COUNT_COL, op)
    finally:
        if saved is None:
            del target.str
        else:
            target.str = saved
    assert builtins.str is _REAL_STR and "str" not in vornheskal.__dict__
    assert_frame_equal(result, expected)
    assert list(result.columns)[1:] == ["kind_次数_a_largest", "kind_次数_b_largest"]


# --------------------------------------------------------------------------
# Argument binding

MISSING = object()


def pivot_entries(exc, name="vornheskal.pivot"):
    """The frame summaries of the module's entries named name."""
    return [fs for fs in module_summaries(exc) if fs.name == name]


@pytest.fixture
def call_args(frames):
    train, test = frames
    return types.SimpleNamespace(T=train, t=test, K=[UID], C=SCORING_COL,
                                 P=DEFAULT_PREDICT.iloc[:10])


def _resolve(ns, value):
    if isinstance(value, str) and len(value) == 1 and value in "TtKCP":
        return getattr(ns, value)
    return value


AT_LEAST = "pivot() takes at least 4 positional arguments (%d given)"
AT_MOST = "pivot() takes at most 7 positional arguments (%d given)"
UNEXPECTED = "pivot() got an unexpected keyword argument '%s'"
MULTIPLE = "pivot() got multiple values for keyword argument '%s'"
NOT_STRINGS = "pivot() keywords must be strings"

class RehashedText(str):
    """A str whose hash is not its characters' hash."""

    def __hash__(self):
        return hash("other " + self)

    __eq__ = str.__eq__


class HashedLike(str):
    """A str key with its own characters that hashes like name and equals
    everything."""

    def __new__(cls, text, name):
        self = super().__new__(cls, text)
        self.name = name
        return self

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        return True


class EqualsName:
    """Not a str: hashes like name and equals it."""

    def __init__(self, name):
        self.name = name

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        return other == self.name

    def __repr__(self):
        return "EqualsName(%r)" % self.name


BINDING_ERRORS = [
    # (positional, keywords, message); one-letter strings stand for the
    # call_args fixture's attributes
    pytest.param((), {}, AT_LEAST % 0, id="nothing"),
    pytest.param(("T", "t", "K"), {}, AT_LEAST % 3, id="three"),
    pytest.param(("T", "t", "K", "C", None, "sum", "P", 1), {}, AT_MOST % 8, id="eight"),
    pytest.param(("T", "t", "K", "C", None, "sum", "P", 1, 2), {"op": "sum"}, AT_MOST % 9,
                 id="nine-and-keyword"),
    pytest.param(("T",), {}, AT_LEAST % 1, id="one"),
    pytest.param(("T",), {"keys": "K", "col": "C"}, AT_LEAST % 1, id="test-missing"),
    pytest.param((), {"train": "T", "keys": "K", "col": "C"}, AT_LEAST % 1,
                 id="test-missing-train-by-keyword"),
    pytest.param((), {"test": "t", "keys": "K", "col": "C"}, AT_LEAST % 0,
                 id="train-missing"),
    pytest.param(("T", "t"), {"col": "C", "val": None}, AT_LEAST % 2, id="keys-missing"),
    pytest.param(("T", "t", "K"), {"xyz": 1}, AT_LEAST % 3,
                 id="col-missing-before-unknown-keyword"),
    pytest.param(("T", "t", "K"), {"op": "sum", "predict_df": "P"}, AT_LEAST % 3,
                 id="col-missing-optionals-given"),
    pytest.param(("T", "t", "K", "C"), {"xyz": 1}, UNEXPECTED % "xyz", id="unknown"),
    pytest.param(("T", "t"), {"keys": "K", "col": "C", "predict_df": "P", "zzz": 0},
                 UNEXPECTED % "zzz", id="unknown-after-keyword-requireds"),
    pytest.param(("T", "t", "K", "C", None, "sum", "P"), {"xyz": 1}, UNEXPECTED % "xyz",
                 id="seven-and-unknown"),
    pytest.param(("T", "t", "K", "C"), {"train": "T"}, MULTIPLE % "train", id="train-twice"),
    pytest.param(("T", "t", "K", "C"), {"col": "C"}, MULTIPLE % "col", id="col-twice"),
    pytest.param(("T", "t", "K", "C", None), {"val": None}, MULTIPLE % "val", id="val-twice"),
    pytest.param(("T", "t", "K", "C", None, "sum", "P"), {"op": "sum"}, MULTIPLE % "op",
                 id="op-twice"),
    pytest.param(("T", "t", "K", "C"), {1: 2}, NOT_STRINGS, id="int-keyword"),
    pytest.param(("T", "t", "K", "C"), {"xyz": 1, "train": "T"}, UNEXPECTED % "xyz",
                 id="unknown-first"),
    pytest.param(("T", "t", "K", "C"), {"train": "T", "xyz": 1}, MULTIPLE % "train",
                 id="twice-first"),
    pytest.param(("T", "t", "K", "C"), {1: 2, "xyz": 1}, NOT_STRINGS,
                 id="int-keyword-first"),
    pytest.param(("T", "t", "K", "C"), {"xyz": 1, 1: 2}, UNEXPECTED % "xyz",
                 id="unknown-before-int-keyword"),
    # the parameters are looked up in the dict: a key with the characters of
    # "test" but another hash is not found
    pytest.param(("T",), {RehashedText("test"): "t", "keys": "K", "col": "C"}, AT_LEAST % 1,
                 id="test-rehashed"),
]


def assert_binding_error(excinfo, message, capsys):
    assert str(excinfo.value) == message
    entries = pivot_entries(excinfo.value)
    assert [fs.lineno for fs in entries] == [lines.DEF_PIVOT]
    tb = traceback.extract_tb(excinfo.value.__traceback__)
    assert tb[-1] == entries[0]
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("positional, keywords, message", BINDING_ERRORS)
def test_binding_errors(call_args, capsys, positional, keywords, message):
    args = [_resolve(call_args, a) for a in positional]
    kwargs = {k: _resolve(call_args, v) for k, v in keywords.items()}
    with pytest.raises(TypeError) as excinfo:
        vornheskal.pivot(*args, **kwargs)
    assert_binding_error(excinfo, message, capsys)


@pytest.mark.parametrize("positional, keywords, message", [
    pytest.param(("T", "t", "K"), {}, AT_LEAST % 3, id="three"),
    pytest.param(("T", "t", "K", "C"), {"xyz": 1}, UNEXPECTED % "xyz", id="unknown"),
])
def test_binding_errors_keep_the_name_after_renaming(call_args, capsys, monkeypatch,
                                                     positional, keywords, message):
    monkeypatch.setattr(vornheskal.pivot, "__name__", "renamed")
    args = [_resolve(call_args, a) for a in positional]
    kwargs = {k: _resolve(call_args, v) for k, v in keywords.items()}
    with pytest.raises(TypeError) as excinfo:
        vornheskal.pivot(*args, **kwargs)
    assert_binding_error(excinfo, message, capsys)


BINDINGS = [
    # (positional, keywords, bound (keys, col, val, op, predict_df))
    pytest.param(("T", "t", "K", "C"), {}, ("K", "C", None, "sum", MISSING),
                 id="four-positional"),
    pytest.param((), {"col": "C", "keys": "K", "test": "t", "train": "T"},
                 ("K", "C", None, "sum", MISSING), id="four-by-keyword"),
    pytest.param(("T", "t"), {"keys": "K", "col": "C"}, ("K", "C", None, "sum", MISSING),
                 id="two-and-two"),
    pytest.param(("T", "t", "K", "C"), {"op": "count"}, ("K", "C", None, "count", MISSING),
                 id="op-by-keyword"),
    pytest.param(("T", "t", "K", "C"), {"val": COUNT_COL},
                 ("K", "C", COUNT_COL, "sum", MISSING), id="val-by-keyword"),
    pytest.param(("T", "t", "K", "C", COUNT_COL, "max", "P"), {},
                 ("K", "C", COUNT_COL, "max", "P"), id="seven-positional"),
    pytest.param(("T", "t", "K", "C", None), {"predict_df": "P", "op": "count"},
                 ("K", "C", None, "count", "P"), id="five-and-keywords"),
    pytest.param((), {"predict_df": "P", "col": "C", "train": "T", "op": "max",
                      "val": COUNT_COL, "keys": "K", "test": "t"},
                 ("K", "C", COUNT_COL, "max", "P"), id="all-by-keyword"),
    # any key equal to the name and of its hash binds the parameter
    pytest.param(("T",), {HashedLike("zzz", "test"): "t", "keys": "K", "col": "C"},
                 ("K", "C", None, "sum", MISSING), id="test-by-equal-key"),
    pytest.param(("T", "t", "K", "C"), {EqualsName("val"): COUNT_COL},
                 ("K", "C", COUNT_COL, "sum", MISSING), id="val-by-non-str-key"),
]


@pytest.mark.parametrize("positional, keywords, expected", BINDINGS)
def test_binding(call_args, capsys, positional, keywords, expected):
    args = [_resolve(call_args, a) for a in positional]
    kwargs = {k: _resolve(call_args, v) for k, v in keywords.items()}
    keys, col, val, op, predict_df = (_resolve(call_args, e) for e in expected)
    if predict_df is MISSING:
        predict_df = DEFAULT_PREDICT

    result = vornheskal.pivot(*args, **kwargs)

    assert capsys.readouterr().out == tuple_line(keys, col, val, op)
    assert_frame_equal(result, pivot_reference(call_args.T, call_args.t, keys, col, val, op,
                                               predict_df=predict_df))


# --------------------------------------------------------------------------
# Failure lines


class RefusesValues(pd.DataFrame):
    """A frame that refuses the "values" column."""

    @property
    def _constructor(self):
        return RefusesValues

    def __setitem__(self, key, value):
        if isinstance(key, str) and key == "values":
            raise RuntimeError("no values column")
        super().__setitem__(key, value)


class Unprintable:
    """An aggregation whose str() fails."""

    def __call__(self, series):
        return series.sum()

    def __str__(self):
        raise RuntimeError("no text")


def _collision(train, test):
    # the label "k_values_a_sum" equals the key's name
    train = pd.DataFrame({"k_values_a_sum": [1, 2], "k": ["a", "a"]})
    return dict(train=train, test=train.iloc[:0], keys=["k_values_a_sum"], col="k")


FAILURES = [
    # (arguments from (train, test), namespace change, type, line, where the
    # error is raised: "pandas", "module" (no frame below) or "here")
    pytest.param(lambda T, t: dict(train=T, test=t, keys=[UID], col="缺失"), None,
                 KeyError, lines.STACK_ROWS, "pandas", id="missing-column"),
    pytest.param(lambda T, t: dict(train=T, test=t, keys=[UID, "缺失"], col=KIND,
                                   val=COUNT_COL), None,
                 KeyError, lines.STACK_ROWS, "pandas", id="missing-key-column"),
    pytest.param(lambda T, t: dict(train=None, test=t, keys=[UID], col=KIND), None,
                 TypeError, lines.STACK_ROWS, "module", id="train-not-subscriptable"),
    pytest.param(lambda T, t: dict(train=T, test=t, keys=[UID], col=KIND), "no-pd",
                 NameError, lines.STACK_ROWS, "module", id="no-pd"),
    pytest.param(lambda T, t: dict(train=T, test=t, keys=(UID,), col=SCORING_COL), None,
                 TypeError, lines.SELECT_COL, "module", id="tuple-keys"),
    pytest.param(lambda T, t: dict(train=RefusesValues(T), test=RefusesValues(t),
                                   keys=[UID], col=KIND), None,
                 RuntimeError, lines.VALUES_COLUMN, "here", id="values-column-refused",
                 # pandas 2.2.0 builds subclasses through a deprecated path
                 marks=pytest.mark.filterwarnings(
                     "ignore:Passing a BlockManager to RefusesValues:DeprecationWarning")),
    pytest.param(lambda T, t: dict(train=T, test=t, keys=[UID], col=KIND, op="no_such_op"),
                 None, AttributeError, lines.PIVOT_TABLE, "pandas", id="unknown-op"),
    pytest.param(lambda T, t: dict(train=T, test=t, keys=[UID], col=KIND, op=Unprintable()),
                 None, RuntimeError, lines.NAME_FEATURES, "here", id="op-without-text"),
    pytest.param(_collision, None, ValueError, lines.RESET_KEYS, "pandas",
                 id="label-equals-key"),
    pytest.param(lambda T, t: dict(train=T, test=t, keys=[KIND], col=SCORING_COL), None,
                 KeyError, lines.MERGE, "pandas", id="scoring-without-user-key"),
    pytest.param(lambda T, t: dict(train=T, test=t, keys=[UID], col=SCORING_COL), "no-uid",
                 NameError, lines.MERGE, "module", id="no-uid"),
    pytest.param(lambda T, t: dict(train=T, test=t, keys=[UID], col=SCORING_COL,
                                   predict_df=None), None,
                 TypeError, lines.MERGE, "pandas", id="predictions-not-a-frame"),
    pytest.param(lambda T, t: dict(train=T, test=t, keys=[UID], col=SCORING_COL,
                                   predict_df=pd.DataFrame({UID: [1], "p": [1]})), None,
                 KeyError, lines.RECODE_ONE, "pandas", id="no-predict-column"),
    pytest.param(lambda T, t: dict(train=T, test=t, keys=[UID], col=SCORING_COL,
                                   predict_df=pd.DataFrame({
                                       UID: [1, 4870],
                                       "predict": pd.Series([1, "x"], dtype=object)})),
                 None, ValueError, lines.CONVERT, "converter", id="converter-text"),
    pytest.param(lambda T, t: dict(train=T, test=t, keys=[UID], col=SCORING_COL,
                                   predict_df=pd.DataFrame({
                                       UID: [1, 4870], "predict": [1.0, float("inf")]})),
                 None, OverflowError, lines.CONVERT, "converter", id="converter-infinity"),
]


def _in_pandas(fs):
    path = Path(fs.filename)
    return path.is_absolute() and path.resolve().is_relative_to(PANDAS_DIR)


@pytest.mark.parametrize("make, change, exc_type, line, raised_in", FAILURES)
def test_failure_line(frames, capsys, monkeypatch, make, change, exc_type, line, raised_in):
    arguments = make(*frames)
    if change == "no-pd":
        monkeypatch.delattr(vornheskal, "pd")
        assert not hasattr(builtins, "pd")
    elif change == "no-uid":
        monkeypatch.delattr(vornheskal, "uid")
        assert not hasattr(builtins, "uid")

    with pytest.raises(exc_type) as excinfo:
        call_pivot(**arguments)

    assert capsys.readouterr().out == tuple_line(
        arguments["keys"], arguments["col"], arguments.get("val"), arguments.get("op", "sum"))
    if change == "no-pd":
        assert str(excinfo.value) == "name 'pd' is not defined"
    elif change == "no-uid":
        assert str(excinfo.value) == "name 'uid' is not defined"

    tb = traceback.extract_tb(excinfo.value.__traceback__)
    entries = pivot_entries(excinfo.value)
    assert [fs.lineno for fs in entries] == [line]
    at = tb.index(entries[0])
    # only the caller's frames above the module's entry
    assert at > 0 and all(fs.filename == THIS_FILE for fs in tb[:at])
    below = tb[at + 1:]
    if raised_in == "module":
        assert below == []
    elif raised_in == "pandas":
        assert below and _in_pandas(below[0])
    elif raised_in == "here":
        assert [fs.filename for fs in below] == [THIS_FILE]
    else:
        lambdas = pivot_entries(excinfo.value, "vornheskal.pivot.lambda")
        assert [fs.lineno for fs in lambdas] == [lines.CONVERT]
        assert below[-1] == lambdas[0]
        assert below[0].name == "apply" and _in_pandas(below[0])


# --------------------------------------------------------------------------
# Reference counts and memory


class Sink:
    """A stdout that keeps nothing."""

    def write(self, text):
        return len(text)

    def flush(self):
        pass


def _build_objects():
    """Fresh argument objects; the strings are equal to, but distinct from,
    the literals (and so from pandas' own strings)."""
    return types.SimpleNamespace(
        train=pd.DataFrame(TRAIN_ROWS), test=pd.DataFrame(TEST_ROWS),
        keys=[fresh(UID)], scoring=fresh(SCORING_COL), count=fresh(KIND),
        val=fresh(COUNT_COL), op=fresh("sum"), agg=Largest(),
        predict_df=pd.DataFrame({UID: [1, 4870], "predict": [1, 0]}),
        bad_predict_df=pd.DataFrame({UID: [1], "predict": [float("inf")]}),
        missing=fresh("缺失"))


def _scenarios(o):
    pivot = vornheskal.pivot
    return {
        "scoring-default": lambda: pivot(o.train, o.test, o.keys, o.scoring),
        "scoring-all-arguments": lambda: pivot(o.train, o.test, o.keys, o.scoring, o.val,
                                               o.op, o.predict_df),
        "count-keywords": lambda: pivot(train=o.train, test=o.test, keys=o.keys,
                                        col=o.count, val=o.val, op=o.op),
        "count-callable-op": lambda: pivot(o.train, o.test, o.keys, o.count, o.val, o.agg),
        "binding-too-many": lambda: pivot(o.train, o.test, o.keys, o.count, o.val, o.op,
                                          o.predict_df, o.missing),
        "binding-unknown": lambda: pivot(o.train, o.test, o.keys, o.count, val=o.val,
                                         op=o.op, predict_df=o.predict_df, xyz=o.missing),
        "binding-twice": lambda: pivot(o.train, o.test, o.keys, o.count, o.val,
                                       train=o.train),
        "binding-missing": lambda: pivot(o.train, o.test, keys=o.keys, val=o.val, op=o.op),
        "missing-column": lambda: pivot(o.train, o.test, o.keys, o.missing, o.val, o.op,
                                        o.predict_df),
        "unknown-op": lambda: pivot(o.train, o.test, o.keys, o.count, o.val, o.missing),
        "converter": lambda: pivot(o.train, o.test, o.keys, o.scoring, o.val, o.op,
                                   o.bad_predict_df),
        "no-user-key": lambda: pivot(o.train, o.test, [KIND], o.scoring, None, o.op,
                                     o.predict_df),
    }


SCENARIOS = list(_scenarios(None))
FAILING = {"binding-too-many", "binding-unknown", "binding-twice", "binding-missing",
           "missing-column", "unknown-op", "converter", "no-user-key"}


def _run(call):
    try:
        call()
    except Exception as exc:  # the failing scenarios; checked by the callers
        return type(exc)
    return None


@pytest.mark.parametrize("name", SCENARIOS)
def test_reference_counts_unchanged(name):
    objects = _build_objects()
    call = _scenarios(objects)[name]
    watched = dict(vars(objects), default_predict_df=vornheskal.predict_df,
                   pivot=vornheskal.pivot)

    with contextlib.redirect_stdout(Sink()):
        outcome = _run(call)  # warms pandas' caches
        assert (outcome is not None) == (name in FAILING), outcome
        settle()
        before = {k: sys.getrefcount(v) for k, v in watched.items()}
        for _ in range(5):
            assert _run(call) is outcome
        settle()
        after = {k: sys.getrefcount(v) for k, v in watched.items()}

    assert after == before


def test_memory_stays_flat_over_many_calls():
    # Every call gets new frames: pandas keeps weak references to the views
    # taken of a frame and drops the dead ones in bulk only now and then, so
    # memory tied to a frame reused across calls (such as the default
    # prediction frame) swings by tens of KiB.  The default frame is covered
    # by the reference-count test.
    names = [n for n in SCENARIOS if n != "scoring-default"]

    def batch(rounds):
        for _ in range(rounds):
            for name in names:
                _run(_scenarios(_build_objects())[name])

    with contextlib.redirect_stdout(Sink()):
        tracemalloc.start()
        try:
            # warm up while tracing, so that caches that grow or get
            # reallocated do so before the measurement
            batch(30)
            settle()
            start, _ = tracemalloc.get_traced_memory()
            batch(20)
            settle()
            end, _ = tracemalloc.get_traced_memory()
        finally:
            tracemalloc.stop()

    # 16 KiB over 220 calls: one leaked 4-tuple per call would exceed it
    assert end - start < 16 * 1024, (end - start, 20 * len(names))
