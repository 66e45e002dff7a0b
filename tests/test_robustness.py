"""vornheskal.pivot under bad input, long runs and threads: no crash, no
leak, no corrupted result.

Every bad input is run through the module and through the same pandas calls
in Python (tests/reference.py); the two must agree, and the module must leave
the reference counts of its arguments as they were.
"""

import contextlib
import gc
import io
import os
import re
import sys
import threading
import traceback
import tracemalloc
import types
import warnings
from dataclasses import dataclass

import numpy as np
import pandas as pd
import pytest
from pandas.testing import assert_frame_equal

import reference
import vornheskal
from reference import COUNT_COL, SCORING_COL, UID, make_frames, pivot_steps
from support.common import fresh, module_entries, settle

# Under AddressSanitizer everything runs several times slower.
ASAN = os.environ.get("VORNHESKAL_ASAN") == "1"

DEFAULT_PREDICT = vornheskal.predict_df
PIVOT_ENTRY = "vornheskal.pivot"
LAMBDA_ENTRY = "vornheskal.pivot.lambda"

# FutureWarnings of pandas 2.2 that the plain pandas calls raise as well for
# some of the inputs below (categorical columns); they are recorded for the
# module and the plain code alike and the two records must match.  Any other
# warning stays an error.
SHARED_PANDAS_WARNINGS = ("The default value of observed=False is deprecated",)


@contextlib.contextmanager
def shared_pandas_warnings(action="always"):
    """Records (or with action="ignore" drops) the shared warnings above."""
    with warnings.catch_warnings(record=True) as caught:
        for message in SHARED_PANDAS_WARNINGS:
            warnings.filterwarnings(action, message=re.escape(message), category=FutureWarning)
        yield caught


def tiny_frames(seed=3):
    """Fresh train/test frames of 24 rows, half of the users known to the
    module's prediction frame."""
    return make_frames(24, 6, seed, known_ids=DEFAULT_PREDICT[UID])


def vornheskal_entries(exc):
    return [name for _, name in module_entries(exc)]


def exception_chain(exc):
    chain = []
    while exc is not None:
        chain.append((type(exc), str(exc)))
        exc = exc.__cause__ or exc.__context__
    return chain


# bad inputs --------------------------------------------------------------------
#
# Each builder gets fresh tiny frames and returns pivot's arguments: train,
# test, keys, col and, when the case gives them, val, op and predict_df.


_USER_KEYS = object()


def args(train, test, keys=_USER_KEYS, col=SCORING_COL, **rest):
    out = {"train": train, "test": test, "keys": [fresh(UID)] if keys is _USER_KEYS else keys,
           "col": fresh(col) if isinstance(col, str) else col}
    out.update(rest)
    return out


def _raise_in_op(values):
    raise ZeroDivisionError("op raised on %d values" % len(values))


def _nan_keys(frame):
    keys = frame[UID].astype(float)
    keys[::3] = np.nan
    return frame.assign(**{UID: keys})


def _multiindex_columns(frame):
    return frame.set_axis(pd.MultiIndex.from_tuples([(c, "x") for c in frame.columns]), axis=1)


def _predict_with_text():
    """The prediction frame with "yes" in place of every other prediction:
    an object column that int() fails on for half of the known users."""
    predict = DEFAULT_PREDICT["predict"].astype(object)
    predict[::2] = "yes"
    return DEFAULT_PREDICT.assign(predict=predict)


BAD_INPUTS = [
    # train / test that are not frames
    pytest.param(lambda tr, te: args(None, te), id="train-None"),
    pytest.param(lambda tr, te: args(tr, None), id="test-None"),
    pytest.param(lambda tr, te: args(tr.values.tolist(), te), id="train-list"),
    pytest.param(lambda tr, te: args(tr.to_dict("list"), te), id="train-dict"),
    pytest.param(lambda tr, te: args(tr, te.to_numpy()), id="test-ndarray"),
    # frames of the wrong shape or content
    pytest.param(lambda tr, te: args(tr.iloc[:0], te), id="train-empty-same-columns"),
    pytest.param(lambda tr, te: args(tr.iloc[:0], te.iloc[:0]), id="both-empty-scoring"),
    pytest.param(lambda tr, te: args(tr.iloc[:0], te.iloc[:0], col=COUNT_COL),
                 id="both-empty-count"),
    pytest.param(lambda tr, te: args(pd.DataFrame(columns=list(tr.columns)), te),
                 id="train-empty-object-columns"),
    pytest.param(lambda tr, te: args(pd.DataFrame(), te), id="train-empty-no-columns"),
    pytest.param(lambda tr, te: args(tr.drop(columns=[SCORING_COL]), te),
                 id="train-without-col"),
    pytest.param(lambda tr, te: args(tr, te.drop(columns=[UID])), id="test-without-key"),
    pytest.param(lambda tr, te: args(tr, te, col=COUNT_COL, val=fresh("missing")),
                 id="val-not-a-column"),
    pytest.param(lambda tr, te: args(pd.concat([tr, tr[[UID]]], axis=1), te),
                 id="train-duplicate-labels"),
    pytest.param(lambda tr, te: args(tr, te, col=COUNT_COL, val=fresh(UID)),
                 id="val-is-the-key"),
    pytest.param(lambda tr, te: args(_nan_keys(tr), _nan_keys(te)), id="nan-keys"),
    pytest.param(lambda tr, te: args(tr.astype({SCORING_COL: "category"}),
                                     te.astype({SCORING_COL: "category"})),
                 id="categorical-col"),
    pytest.param(lambda tr, te: args(tr.astype({UID: "category"}), te.astype({UID: "category"}),
                                     col=COUNT_COL),
                 id="categorical-key"),
    pytest.param(lambda tr, te: args(_multiindex_columns(tr), te), id="train-multiindex-columns"),
    pytest.param(lambda tr, te: args(_multiindex_columns(tr), _multiindex_columns(te)),
                 id="both-multiindex-columns"),
    # keys that are not a list
    pytest.param(lambda tr, te: args(tr, te, keys=fresh(UID)), id="keys-str"),
    pytest.param(lambda tr, te: args(tr, te, keys=fresh(UID), col=fresh(UID[:2])),
                 id="keys-str-containing-col"),
    pytest.param(lambda tr, te: args(tr, te, keys=fresh(SCORING_COL)), id="keys-str-equal-col"),
    pytest.param(lambda tr, te: args(tr, te, keys=(fresh(UID),)), id="keys-tuple-without-col"),
    pytest.param(lambda tr, te: args(tr, te, keys=(fresh(UID), fresh(SCORING_COL))),
                 id="keys-tuple-with-col"),
    pytest.param(lambda tr, te: args(tr, te, keys={fresh(UID)}), id="keys-set-without-col"),
    pytest.param(lambda tr, te: args(tr, te, keys={fresh(UID), fresh(SCORING_COL)}),
                 id="keys-set-with-col"),
    pytest.param(lambda tr, te: args(tr, te, keys=None), id="keys-None"),
    pytest.param(lambda tr, te: args(tr, te, keys=[]), id="keys-empty-list"),
    # col
    pytest.param(lambda tr, te: args(tr, te, col=[SCORING_COL]), id="col-unhashable-list"),
    pytest.param(lambda tr, te: args(tr, te, col=None), id="col-None"),
    # op
    pytest.param(lambda tr, te: args(tr, te, op=fresh("nonsense")), id="op-unknown-name"),
    pytest.param(lambda tr, te: args(tr, te, op=5), id="op-not-callable"),
    pytest.param(lambda tr, te: args(tr, te, op=_raise_in_op), id="op-raises"),
    pytest.param(lambda tr, te: args(tr, te, col=COUNT_COL, op=[fresh("sum"), fresh("max")]),
                 id="op-list"),
    # predict_df
    pytest.param(lambda tr, te: args(tr, te, predict_df=DEFAULT_PREDICT.rename(columns={UID: "u"})),
                 id="predict-without-user-column"),
    pytest.param(lambda tr, te: args(tr, te,
                                     predict_df=DEFAULT_PREDICT.rename(columns={"predict": "p"})),
                 id="predict-without-predict"),
    pytest.param(lambda tr, te: args(tr, te, predict_df=DEFAULT_PREDICT.values.tolist()),
                 id="predict-list"),
    pytest.param(lambda tr, te: args(tr, te, predict_df=None), id="predict-None"),
    pytest.param(lambda tr, te: args(tr, te, predict_df=_predict_with_text()),
                 id="predict-text-values"),
    pytest.param(lambda tr, te: args(tr, te, predict_df=DEFAULT_PREDICT.iloc[:0]),
                 id="predict-empty"),
]


@dataclass
class Outcome:
    stdout: str
    warnings: list
    result: object = None
    exc: BaseException = None


def run(call, a):
    out = io.StringIO()
    result = exc = None
    with shared_pandas_warnings() as caught:
        try:
            with contextlib.redirect_stdout(out):
                result = call(a)
        except Exception as e:  # noqa: BLE001 - the outcome is compared below
            exc = e
    return Outcome(out.getvalue(), [(w.category, str(w.message)) for w in caught], result, exc)


def call_module(a):
    optional = {k: a[k] for k in ("val", "op", "predict_df") if k in a}
    return vornheskal.pivot(a["train"], a["test"], a["keys"], a["col"], **optional)


def call_plain(a):
    val, op = a.get("val"), a.get("op", "sum")
    print((a["keys"], a["col"], val, op))
    return pivot_steps(a["train"], a["test"], a["keys"], a["col"], val, op,
                       a.get("predict_df", DEFAULT_PREDICT))


def owned(obj):
    """Objects whose reference count only the test's own references move:
    not None, the bools or the cached small ints."""
    return not (obj is None or isinstance(obj, bool)
                or (type(obj) is int and -5 <= obj <= 256))


def assert_same_arguments(a, pristine):
    """The arguments the module was given still equal a second set built
    the same way: the call changed none of them."""
    assert a.keys() == pristine.keys()
    for name, value in a.items():
        if isinstance(value, pd.DataFrame):
            assert_frame_equal(value, pristine[name], obj=name)
        elif isinstance(value, np.ndarray):
            np.testing.assert_array_equal(value, pristine[name], err_msg=name)
        else:
            assert value == pristine[name], name


def refcount_changes(a):
    """Calls the module once more and returns {argument: change of its
    reference count} for the arguments whose count moved."""
    names = [name for name, value in a.items() if owned(value)]
    settle()
    before = [sys.getrefcount(a[name]) for name in names]
    with shared_pandas_warnings(), contextlib.redirect_stdout(io.StringIO()):
        try:
            call_module(a)
        except Exception:  # noqa: BLE001 - only the counts matter here
            pass
    settle()
    after = [sys.getrefcount(a[name]) for name in names]
    return {n: y - x for n, x, y in zip(names, before, after) if x != y}


@pytest.mark.parametrize("build", BAD_INPUTS)
def test_bad_input_behaves_like_the_plain_code(build):
    a = build(*tiny_frames())
    mod = run(call_module, a)
    assert_same_arguments(a, build(*tiny_frames()))
    plain = run(call_plain, a)

    assert plain.stdout.count("\n") == 1
    assert mod.stdout == plain.stdout, "the module printed something else than its one line"
    assert mod.warnings == plain.warnings
    if plain.exc is None:
        assert mod.exc is None, "the plain code returns a frame, the module raised:\n" + "".join(
            traceback.format_exception(mod.exc))
        assert_frame_equal(mod.result, plain.result)
    else:
        assert mod.exc is not None, "the plain code raises %r, the module returned\n%s" % (
            plain.exc, mod.result)
        assert exception_chain(mod.exc) == exception_chain(plain.exc)
        # one entry for pivot, right below the caller's frame, and one for
        # the converter when the failure happened inside it
        through_lambda = any(f.name == "<lambda>" and f.filename == reference.__file__
                             for f in traceback.extract_tb(plain.exc.__traceback__))
        assert vornheskal_entries(mod.exc) == [PIVOT_ENTRY] + [LAMBDA_ENTRY] * through_lambda
        names = [f.name for f in traceback.extract_tb(mod.exc.__traceback__)]
        assert names[names.index("call_module") + 1] == PIVOT_ENTRY
    del mod, plain

    assert refcount_changes(a) == {}


# memory over a long run ------------------------------------------------------------


class Raises:
    def __call__(self, values):
        raise ArithmeticError("op raised")


def frame_maker(frame):
    """Returns a function that builds a new frame equal to frame from copies
    of its columns.  pandas keeps a weak reference in an input frame for each
    view taken of it and prunes those lists only now and then, so a long run
    on shared frames grows memory in pandas itself; new frames for each call
    keep that out of the measurement."""
    columns = {name: frame[name].to_numpy() for name in frame.columns}
    return lambda: pd.DataFrame({name: values.copy() for name, values in columns.items()})


def mixed_calls():
    """(name, call, expected exception type or None) for every way a call
    can end: both branches returning, a binding error, a missing column, a
    bad op, a failing converter and a bad prediction frame; and the
    objects, other than frames, that the calls pass."""
    train, test = tiny_frames(seed=11)
    tr, te = frame_maker(train), frame_maker(test)
    without_col = frame_maker(train.drop(columns=[SCORING_COL]))
    predict = frame_maker(DEFAULT_PREDICT)
    text_predict = frame_maker(_predict_with_text())
    no_user = frame_maker(DEFAULT_PREDICT.rename(columns={UID: "u"}))
    keys = [fresh(UID)]
    scoring, count = fresh(SCORING_COL), fresh(COUNT_COL)
    raising = Raises()
    nonsense = fresh("nonsense")
    pivot = vornheskal.pivot
    calls = [
        ("scoring", lambda: pivot(tr(), te(), keys, scoring, predict_df=predict()), None),
        ("scoring-keywords", lambda: pivot(train=tr(), test=te(), keys=keys, col=scoring,
                                           val=count, predict_df=predict()), None),
        ("count", lambda: pivot(tr(), te(), keys, count), None),
        ("count-val-op", lambda: pivot(tr(), te(), [scoring], count, UID, "max"), None),
        ("too-few-arguments", lambda: pivot(tr(), te(), keys), TypeError),
        ("unknown-keyword", lambda: pivot(tr(), te(), keys, count, colour=1), TypeError),
        ("two-values", lambda: pivot(tr(), te(), keys, count, train=tr()), TypeError),
        ("missing-column", lambda: pivot(without_col(), te(), keys, scoring), KeyError),
        ("unknown-op", lambda: pivot(tr(), te(), keys, count, op=nonsense), AttributeError),
        ("raising-op", lambda: pivot(tr(), te(), keys, count, op=raising), ArithmeticError),
        ("converter", lambda: pivot(tr(), te(), keys, scoring, predict_df=text_predict()),
         ValueError),
        ("predict-no-user", lambda: pivot(tr(), te(), keys, scoring, predict_df=no_user()),
         KeyError),
        ("predict-list", lambda: pivot(tr(), te(), keys, scoring, predict_df=[1]), TypeError),
    ]
    # The module's own prediction frame is shared by every call that uses
    # the default, so pandas' lists of views grow in it (see frame_maker):
    # those calls are left out of the memory measurement and only their
    # reference counts are checked.
    with_default = [
        ("scoring-default", lambda: pivot(tr(), te(), keys, scoring), None),
        ("scoring-default-val", lambda: pivot(tr(), te(), keys, scoring, count), None),
        ("merge-without-user", lambda: pivot(tr(), te(), [count], scoring), KeyError),
    ]
    return calls, with_default, [keys, scoring, count, raising, nonsense, DEFAULT_PREDICT]


class Discard:
    """A stdout that keeps nothing, so that the lines printed over a long
    run do not count as growth."""

    def write(self, text):
        return len(text)

    def flush(self):
        pass


def run_calls(calls, n):
    for i in range(n):
        name, call, expected = calls[i % len(calls)]
        try:
            result = call()
        except Exception as e:  # noqa: BLE001 - checked against the expected type
            assert expected is not None and isinstance(e, expected), (name, e)
        else:
            assert expected is None and isinstance(result, pd.DataFrame), name
        result = None


INTERESTING_TYPES = (pd.DataFrame, pd.Series, pd.Index, BaseException, types.TracebackType,
                     types.FrameType, type(vornheskal.pivot))


def count_objects():
    counts = dict.fromkeys(INTERESTING_TYPES, 0)
    for obj in gc.get_objects():
        for t in INTERESTING_TYPES:
            if isinstance(obj, t):
                counts[t] += 1
    return {t.__name__: n for t, n in counts.items()}


def test_long_mixed_run_does_not_grow_memory():
    calls, with_default, held = mixed_calls()
    n = 2000
    with shared_pandas_warnings("ignore"), contextlib.redirect_stdout(Discard()):
        run_calls(calls + with_default, 2 * len(calls + with_default))
        settle()
        objects_before = count_objects()
        refs_before = [sys.getrefcount(x) for x in held]
        # traced from the warm-up on, so that caches which replace their
        # entries hold traced blocks at both snapshots
        tracemalloc.start()
        try:
            run_calls(calls, 200)
            gc.collect()
            first = tracemalloc.take_snapshot()
            run_calls(calls, n)
            gc.collect()
            second = tracemalloc.take_snapshot()
        finally:
            tracemalloc.stop()
        run_calls(with_default, 300)
        settle()
        refs_after = [sys.getrefcount(x) for x in held]
        objects_after = count_objects()

    own = (tracemalloc.Filter(False, tracemalloc.__file__),)
    stats = second.filter_traces(own).compare_to(first.filter_traces(own), "lineno")
    growth = sum(s.size_diff for s in stats)
    top = "\n".join(str(s) for s in stats[:8])
    assert growth < 64 * 1024, "memory grew by %d bytes over %d calls:\n%s" % (growth, n, top)
    assert refs_after == refs_before
    assert objects_after == objects_before


# threads --------------------------------------------------------------------------


class LineCollector:
    """A stand-in for sys.stdout that assembles each thread's text into
    lines.  print() writes the text and the newline in two calls, so lines
    are only complete per thread."""

    def __init__(self):
        self._lock = threading.Lock()
        self._pending = {}
        self.lines = {}

    def write(self, text):
        ident = threading.get_ident()
        with self._lock:
            *done, rest = (self._pending.pop(ident, "") + text).split("\n")
            self.lines.setdefault(ident, []).extend(done)
            if rest:
                self._pending[ident] = rest
        return len(text)

    def flush(self):
        pass

    def pending(self):
        with self._lock:
            return dict(self._pending)


def fingerprint(outcome):
    if isinstance(outcome, pd.DataFrame):
        return outcome.to_dict("split"), [str(t) for t in outcome.dtypes]
    return exception_chain(outcome), vornheskal_entries(outcome)


def test_threads_share_frames_without_corrupting_results(monkeypatch):
    train, test = tiny_frames(seed=21)
    keys = [UID]
    text_predict = _predict_with_text()
    originals = [frame.copy() for frame in (train, test, text_predict, DEFAULT_PREDICT)]
    kinds = [
        ((train, test, keys, SCORING_COL), {}),
        ((train, test, [SCORING_COL], COUNT_COL), {"val": UID, "op": "max"}),
        ((train, test, keys, COUNT_COL), {}),
        ((train, test, keys, SCORING_COL), {"val": COUNT_COL, "predict_df": DEFAULT_PREDICT}),
        ((train.drop(columns=[UID]), test, keys, COUNT_COL), {}),  # fails: missing column
        ((train, test, keys, SCORING_COL), {"predict_df": text_predict}),  # fails in converter
    ]

    def call(kind):
        (tr, te, k, col), optional = kind
        try:
            return vornheskal.pivot(tr, te, k, col, **optional)
        except Exception as e:  # noqa: BLE001 - compared with the serial outcome
            return e

    def line(kind):
        (_, _, k, col), optional = kind
        return repr((k, col, optional.get("val"), optional.get("op", "sum")))

    collector = LineCollector()
    monkeypatch.setattr(sys, "stdout", collector)
    with shared_pandas_warnings("ignore"):
        serial_outcomes = [call(kind) for kind in kinds]
        serial = [fingerprint(o) for o in serial_outcomes]

        n_threads, per_thread = 8, 50 if ASAN else 200
        barrier = threading.Barrier(n_threads)
        outcomes = [[] for _ in range(n_threads)]
        idents = [None] * n_threads

        def work(t):
            idents[t] = threading.get_ident()
            barrier.wait()
            for i in range(per_thread):
                outcomes[t].append(call(kinds[(t + i) % len(kinds)]))

        threads = [threading.Thread(target=work, args=(t,)) for t in range(n_threads)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    monkeypatch.undo()

    for frame, original in zip((train, test, text_predict, DEFAULT_PREDICT), originals):
        assert_frame_equal(frame, original)
    # the serial outcomes are the plain code's
    for kind, outcome in zip(kinds[:4], serial_outcomes):
        (tr, te, k, col), optional = kind
        plain = run(call_plain, dict(train=tr, test=te, keys=k, col=col, **optional))
        assert_frame_equal(outcome, plain.result)
    assert isinstance(serial_outcomes[4], KeyError)
    assert isinstance(serial_outcomes[5], ValueError)
    assert vornheskal_entries(serial_outcomes[5]) == [PIVOT_ENTRY, LAMBDA_ENTRY]

    assert collector.pending() == {}
    main = threading.get_ident()
    assert collector.lines[main] == [line(kind) for kind in kinds]
    total = sum(len(lines) for lines in collector.lines.values())
    assert total == n_threads * per_thread + len(kinds)
    for t in range(n_threads):
        expected = [kinds[(t + i) % len(kinds)] for i in range(per_thread)]
        assert len(outcomes[t]) == per_thread, "thread %d stopped early" % t
        assert collector.lines[idents[t]] == [line(kind) for kind in expected], t
        for i, outcome in enumerate(outcomes[t]):
            assert fingerprint(outcome) == serial[(t + i) % len(kinds)], (t, i)


# keyword arguments held by the caller only -----------------------------------------


def test_arguments_from_an_emptied_keyword_dict_stay_alive(script):
    """An op that empties the keyword dict that a C caller passed as it
    stands drops the caller's references to every argument; the call keeps
    its own
    (tests/support/child_emptied_keywords.py)."""
    proc = script("emptied_keywords", check=False)
    assert proc.returncode == 0 and proc.stdout.endswith("ok\n"), (
        "child exited with %d\n--- stdout\n%s\n--- stderr\n%s"
        % (proc.returncode, proc.stdout, proc.stderr[-3000:]))
