"""Two threads import the module while the first one's import runs its body
slowly (a finder on sys.meta_path sleeps when pandas is looked up), in a
fresh interpreter.

    child_concurrent_import.py through-import-system
        the second thread waits and gets the complete module; afterwards the
        module's __spec__ is the import system's
    child_concurrent_import.py through-entry MODULE_PATH
        the import entry called by hand leaves no sign of initializing
Prints "ok".
"""

import importlib.abc
import importlib.machinery
import importlib.util
import sys
import threading
import time

from support.common import BODY_NAMES

COMPLETE = set(BODY_NAMES)

in_body = threading.Event()
seen_in_body = []


class PandasWatch(importlib.abc.MetaPathFinder):
    """Records the module's __spec__ as its body sees it when pandas is looked
    up (the body's first statement) and sleeps for `pause` seconds; finds the
    pure-Python pandas stand-in when `stand_in`, else nothing."""

    def __init__(self, pause, stand_in):
        self.pause = pause
        self.stand_in = stand_in

    def find_spec(self, name, path=None, target=None):
        if name != "pandas" or in_body.is_set():
            return None
        spec = sys.modules["vornheskal"].__spec__
        seen_in_body.append((type(spec).__name__, getattr(spec, "_initializing", None)))
        in_body.set()
        time.sleep(self.pause)
        if self.stand_in:
            from support import fake_pandas
            return importlib.util.spec_from_file_location(name, fake_pandas.__file__)
        return None


def through_import_system():
    sys.meta_path.insert(0, PandasWatch(pause=1.0, stand_in=False))
    got = {}

    def first():
        import vornheskal
        got["first"] = (vornheskal, set(vars(vornheskal)))

    def second():
        assert in_body.wait(60)
        import vornheskal
        # what the module holds at the moment the import returns
        got["second"] = (vornheskal, set(vars(vornheskal)))

    threads = [threading.Thread(target=first), threading.Thread(target=second)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert not any(t.is_alive() for t in threads), "an import hangs"
    module = sys.modules["vornheskal"]
    for who in ("first", "second"):
        got_module, names = got[who]
        assert got_module is module, who
        assert COMPLETE <= names, (who, sorted(COMPLETE - names))
    assert seen_in_body == [("ModuleSpec", True)], seen_in_body
    spec = module.__spec__
    assert isinstance(spec, importlib.machinery.ModuleSpec), spec
    assert isinstance(spec.loader, importlib.machinery.ExtensionFileLoader), spec
    assert spec.origin == module.__file__, (spec.origin, module.__file__)
    assert not getattr(spec, "_initializing", False), spec


def through_entry():
    from support.common import import_entry

    sys.meta_path.insert(0, PandasWatch(pause=0, stand_in=True))
    library, entry = import_entry(sys.argv[2])
    module = entry()
    assert seen_in_body == [("ModuleSpec", True)], seen_in_body
    assert COMPLETE <= set(vars(module)), sorted(COMPLETE - set(vars(module)))
    assert module.__spec__ is None, module.__spec__
    assert sys.modules["vornheskal"] is module


{"through-import-system": through_import_system, "through-entry": through_entry}[sys.argv[1]]()
print("ok")
