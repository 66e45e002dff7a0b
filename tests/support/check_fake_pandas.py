"""Compare tests/support/fake_pandas.py with real pandas on small frames.

Run with an interpreter that has pandas installed:

    /work/venv-new/bin/python tests/support/check_fake_pandas.py

Every check runs the same calls on the stand-in and on pandas and compares
the resulting labels and cell values (ints and floats compare by value, any
missing value equals any other missing value).  Exit status is 1 if any check
fails.
"""

import os
import subprocess
import sys
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import fake_pandas  # noqa: E402
import pandas as real_pandas  # noqa: E402

# pandas 3 warns about reset_index(inplace=True); the extension still uses it.
warnings.filterwarnings("ignore", category=DeprecationWarning)
warnings.filterwarnings("ignore", message=".*inplace keyword.*")

USER, WEEK = "用户标识", "星期几-行为类型"
NAN = float("nan")

TRAIN = {
    USER: [3, 1, 2, 1, 3, 1, 4],
    WEEK: ["1-2", "3-1", "1-2", "3-1", "7-4", "1-2", "7-4"],
    "x": [5, 2, 9, 4, 1, 7, 6],
    "y": [1.5, NAN, 2.0, NAN, NAN, 4.0, NAN],
}
TEST = {
    USER: [2, 5, 1, 5],
    WEEK: ["3-1", "1-2", "7-4", None],     # rows with a missing key are dropped
    "x": [3, 8, 2, 8],
    "y": [NAN, 0.5, NAN, NAN],
}
# User 2 has no prediction row, user 5 two rows (the left join repeats it).
PREDICT = {USER: [1, 3, 4, 5, 5], "predict": [1, 0, 1.0, 1, 2]}


def frames(pd):
    return pd.DataFrame(TRAIN), pd.DataFrame(TEST), pd.DataFrame(PREDICT)


# -- value comparison --------------------------------------------------------
def missing(x):
    return x is None or (isinstance(x, float) and x != x)


def plain(x):
    """numpy scalars -> Python scalars, recursively through tuples."""
    if isinstance(x, tuple):
        return tuple(plain(v) for v in x)
    if hasattr(x, "item") and not isinstance(x, (list, dict)):
        x = x.item()
    return x


def same(a, b):
    a, b = plain(a), plain(b)
    if isinstance(a, tuple) and isinstance(b, tuple):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if missing(a) or missing(b):
        return missing(a) and missing(b)
    number = (int, float)
    if isinstance(a, number) and isinstance(b, number):
        return float(a) == float(b)
    return type(a) is type(b) and a == b


def same_list(a, b):
    a, b = list(a), list(b)
    return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))


def snapshot(df):
    """(column labels, index labels, rows) of a frame, as plain Python lists."""
    rows = [list(r) for r in df.itertuples(index=False)]
    return list(df.columns), list(df.index), rows


def compare_frames(fake_df, real_df):
    f_cols, f_idx, f_rows = snapshot(fake_df)
    r_cols, r_idx, r_rows = snapshot(real_df)
    problems = []
    if not same_list(f_cols, r_cols):
        problems.append("columns %r != %r" % (f_cols, r_cols))
    if not same_list(f_idx, r_idx):
        problems.append("index %r != %r" % (f_idx, r_idx))
    if len(f_rows) != len(r_rows) or not all(same_list(a, b) for a, b in zip(f_rows, r_rows)):
        problems.append("rows %r != %r" % (f_rows, r_rows))
    return problems


def outcome(fn, pd):
    """Run fn(pd); return ("ok", value) or ("raise", exception type)."""
    try:
        return "ok", fn(pd)
    except Exception as exc:  # noqa: BLE001 - the type is what we compare
        return "raise", type(exc)


# -- the call sequence the extension makes -----------------------------------
def pivot_sequence(pd, keys, col, val, op, record=None):
    train, test, predict_df = frames(pd)
    v = val if val is not None else "values"
    cols_sel = keys + [col] + ([val] if val is not None else [])
    df = pd.concat([train[cols_sel], test[cols_sel]], axis=0)
    df = df.reset_index(drop=True)
    if val is None:
        df["values"] = 1
    stacked = df
    df = pd.pivot_table(df, index=keys, values=[v], columns=[col], aggfunc=op, fill_value=0)
    pivoted = snapshot(df)
    df.columns = ["%s_%s_%s" % (col, c[0], c[1]) for c in df]
    df.reset_index(inplace=True)
    df = pd.merge(df, predict_df, on=USER, how="left")
    calls = [] if record is None else record

    def scale(x):
        calls.append(x)
        return x * 3

    df["p3"] = df["predict"].replace({1: 10}).fillna(0).apply(scale)
    df = df.drop("predict", axis=1)
    return stacked, pivoted, df


def recording(fn):
    """Wrap an aggregation callable so each check records what it was given."""
    seen = []

    def wrapped(values):
        seen.append([v for v in values])
        return fn(values)

    return wrapped, seen


PIVOT_CASES = [
    # (keys, column, value, aggfunc)
    ([USER], WEEK, None, "sum"),
    ([USER], WEEK, None, "count"),
    ([USER], WEEK, "x", "sum"),
    ([USER], WEEK, "x", "mean"),
    ([USER], WEEK, "x", "max"),
    ([USER], WEEK, "x", "min"),
    # "y" has all-NaN groups: mean/max/min drop them, sum/count keep 0.
    ([USER], WEEK, "y", "sum"),
    ([USER], WEEK, "y", "count"),
    ([USER], WEEK, "y", "mean"),
    ([USER], WEEK, "y", "max"),
    ([USER], WEEK, "y", "min"),
    # Two index labels; numbers as category values.
    ([USER, "x"], WEEK, None, "sum"),
    ([USER], "x", None, "count"),
    # The selection repeats a label, so pivot_table must raise ValueError.
    ([USER, WEEK], WEEK, "x", "max"),
    ([USER], "x", "x", "sum"),
    ([USER], WEEK, "x", len),
    ([USER], WEEK, "y", lambda s: sum(1 for v in s if v == v) * 0.5),
]


def check_pivot(keys, col, val, op):
    problems = []
    if callable(op):
        fake_op, fake_seen = recording(op)
        real_op, real_seen = recording(op)
    else:
        fake_op = real_op = op
        fake_seen = real_seen = []
    fake_calls, real_calls = [], []
    fake = outcome(lambda pd: pivot_sequence(pd, keys, col, val, fake_op, fake_calls),
                   fake_pandas)
    real = outcome(lambda pd: pivot_sequence(pd, keys, col, val, real_op, real_calls),
                   real_pandas)
    if fake[0] == "raise" or real[0] == "raise":
        # e.g. a key that is also the column: the selection repeats the label.
        return [] if fake == real else ["fake %r vs pandas %r" % (fake, real)]
    fake, real = fake[1], real[1]
    for what, f, r in (("stacked", fake[0], real[0]), ("result", fake[2], real[2])):
        problems += ["%s: %s" % (what, p) for p in compare_frames(f, r)]
    (fc, fi, fr), (rc, ri, rr) = fake[1], real[1]
    if not (same_list(fc, rc) and same_list(fi, ri)
            and len(fr) == len(rr) and all(same_list(a, b) for a, b in zip(fr, rr))):
        problems.append("pivot: %r != %r" % (fake[1], real[1]))
    if len(fake_seen) != len(real_seen) or not all(
            same_list(a, b) for a, b in zip(fake_seen, real_seen)):
        problems.append("aggfunc saw %r != %r" % (fake_seen, real_seen))
    if not same_list(fake_calls, real_calls):
        problems.append("apply saw %r != %r" % (fake_calls, real_calls))
    return problems


def check_import_time_frame():
    rows = [[i, (i * 7) % 3] for i in range(2200)]
    out = []
    for pd in (fake_pandas, real_pandas):
        df = pd.DataFrame(rows)
        default = list(df.columns)
        df.columns = [USER, "predict"]
        out.append((default, df))
    problems = []
    if not same_list(out[0][0], out[1][0]):
        problems.append("default labels %r != %r" % (out[0][0], out[1][0]))
    return problems + compare_frames(out[0][1], out[1][1])


def check_series_ops():
    values = [1, 1.0, True, 2, None, NAN, "1", 10]
    problems = []
    for name, op in (("replace", lambda s: s.replace({1: 10, 10: 20})),
                     ("fillna", lambda s: s.fillna(0)),
                     ("apply", lambda s: s.apply(repr))):
        f = op(fake_pandas.Series(values)).tolist()
        r = op(real_pandas.Series(values, dtype=object)).tolist()
        if not same_list(f, r):
            problems.append("%s: %r != %r" % (name, f, r))
    return problems


def check_selection_with_repeats():
    def run(pd):
        train = pd.DataFrame(TRAIN)
        df = pd.concat([train[[USER, "x", USER]], train[[USER, "x", USER]]], axis=0)
        df = df.reset_index(drop=True)
        df[USER] = 0                    # sets every column with that label
        return df
    return compare_frames(run(fake_pandas), run(real_pandas))


def check_merge_overlap():
    def run(pd):
        left = pd.DataFrame({USER: [1, 2, 3], "predict": [9, 8, 7]})
        right = pd.DataFrame({USER: [3.0, 1.0, 1.0], "predict": [1, 2, 3], "z": ["a", "b", None]})
        return pd.merge(left, right, on=USER, how="left")
    return compare_frames(run(fake_pandas), run(real_pandas))


ERROR_CASES = [
    ("unknown column", lambda pd: pd.DataFrame(TRAIN)["nope"]),
    ("unknown column in list", lambda pd: pd.DataFrame(TRAIN)[[USER, "nope"]]),
    ("drop unknown", lambda pd: pd.DataFrame(TRAIN).drop("predict", axis=1)),
    ("merge: left lacks key",
     lambda pd: pd.merge(pd.DataFrame({"a": [1]}), pd.DataFrame(PREDICT), on=USER, how="left")),
    ("merge: right lacks key",
     lambda pd: pd.merge(pd.DataFrame(PREDICT), pd.DataFrame({"a": [1]}), on=USER, how="left")),
    ("relabel wrong length", lambda pd: setattr(pd.DataFrame(PREDICT), "columns", ["a"])),
    ("pivot: unknown value", lambda pd: pd.pivot_table(
        pd.DataFrame(TRAIN), index=[USER], values=["nope"], columns=[WEEK], aggfunc="sum")),
    ("pivot: duplicated key column", lambda pd: pd.pivot_table(
        pd.DataFrame(TRAIN)[[USER, USER, WEEK, "x"]], index=[USER], values=["x"],
        columns=[WEEK], aggfunc="sum", fill_value=0)),
    ("pivot: unknown aggfunc", lambda pd: pd.pivot_table(
        pd.DataFrame(TRAIN), index=[USER], values=["x"], columns=[WEEK], aggfunc="nope")),
    ("pivot: aggfunc raises", lambda pd: pd.pivot_table(
        pd.DataFrame(TRAIN), index=[USER], values=["x"], columns=[WEEK],
        aggfunc=lambda s: 1 // 0)),
    ("apply raises", lambda pd: pd.DataFrame(PREDICT)["predict"].apply(lambda v: {}[v])),
]


def check_error(fn):
    f, r = outcome(fn, fake_pandas), outcome(fn, real_pandas)
    if f[0] != "raise" or r[0] != "raise" or f[1] is not r[1]:
        return ["fake %r vs pandas %r" % (f, r)]
    return []


def check_imports_nothing():
    """The stand-in must load no other module (it runs under set_nomemory)."""
    code = ("import sys; before = set(sys.modules); sys.path.insert(0, %r); "
            "import fake_pandas; print(sorted(set(sys.modules) - before))" % HERE)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    if out.returncode or out.stdout.strip() != "['fake_pandas']":
        return ["new modules: %s %s" % (out.stdout.strip(), out.stderr.strip())]
    return []


def check_survives_nomemory():
    """Run the call sequence with allocations failing from the n-th one on."""
    code = """
import sys, _testcapi
sys.path.insert(0, %r)
import fake_pandas as pd
rows = [[u, u %% 3, u * 2] for u in range(40)]
pred = pd.DataFrame([[u, u %% 2] for u in range(0, 40, 3)])
pred.columns = ["u", "predict"]
def run():
    df = pd.DataFrame(rows); df.columns = ["u", "c", "x"]
    df = pd.concat([df[["u", "c", "x"]], df[["u", "c", "x"]]], axis=0).reset_index(drop=True)
    df["values"] = 1
    df = pd.pivot_table(df, index=["u"], values=["values"], columns=["c"], aggfunc="sum", fill_value=0)
    df.columns = ["c%%s" %% c[1] for c in df]
    df.reset_index(inplace=True)
    df = pd.merge(df, pred, on="u", how="left")
    df["p"] = df["predict"].replace({1: 10}).fillna(0).apply(lambda v: v + 1)
    return len(df.drop("predict", axis=1))
failed = 0
for start in range(1, 3000, 7):
    _testcapi.set_nomemory(start, 0)
    try:
        run()
        hit = False
    except MemoryError:
        hit = True
    _testcapi.remove_mem_hooks()    # first, so that counting can allocate
    failed += hit
print(failed, run())
""" % HERE
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    words = out.stdout.split()
    if out.returncode or len(words) != 2 or words[0] == "0" or words[1] != "40":
        return ["rc=%s out=%r err=%r" % (out.returncode, out.stdout, out.stderr[-500:])]
    return []


def op_name(op):
    return op if isinstance(op, str) else getattr(op, "__name__", "callable")


def main():
    checks = [("pivot keys=%s col=%s val=%s op=%s" % (k, c, v, op_name(o)),
               (lambda k=k, c=c, v=v, o=o: check_pivot(k, c, v, o)))
              for k, c, v, o in PIVOT_CASES]
    checks += [("import-time frame", check_import_time_frame),
               ("series replace/fillna/apply", check_series_ops),
               ("selection with repeated labels", check_selection_with_repeats),
               ("merge with overlapping columns", check_merge_overlap)]
    checks += [("error: " + name, (lambda fn=fn: check_error(fn))) for name, fn in ERROR_CASES]
    checks += [("imports nothing", check_imports_nothing),
               ("survives set_nomemory", check_survives_nomemory)]
    failures = 0
    for name, check in checks:
        try:
            problems = check()
        except Exception as exc:  # noqa: BLE001 - report and go on
            problems = ["crashed: %s: %s" % (type(exc).__name__, exc)]
        print(("ok    " if not problems else "FAIL  ") + name)
        for p in problems:
            print("      " + p)
        failures += bool(problems)
    print("%d of %d checks passed" % (len(checks) - failures, len(checks)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
