// The module's function type: show, pivot and the converter that pivot makes
// are instances. They behave like interpreter functions (attributes, repr,
// binding as methods, weak references, pickling by reference) and call a C
// entry described by a method record.
#ifndef VORNHESKAL_FUNCTION_H
#define VORNHESKAL_FUNCTION_H

#include "ref.h"

#include <cstdint>

namespace vornheskal {

// Builds the (defaults, kwdefaults) pair for a function with a defaults block.
using DefaultsGetter = PyObject *(*)(PyObject *func);

struct FunctionObject {
  PyObject_HEAD
  PyMethodDef *ml;  // name, entry and calling convention
  vectorcallfunc vectorcall;
  PyObject *weakreflist;
  PyObject *dict;         // __dict__
  PyObject *name;         // __name__, made from the record at first access;
                          // the empty str after a clear
  PyObject *qualname;     // __qualname__; never null, the empty str after a clear
  PyObject *module_name;  // __module__
  PyObject *doc;          // __doc__ once assigned; the record's otherwise
  PyObject *globals;      // __globals__
  PyObject *code;         // __code__ or null
  PyObject *defaults;     // cached __defaults__
  PyObject *kwdefaults;   // cached __kwdefaults__
  PyObject *annotations;  // __annotations__, made at first access
  PyObject **defaults_block;  // object slots owned by the function
  std::int32_t defaults_count;
  DefaultsGetter defaults_getter;
};

// The module's own copy of the type; the one in use is the shared type that
// the import finds or registers (ModuleState::function_type).
extern PyTypeObject function_type_own;
// Name under which the type is registered on the shared type module.
extern const char kFunctionTypeName[];
// Name of the shared type module; carries the version of the type's layout.
extern const char kSharedTypeModuleName[];

// Makes a function object; null with MemoryError when it cannot be allocated.
Ref function_new(PyTypeObject *type, PyMethodDef *ml, PyObject *qualname, PyObject *module_name,
                 PyObject *globals, PyObject *code);

inline FunctionObject *as_function(PyObject *op) { return reinterpret_cast<FunctionObject *>(op); }

}  // namespace vornheskal

#endif
