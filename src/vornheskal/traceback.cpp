// Traceback entries. Each place that an entry shows (function name and
// source line, and the implementation position when that is shown) gets one
// code object whose line table maps to that line; it is made at the first
// failure there and kept in a process-wide cache that only grows.
#include "traceback.h"

#include <frameobject.h>

#include <cstring>

#include "module_state.h"
#include "python_calls.h"

namespace vornheskal {
namespace {

// What an entry shows; the cache is keyed by all of it.
struct Place {
  const char *funcname;   // a string literal of the caller
  int line;
  const char *impl_file;  // null when the position is not shown
  int impl_line;

  bool operator==(const Place &o) const {
    return line == o.line && impl_line == o.impl_line &&
           (impl_file == o.impl_file ||
            (impl_file && o.impl_file && std::strcmp(impl_file, o.impl_file) == 0)) &&
           std::strcmp(funcname, o.funcname) == 0;
  }
};

struct CodeCacheEntry {
  Place place;
  PyObject *code;  // one reference held by the cache
};

CodeCacheEntry *code_cache = nullptr;
Py_ssize_t code_cache_len = 0;
Py_ssize_t code_cache_cap = 0;

// A borrowed reference, or null.
PyObject *code_cache_find(const Place &place) {
  for (Py_ssize_t i = 0; i < code_cache_len; ++i) {
    if (code_cache[i].place == place) {
      return code_cache[i].code;
    }
  }
  return nullptr;
}

// Keeps code for later entries of the same place; when the cache cannot
// grow, the code object serves this one entry only.
void code_cache_add(const Place &place, PyObject *code) {
  if (code_cache_len == code_cache_cap) {
    Py_ssize_t cap = code_cache_cap ? code_cache_cap * 2 : 16;
    void *grown = PyMem_Realloc(code_cache, static_cast<size_t>(cap) * sizeof(CodeCacheEntry));
    if (!grown) {
      return;
    }
    code_cache = static_cast<CodeCacheEntry *>(grown);
    code_cache_cap = cap;
  }
  code_cache[code_cache_len++] = CodeCacheEntry{place, Py_NewRef(code)};
}

// Reads the option on the traceback support module that asks for the
// implementation position. Called with no exception pending; leaves none.
// The state owns the support module and the option's name for good, so
// neither can go while the option's value runs Python code.
bool position_shown() {
  PyObject *support = state.tb_support;
  PyObject *name = state.s[str::tb_option];
  if (!support || !name) {
    return false;
  }
  Ref value;
  PyObject **dictptr = _PyObject_GetDictPtr(support);
  if (dictptr && *dictptr) {
    Ref dict = Ref::borrow(*dictptr);
    value = Ref::borrow(dict_get_name(dict.get(), name));
  } else {
    value = Ref::steal(PyObject_GetAttr(support, name));
  }
  if (!value) {
    PyErr_Clear();
    if (PyObject_SetAttr(support, name, Py_False) < 0) {
      PyErr_Clear();
    }
    return false;
  }
  int is_false = PyObject_Not(value.get());
  if (is_false < 0) {
    PyErr_Clear();
    return false;
  }
  return is_false == 0;
}

// Makes the exception (type, value, tb), whose references the caller hands
// over, the context of the pending one.
void set_context(PyObject *type, PyObject *value, PyObject *tb) {
  if (!type) {
    return;
  }
  PyObject *new_type, *new_value, *new_tb;
  PyErr_Fetch(&new_type, &new_value, &new_tb);
  // each normalized with no exception pending
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb && value) {
    PyException_SetTraceback(value, tb);
  }
  PyErr_NormalizeException(&new_type, &new_value, &new_tb);
  if (new_value && value && new_value != value) {
    PyException_SetContext(new_value, value);  // takes the reference
    value = nullptr;
  }
  Py_DECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  PyErr_Restore(new_type, new_value, new_tb);
}

}  // namespace

void add_traceback(const char *funcname, const Failure &failure, bool with_position) {
  // The entry's frame takes the namespace as its globals: none here when it
  // belongs to another interpreter.
  if (!state.ns || !state_interpreter_runs()) {
    return;
  }
  PyObject *exc_type, *exc_value, *exc_tb;
  PyErr_Fetch(&exc_type, &exc_value, &exc_tb);

  // The failure belongs to the caller's own call, and reading the option
  // can run Python code: copy what the entry shows first.
  Place place{funcname, failure.line, nullptr, 0};
  if (with_position && failure.impl_line != 0 && position_shown()) {
    place.impl_file = failure.impl_file;
    place.impl_line = failure.impl_line;
  }
  Ref code = Ref::borrow(code_cache_find(place));
  if (!code) {
    char shown[256];
    const char *name = funcname;
    if (place.impl_file) {
      PyOS_snprintf(shown, sizeof shown, "%s (%s:%d)", funcname, place.impl_file, place.impl_line);
      name = shown;
    }
    code = Ref::steal(reinterpret_cast<PyObject *>(PyCode_NewEmpty(kSourceFile, name, place.line)));
    if (code) {
      code_cache_add(place, code.get());
    }
  }
  Ref frame;
  if (code) {
    Ref globals = Ref::borrow(state.ns);
    frame = Ref::steal(reinterpret_cast<PyObject *>(PyFrame_New(
        PyThreadState_Get(), reinterpret_cast<PyCodeObject *>(code.get()), globals.get(), nullptr)));
  }
  if (frame) {
    PyErr_Restore(exc_type, exc_value, exc_tb);
    // Without memory for the link, this too leaves a MemoryError pending
    // with the original exception as its context.
    PyTraceBack_Here(reinterpret_cast<PyFrameObject *>(frame.get()));
  } else {
    // The entry is missing and the failure to make it is pending instead,
    // with the original exception as its context.
    if (!PyErr_Occurred()) {
      PyErr_NoMemory();
    }
    set_context(exc_type, exc_value, exc_tb);
  }
}

void forget_traceback_codes() {
  // the array too may be another interpreter's memory
  code_cache = nullptr;
  code_cache_len = 0;
  code_cache_cap = 0;
}

}  // namespace vornheskal
