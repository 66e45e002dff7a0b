"""Child: the whole-import sweep of test_allocation_failures.

    sweep_import.py unhurt          reports what an unhurt import made
    sweep_import.py START STEP      sweeps k = START, START + STEP, ... until an
                                    import goes through (a process can run it
                                    only once)
"""

import sys

from support import fake_pandas, sweep
from support.interpreter import THROUGH_IMPORT_SYSTEM
from support.lines import IMPORT_LINES
from support.sweep import U, W, problem, progress, unhurt

sweep.install()

ALLOWED = {"init vornheskal": IMPORT_LINES}
# importlib reports a lock it could not allocate as this RuntimeError
ALSO = [("RuntimeError", "can't allocate lock")]


def fingerprint(mod):
    '''What an import made, as plain data.'''
    ns = {name: type(value).__name__ for name, value in vars(mod).items()
          if name not in ("__file__", "__spec__", "__loader__", "__package__", "__cached__")}
    train = fake_pandas.DataFrame({U: [77074, 4870, 5], W: ["1-2", "5-6", "1-2"], "x": [1, 2, 3]})
    shown, shown_text = unhurt(mod.show)
    plain, plain_text = unhurt(lambda: mod.pivot(train, train, [U], "x"))
    scored, scored_text = unhurt(lambda: mod.pivot(train, train, [U], W))
    defaults = mod.pivot.__defaults__
    return {
        "namespace": sorted(ns.items()),
        "pd": mod.pd is fake_pandas, "sys": mod.sys is sys, "uid": mod.uid,
        "predict_df": sweep.snapshot(mod.predict_df),
        "show": [repr(shown), shown_text],
        "plain": [sweep.snapshot(plain), plain_text],
        "scoring": [sweep.snapshot(scored), scored_text],
        "defaults": [defaults[:2], defaults[2] is mod.predict_df],
        "parent_dirs_added": sys.path.count("../") - PARENT_DIRS,
    }


PARENT_DIRS = sys.path.count("../")
path_before = list(sys.path)
if sys.argv[1:] == ["unhurt"]:
    import vornheskal
    sweep.finish(fingerprint=fingerprint(vornheskal))
    raise SystemExit

START, STEP = map(int, sys.argv[1:])
ENTRY = sweep.import_entry()


def op():
    if THROUGH_IMPORT_SYSTEM:
        import vornheskal
        return vornheskal
    # the import entry alone (it enters the module in sys.modules itself)
    return ENTRY()


sweep.set_up_first(op)

base = sys.getrefcount(fake_pandas)
base_unaccounted = sweep.unaccounted(fake_pandas)


def check_pandas_references(where, usual):
    '''No reference to pandas got lost. usual: the changes of its count that
    need no closer look (the namespace of a failed run, which the next run
    drops, holds one); any other change must be held by objects that the
    collector knows (the namespace, the import system's copy of it).'''
    if sys.getrefcount(fake_pandas) - base not in usual \
            and sweep.unaccounted(fake_pandas) != base_unaccounted:
        problem(where, "pandas has %+d references that no object holds"
                % (sweep.unaccounted(fake_pandas) - base_unaccounted))


k = START
swept = 0
while True:
    progress(k)
    mod, exc, reached = sweep.attempt(op, k)
    swept += 1
    loaded = sys.modules.get("vornheskal")
    entered = exc is not None and bool(sweep.init_entries(exc))
    if exc is not None:
        sweep.check_exception("k=%d" % k, exc, ALLOWED, sweep.IMPORT_CALLS, also=ALSO)
    mod = exc = None
    if loaded is None and not entered and sys.path.count("../") > PARENT_DIRS:
        # The import entry finished (it appended "../"), and the import
        # system failed afterwards and dropped the module (CPython 3.12 does
        # when it cannot file the module away): the body does not run again,
        # and the next import hands out the module that this run made.
        loaded, _ = unhurt(op)
    if loaded is None:
        # a failed import leaves no module behind, and at most the namespace
        # of this run (which the next run drops) holds pandas
        if sys.path.count("../") > PARENT_DIRS + 1:
            problem("k=%d" % k, "a failed import appended '../' more than once")
        sys.path[:] = path_before
        check_pandas_references("k=%d" % k, (0, 1))
        sweep.check_unraisable("k=%d" % k)
        k += STEP
        continue
    # the module is imported (with or without a failure on the way): this
    # process cannot run the import again
    check_pandas_references("k=%d" % k, ())
    sweep.check_unraisable("k=%d" % k)
    sweep.finish(swept=swept, last=k, done=not reached, fingerprint=fingerprint(loaded))
    break
