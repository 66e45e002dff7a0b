"""At shutdown the interpreter empties sys.modules before the object below
is released; its finalizer makes pivot fail at binding and writes the
message and entries of that failure (without imports: modules are being torn
down). argv[1]: "module-global" (a global keeps the object) or "in-a-cycle"
(only the collection at shutdown frees it). Prints "set" once the object
exists."""

import gc
import os
import sys

import vornheskal
from support.common import module_entries


class FailsAtExit:
    def __del__(self, pivot=vornheskal.pivot, write=os.write, entries=module_entries):
        try:
            pivot(1, 2, 3)
        except TypeError as exc:
            write(1, ("at exit %r\n" % ([str(exc), entries(exc)],)).encode())
        else:
            write(1, b"at exit: no error\n")


if sys.argv[1] == "module-global":
    keeper = FailsAtExit()
else:
    gc.disable()
    keeper = FailsAtExit()
    keeper.me = keeper
    del keeper
print("set", flush=True)
