// Process-wide module state and the helpers that every function shares.
#include "module_state.h"

#include "traceback.h"

namespace vornheskal {

ModuleState state;
FailurePosition failure_position;

namespace {
// The builtin print, fetched at the first print of show or pivot and kept
// for the life of the process.
PyObject *cached_print = nullptr;
}  // namespace

void add_failure_traceback(const char *funcname) {
  add_traceback(funcname, failure_position.impl_line, failure_position.impl_file,
                failure_position.line, failure_position.source_file);
}

Ref lookup_global(PyObject *name) {
  PyObject *found = dict_get_name(state.ns, name);
  if (found) {
    return Ref::borrow(found);
  }
  if (PyErr_Occurred()) {
    return Ref();
  }
  Ref value = Ref::steal(PyObject_GetAttr(state.builtins, name));
  if (!value) {
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
  }
  return value;
}

Ref call_object(PyObject *callable, PyObject *args, PyObject *kwargs) {
  ternaryfunc call = Py_TYPE(callable)->tp_call;
  if (!call) {
    return Ref::steal(PyObject_Call(callable, args, kwargs));
  }
  if (Py_EnterRecursiveCall(" while calling a Python object")) {
    return Ref();
  }
  Ref result = Ref::steal(call(callable, args, kwargs));
  Py_LeaveRecursiveCall();
  if (!result && !PyErr_Occurred()) {
    PyErr_SetString(PyExc_SystemError, "NULL result without error in PyObject_Call");
  }
  return result;
}

bool print_one(PyObject *obj) {
  Ref args = Ref::steal(PyTuple_Pack(1, obj));
  if (!args) {
    return false;
  }
  if (!cached_print) {
    cached_print = PyObject_GetAttr(state.builtins, state.s[str::print]);
    if (!cached_print) {
      return false;
    }
  }
  Ref result = Ref::steal(PyObject_Call(cached_print, args.get(), nullptr));
  return static_cast<bool>(result);
}

}  // namespace vornheskal
