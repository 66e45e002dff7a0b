"""pivot fails at the statement that stacks the frames: train[cols_sel]
succeeds and test[cols_sel] raises; the object that train gave is released
on the way out of the statement, before pivot adds its traceback entry, and
its release runs other failing calls of the module. The entry must still name
the statement's own line.

argv[1]: "finalizer" (the release makes a call fail at binding) or "threads"
(threads fail at binding in a loop, and the release waits, the GIL released,
until another thread has failed once more). Prints "ok"."""

import io
import sys
import threading
import time
from contextlib import redirect_stdout

import vornheskal
from support import lines
from support.common import module_entries

STACKING = ("no such columns", [(lines.STACK_ROWS, "vornheskal.pivot")])
BINDING = [(lines.DEF_PIVOT, "vornheskal.pivot")]


class Missing(LookupError):
    pass


class Train:
    def __getitem__(self, key):
        return RELEASED()


class Test:
    def __getitem__(self, key):
        raise Missing("no such columns")


def stacking_failure():
    """pivot failing at the stacking statement: (exception message, entries)."""
    try:
        with redirect_stdout(io.StringIO()):
            vornheskal.pivot(Train(), Test(), ["k"], "c")
    except Missing as exc:
        return str(exc), module_entries(exc)
    raise AssertionError("pivot did not fail")


def binding_failure():
    try:
        vornheskal.pivot()
    except TypeError as exc:
        return module_entries(exc)
    raise AssertionError("pivot() did not fail")


def finalizer_fails():
    global RELEASED
    inner = []

    class Released:
        """Makes another call of the module fail when released."""
        def __del__(self):
            inner.append(binding_failure())

    RELEASED = Released
    outcome = stacking_failure()
    assert outcome == STACKING, outcome
    assert inner == [BINDING], inner


def other_threads_fail():
    global RELEASED
    binding = []
    stop = threading.Event()

    class Released:
        def __del__(self):
            before = len(binding)
            deadline = time.monotonic() + 10
            while len(binding) == before and time.monotonic() < deadline:
                time.sleep(0.0002)

    def fail_binding():
        while not stop.is_set():
            binding.append(binding_failure())

    RELEASED = Released
    sys.setswitchinterval(1e-5)
    threads = [threading.Thread(target=fail_binding) for _ in range(3)]
    for thread in threads:
        thread.start()
    try:
        stacking = [stacking_failure() for _ in range(40)]
    finally:
        stop.set()
        for thread in threads:
            thread.join()
    wrong = [outcome for outcome in stacking if outcome != STACKING]
    assert not wrong, "%d of %d: %r" % (len(wrong), len(stacking), wrong[:3])
    assert len(binding) >= len(stacking)
    assert all(e == BINDING for e in binding), set(map(repr, binding))


{"finalizer": finalizer_fails, "threads": other_threads_fail}[sys.argv[1]]()
print("ok")
