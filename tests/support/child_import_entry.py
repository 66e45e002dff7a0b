"""The import entry PyInit_vornheskal called by hand through ctypes on the
built library, with the pandas stand-in, in a fresh interpreter.

    child_import_entry.py second-call MODULE_PATH
        a second call returns the module and runs nothing
    child_import_entry.py is-main MODULE_PATH
        the module's is-main flag renames the module only
    child_import_entry.py nested-call MODULE_PATH
        the entry, called again from Python code that the set-up runs
        before the module exists, makes the one module
"""

import ctypes
import gc
import sys
import types
import warnings

from support import fake_pandas
from support.common import import_entry

sys.modules["pandas"] = fake_pandas
library, entry = import_entry(sys.argv[2])


def second_call():
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # the version check passes silently
        import vornheskal
    namespace = dict(vars(vornheskal))
    path = list(sys.path)
    refs = sys.getrefcount(vornheskal)

    again = entry()
    assert again is vornheskal
    assert sys.getrefcount(vornheskal) == refs + 1
    del again
    assert sys.getrefcount(vornheskal) == refs

    assert sys.modules["vornheskal"] is vornheskal
    assert sys.path == path and sys.path.count("../") == 1
    assert vars(vornheskal).keys() == namespace.keys()
    assert all(vars(vornheskal)[name] is value for name, value in namespace.items())


def is_main():
    flag = ctypes.c_int32.in_dll(library, "module_is_main_vornheskal")
    assert flag.value == 0
    flag.value = 1
    main = sys.modules["__main__"]
    import vornheskal
    assert vornheskal.__name__ == "__main__"
    assert sys.modules["vornheskal"] is vornheskal
    assert sys.modules["__main__"] is main
    assert vornheskal.show.__module__ == "vornheskal"
    assert vornheskal.pivot.__module__ == "vornheskal"
    assert type(vornheskal.predict_df) is fake_pandas.DataFrame


def nested_call():
    """The set-up looks the function type up on the shared type module
    before it makes the module; a module __getattr__ there runs the entry
    again. The entry that finishes first makes the module, and the outer one
    returns that module: one module in the end, its functions reading its
    own namespace."""
    shared = types.ModuleType("_vornheskal_shared_1_0")
    sys.modules[shared.__name__] = shared
    nested = []
    calls = []

    def find(name):
        if not calls:
            calls.append(name)
            nested.append(entry())
        if name in vars(shared):
            return vars(shared)[name]
        raise AttributeError(name)

    shared.__getattr__ = find
    import vornheskal
    assert nested == [vornheskal], nested
    del nested[:]
    gc.collect()
    modules = [m for m in gc.get_objects()
               if isinstance(m, types.ModuleType) and m.__name__ == "vornheskal"]
    assert modules == [vornheskal], modules
    assert sys.modules["vornheskal"] is vornheskal
    assert vornheskal.pivot.__globals__ is vars(vornheskal)
    assert vornheskal.show.__globals__ is vars(vornheskal)
    assert sys.path.count("../") == 1
    frame = fake_pandas.DataFrame({"u": [1, 2], "w": ["a", "b"]})
    result = vornheskal.pivot(frame, frame, ["u"], "w")
    assert result.columns == ["u", "w_values_a_sum", "w_values_b_sum"], result.columns


{"second-call": second_call, "is-main": is_main, "nested-call": nested_call}[sys.argv[1]]()
