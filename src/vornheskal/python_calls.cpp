// Global lookup, foreign calls and the cached print.
#include "python_calls.h"

#include "module_state.h"

namespace vornheskal {

namespace {
// The builtin print, fetched at the first print of show or pivot and kept
// for the life of the process; never replaced once set.
PyObject *cached_print = nullptr;
}  // namespace

Ref lookup_global(PyObject *name) {
  // A retry of the import may replace the namespace while a key's __eq__
  // runs inside the lookup.
  Ref ns = Ref::borrow(state.ns);
  Ref value = Ref::borrow(dict_get_name(ns.get(), name));
  if (value || PyErr_Occurred()) {
    return value;
  }
  value = Ref::steal(PyObject_GetAttr(state.builtins, name));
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
    // The fetch can run Python code that prints through the module and
    // fills the cache first; the first object stored stays.
    Ref fetched = Ref::steal(PyObject_GetAttr(state.builtins, state.s[str::print]));
    if (!fetched) {
      return false;
    }
    if (!cached_print) {
      cached_print = fetched.release();
    }
  }
  // borrowed across the call: the cache keeps its object for good
  Ref result = Ref::steal(PyObject_Call(cached_print, args.get(), nullptr));
  return static_cast<bool>(result);
}

void forget_cached_print() { cached_print = nullptr; }

}  // namespace vornheskal
