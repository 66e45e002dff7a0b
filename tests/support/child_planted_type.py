"""A foreign class of the function type's size planted as the shared
function type: the import must refuse it, and a later import without it must
work. argv: the base class ("object" or "Exception"), the size to match and
JSON of the extra slots. Prints the import's error message as JSON."""

import builtins
import gc
import io
import json
import sys
import types
from contextlib import redirect_stdout

from support import fake_pandas

BASE = getattr(builtins, sys.argv[1])
SIZE = int(sys.argv[2])
EXTRA_SLOTS = tuple(json.loads(sys.argv[3]))
sys.modules["pandas"] = fake_pandas


def sized(n):
    slots = tuple("s%d" % i for i in range(n)) + EXTRA_SLOTS
    return type("Planted", (BASE,), {"__slots__": slots})


Planted = next((t for t in map(sized, range(64)) if t.__basicsize__ == SIZE), None)
assert Planted is not None, "no class of %d bytes" % SIZE
shared = types.ModuleType("_vornheskal_shared_1_0")
shared.vornheskal_function = Planted
sys.modules["_vornheskal_shared_1_0"] = shared
try:
    import vornheskal
except TypeError as exc:
    failure = exc
else:
    raise AssertionError("the import adopted %r" % Planted)
assert "vornheskal" not in sys.modules
message = str(failure)
del failure
gc.collect()

del shared.vornheskal_function
import vornheskal  # noqa: E402

assert shared.vornheskal_function is type(vornheskal.show) is not Planted
out = io.StringIO()
with redirect_stdout(out):
    vornheskal.show()
assert out.getvalue() == "pass\n"
print(json.dumps(message))
