"""Runs of the import entry that overlap, in one interpreter or across
interpreters, with the pure-Python pandas stand-in as pandas. A run is held
at a chosen point (in its set-up by a module __getattr__ on the shared type
module, or in its body at the import of pandas by a finder on sys.meta_path)
while another run starts. argv[1] is the route, argv[2] the path of the
built module:

  "two-threads"           thread A's run (importlib.util.module_from_spec)
                          waits in its set-up; thread B imports the module
                          meanwhile; then A's set-up fails; then the main
                          thread imports the module;
  "nested"                the set-up runs the entry again through ctypes,
                          which completes, and then fails; the entry is
                          called again;
  "main-held"             the main interpreter's import waits in its body
                          while another thread makes a legacy subinterpreter
                          that imports the module; then the subinterpreter
                          is destroyed, a later one imports the module, and
                          the main interpreter imports it again after
                          dropping it from sys.modules;
  "subinterpreter-held"   a legacy subinterpreter's import (in another
                          thread) waits in its body while the main
                          interpreter imports the module; then the
                          subinterpreter's import completes, it is
                          destroyed, and the main interpreter imports;
  "entry-in-subinterpreter"
                          the main interpreter imports the module; a legacy
                          subinterpreter calls the entry through ctypes and
                          is destroyed.

The last line is JSON of what each step saw. Every wait has a time limit, and
a thread still alive after it fails the child. A subinterpreter reports
through a pipe; threading objects cannot cross interpreters, so a held
subinterpreter is signalled through pipes too.

The subinterpreters' side is in tests/support/held_import.py.
"""

import gc
import importlib.util
import json
import os
import sys
import threading
import time
import types

from support import fake_pandas
from support.common import import_entry
from support.held_import import WAIT, HoldPandas, PipeGate, unbound
from support.interpreters import create, destroy, outcome, run_string

SHARED_TYPE_MODULE = "_vornheskal_shared_1_0"


def same(result):
    return result


def wait(event, what):
    if not event.wait(WAIT):
        raise AssertionError("timed out waiting for " + what)


def whole(module, own_globals=True):
    """What a complete, working module shows: no unbound name, pivot and show
    working, and, with own_globals, pivot reading the module's namespace (a
    module that CPython copies from its saved namespace holds the functions
    of the module that it copied)."""
    if module is None:
        return "not in sys.modules"
    ns = vars(module)
    pivot, show = ns.get("pivot"), ns.get("show")
    frame = sys.modules["pandas"].DataFrame({"u": [1, 2], "w": ["a", "b"]})
    seen = {
        "unbound": unbound(module),
        "pivot": outcome(lambda: pivot(frame, frame, ["u"], "w").columns, show=same),
        "show": outcome(lambda: show()),
    }
    if own_globals:
        seen["own globals"] = getattr(pivot, "__globals__", None) is ns
    return seen


class Worker(threading.Thread):
    """A thread that keeps what its work returned or raised. Daemonic, so
    that one that hangs fails the child instead of keeping it alive."""

    def __init__(self, name, work):
        super().__init__(name=name, daemon=True)
        self.work = work
        self.result = self.error = None

    def run(self):
        try:
            self.result = self.work()
        except BaseException as exc:  # handed to finish()
            self.error = exc

    def finish(self):
        self.join(WAIT)
        if self.is_alive():
            raise AssertionError("thread %s hangs" % self.name)
        if self.error is not None:
            raise self.error
        return self.result


def plant_shared_type_module(look_up):
    """The shared type module, planted before the set-up, which looks the
    function type up there before it makes the module: its __getattr__ runs
    for that look-up until the type is bound."""
    shared = types.ModuleType(SHARED_TYPE_MODULE)
    shared.__getattr__ = look_up
    sys.modules[SHARED_TYPE_MODULE] = shared


def in_subinterpreter(interp, code, **names):
    """Runs code in the subinterpreter with names bound, and REPORT, the
    write end of a pipe; returns the JSON that the code writes there."""
    read, write = os.pipe()
    try:
        names["REPORT"] = write
        sys.stdout.flush()
        run_string(interp, "".join("%s = %r\n" % item for item in names.items()) + code)
        os.close(write)
        write = None
        chunks = []
        while chunk := os.read(read, 65536):
            chunks.append(chunk)
    finally:
        os.close(read)
        if write is not None:
            os.close(write)
    return json.loads(b"".join(chunks))


SUB_IMPORT = """
import json, os
from support.held_import import import_report, use_pandas
use_pandas(GATES)
os.write(REPORT, json.dumps(import_report()).encode())
"""

# What the entry returns is kept in sys.modules, as the import system keeps
# it.
SUB_ENTRY = """
import json, os, sys
from support.common import import_entry
from support.interpreters import outcome
library, entry = import_entry(PATH)
got = []
seen = {"entry": outcome(lambda: got.append(entry()))[:3]}
if got:
    sys.modules["vornheskal"] = got[0]
os.write(REPORT, json.dumps(seen).encode())
"""


def import_outcome():
    return outcome(lambda: __import__("vornheskal") and None)[:3]


def two_threads(seen):
    a_held, a_release, b_in_body, b_release = (threading.Event() for _ in range(4))

    # A's set-up looks the function type up on the shared type module before
    # it makes its module; B's body waits at its import of pandas if B gets
    # that far
    def look_up(name):
        if threading.current_thread().name == "A" and not a_held.is_set():
            a_held.set()
            wait(a_release, "the release of A")
            raise LookupError("the look-up fails")
        raise AttributeError(name)

    def hold():
        if threading.current_thread().name == "B":
            b_in_body.set()
            wait(b_release, "the release of B")

    plant_shared_type_module(look_up)
    sys.meta_path.insert(0, HoldPandas(hold))
    spec = importlib.util.find_spec("vornheskal")
    a = Worker("A", lambda: outcome(importlib.util.module_from_spec, spec)[:3])
    a.start()
    wait(a_held, "A in its set-up")
    b = Worker("B", import_outcome)
    b.start()
    # B ends, or waits in its body
    deadline = time.monotonic() + WAIT
    while b.is_alive() and not b_in_body.is_set() and time.monotonic() < deadline:
        time.sleep(0.01)
    seen["B held in its body"] = b_in_body.is_set()
    seen["entered while A runs"] = "vornheskal" in sys.modules
    a_release.set()
    seen["A"] = a.finish()
    b_release.set()
    seen["B"] = b.finish()
    seen["import"] = import_outcome()
    seen["module"] = whole(sys.modules.get("vornheskal"))


def nested(seen):
    library, entry = import_entry(MODULE_PATH)
    sys.modules["pandas"] = fake_pandas
    looked_up, made = [], []

    def look_up(name):
        looked_up.append(name)
        if len(looked_up) == 1:  # the outer run's look-up
            made.append(entry())
            raise LookupError("the look-up fails after a nested run")
        raise AttributeError(name)

    plant_shared_type_module(look_up)
    seen["import"] = import_outcome()
    [module] = made
    seen["next entry call returns it"] = entry() is module
    seen["sys.modules holds it"] = sys.modules.get("vornheskal") is module
    seen["'../' on sys.path"] = sys.path.count("../")
    seen["module"] = whole(module)


def main_held(seen):
    interps = []

    def import_in_subinterpreter():
        interps.append(create("legacy"))
        return in_subinterpreter(interps[0], SUB_IMPORT, GATES=None)

    def hold():
        worker = Worker("subinterpreter", import_in_subinterpreter)
        worker.start()
        seen["subinterpreter"] = worker.finish()

    sys.meta_path.insert(0, HoldPandas(hold))
    seen["import"] = import_outcome()
    destroy(interps[0])
    gc.collect()
    seen["module"] = whole(sys.modules.get("vornheskal"))
    later = create("legacy")
    seen["later subinterpreter"] = in_subinterpreter(later, SUB_IMPORT, GATES=None)
    destroy(later)
    gc.collect()
    del sys.modules["vornheskal"]
    seen["import again"] = import_outcome()
    seen["module again"] = whole(sys.modules.get("vornheskal"), own_globals=False)


def subinterpreter_held(seen):
    sys.modules["pandas"] = fake_pandas
    entered, release = PipeGate(), PipeGate()
    interps = []

    def import_in_subinterpreter():
        interps.append(create("legacy"))
        return in_subinterpreter(interps[0], SUB_IMPORT, GATES=(entered.fds, release.fds))

    worker = Worker("subinterpreter", import_in_subinterpreter)
    worker.start()
    if not entered.wait():
        worker.finish()  # raises what the subinterpreter's import raised
        raise AssertionError("timed out waiting for the subinterpreter's body")
    # an import that waited for the subinterpreter's run would wait for ever:
    # the timer lets that run go on, and the route fails instead
    timer = threading.Timer(WAIT, release.set)
    timer.start()
    seen["import"] = import_outcome()
    timer.cancel()
    seen["entered while the subinterpreter runs"] = "vornheskal" in sys.modules
    release.set()
    seen["subinterpreter"] = worker.finish()
    destroy(interps[0])
    gc.collect()
    seen["import after destroy"] = import_outcome()
    seen["module"] = whole(sys.modules.get("vornheskal"))


def entry_in_subinterpreter(seen):
    sys.modules["pandas"] = fake_pandas
    import vornheskal

    interp = create("legacy")
    seen["subinterpreter"] = in_subinterpreter(interp, SUB_ENTRY, PATH=MODULE_PATH)
    destroy(interp)
    gc.collect()
    seen["module"] = whole(vornheskal)


ROUTE, MODULE_PATH = sys.argv[1:3]
seen = {}
{
    "two-threads": two_threads,
    "nested": nested,
    "main-held": main_held,
    "subinterpreter-held": subinterpreter_held,
    "entry-in-subinterpreter": entry_in_subinterpreter,
}[ROUTE](seen)
print(json.dumps(seen), flush=True)
