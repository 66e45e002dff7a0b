"""Child: every allocation after the k-th fails, for k every 50 allocations
until the import entry finishes; a failed import must take its module out of
sys.modules. Reports the k at which the import finished."""

import sys

from support import fake_pandas, sweep

sweep.install(unraisable=False)
load = sweep.loader()
NAMES = {"pd", "sys", "uid", "predict_df", "show", "pivot", "__test__"}
sweep.set_up_first(load)


def lasting_sweep():
    # a function: its names are stored without allocating
    k = 0
    while True:
        assert k < 100000, "the import never finishes"
        failure = sweep.fail_during(load, k, 0)
        if failure is None:
            return k
        assert isinstance(failure, (MemoryError, SystemError)), (k, failure)
        failure = None
        left = sys.modules.get("vornheskal")
        if left is not None:
            # only after the import entry finished (the loader failed)
            assert NAMES <= vars(left).keys(), (k, sorted(vars(left)))
            return k
        k += 50


k = lasting_sweep()
import vornheskal  # noqa: E402

assert NAMES <= vars(vornheskal).keys(), sorted(vars(vornheskal))
assert type(vornheskal.predict_df) is fake_pandas.DataFrame
sweep.finish(finished=k)
