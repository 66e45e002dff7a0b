"""builtins has no print and a module __getattr__ instead: each fetch makes a
new printer, and the first fetch prints through the module before it
returns, so a second fetch runs inside the first. The printer that the inner
fetch cached stays for good; the outer one is dropped. Prints "ok"."""

import builtins
import gc
import weakref

import vornheskal

real_print = builtins.print
printed = []
made = []


class Printer:
    def __init__(self):
        self.number = len(made)
        made.append(weakref.ref(self))

    def __call__(self, *args):
        printed.append((self.number, args))


def fetch(name):
    if name != "print":
        raise AttributeError(name)
    printer = Printer()
    if printer.number == 0:
        vornheskal.show()
    return printer


del builtins.print
builtins.__getattr__ = fetch
vornheskal.show()
del builtins.__getattr__
builtins.print = real_print
gc.collect()
vornheskal.show()
gc.collect()
assert len(made) == 2, made
outer, inner = made
assert inner() is not None, "the cached printer died"
assert outer() is None, "the second printer fetched is still alive"
assert printed[0] == (1, ("pass",)), printed
assert printed[1][1] == ("pass",) and len(printed) == 3, printed
assert printed[2] == (1, ("pass",)), "later calls do not use the cached printer: %r" % printed
print("ok")
