"""An import of the module held in its body, in the main interpreter or in
a subinterpreter, for tests/support/child_overlapping_imports.py: a finder
that holds the body's import of pandas (the pure-Python stand-in), a signal
that crosses interpreters, and a report of `import vornheskal` as JSON data.

Subinterpreters import this module, which must not import threading there:
CPython 3.11 and 3.12 then wait for ever when the subinterpreter is destroyed
from another thread than the one that imported threading in it
(threading._shutdown waits for that thread's lock, which nothing releases).
"""

import importlib.abc
import importlib.machinery
import importlib.util
import os
import select
import sys

from support import fake_pandas
from support.common import BODY_NAMES
from support.interpreters import outcome

WAIT = 30  # seconds, for every wait


class PipeGate:
    """A one-shot signal that works across interpreters: set() writes a byte
    to a pipe, wait() reads it, within a time limit. fds is (read end, write
    end) of a pipe that another interpreter of the process made."""

    def __init__(self, fds=None):
        self.fds = tuple(fds) if fds else os.pipe()

    def set(self):
        os.write(self.fds[1], b"x")

    def wait(self, timeout=WAIT):
        ready, _, _ = select.select([self.fds[0]], [], [], timeout)
        if ready:
            os.read(self.fds[0], 1)
        return bool(ready)


class HoldPandas(importlib.abc.MetaPathFinder):
    """Finds the pandas stand-in (from its file) as pandas. The first import
    of pandas, the module body's first statement, calls hold() before it runs
    the stand-in: the body waits there until hold returns. It waits in the
    loader, not in find_spec, which the import system calls with its import
    lock held (on CPython 3.11 the lock of every interpreter): a held
    find_spec would hold up every other import."""

    def __init__(self, hold):
        self.hold = hold

    def find_spec(self, name, path=None, target=None):
        if name != "pandas":
            return None
        hold, self.hold = self.hold, None
        return importlib.util.spec_from_file_location(
            name, fake_pandas.__file__, loader=HeldLoader(name, fake_pandas.__file__, hold))


class HeldLoader(importlib.machinery.SourceFileLoader):
    def __init__(self, name, path, hold):
        super().__init__(name, path)
        self.hold = hold

    def exec_module(self, module):
        if self.hold is not None:
            self.hold()
        super().exec_module(module)


def use_pandas(gates=None):
    """The stand-in serves as pandas; with gates (the fds of two PipeGates),
    the body's import of pandas sets the first and waits for the second."""
    if gates is None:
        sys.modules["pandas"] = fake_pandas
        return
    entered, release = PipeGate(gates[0]), PipeGate(gates[1])

    def hold():
        entered.set()
        if not release.wait():
            raise AssertionError("timed out waiting for the release of the held import")

    sys.meta_path.insert(0, HoldPandas(hold))


def unbound(module):
    """The body's names that the module's namespace lacks or holds as None
    (as an interpreter's finalization leaves the modules it had)."""
    ns = vars(module)
    return [name for name in BODY_NAMES if ns.get(name) is None]


def import_report():
    """The outcome of `import vornheskal` ([kind, type or repr, message or
    printed]) and the unbound names of the module that sys.modules then
    holds, if any."""
    seen = {"import": outcome(lambda: __import__("vornheskal") and None)[:3]}
    module = sys.modules.get("vornheskal")
    if module is not None:
        seen["unbound"] = unbound(module)
    return seen
