"""How the import of vornheskal (with the pandas stand-in) takes its modules
and appends "../" to sys.path, in a fresh interpreter.

    child_import_path.py builtins-import
        the import takes pandas and sys without builtins.__import__
    child_import_path.py exact-list ROOM
        sys.path is a list without ("none") or with ("spare") room to grow
    child_import_path.py path-object KIND
        sys.path is a list subclass ("list-subclass") or another object with
        an append attribute ("append-attribute"); the import goes through
        its append
"""

import builtins
import struct
import sys

from support import fake_pandas

sys.modules["pandas"] = fake_pandas


def builtins_import():
    names = []
    builtin_import = builtins.__import__

    def spy(name, *args, **kwargs):
        names.append(name)
        return builtin_import(name, *args, **kwargs)

    builtins.__import__ = spy
    import vornheskal
    builtins.__import__ = builtin_import
    assert "vornheskal" in names, names
    assert "pandas" not in names and "sys" not in names, names
    assert vornheskal.pd is fake_pandas and vornheskal.sys is sys


def capacity(lst):
    return (sys.getsizeof(lst) - sys.getsizeof([])) // struct.calcsize("P")


def exact_list(room):
    path = sys.path[:]
    if room == "none":
        assert len(path) == capacity(path)
    else:
        while not capacity(path) // 2 < len(path) < capacity(path):
            path.append("/nonexistent/vornheskal-test")
    sys.path = path
    before = list(path)
    import vornheskal  # noqa: F401
    assert sys.path is path
    assert path == before + ["../"], path


def path_object(kind):
    calls = []
    if kind == "list-subclass":
        class RecordingPath(list):
            def append(self, *args, **kwargs):
                calls.append((args, kwargs))
                super().append(*args, **kwargs)
        path = RecordingPath(sys.path)
    else:
        class IterablePath:
            def __init__(self, entries):
                self.entries = list(entries)

            def __iter__(self):
                return iter(self.entries)
        path = IterablePath(sys.path)
        path.append = lambda *args, **kwargs: calls.append((args, kwargs))
    sys.path = path
    import vornheskal
    assert sys.path is path
    assert calls == [(("../",), {})], calls
    assert vornheskal.uid == "用户标识"


MODES = {"builtins-import": builtins_import, "exact-list": exact_list,
         "path-object": path_object}
MODES[sys.argv[1]](*sys.argv[2:])
