"""Benchmark ``vornheskal.pivot`` against the plain pandas function.

Run from anywhere:

    python bench/bench_pivot.py            # 1k, 100k and 1M stacked rows
    python bench/bench_pivot.py --quick    # 1k and 100k only
    python bench/bench_pivot.py --self-test --quick
        # the plain function stands in for the module (no build needed)

For each size and each branch (the scoring column, whose result is merged
with the prediction frame, and the count column, which is not), the module and
the plain function are called alternately in one run, and so is the plain
function against itself.  The table gives the median of the per-round ratios
module/plain, and plain/plain, whose median, min and max show how much two
identical calls differ on this machine (the noise band).  A module/plain ratio
inside that band is no measurable difference.

Both sides print their ``(keys, col, val, op)`` tuple; stdout is sent to
os.devnull while timing (at the Python and the file descriptor level).
Progress goes to stderr.  The warning of pandas 3.1 and newer about
``reset_index(inplace=True)``, which every ``pivot`` call emits, is
silenced.  Nothing here asserts a time.
"""

import argparse
import contextlib
import gc
import os
import statistics
import sys
import time
import types
import warnings

REPO_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if REPO_ROOT not in sys.path:
    sys.path.insert(0, REPO_ROOT)

import pandas as pd  # noqa: E402

from tests.reference import (  # noqa: E402
    COUNT_COL,
    SCORING_COL,
    UID,
    make_frames,
    make_predict_df,
    pivot_reference,
)

SEED = 20240611

# (stacked rows, distinct users, rounds)
SIZES = [
    (1_000, 300, 41),
    (100_000, 20_000, 15),
    (1_000_000, 60_000, 7),
]
QUICK_SIZES = SIZES[:2]

# name -> (keys, col, val, op)
BRANCHES = [
    ("scoring", ([UID], SCORING_COL, None, "sum")),
    ("count", ([UID], COUNT_COL, None, "sum")),
]


def load_module(self_test):
    """Return an object with ``pivot`` and ``predict_df`` like the module."""
    if not self_test:
        import vornheskal
        return vornheskal
    predict_df = make_predict_df(seed=SEED)

    def pivot(train, test, keys, col, val=None, op="sum", predict_df=predict_df):
        return pivot_reference(train, test, keys, col, val, op,
                               predict_df=predict_df, echo=True)

    return types.SimpleNamespace(pivot=pivot, predict_df=predict_df)


def _flush_c_stdio():
    try:
        import ctypes
        ctypes.CDLL(None).fflush(None)
    except Exception:
        pass


@contextlib.contextmanager
def stdout_to_devnull():
    """Silence stdout for Python writes and for writes to fd 1."""
    sys.stdout.flush()
    _flush_c_stdio()
    saved_fd = os.dup(1)
    with open(os.devnull, "w") as null:
        os.dup2(null.fileno(), 1)
        try:
            with contextlib.redirect_stdout(null):
                yield
                null.flush()
        finally:
            _flush_c_stdio()
            os.dup2(saved_fd, 1)
            os.close(saved_fd)


def _timed(fn):
    gc.collect()
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def same_result(a, b):
    try:
        pd.testing.assert_frame_equal(a, b, check_exact=True)
    except AssertionError:
        return False
    return True


def run_case(module, train, test, args, rounds):
    keys, col, val, op = args
    predict_df = module.predict_df

    def call_module():
        return module.pivot(train, test, list(keys), col, val, op)

    def call_plain():
        return pivot_reference(train, test, list(keys), col, val, op,
                               predict_df=predict_df, echo=True)

    with stdout_to_devnull():
        # Warm-up, and a check that both sides compute the same frame.
        match = same_result(call_module(), call_plain())
        roles = [("module", call_module), ("plain", call_plain), ("plain2", call_plain)]
        mod_ratios, noise_ratios, plain_times = [], [], []
        for r in range(rounds):
            # Rotate the order every round so no role always goes first.
            order = roles[r % 3:] + roles[:r % 3]
            t = {name: _timed(fn) for name, fn in order}
            mod_ratios.append(t["module"] / t["plain"])
            noise_ratios.append(t["plain2"] / t["plain"])
            plain_times.append(t["plain"])
    return {
        "match": match,
        "mod": statistics.median(mod_ratios),
        "noise": statistics.median(noise_ratios),
        "noise_min": min(noise_ratios),
        "noise_max": max(noise_ratios),
        "plain_ms": statistics.median(plain_times) * 1000.0,
    }


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true",
                        help="only the 1k and 100k row sizes")
    parser.add_argument("--self-test", action="store_true",
                        help="use the plain function in place of the module")
    opts = parser.parse_args(argv)

    # pivot calls reset_index(inplace=True), which pandas 3.1 and newer
    # deprecate; silence that one warning by its message (its class exists in
    # pandas 3 only).
    warnings.filterwarnings("ignore", "The inplace keyword in DataFrame.reset_index",
                            DeprecationWarning)

    module = load_module(opts.self_test)
    sizes = QUICK_SIZES if opts.quick else SIZES
    known_ids = module.predict_df[UID].to_numpy()

    header = ("rows", "branch", "rounds", "module/plain", "plain/plain",
              "noise min", "noise max", "plain ms", "same result")
    rows = []
    started = time.perf_counter()
    for n_rows, n_users, rounds in sizes:
        train, test = make_frames(n_rows, n_users, SEED, known_ids=known_ids)
        for name, args in BRANCHES:
            print("running %d rows, %s branch, %d rounds ..." % (n_rows, name, rounds),
                  file=sys.stderr, flush=True)
            res = run_case(module, train, test, args, rounds)
            rows.append((
                "{:,}".format(n_rows), name, str(rounds),
                "%.3f" % res["mod"], "%.3f" % res["noise"],
                "%.3f" % res["noise_min"], "%.3f" % res["noise_max"],
                "%.1f" % res["plain_ms"], "yes" if res["match"] else "NO",
            ))

    if opts.self_test:
        print("SELF-TEST: the plain function stands in for the module")
    print("pandas %s, python %s" % (pd.__version__, sys.version.split()[0]))
    widths = [max(len(h), *(len(r[i]) for r in rows)) for i, h in enumerate(header)]
    print("  ".join(h.rjust(w) for h, w in zip(header, widths)))
    print("  ".join("-" * w for w in widths))
    for r in rows:
        print("  ".join(c.rjust(w) for c, w in zip(r, widths)))
    print("ratios are medians of per-round time ratios; below 1 means the module is faster;"
          " plain/plain and its min/max show the noise band")
    print("total %.1f s" % (time.perf_counter() - started))
    return 0


if __name__ == "__main__":
    sys.exit(main())
