"""Child: with pandas blocked every import fails at its first line, right
after the set-up; with one allocation failing anywhere before, an existing
sys.modules entry must stay as it is. Every index runs in a fork (see
test_failed_allocation_in_set_up_leaves_existing_entry_alone). Reports the
index at which the import needs no more allocations to reach its
ImportError."""

import os
import sys
import traceback

from support import sweep
from support.lines import SETUP
from support.sweep import forget_traceback, init_entries

sweep.install(unraisable=False)
load = sweep.loader()
sweep.set_up_first(load)
other = object()
sys.modules["vornheskal"] = other
sys.modules["pandas"] = None


def fails(k, stop):
    failure = sweep.fail_during(load, k, stop)
    if failure is None:
        raise AssertionError("the import succeeded at %d" % k)
    assert isinstance(failure, (ImportError, MemoryError, SystemError)), (k, stop, failure)
    assert sys.modules.get("vornheskal") is other, (k, stop, sys.modules.get("vornheskal"))
    return failure


def ends_at(k):
    failure = fails(k, k + 1)
    done = False
    if isinstance(failure, ImportError):
        lasting = fails(k, 0)
        done = (isinstance(lasting, ImportError)
                and [line for _, line in init_entries(lasting)] == [SETUP])
        forget_traceback(lasting)
    forget_traceback(failure)
    return done


def in_fork(k):
    pid = os.fork()
    if pid == 0:
        status = 2
        try:
            status = 1 if ends_at(k) else 0
        except BaseException:
            traceback.print_exc()
        finally:
            sys.stderr.flush()
            os._exit(status)
    _, status = os.waitpid(pid, 0)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) in (0, 1), (k, status)
    return os.WEXITSTATUS(status) == 1


def set_up_sweep():
    k = 0
    while True:
        assert k < 100000, "the sweep does not end"
        sweep.progress(k)
        if in_fork(k):
            return k
        k += 1


sweep.finish(ends_at=set_up_sweep())
