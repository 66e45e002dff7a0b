// Process-wide module state.
#include "module_state.h"

namespace vornheskal {

// Holds the module's shared objects and checks that the running interpreter's ID matches the
// recorded one before a function uses them.
ModuleState state;
EntryInProgress entry_in_progress;

void forget_module_state() { state = ModuleState{}; }

bool state_interpreter_runs() {
#if PY_VERSION_HEX >= 0x030C0000
  // IDs are compared because, unlike a pointer, an ID is not reused after its interpreter ends.
  return PyInterpreterState_GetID(PyInterpreterState_Get()) == state.interpreter;
#else
  return true;
#endif
}

bool runs_in_state_interpreter(const char *name) {
  if (state_interpreter_runs()) {
    return true;
  }
  PyErr_Format(PyExc_RuntimeError,
               "%s() cannot run in this interpreter: module 'vornheskal' was set up in "
               "another interpreter",
               name);
  return false;
}

}  // namespace vornheskal
