"""Runs one pivot call through the module and through a Python function of
the same body, both against the pure-Python pandas stand-in, and logs when
each object of the call is released.

The stand-in's calls are wrapped so that the frames they give, the columns
taken from a frame, the column labels that the label comprehension walks (c)
and its iterator, and the column selections (cols_sel) are objects whose
__del__ logs their release; the wrapped calls log themselves. In one case the
parts of each label are str objects that log their release and the
additions made with them. The module's traceback entry logs itself too: it
reads the truth of the option on the traceback support module, which is an
object that logs when asked.

A hook that makes the call fail drops its own references before it raises:
the traceback keeps the raising frame, which in Python gives its objects up
ahead of pivot's frame and in the module only when the exception goes.

argv[1]: the case, a key of CASES. Prints {"module": log, "python": log,
"alive": objects still alive at the end} as JSON.
"""

import gc
import io
import json
import sys

from support import fake_pandas

sys.modules["pandas"] = fake_pandas
import vornheskal  # noqa: E402

U, W = "用户标识", "星期几-行为类型"
uid = U     # the global that the Python function's merge reads

LOG = []
COUNT = {}  # per run: how many objects of a kind were made
ALIVE = []  # the number of logging objects alive


def log(event):
    LOG.append(event)


def numbered(kind):
    COUNT[kind] = COUNT.get(kind, 0) + 1
    return "%s #%d" % (kind, COUNT[kind])


class Fail(Exception):
    pass


FAIL = set()    # the hooks that raise in this case


class Logged:
    """Logs "del <tag>" when released."""

    def track(self, tag):
        self.tag = tag
        ALIVE[0] += 1
        return self

    def __del__(self):
        ALIVE[0] -= 1
        LOG.append("del " + self.tag)


# cols_sel -------------------------------------------------------------------

class Columns(Logged, list):
    """keys; keys + [col] gives cols_sel, and cols_sel + [val] another one."""

    def __add__(self, other):
        tag = "cols_sel" if self.tag == "keys" else self.tag + "+[val]"
        return Columns(list.__add__(self, list(other))).track(tag)


# frames and columns -----------------------------------------------------------

Base = fake_pandas.DataFrame


def frame(plain, tag):
    return Frame._make(plain._labels, plain._cols, plain._index, plain._index_names).track(tag)


def column(plain, tag):
    series = Column.__new__(Column)
    series._values, series._index, series.name = plain._values, plain._index, plain.name
    return series.track(tag)


class Frame(Logged, Base):
    def __getitem__(self, key):
        got = Base.__getitem__(self, key)
        if isinstance(key, list):
            return frame(got, "%s[cols_sel]" % self.tag)
        return column(got, numbered(key))

    def __setitem__(self, key, value):
        log("set %s[%r]" % (self.tag, key))
        if "store predict" in FAIL and key == "predict":
            FAIL.discard("store predict")
            del self, value
            raise Fail("refused")
        Base.__setitem__(self, key, value)

    def __iter__(self):
        return Labels(self._labels).track("iter(%s)" % self.tag)

    @property
    def columns(self):
        return Base.columns.fget(self)

    @columns.setter
    def columns(self, labels):
        log("set %s.columns" % self.tag)
        Base.columns.fset(self, labels)

    def reset_index(self, drop=False, inplace=False):
        log("%s.reset_index(%s)" % (self.tag, "inplace=True" if inplace else "drop=True"))
        if inplace and "arm col ==" in FAIL:
            FAIL.add("col ==")
        got = Base.reset_index(self, drop=drop, inplace=inplace)
        return None if got is None else frame(got, "rows")

    def drop(self, labels=None, axis=0):
        log("%s.drop" % self.tag)
        return frame(Base.drop(self, labels, axis=axis), "dropped")


class Column(Logged, fake_pandas.Series):
    def replace(self, mapping):
        log("replace on " + self.tag)
        return column(fake_pandas.Series.replace(self, mapping), "replaced " + self.tag)

    def fillna(self, value):
        log("fillna on " + self.tag)
        return column(fake_pandas.Series.fillna(self, value), "filled " + self.tag)

    def apply(self, func):
        log("apply on " + self.tag)
        return column(fake_pandas.Series.apply(self, func), "converted " + self.tag)


# the label comprehension ----------------------------------------------------------

class Labels(Logged):
    """The iterator over a frame: a new label object for each column."""

    def __init__(self, labels):
        self.labels, self.at = labels, 0

    def __next__(self):
        if self.at == len(self.labels):
            raise StopIteration
        self.at += 1
        return Label(self.labels[self.at - 1]).track("c%d" % (self.at - 1))


CELLS = set()   # not empty in the case whose labels give Cells


class Label(Logged, tuple):
    """c; with CELLS, c[1] is a Cell."""

    def __getitem__(self, i):
        value = tuple.__getitem__(self, i)
        if CELLS and i == 1:
            return Cell().track("%s[1]" % self.tag, value)
        return value


class Cell(Logged):
    """An item of a label whose str() is a Text."""

    def track(self, tag, value):
        self.value = value
        return Logged.track(self, tag)

    def __str__(self):
        return Text(self.value).track("str(%s)" % self.tag)


class Text(Logged, str):
    """A str that gives a Text when added to from either side; an addition
    with a Text on the left logs itself."""

    def __radd__(self, other):
        joined = str.__add__(other, self)
        return Text(joined).track("sum %r" % joined)

    def __add__(self, other):
        log("%s + %r" % (self.tag, str(other)))
        joined = str.__add__(self, other)
        return Text(joined).track("sum %r" % joined)


class Op(Logged):
    """An aggregation (the largest value) whose str() is a Text."""

    def __call__(self, series):
        return series.max()

    def __str__(self):
        log("str(op)")
        if "str(op)" in FAIL:
            del self
            raise Fail("no text")
        return Text("largest").track("str(op)")


class Col(str):
    """A column name whose comparison with the scoring column raises once
    the frame's index has been reset in place (the frames compare their
    labels with it before)."""
    __hash__ = str.__hash__

    def __eq__(self, other):
        if "col ==" in FAIL and type(other) is str and str.__eq__(other, W):
            log("col == %r" % other)
            del self, other
            raise Fail("no comparison")
        return str.__eq__(self, other)


# the stand-in's functions, wrapped ---------------------------------------------

_concat, _pivot_table, _merge = fake_pandas.concat, fake_pandas.pivot_table, fake_pandas.merge


def concat(objs, axis=0):
    log("concat")
    return frame(_concat(objs, axis=axis), "stacked")


def pivot_table(data, **keywords):
    log("pivot_table")
    return frame(_pivot_table(data, **keywords), "table")


def merge(left, right, **keywords):
    log("merge")
    return frame(_merge(left, right, **keywords), "merged")


fake_pandas.concat, fake_pandas.pivot_table, fake_pandas.merge = concat, pivot_table, merge
pd = fake_pandas


# The function that the module is written from, as Python, with the label
# comprehension written as a loop: c is a local of the function, as it is of
# the module's pivot, bound to the last column key till the exit.
def pivot(train, test, keys, col, val=None, op='sum', predict_df=vornheskal.predict_df):
    print((keys, col, val, op))
    cols_sel = keys + [col] if col not in keys else keys
    if val is not None: cols_sel = cols_sel + [val]
    df = pd.concat([train[cols_sel], test[cols_sel]], axis=0).reset_index(drop=True)
    df["values"] = 1
    df = pd.pivot_table(df, index=keys, values=["values"] if val is None else [val], columns=[col], aggfunc=op, fill_value=0)
    labels = []
    for c in df:
        labels.append(str(col) + "_" + str(c[0]) + "_" + str(c[1]) + "_" + str(op))
    df.columns = labels
    del labels
    df.reset_index(inplace=True)
    if col == "星期几-行为类型":
        df = pd.merge(df, predict_df, on=uid, how="left")
        df["predict"] = df["predict"].replace({1: 10})
        df["predict"] = df["predict"].replace({0: -1})
        df["predict"] = df["predict"].fillna(0)
        df["predict"] = df["predict"].apply(lambda x: int(x))
        df["星期几-行为类型_values_5-6_sum"] = df["predict"]
        df = df.drop("predict", axis=1)
    return df


# the call -------------------------------------------------------------------------

def arguments(col=None, val=None, op=None, scoring=False):
    rows = {U: [1, 2, 1], "kind": ["a", "b", "a"], "count": [1, 2, 3],
            W: ["1-2", "5-6", "1-2"]}
    more = {U: [3], "kind": ["a"], "count": [4], W: ["3-4"]}
    given = dict(train=frame(Base(rows), "train"), test=frame(Base(more), "test"),
                 keys=Columns([U]).track("keys"),
                 col="".join(W) if scoring else col or "".join("kind"))
    if val:
        given["val"] = "".join(val)
    if op:
        given["op"] = op
    if scoring:
        # user 3 has no prediction
        given["predict_df"] = frame(Base({U: [1, 2], "predict": [1, 0]}), "predictions")
    return given


# case: (arguments, the hook that raises, whether c[1] is a Cell)
CASES = {
    "counts": (lambda: arguments(), None, False),
    "scoring": (lambda: arguments(scoring=True), None, False),
    "logging label parts": (lambda: arguments(val="count", op=Op().track("op")), None, True),
    "label fails": (lambda: arguments(op=Op().track("op")), "str(op)", False),
    "scoring test fails": (lambda: arguments(col=Col("kind")), "arm col ==", False),
    "recoding not stored": (lambda: arguments(scoring=True), "store predict", False),
}


class Marker:
    """The option's value: logs each read of its truth, which the module's
    traceback entry makes."""

    def __bool__(self):
        log("traceback entry")
        return False


def run(function, case):
    """The log of one call of function, from the arguments made to their
    release. A failed call is logged only after the exception has gone: in
    Python its traceback keeps pivot's frame, and so its locals, till then."""
    make, hook, cells = CASES[case]
    LOG.clear()
    COUNT.clear()
    FAIL.clear()
    FAIL.update([hook] if hook else [])
    CELLS.clear()
    CELLS.update([True] if cells else [])
    given = make()
    log("call")
    try:
        result = function(**given)
    except Fail:
        outcome = "raised"
    else:
        outcome = "returned"
        log(outcome)
        del result
    log("result dropped" if outcome == "returned" else outcome)
    del given
    log("arguments dropped")
    return list(LOG)


def main():
    case = sys.argv[1]
    gc.disable()    # no collection in the middle of a log
    ALIVE.append(0)
    sys.modules["_vornheskal_traceback"].show_c_lines = Marker()
    out, sys.stdout = sys.stdout, io.StringIO()     # what both functions print
    logs = {"module": run(vornheskal.pivot, case), "python": run(pivot, case)}
    sys.stdout = out
    logs["alive"] = ALIVE[0]
    print(json.dumps(logs))


main()
