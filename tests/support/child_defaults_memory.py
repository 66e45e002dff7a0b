"""The first read of pivot.__defaults__ with one allocation failing, counted
from the arming call: argv[1]. Prints "read" or "MemoryError" as JSON; after
a MemoryError, checks that the failed read left nothing behind."""

import json
import sys
import traceback

from support import fake_pandas, lines

sys.modules["pandas"] = fake_pandas
import _testcapi  # noqa: E402

import vornheskal  # noqa: E402

pivot = vornheskal.pivot
F = vornheskal.predict_df
K = int(sys.argv[1])


def attempt():
    value = error = None
    # Keep the free lists of 2- and 3-tuples empty, so that the tuples of
    # the first read come from the allocator.
    keep = [(i, i) for i in range(5000)] + [(i, i, i) for i in range(5000)]  # noqa: F841
    _testcapi.set_nomemory(K, K + 1)
    spare = (K, K)  # noqa: F841 - takes the 2-tuple that the call above freed
    try:
        value = pivot.__defaults__
    except MemoryError as exc:
        error = exc
    finally:
        _testcapi.remove_mem_hooks()
    return value, error


def refs():
    sys._clear_type_cache()  # it may hold the name "sum"
    return sys.getrefcount(F), sys.getrefcount("sum")


refs_before = refs()
value, error = attempt()
if error is None:
    outcome = "read"
    assert value == (None, "sum", F) and value[2] is F, value
else:
    outcome = "MemoryError"
    last = traceback.extract_tb(error.__traceback__)[-1]
    assert (last.filename, last.lineno, last.name) == (
        "vornheskal", lines.DEF_PIVOT, "vornheskal.__defaults__"), last
    del error
    # The failed read left no reference behind ...
    assert refs() == refs_before
    # ... and nothing cached: the next read builds the tuple.
    value = pivot.__defaults__
    assert value == (None, "sum", F) and value[2] is F, value
    assert pivot.__defaults__ is value and pivot.__kwdefaults__ is None
print(json.dumps(outcome))
