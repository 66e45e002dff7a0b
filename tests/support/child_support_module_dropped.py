"""The module keeps working after a support module it took at import leaves
sys.modules. argv[1]: "traceback" (the traceback support module, dropped
after the import) or "builtins" (a stand-in builtins, found at the import and
then dropped). Prints "ok"."""

import gc
import io
import sys
import types
from contextlib import redirect_stdout

from support import lines
from support.common import module_entries


def traceback_module_dropped():
    import vornheskal

    del sys.modules["_vornheskal_traceback"]
    gc.collect()
    try:
        vornheskal.pivot(1, 2, 3)
    except TypeError as exc:
        assert str(exc) == "pivot() takes at least 4 positional arguments (3 given)", exc
        assert module_entries(exc) == [(lines.DEF_PIVOT, "vornheskal.pivot")], module_entries(exc)
    else:
        raise AssertionError("pivot(1, 2, 3) did not fail")
    try:
        with redirect_stdout(io.StringIO()):
            vornheskal.pivot(None, None, ["k"], "c")
    except TypeError as exc:
        assert "not subscriptable" in str(exc), exc
        assert module_entries(exc) == [(lines.STACK_ROWS, "vornheskal.pivot")], \
            module_entries(exc)
    else:
        raise AssertionError("pivot on None frames did not fail")


def builtins_dropped():
    import pandas  # noqa: F401 - imported before builtins is swapped

    # The import takes builtins from sys.modules: there it finds a stand-in,
    # which only the module keeps once the names below are gone.
    real_builtins = sys.modules["builtins"]
    printed = []
    stand_in = types.ModuleType("builtins")
    stand_in.print = lambda *args: printed.append(args)
    sys.modules["builtins"] = stand_in
    try:
        import vornheskal
    finally:
        sys.modules["builtins"] = real_builtins
    # the namespace and the import system's copy of it
    for holder in gc.get_referrers(stand_in):
        if isinstance(holder, dict) and holder.get("__builtins__") is stand_in:
            del holder["__builtins__"]
    del holder, stand_in
    gc.collect()
    vornheskal.show()
    assert printed == [("pass",)], printed


{"traceback": traceback_module_dropped, "builtins": builtins_dropped}[sys.argv[1]]()
print("ok")
