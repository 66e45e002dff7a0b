// What every function of the module does through the interpreter: global
// lookup, calls of objects that the module did not make, and the cached
// print.
#ifndef VORNHESKAL_PYTHON_CALLS_H
#define VORNHESKAL_PYTHON_CALLS_H

#include "ref.h"

namespace vornheskal {

// Looks a global name up in the module namespace with its stored hash, then
// in the builtins module; a miss raises NameError. Returns a new reference.
Ref lookup_global(PyObject *name);

// Calls an object that the module did not make: recursion-limit check and a
// SystemError for a null result without an exception.
Ref call_object(PyObject *callable, PyObject *args, PyObject *kwargs);

// Calls the cached builtin print (fetched from builtins at the first use)
// with one positional argument. False with an exception set on failure.
bool print_one(PyObject *obj);

// Forgets the cached print without releasing it, as the import entry
// forgets the module state of another interpreter.
void forget_cached_print();

// Sets the pending exception, if any, aside for its own lifetime and puts it
// back at the end in place of whatever was raised meanwhile: for clean-up
// steps whose own failures do not matter.
class ExceptionSetAside {
 public:
  ExceptionSetAside() { PyErr_Fetch(&type_, &value_, &tb_); }
  ~ExceptionSetAside() {
    PyErr_Clear();
    PyErr_Restore(type_, value_, tb_);
  }
  ExceptionSetAside(const ExceptionSetAside &) = delete;
  ExceptionSetAside &operator=(const ExceptionSetAside &) = delete;

 private:
  PyObject *type_, *value_, *tb_;
};

// Dictionary lookup by a name constant, with the hash stored at set-up.
// Returns a borrowed reference: take one of your own before anything that
// can run Python code.
inline PyObject *dict_get_name(PyObject *dict, PyObject *name) {
  return _PyDict_GetItem_KnownHash(dict, name, reinterpret_cast<PyASCIIObject *>(name)->hash);
}

}  // namespace vornheskal

#endif
