// The module's function type.
#include "function.h"

#include <cstddef>

#include <structmember.h>

#include "module_state.h"

namespace vornheskal {

// Implements a callable Python object around a C method record, with the attributes, binding and
// garbage collection of an interpreter function. function_new picks the vectorcall entry from the
// record's flags; calls with no such entry go through function_call. Name, annotations, defaults
// and the attribute dict start as null and are filled on demand, and storing into the object first
// passes may_store. The collector reaches the owned references through function_traverse and
// function_clear, and function_dealloc reuses the latter.
const char kFunctionTypeName[] = "vornheskal_function";
const char kSharedTypeModuleName[] = "_vornheskal_shared_1_0";

namespace {

PyObject *none_ref() { return Py_NewRef(Py_None); }

// Whether the running interpreter may store an object in the function, or
// make one that the function caches. An interpreter that cannot run the
// module's functions (module_state.h) may read what they hold, but what it
// made would stay in them after that interpreter is gone: there, every
// store and every first read that fills a cache raises the RuntimeError of
// a call. False with the exception set.
bool may_store(PyObject *self) { return runs_in_state_interpreter(as_function(self)->ml->ml_name); }

int keywords_given(PyObject *kwargs) { return kwargs && PyDict_GET_SIZE(kwargs) != 0; }

PyObject *raise_no_keywords(PyMethodDef *ml) {
  PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", ml->ml_name);
  return nullptr;
}

PyObject *raise_no_arguments(PyMethodDef *ml, Py_ssize_t given) {
  PyErr_Format(PyExc_TypeError, "%.200s() takes no arguments (%zd given)", ml->ml_name, given);
  return nullptr;
}

PyObject *raise_one_argument(PyMethodDef *ml, Py_ssize_t given) {
  PyErr_Format(PyExc_TypeError, "%.200s() takes exactly one argument (%zd given)", ml->ml_name,
               given);
  return nullptr;
}

// Drops the flags that say how a method is attached and leaves those that choose the C signature:
// METH_O | METH_STATIC, for example, becomes METH_O and matches its case in the switches.
int call_flags(PyMethodDef *ml) { return ml->ml_flags & ~(METH_CLASS | METH_STATIC | METH_COEXIST); }

// The tp_call path. args is a tuple, while kwargs may be null, which counts as no keywords just as
// an empty dict does. It has no recursion guard of its own, because the interpreter's call API
// enters one around tp_call.
PyObject *function_call(PyObject *self, PyObject *args, PyObject *kwargs) {
  PyMethodDef *ml = as_function(self)->ml;
  Py_ssize_t given = PyTuple_GET_SIZE(args);
  switch (call_flags(ml)) {
    case METH_NOARGS:
      if (keywords_given(kwargs)) return raise_no_keywords(ml);
      if (given != 0) return raise_no_arguments(ml, given);
      return ml->ml_meth(self, nullptr);
    case METH_O:
      if (keywords_given(kwargs)) return raise_no_keywords(ml);
      if (given != 1) return raise_one_argument(ml, given);
      return ml->ml_meth(self, PyTuple_GET_ITEM(args, 0));
    case METH_VARARGS | METH_KEYWORDS:
      // The entry was stored under the two-argument PyCFunction type, so it must be cast back to
      // its real three-argument type before the call. It receives the function object as self,
      // from which pivot's binding reads the defaults block.
      return reinterpret_cast<PyCFunctionWithKeywords>(reinterpret_cast<void (*)(void)>(ml->ml_meth))(
          self, args, kwargs);
    default:
      PyErr_SetString(PyExc_SystemError, "bad call flags");
      return nullptr;
  }
}

PyObject *function_vectorcall_noargs(PyObject *self, PyObject *const *, size_t nargsf,
                                     PyObject *kwnames) {
  PyMethodDef *ml = as_function(self)->ml;
  if (kwnames && PyTuple_GET_SIZE(kwnames) != 0) return raise_no_keywords(ml);
  // nargsf can carry a flag bit besides the count, and PyVectorcall_NARGS masks it off.
  Py_ssize_t given = PyVectorcall_NARGS(nargsf);
  if (given != 0) return raise_no_arguments(ml, given);
  // The interpreter does not guard vectorcall entries against deep recursion, so each one here
  // does it itself. A successful enter must be paired with the leave below, on failure of the
  // entry too.
  if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
  PyObject *result = ml->ml_meth(self, nullptr);
  Py_LeaveRecursiveCall();
  return result;
}

PyObject *function_vectorcall_o(PyObject *self, PyObject *const *args, size_t nargsf,
                                PyObject *kwnames) {
  PyMethodDef *ml = as_function(self)->ml;
  if (kwnames && PyTuple_GET_SIZE(kwnames) != 0) return raise_no_keywords(ml);
  Py_ssize_t given = PyVectorcall_NARGS(nargsf);
  if (given != 1) return raise_one_argument(ml, given);
  if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
  // args[0] is borrowed from the caller and exists only because the count was checked to be
  // exactly 1.
  PyObject *result = ml->ml_meth(self, args[0]);
  Py_LeaveRecursiveCall();
  return result;
}

// Has to visit each reference that the function owns, or the collector cannot recognise a cycle
// through it. Py_VISIT skips null, so fields not yet filled are fine; weakreflist is left out
// because weak references are not owned.
int function_traverse(PyObject *self, visitproc visit, void *arg) {
  FunctionObject *f = as_function(self);
  Py_VISIT(f->dict);
  Py_VISIT(f->name);
  Py_VISIT(f->qualname);
  Py_VISIT(f->module_name);
  Py_VISIT(f->doc);
  Py_VISIT(f->globals);
  Py_VISIT(f->code);
  Py_VISIT(f->defaults);
  Py_VISIT(f->kwdefaults);
  Py_VISIT(f->annotations);
  for (std::int32_t i = 0; f->defaults_block && i < f->defaults_count; ++i) {
    Py_VISIT(f->defaults_block[i]);
  }
  return 0;
}

// The empty str. PyUnicode_New hands out the interpreter's own empty string
// for length 0, which needs no memory: this cannot fail.
PyObject *empty_str() { return PyUnicode_New(0, 0); }

// Leaves name and qualname as the empty str, never null: code that the
// collector runs while it clears a cycle (a weak-reference callback, a
// __del__) can still reach the function and read them. The rest reads as
// None, or is made anew at its next read.
int function_clear(PyObject *self) {
  FunctionObject *f = as_function(self);
  // Py_XSETREF stores the new value before it releases the old one, so code run by that release
  // finds a valid string.
  Py_XSETREF(f->name, empty_str());
  Py_XSETREF(f->qualname, empty_str());
  Py_CLEAR(f->dict);
  Py_CLEAR(f->module_name);
  Py_CLEAR(f->doc);
  Py_CLEAR(f->globals);
  Py_CLEAR(f->code);
  Py_CLEAR(f->defaults);
  Py_CLEAR(f->kwdefaults);
  Py_CLEAR(f->annotations);
  // Goes before the block is released: pivot_defaults_getter indexes defaults_block without a null
  // test, and read_cached_defaults returns None once the getter is null.
  f->defaults_getter = nullptr;
  if (f->defaults_block) {
    // The block is detached from the function before its items are released. A finalizer run by a
    // release then sees no block, and a nested clear cannot free it twice.
    PyObject **block = f->defaults_block;
    std::int32_t count = f->defaults_count;
    f->defaults_block = nullptr;
    f->defaults_count = 0;
    for (std::int32_t i = 0; i < count; ++i) {
      Py_CLEAR(block[i]);
    }
    // The array itself must therefore come from PyObject_Malloc or its relatives.
    PyObject_Free(block);
  }
  return 0;
}

void function_dealloc(PyObject *self) {
  // Untracking comes first so that a collection started by the releases below cannot traverse a
  // half-destroyed object.
  PyObject_GC_UnTrack(self);
  if (as_function(self)->weakreflist) {
    // Weak references are cleared while the fields are still whole, since their callbacks can run
    // Python code.
    PyObject_ClearWeakRefs(self);
  }
  function_clear(self);
  // function_clear put empty strings in these two fields, and those references still have to be
  // dropped.
  Py_CLEAR(as_function(self)->name);
  Py_CLEAR(as_function(self)->qualname);
  PyObject_GC_Del(self);
}

// qualname is never null (function_clear leaves the empty str).
PyObject *function_repr(PyObject *self) {
  return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

// Access through a class passes a null obj and yields the function itself; access through an
// instance yields a method with that instance bound as first argument.
PyObject *function_descr_get(PyObject *self, PyObject *obj, PyObject *) {
  if (obj == nullptr || obj == Py_None) {
    return Py_NewRef(self);
  }
  return PyMethod_New(self, obj);
}

// Pickled by reference: the pickler finds the object again as
// getattr(module, qualname).
PyObject *function_reduce(PyObject *self, PyObject *) {
  return Py_NewRef(as_function(self)->qualname);
}

PyObject *function_get_name(PyObject *self, void *) {
  FunctionObject *f = as_function(self);
  // Null means not made yet. After a clear the field holds the empty str, so the record's name is
  // not brought back.
  if (!f->name) {
    if (!may_store(self)) return nullptr;
    f->name = PyUnicode_FromString(f->ml->ml_name);
    if (!f->name) return nullptr;
  }
  return Py_NewRef(f->name);
}

int function_set_name(PyObject *self, PyObject *value, void *) {
  // Deleting the attribute arrives as a null value and gets the same TypeError as a value that is
  // not a str.
  if (value == nullptr || !PyUnicode_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__name__ must be set to a string object");
    return -1;
  }
  if (!may_store(self)) return -1;
  Py_XSETREF(as_function(self)->name, Py_NewRef(value));
  return 0;
}

PyObject *function_get_qualname(PyObject *self, void *) {
  return Py_NewRef(as_function(self)->qualname);
}

int function_set_qualname(PyObject *self, PyObject *value, void *) {
  if (value == nullptr || !PyUnicode_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__qualname__ must be set to a string object");
    return -1;
  }
  if (!may_store(self)) return -1;
  Py_XSETREF(as_function(self)->qualname, Py_NewRef(value));
  return 0;
}

PyObject *function_get_doc(PyObject *self, void *) {
  FunctionObject *f = as_function(self);
  if (f->doc) return Py_NewRef(f->doc);
  // The text is built anew at each read and not cached, so this path needs no may_store.
  if (f->ml->ml_doc) return PyUnicode_FromString(f->ml->ml_doc);
  return none_ref();
}

int function_set_doc(PyObject *self, PyObject *value, void *) {
  if (!may_store(self)) return -1;
  // Deletion stores None rather than null, because null would make the getter fall back to the
  // record's text.
  Py_XSETREF(as_function(self)->doc, Py_NewRef(value ? value : Py_None));
  return 0;
}

PyObject *function_get_code(PyObject *self, void *) {
  PyObject *code = as_function(self)->code;
  return Py_NewRef(code ? code : Py_None);
}

PyObject *function_get_closure(PyObject *, void *) { return none_ref(); }

PyObject *function_get_annotations(PyObject *self, void *) {
  FunctionObject *f = as_function(self);
  if (!f->annotations) {
    if (!may_store(self)) return nullptr;
    // The dict is kept so that entries a caller adds to it are still there at the next read.
    f->annotations = PyDict_New();
    if (!f->annotations) return nullptr;
  }
  return Py_NewRef(f->annotations);
}

// Runs the defaults getter and fills whichever cached value is still absent.
int function_fill_defaults(PyObject *self) {
  FunctionObject *f = as_function(self);
  Ref pair = Ref::steal(f->defaults_getter(self));
  if (!pair) return -1;
  // Both tests come after the getter has run, so a value assigned earlier survives. If
  // __kwdefaults__ was set to a dict and __defaults__ is then read, only defaults is filled. The
  // items are borrowed from pair, hence the new references.
  if (!f->defaults) f->defaults = Py_NewRef(PyTuple_GET_ITEM(pair.get(), 0));
  if (!f->kwdefaults) f->kwdefaults = Py_NewRef(PyTuple_GET_ITEM(pair.get(), 1));
  return 0;
}

// __defaults__ and __kwdefaults__ read their cached value, filled from the
// defaults getter at the first read of either.
PyObject *read_cached_defaults(PyObject *self, PyObject *FunctionObject::*cached) {
  FunctionObject *f = as_function(self);
  // Null alone means absent. pivot's getter supplies None for kwdefaults, which is stored as a
  // real reference, so later reads do not run the getter again.
  if (!(f->*cached)) {
    if (!f->defaults_getter) return none_ref();
    if (!may_store(self) || function_fill_defaults(self) < 0) return nullptr;
  }
  return Py_NewRef(f->*cached);
}

// Assignment takes None or an accepted value; deletion assigns None.
int assign_cached_defaults(PyObject *self, PyObject *value, PyObject *FunctionObject::*cached,
                           bool accepted, const char *message) {
  if (value == nullptr) {
    value = Py_None;
  } else if (value != Py_None && !accepted) {
    PyErr_SetString(PyExc_TypeError, message);
    return -1;
  }
  if (!may_store(self)) return -1;
  Py_XSETREF(as_function(self)->*cached, Py_NewRef(value));
  return 0;
}

PyObject *function_get_defaults(PyObject *self, void *) {
  return read_cached_defaults(self, &FunctionObject::defaults);
}

int function_set_defaults(PyObject *self, PyObject *value, void *) {
  return assign_cached_defaults(self, value, &FunctionObject::defaults,
                                value && PyTuple_Check(value),
                                "__defaults__ must be set to a tuple object");
}

PyObject *function_get_kwdefaults(PyObject *self, void *) {
  return read_cached_defaults(self, &FunctionObject::kwdefaults);
}

int function_set_kwdefaults(PyObject *self, PyObject *value, void *) {
  return assign_cached_defaults(self, value, &FunctionObject::kwdefaults,
                                value && PyDict_Check(value),
                                "__kwdefaults__ must be set to a dict object");
}

// __dict__ is made at its first read.
PyObject *function_get_dict(PyObject *self, void *context) {
  // Only the creating read is restricted: a dict that already exists can be read from any
  // interpreter.
  if (!as_function(self)->dict && !may_store(self)) return nullptr;
  return PyObject_GenericGetDict(self, context);
}

int function_set_dict(PyObject *self, PyObject *value, void *context) {
  if (!may_store(self)) return -1;
  return PyObject_GenericSetDict(self, value, context);
}

// Any other attribute goes into __dict__.
int function_setattro(PyObject *self, PyObject *name, PyObject *value) {
  // Assignments to the properties in function_getset pass here too and are checked again in their
  // setters, which can also be reached directly through the descriptor's __set__.
  if (!may_store(self)) return -1;
  return PyObject_GenericSetAttr(self, name, value);
}

// A null setter makes the attribute read-only, and assigning to it raises AttributeError.
// func_defaults is a second name for the same cached field as __defaults__.
PyGetSetDef function_getset[] = {
    {"__name__", function_get_name, function_set_name, nullptr, nullptr},
    {"__qualname__", function_get_qualname, function_set_qualname, nullptr, nullptr},
    {"__doc__", function_get_doc, function_set_doc, nullptr, nullptr},
    {"__code__", function_get_code, nullptr, nullptr, nullptr},
    {"__closure__", function_get_closure, nullptr, nullptr, nullptr},
    {"__defaults__", function_get_defaults, function_set_defaults, nullptr, nullptr},
    {"func_defaults", function_get_defaults, function_set_defaults, nullptr, nullptr},
    {"__kwdefaults__", function_get_kwdefaults, function_set_kwdefaults, nullptr, nullptr},
    {"__annotations__", function_get_annotations, nullptr, nullptr, nullptr},
    {"__dict__", function_get_dict, function_set_dict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// T_OBJECT reads a null field as None instead of raising AttributeError, which is what these two
// show after a clear.
PyMemberDef function_members[] = {
    {"__module__", T_OBJECT, offsetof(FunctionObject, module_name), READONLY, nullptr},
    {"__globals__", T_OBJECT, offsetof(FunctionObject, globals), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Slots not assigned here stay zero, and PyType_Ready must complete the type before use. With
// tp_new unset, Python code cannot create an instance, so function_new is the way to get one with
// its fields filled.
PyTypeObject make_function_type() {
  PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
  t.tp_name = kFunctionTypeName;
  t.tp_basicsize = sizeof(FunctionObject);
  t.tp_dealloc = function_dealloc;
  t.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
  t.tp_repr = function_repr;
  t.tp_call = function_call;
  t.tp_getattro = PyObject_GenericGetAttr;
  t.tp_setattro = function_setattro;
  // The method-descriptor flag lets the interpreter call obj.f(x) with obj passed first and no
  // bound method made, which must agree with function_descr_get. Without Py_TPFLAGS_BASETYPE the
  // type cannot be subclassed.
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
               Py_TPFLAGS_METHOD_DESCRIPTOR;
  t.tp_traverse = function_traverse;
  t.tp_clear = function_clear;
  t.tp_weaklistoffset = offsetof(FunctionObject, weakreflist);
  t.tp_methods = function_methods;
  t.tp_members = function_members;
  t.tp_getset = function_getset;
  t.tp_descr_get = function_descr_get;
  t.tp_dictoffset = offsetof(FunctionObject, dict);
  return t;
}

}  // namespace

PyTypeObject function_type_own = make_function_type();

// Takes new references to the objects passed; code alone may be null. The record is kept as a bare
// pointer and must outlive the function. A defaults block and its getter are for the caller to
// attach afterwards.
Ref function_new(PyTypeObject *type, PyMethodDef *ml, PyObject *qualname, PyObject *module_name,
                 PyObject *globals, PyObject *code) {
  FunctionObject *f = PyObject_GC_New(FunctionObject, type);
  if (!f) {
    return Ref();
  }
  f->ml = ml;
  // The converter's METH_O record gets function_vectorcall_o, while pivot's METH_VARARGS |
  // METH_KEYWORDS falls to the default.
  switch (call_flags(ml)) {
    case METH_NOARGS:
      f->vectorcall = function_vectorcall_noargs;
      break;
    case METH_O:
      f->vectorcall = function_vectorcall_o;
      break;
    default:
      f->vectorcall = nullptr;  // calls go through tp_call with a tuple and a dict
      break;
  }
  // PyObject_GC_New leaves the fields after the object header uninitialised, so each one is set
  // here, null included.
  f->weakreflist = nullptr;
  f->dict = nullptr;
  f->name = nullptr;
  f->qualname = Py_NewRef(qualname);
  f->module_name = Py_NewRef(module_name);
  f->doc = nullptr;
  f->globals = Py_NewRef(globals);
  f->code = Py_XNewRef(code);
  f->defaults = nullptr;
  f->kwdefaults = nullptr;
  f->annotations = nullptr;
  f->defaults_block = nullptr;
  f->defaults_count = 0;
  f->defaults_getter = nullptr;
  // Tracking comes last because from here on a collection may traverse the object and read its
  // fields.
  PyObject_GC_Track(reinterpret_cast<PyObject *>(f));
  return Ref::steal(reinterpret_cast<PyObject *>(f));
}

}  // namespace vornheskal
