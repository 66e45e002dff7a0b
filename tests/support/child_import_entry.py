"""The import entry PyInit_vornheskal called by hand through ctypes on the
built library, with the pandas stand-in, in a fresh interpreter.

    child_import_entry.py second-call MODULE_PATH
        a second call returns the module and runs nothing
    child_import_entry.py is-main MODULE_PATH
        the module's is-main flag renames the module only
"""

import ctypes
import sys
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


{"second-call": second_call, "is-main": is_main}[sys.argv[1]]()
