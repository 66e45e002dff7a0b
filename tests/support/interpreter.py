"""Faults of the interpreter itself under injected allocation failures that
the sweeps have to step around. Each one shows in a few lines of Python or
C without this module (the probe is named with it); none is the module's.

CPython 3.11 has none of them. On 3.12 and 3.13:

- A failed allocation of a function object (a generator expression, a
  lambda, a nested ``def``) drops one reference too many to its code object,
  which is freed and crashes a later call. Probe: ``def f(): g = lambda: 1``;
  ``_testcapi.set_nomemory(0, 1)``; ``f()``; the lambda's code object has
  lost a reference. The stand-in for pandas makes no function object while
  it runs.
- Once the free list of MemoryError objects is empty, every failed
  allocation raises one static MemoryError object, which keeps the
  traceback of its earlier raises. Probe: keep 20 MemoryErrors, then fail
  two allocations in a function: the second MemoryError is the first one
  and its traceback holds both raises. The sweeps drop the traceback of
  every MemoryError that they have looked at.

On 3.13 (found on 3.13.0):

- ``dict.setdefault`` (``PyDict_SetDefaultRef`` in C) on a dict that must
  grow, when the allocation of the larger table fails, returns as if it had
  stored the key, with the MemoryError pending, and leaves the dict broken
  (the collector later meets a wild pointer in it). Probe: a dict with 5
  keys, ``set_nomemory(0, 1)``, ``d.setdefault("new", 1)``: SystemError,
  "returned a result with an exception set". The interpreter fills a
  type's dict that way in ``PyType_Ready`` (readying the module's function
  type again after that crashes; a C extension with one static type shows
  it) and interns strings that way (a broken table of interned strings
  crashes anywhere later). So
  the stand-in does not use ``setdefault``, and the import sweeps run the
  module's set-up once with memory intact before they inject failures
  (``SET_UP_FIRST``): the function type is then ready and the module's names
  are interned, and failures cannot land in either.
- When an allocation fails while the import system files a single-phase
  extension module away after its import entry returned, it goes on with a
  null pointer and crashes (``import_run_extension``). CPython's own
  ``_testsinglephase`` module crashes the same way: import it in forked
  children with ``set_nomemory(k, k + 1)`` for k = 0, 1, 2, ... So the
  import sweeps call the import entry directly (``THROUGH_IMPORT_SYSTEM``).
"""

import sys

THROUGH_IMPORT_SYSTEM = sys.version_info < (3, 13)
SET_UP_FIRST = sys.version_info >= (3, 13)


def sweep_notes():
    """One line per way in which the sweeps on this interpreter differ from
    the sweeps on 3.11, with the reason."""
    notes = []
    if not THROUGH_IMPORT_SYSTEM:
        notes.append("import sweeps call PyInit_vornheskal directly: the import system of "
                     "CPython %d.%d crashes when it cannot allocate while it files a "
                     "single-phase module away" % sys.version_info[:2])
    if SET_UP_FIRST:
        notes.append("import sweeps run the module's set-up once before failing allocations: "
                     "dict.setdefault of CPython %d.%d breaks its dict when it cannot grow it, "
                     "which PyType_Ready and string interning use" % sys.version_info[:2])
    return notes
