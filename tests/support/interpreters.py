"""Subinterpreters for the child scripts, across CPython 3.11 to 3.13 (3.13
has _interpreters, the versions before it _xxsubinterpreters), and the
outcome of a call as plain data, for a child's JSON."""

import io
import sys
from contextlib import redirect_stdout

from support.common import module_entries

try:
    import _interpreters  # 3.13
except ImportError:
    _interpreters = None
    try:
        import _xxsubinterpreters
    except ImportError:  # run inside a subinterpreter, outcome() alone is used
        _xxsubinterpreters = None


def create(kind="legacy"):
    """A new subinterpreter: "legacy" (it shares the main interpreter's
    allocator and lock, and takes single-phase modules) or "isolated" (the
    default of CPython 3.12 and 3.13; 3.11 has legacy ones only)."""
    if _interpreters is not None:
        return _interpreters.create(kind)
    if sys.version_info >= (3, 12):
        return _xxsubinterpreters.create(isolated=(kind == "isolated"))
    return _xxsubinterpreters.create()


def run_string(interp, code):
    if _interpreters is not None:
        failure = _interpreters.exec(interp, code)
        if failure is not None:
            raise RuntimeError("the subinterpreter failed: %s" % (failure,))
    else:
        _xxsubinterpreters.run_string(interp, code)


def destroy(interp):
    (_interpreters or _xxsubinterpreters).destroy(interp)


def outcome(call, *args, show=repr):
    """["raised", type, message, module entries, printed] or ["returned",
    show(result), printed]."""
    printed = io.StringIO()
    try:
        with redirect_stdout(printed):
            result = call(*args)
    except Exception as exc:
        return ["raised", type(exc).__name__, str(exc), module_entries(exc), printed.getvalue()]
    return ["returned", show(result), printed.getvalue()]


def attribute_outcomes(module):
    """The outcomes of reads and stores of the attributes of the module's
    functions, by name: first those that make an object and keep it in the
    function (a first read that fills a cache, an assignment), then plain
    reads of what a function holds. What is stored is tracked by the
    collector, and each store replaces what the one before it in another
    interpreter stored. Results show as their type's name."""
    import inspect

    pivot, show = module.pivot, module.show

    def kind(result):
        return type(result).__name__

    return {
        "__defaults__": outcome(lambda: pivot.__defaults__, show=kind),
        "signature": outcome(inspect.signature, pivot, show=kind),
        "__annotations__": outcome(lambda: show.__annotations__, show=kind),
        "vars": outcome(vars, show, show=kind),
        "set attribute": outcome(setattr, show, "tag", [1, 2], show=kind),
        "set through the descriptor": outcome(
            type(pivot).__dict__["__kwdefaults__"].__set__, pivot, {"k": []}, show=kind),
        "set __defaults__": outcome(setattr, pivot, "__defaults__", ([],), show=kind),
        "__qualname__": outcome(lambda: pivot.__qualname__),
        "__code__": outcome(lambda: pivot.__code__.co_name),
    }
