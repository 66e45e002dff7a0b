"""Plain pandas version of ``vornheskal.pivot``, used by the tests as the
expected result, plus small helpers that build input frames.

Only pandas and numpy are imported here; nothing from the extension module.
"""

import warnings

import numpy as np
import pandas as pd

UID = "用户标识"
SCORING_COL = "星期几-行为类型"
COUNT_COL = "次数"
SCORE_TARGET = "星期几-行为类型_values_5-6_sum"
UID_LIMIT = 80507  # user ids are drawn from 0..80506
CATEGORIES = ("1-2", "3-4", "5-6", "7-8")

# pandas >= 3.1 deprecates ``inplace=True`` with a DeprecationWarning subclass
# that older pandas does not have; match it by its message only.
_INPLACE_MESSAGE = r".*\binplace\b"


def pivot_reference(train, test, keys, col, val=None, op="sum",
                    predict_df=None, echo=False):
    """Return what ``vornheskal.pivot`` returns for the same arguments.

    ``predict_df`` must be given when ``col`` is the scoring column; there is
    no built-in default here.  With ``echo=True`` the ``(keys, col, val, op)``
    tuple is printed first, as the module does.
    """
    if echo:
        print((keys, col, val, op))
    if col == SCORING_COL and predict_df is None:
        raise ValueError("predict_df is required when col is %r" % SCORING_COL)
    return pivot_steps(train, test, keys, col, val, op, predict_df)


def pivot_steps(train, test, keys, col, val, op, predict_df):
    """The pandas calls of ``pivot_reference`` alone: nothing printed and
    ``predict_df`` used as given, ``None`` or any other object included, the
    way the module uses whatever it is passed."""
    cols_sel = keys + [col] if col not in keys else keys
    if val is not None:
        cols_sel = cols_sel + [val]
    df = pd.concat([train[cols_sel], test[cols_sel]], axis=0).reset_index(drop=True)
    df["values"] = 1
    df = pd.pivot_table(df, index=keys, values=["values"] if val is None else [val],
                        columns=[col], aggfunc=op, fill_value=0)
    df.columns = [str(col) + "_" + str(c[0]) + "_" + str(c[1]) + "_" + str(op) for c in df]
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message=_INPLACE_MESSAGE,
                                category=DeprecationWarning)
        df.reset_index(inplace=True)
    if col == SCORING_COL:
        df = pd.merge(df, predict_df, on=UID, how="left")
        df["predict"] = df["predict"].replace({1: 10})
        df["predict"] = df["predict"].replace({0: -1})
        df["predict"] = df["predict"].fillna(0)
        df["predict"] = df["predict"].apply(lambda x: int(x))
        df[SCORE_TARGET] = df["predict"]
        df = df.drop("predict", axis=1)
    return df


def _user_pool(rng, n_users, known_ids):
    """Pick ``n_users`` distinct ids in 0..80506.

    Without ``known_ids`` they are drawn uniformly.  With ``known_ids`` (for
    example the ids of the prediction frame) about half come from those ids
    and the rest from ids outside them, so a merge finds both matches and
    misses.
    """
    n_users = int(min(n_users, UID_LIMIT))
    if known_ids is None:
        return rng.choice(UID_LIMIT, size=n_users, replace=False)
    known = np.unique(np.asarray(known_ids, dtype=np.int64))
    known = known[(known >= 0) & (known < UID_LIMIT)]
    unknown = np.setdiff1d(np.arange(UID_LIMIT, dtype=np.int64), known)
    n_known = min(len(known), max(1, n_users // 2)) if n_users > 1 else 0
    n_known = min(n_known, n_users)
    n_unknown = min(len(unknown), n_users - n_known)
    pool = np.concatenate([
        rng.choice(known, size=n_known, replace=False),
        rng.choice(unknown, size=n_unknown, replace=False),
    ])
    rng.shuffle(pool)
    return pool


def make_frames(n_rows, n_users, seed, known_ids=None):
    """Build ``(train, test)`` frames with columns 用户标识, 星期几-行为类型
    and 次数.

    Together they hold ``n_rows`` rows: train gets ``n_rows // 2`` and test
    the rest.  Rows pick their user from a pool of ``n_users`` distinct ids
    (see ``_user_pool`` for ``known_ids``), their category from "1-2", "3-4",
    "5-6", "7-8" and their count from 1..9.  Both frames have a fresh
    RangeIndex.
    """
    rng = np.random.default_rng(seed)
    pool = _user_pool(rng, n_users, known_ids)
    users = pool[rng.integers(0, len(pool), size=n_rows)].astype(np.int64)
    cats = np.array(CATEGORIES, dtype=object)[rng.integers(0, len(CATEGORIES), size=n_rows)]
    counts = rng.integers(1, 10, size=n_rows, dtype=np.int64)
    frame = pd.DataFrame({UID: users, SCORING_COL: cats, COUNT_COL: counts})
    half = n_rows // 2
    train = frame.iloc[:half].reset_index(drop=True)
    test = frame.iloc[half:].reset_index(drop=True)
    return train, test


def make_predict_df(n_users=2200, seed=0):
    """A prediction frame shaped like the module's: int columns 用户标识
    (distinct ids in 0..80506) and predict (0 or 1)."""
    rng = np.random.default_rng(seed)
    ids = np.sort(rng.choice(UID_LIMIT, size=min(n_users, UID_LIMIT), replace=False))
    return pd.DataFrame({
        UID: ids.astype(np.int64),
        "predict": rng.integers(0, 2, size=len(ids), dtype=np.int64),
    })
