"""Runs show's or pivot's code object by the statement in argv[1] (an
expression over show, pivot, types and vornheskal) and prints, as JSON, its
outcome, the code objects' attributes and the signatures afterwards."""

import inspect
import json
import sys
import types  # noqa: F401 - for the statement

import vornheskal

show, pivot = vornheskal.show, vornheskal.pivot
try:
    result = eval(sys.argv[1])
except Exception as exc:
    outcome = ["raised", type(exc).__name__, str(exc)]
else:
    outcome = ["returned", repr(result)]
attributes = ("co_name", "co_filename", "co_firstlineno", "co_argcount", "co_varnames")
print(json.dumps({
    "outcome": outcome,
    "show": [getattr(show.__code__, a) for a in attributes],
    "pivot": [getattr(pivot.__code__, a) for a in attributes],
    "signatures": [str(inspect.signature(show)), str(inspect.signature(pivot))],
}))
