"""An import that failed, run again after a change between the runs: the
retry runs every set-up step again. argv[1]:

  "type-replaced"        the shared function type was replaced by 42: the
                         retry fails, the next one (type put back) works;
  "traceback-dropped"    the traceback support module left sys.modules: the
                         retry makes and registers a new one, whose option
                         decides from then on.

The first run fails at the import of pandas (a None entry in sys.modules),
after the set-up. Prints, as JSON, what the retries raised and the entries
that a failing pivot adds with the option set on each support module.
"""

import json
import sys

from support import fake_pandas, lines
from support.common import module_entries

SHARED = "_vornheskal_shared_1_0"
SUPPORT = "_vornheskal_traceback"


def attempt():
    try:
        import vornheskal
    except Exception as exc:
        return None, [type(exc).__name__, str(exc), module_entries(exc)]
    return vornheskal, None


def binding_entries(module):
    try:
        module.pivot(1, 2, 3)
    except TypeError as exc:
        return module_entries(exc)
    raise AssertionError("pivot(1, 2, 3) did not fail")


sys.modules["pandas"] = None
module, first = attempt()
assert module is None and first[0] == "ModuleNotFoundError", first
assert first[2] == [(lines.IMPORT_PANDAS, "init vornheskal")], first
sys.modules["pandas"] = fake_pandas
seen = {}

if sys.argv[1] == "type-replaced":
    function_type = vars(sys.modules[SHARED])["vornheskal_function"]
    sys.modules[SHARED].vornheskal_function = 42
    module, seen["retry"] = attempt()
    assert module is None and "vornheskal" not in sys.modules
    sys.modules[SHARED].vornheskal_function = function_type
    module, failure = attempt()
    assert failure is None, failure
    assert type(module.pivot) is function_type
else:
    old_support = sys.modules.pop(SUPPORT)
    module, failure = attempt()
    assert failure is None, failure
    new_support = sys.modules[SUPPORT]
    seen["new support module"] = new_support is not old_support
    old_support.show_c_lines = True
    seen["option on the dropped module"] = binding_entries(module)
    old_support.show_c_lines = False
    new_support.show_c_lines = True
    seen["option on the new module"] = binding_entries(module)
print(json.dumps(seen))
