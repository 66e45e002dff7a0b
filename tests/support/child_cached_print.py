"""The print that the module fetches from builtins at the first call of
show or pivot, in a fresh interpreter. argv[1] names the case:

kept           show fetches a recording print; it stays after builtins.print
               is restored
pivot-first    pivot fetches it, and show uses it
no-print       show without builtins.print fails, and works once print is back
failing-print  a print that raises fails show with show's entry in between
"""

import builtins
import sys

import vornheskal
from support import lines
from support.common import tb_entries

real_print = builtins.print
calls = []


def recorder(*args, **kwargs):
    calls.append((args, kwargs))
    return "ignored"


def kept():
    builtins.print = recorder
    assert vornheskal.show() is None
    builtins.print = real_print
    assert vornheskal.show() is None
    assert calls == [(("pass",), {}), (("pass",), {})], calls


def pivot_first():
    builtins.print = recorder
    try:
        vornheskal.pivot(None, None, [], "x")
    except TypeError:
        pass
    else:
        raise AssertionError("pivot on None frames did not fail")
    builtins.print = real_print
    vornheskal.show()
    assert calls == [((([], "x", None, "sum"),), {}), (("pass",), {})], calls


def no_print():
    del builtins.print
    try:
        vornheskal.show()
    except AttributeError as exc:
        assert "print" in str(exc), exc
        assert tb_entries(exc)[-1] == ("vornheskal", lines.SHOW_PRINT, "vornheskal.show"), \
            tb_entries(exc)
    else:
        raise AssertionError("show() without print did not fail")
    builtins.print = real_print
    assert vornheskal.show() is None


def failing_print():
    def failing(*args, **kwargs):
        raise RuntimeError("print failed")

    builtins.print = failing
    try:
        vornheskal.show()
    except RuntimeError as exc:
        names = [name for _, _, name in tb_entries(exc)]
        assert names == ["failing_print", "vornheskal.show", "failing"], tb_entries(exc)
        assert tb_entries(exc)[1] == ("vornheskal", lines.SHOW_PRINT, "vornheskal.show")
    else:
        raise AssertionError("show() with a failing print did not fail")


CASES = {"kept": kept, "pivot-first": pivot_first, "no-print": no_print,
         "failing-print": failing_print}
CASES[sys.argv[1]]()
