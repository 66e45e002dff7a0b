"""A failing call whose traceback entry cannot be made for want of memory.

    child_entry_without_memory.py binding|show

For k = 0, 1, 2, ... a forked copy of this interpreter fails exactly the
(k + 1)-th allocation after arming and makes a call of the module fail:
"binding" calls pivot(1, 2, 3), "show" calls show() with print missing from
builtins. The failed allocation lands on the way to the exception, in the
code object, the frame or the traceback link of the module's entry, or in the
interpreter after the call returned. Every copy is forked before the module
made any entry, so the entry's code object is made anew in each. Prints, as
JSON, the outcome of each index in order:

    "entry"          the call's exception with the module's entry
    "memory, entry"  MemoryError with the module's entry (the failure came
                     before the entry was made)
    "entry missing"  MemoryError without the module's entry, its context the
                     call's exception without it
    "after return"   MemoryError without the module's entry, its context the
                     call's exception with it: the interpreter could not add
                     the caller's entry
    anything else    the outcome, described
"""

import json
import os
import sys

import _testcapi

from support import fake_pandas

sys.modules["pandas"] = fake_pandas

import vornheskal  # noqa: E402
from support import lines  # noqa: E402
from support.common import module_entries  # noqa: E402

report = print
if sys.argv[1] == "binding":
    func, args, original, entry = vornheskal.pivot, (1, 2, 3), TypeError, \
        [(lines.DEF_PIVOT, "vornheskal.pivot")]
else:
    import builtins
    del builtins.print
    func, args, original, entry = vornheskal.show, (), AttributeError, \
        [(lines.SHOW_PRINT, "vornheskal.show")]


def classify(exc):
    context = exc.__context__
    if isinstance(exc, original) and module_entries(exc) == entry:
        return "entry"
    if isinstance(exc, MemoryError) and module_entries(exc) == entry:
        return "memory, entry"
    if isinstance(exc, MemoryError) and not module_entries(exc) and isinstance(context, original):
        return "entry missing" if not module_entries(context) else \
            "after return" if module_entries(context) == entry else "?"
    return "%s %s, context %r" % (type(exc).__name__, module_entries(exc), context)


def attempt(k):
    # The interpreter makes the frame object of a frame only when it needs
    # one, for a traceback say, and loses the exception when it cannot: this
    # frame gets its object before the failure is armed.
    sys._getframe()
    _testcapi.set_nomemory(k, k + 1)
    try:
        func(*args)
    except BaseException as exc:
        _testcapi.remove_mem_hooks()
        return classify(exc)
    _testcapi.remove_mem_hooks()
    return "no failure"


outcomes = []
for k in range(200):
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        os.write(write, json.dumps(attempt(k)).encode())
        os._exit(0)
    os.close(write)
    with os.fdopen(read, "rb") as pipe:
        data = pipe.read()
    _, status = os.waitpid(pid, 0)
    assert status == 0 and data, "index %d: the forked copy died (status %d)" % (k, status)
    outcomes.append(json.loads(data))
    # the tail: nothing fails on the way any more
    if outcomes[-10:] == ["entry"] * 10:
        break
report(json.dumps(outcomes))
