"""The module in the main interpreter after a subinterpreter that imported it
first has been destroyed. The pure-Python pandas stand-in serves as pandas in
both interpreters. argv[1]:

  "import-after-destroy"    the main interpreter imports the module once the
                            subinterpreter is gone;
  "import-before-destroy"   it imports the module while the subinterpreter
                            lives, and so holds the functions made there;
  "builtins-dropped-after-destroy"
                            as import-before-destroy, and then the namespaces
                            drop __builtins__, so that only the module state
                            keeps the subinterpreter's builtins module;
  "printed-before-destroy"  as import-before-destroy, and show ran in the
                            subinterpreter first, so that the module fetched
                            print there.

Then pivot fails at binding and in its body, and show runs. Prints, as JSON,
where the import entry ran ("subinterpreter" or "main"), how the main
interpreter's import went, and each call's outcome:
["raised", type, message, module entries, printed] or
["returned", repr, printed].
"""

import gc
import json
import os
import sys

from support import fake_pandas
from support.interpreters import create, destroy, outcome, run_string

SUBINTERPRETER_IMPORT = """
import sys
from support import fake_pandas
sys.modules["pandas"] = fake_pandas
import vornheskal
"""


case = sys.argv[1]
# Where the import entry runs the body, import pandas finds the stand-in.
sys.modules["pandas"] = fake_pandas

interp = create()
run_string(interp, SUBINTERPRETER_IMPORT)
if case == "printed-before-destroy":
    # (refused where the state holds another interpreter's objects: on 3.13,
    # whose subinterpreter imports a copy of the main interpreter's import)
    run_string(interp, "try:\n    vornheskal.show()\nexcept RuntimeError:\n    pass\n")
# The import entry makes the traceback support module in the sys.modules of
# the interpreter that it runs in. CPython 3.13 runs the entry of a
# single-phase module that a subinterpreter imports first in the main
# interpreter, and gives the subinterpreter a copy of the namespace.
ran_in = "main" if "_vornheskal_traceback" in sys.modules else "subinterpreter"

if case != "import-after-destroy":
    # a copy of the namespace of the entry's run
    import vornheskal
destroy(interp)
gc.collect()
if case == "builtins-dropped-after-destroy":
    # The functions' namespace is the subinterpreter's, the module's is the
    # main interpreter's copy of it (on 3.13 they are one namespace).
    namespaces = [vornheskal.pivot.__globals__, vars(vornheskal)]
    for namespace in {id(ns): ns for ns in namespaces}.values():
        del namespace["__builtins__"]
    del namespaces, namespace
    gc.collect()

seen = {"ran_in": ran_in}
try:
    import vornheskal
except ImportError as exc:
    seen["import"] = ["refused", type(exc).__name__, str(exc), "vornheskal" in sys.modules]
else:
    seen["import"] = ["imported"]
    seen["binding"] = outcome(vornheskal.pivot, 1, 2, 3)
    seen["body"] = outcome(vornheskal.pivot, None, None, ["k"], "c")
    seen["show"] = outcome(vornheskal.show)
print(json.dumps(seen), flush=True)

if sys.version_info[:2] == (3, 12) and case != "import-after-destroy":
    # CPython 3.12 leaves the objects of a destroyed subinterpreter tracked by
    # the collector, linked into that interpreter's freed lists: releasing
    # one writes to freed memory. The main interpreter's finalization
    # releases those in its copy of the namespace (the functions made in the
    # subinterpreter) and crashes in PyObject_GC_UnTrack. CPython's own
    # single-phase _testsinglephase does the same without this module:
    #     import _xxsubinterpreters as I
    #     sid = I.create(isolated=False)
    #     I.run_string(sid, "import _testsinglephase")
    #     import _testsinglephase
    #     I.destroy(sid)
    # segfaults at exit on 3.12.1 (in meth_dealloc). So the child ends here
    # where the main interpreter imported the module while the
    # subinterpreter lived.
    os._exit(0)
