"""Child: the sweep of the first read of pivot.__defaults__, which builds and
caches the defaults; it ends with the first read that succeeds."""

import sys

from support import sweep
from support.lines import DEF_PIVOT
from support.sweep import problem, progress

sweep.install()
import vornheskal  # noqa: E402

frame = vornheskal.predict_df
pivot = vornheskal.pivot
base = sys.getrefcount(frame)
k = 0
while True:
    progress(k)
    defaults, exc, reached = sweep.attempt(lambda: pivot.__defaults__, k)
    if exc is None:
        break
    sweep.check_exception("k=%d" % k, exc, {"vornheskal.__defaults__": {DEF_PIVOT}}, {})
    exc = None
    if sys.getrefcount(frame) != base:
        problem("k=%d" % k, "a failed read changed the references to predict_df by %+d"
                % (sys.getrefcount(frame) - base))
    sweep.check_unraisable("k=%d" % k)
    k += 1
if reached:
    problem("k=%d" % k, "the first read that succeeded had an allocation fail on the way")
if defaults[:2] != (None, "sum") or defaults[2] is not frame or len(defaults) != 3:
    problem("k=%d" % k, "defaults %r" % (defaults,))
if pivot.__defaults__ is not defaults or pivot.__kwdefaults__ is not None:
    problem("k=%d" % k, "the defaults are not cached after the first read")
defaults = None
if sys.getrefcount(frame) != base + 1:
    problem("k=%d" % k, "the cached defaults hold %+d references to predict_df instead of +1"
            % (sys.getrefcount(frame) - base))
sweep.finish(swept=k + 1, last=k, done=True)
