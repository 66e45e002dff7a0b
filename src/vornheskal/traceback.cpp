// Traceback entries. Each place (function name and source line, or the
// implementation position when that is shown) gets one code object whose
// line table maps to that line; it is made at the first failure there and
// kept in a process-wide cache that only grows.
#include "traceback.h"

#include <frameobject.h>

#include <cstring>

#include "module_state.h"

namespace vornheskal {
namespace {

struct CodeCacheEntry {
  const char *funcname;  // a string literal of the caller
  int key;               // source line, or implementation line when shown
  bool with_position;
  PyObject *code;        // one reference held by the cache
};

CodeCacheEntry *code_cache = nullptr;
Py_ssize_t code_cache_len = 0;
Py_ssize_t code_cache_cap = 0;

PyObject *code_cache_find(const char *funcname, int key, bool with_position) {
  for (Py_ssize_t i = 0; i < code_cache_len; ++i) {
    const CodeCacheEntry &e = code_cache[i];
    if (e.key == key && e.with_position == with_position && std::strcmp(e.funcname, funcname) == 0) {
      return e.code;
    }
  }
  return nullptr;
}

// Keeps code for later entries of the same place; when the cache cannot
// grow, the code object serves this one entry only.
void code_cache_add(const char *funcname, int key, bool with_position, PyObject *code) {
  if (code_cache_len == code_cache_cap) {
    Py_ssize_t cap = code_cache_cap ? code_cache_cap * 2 : 16;
    void *grown = PyMem_Realloc(code_cache, static_cast<size_t>(cap) * sizeof(CodeCacheEntry));
    if (!grown) {
      return;
    }
    code_cache = static_cast<CodeCacheEntry *>(grown);
    code_cache_cap = cap;
  }
  Py_INCREF(code);
  code_cache[code_cache_len++] = CodeCacheEntry{funcname, key, with_position, code};
}

// Reads the option on the traceback support module that asks for the
// implementation position. Called with no exception pending; leaves none.
bool position_shown() {
  PyObject *support = state.tb_support;
  PyObject *name = state.s[str::tb_option];
  if (!support || !name) {
    return false;
  }
  Ref value;
  PyObject **dictptr = _PyObject_GetDictPtr(support);
  if (dictptr && *dictptr) {
    value = Ref::borrow(dict_get_name(*dictptr, name));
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

}  // namespace

void add_traceback(const char *funcname, int impl_line, const char *impl_file, int line,
                   const char *source_file) {
  if (!state.ns) {
    return;
  }
  PyObject *exc_type, *exc_value, *exc_tb;
  PyErr_Fetch(&exc_type, &exc_value, &exc_tb);

  bool with_position = impl_line != 0 && position_shown();
  int key = with_position ? impl_line : line;
  Ref code = Ref::borrow(code_cache_find(funcname, key, with_position));
  if (!code) {
    char shown[256];
    const char *name = funcname;
    if (with_position) {
      PyOS_snprintf(shown, sizeof shown, "%s (%s:%d)", funcname, impl_file, impl_line);
      name = shown;
    }
    code = Ref::steal(reinterpret_cast<PyObject *>(PyCode_NewEmpty(source_file, name, line)));
    if (code) {
      code_cache_add(funcname, key, with_position, code.get());
    }
  }
  Ref frame;
  if (code) {
    frame = Ref::steal(reinterpret_cast<PyObject *>(PyFrame_New(
        PyThreadState_Get(), reinterpret_cast<PyCodeObject *>(code.get()), state.ns, nullptr)));
  }
  // A failure to build the entry leaves the original exception in place.
  PyErr_Clear();
  PyErr_Restore(exc_type, exc_value, exc_tb);
  if (frame) {
    PyTraceBack_Here(reinterpret_cast<PyFrameObject *>(frame.get()));
  }
}

}  // namespace vornheskal
