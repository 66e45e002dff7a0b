// Import entry of the module: the set-up that creates the module and fills
// the module state, the module body that fills the namespace, the error exit
// of a failed import, and the function show.
#include <cstdint>
#include <cstring>

#include "function.h"
#include "module_state.h"
#include "pivot.h"
#include "prediction_table.h"
#include "traceback.h"

extern "C" {
// Set by an embedding program before the import to run the module as
// __main__.
__attribute__((visibility("default"))) std::int32_t module_is_main_vornheskal = 0;
}

namespace vornheskal {
namespace {

constexpr char kImplFile[] = "vornheskal.cpp";
constexpr char kModuleName[] = "vornheskal";
constexpr char kTracebackSupportModuleName[] = "_vornheskal_traceback";

struct TextConstant {
  int slot;
  const char *utf8;
  bool interned;
};

// Every name and text that the module's code uses; names are interned.
const TextConstant kTexts[] = {
    {str::underscore, "_", true},
    {str::DataFrame, "DataFrame", true},
    {str::aggfunc, "aggfunc", true},
    {str::append, "append", true},
    {str::apply, "apply", true},
    {str::axis, "axis", true},
    {str::c, "c", true},
    {str::col, "col", true},
    {str::cols_sel, "cols_sel", true},
    {str::columns, "columns", true},
    {str::concat, "concat", true},
    {str::df, "df", true},
    {str::drop, "drop", true},
    {str::fill_value, "fill_value", true},
    {str::fillna, "fillna", true},
    {str::how, "how", true},
    {str::index, "index", true},
    {str::inplace, "inplace", true},
    {str::keys, "keys", true},
    {str::left, "left", true},
    {str::module_name, "vornheskal", true},
    {str::dunder_main, "__main__", true},
    {str::merge, "merge", true},
    {str::on, "on", true},
    {str::op, "op", true},
    {str::pandas, "pandas", true},
    {str::pass, "pass", true},
    {str::path, "path", true},
    {str::pd, "pd", true},
    {str::pivot, "pivot", true},
    {str::lambda_qualname, "pivot.<locals>.<lambda>", true},
    {str::pivot_table, "pivot_table", true},
    {str::predict, "predict", true},
    {str::predict_df, "predict_df", true},
    {str::print, "print", true},
    {str::replace, "replace", true},
    {str::reset_index, "reset_index", true},
    {str::show, "show", true},
    {str::sum, "sum", true},
    {str::sys, "sys", true},
    {str::test, "test", true},
    {str::dunder_test, "__test__", true},
    {str::train, "train", true},
    {str::uid, "uid", true},
    {str::val, "val", true},
    {str::values, "values", true},
    {str::tb_option, "show_c_lines", true},
    {str::uid_label, "用户标识", false},
    {str::weekday_behaviour, "星期几-行为类型", false},
    {str::score_label, "星期几-行为类型_values_5-6_sum", false},
    {str::parent_dir, "../", false},
    {str::source_file, kSourceFile, false},
};
static_assert(sizeof kTexts / sizeof kTexts[0] == str::count, "one row per text slot");

PyMethodDef module_methods[] = {{nullptr, nullptr, 0, nullptr}};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    kModuleName,
    nullptr,  // no docstring
    -1,       // state is process-wide
    module_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// What this run of the import has made, for its error exit.
struct ImportRun {
  bool have_namespace = false;
  bool registered = false;
};

// Replaces an entry of the module state, dropping what an earlier failed
// run left there.
template <typename T>
void store(T *&slot, T *value) {
  Py_XSETREF(slot, value);
}

// show ----------------------------------------------------------------------

PyObject *show_entry(PyObject *, PyObject *) {
  if (!print_one(state.s[str::pass])) {
    VK_FAIL(2212);
    add_failure_traceback("vornheskal.show");
    return nullptr;
  }
  return Py_NewRef(Py_None);
}

PyMethodDef show_method = {"show", show_entry, METH_NOARGS, nullptr};

// set-up --------------------------------------------------------------------

// The interpreter's major.minor must be the one the module was built for.
bool check_version() {
  char built[16];
  PyOS_snprintf(built, sizeof built, "%d.%d", PY_MAJOR_VERSION, PY_MINOR_VERSION);
  // "3.11.7 (main, ...)": the text up to the second point
  const char *version = Py_GetVersion();
  char running[16];
  std::size_t len = 0;
  int points = 0;
  while (version[len] && len < sizeof running - 1) {
    char ch = version[len];
    if (ch == '.' && ++points == 2) break;
    if (ch != '.' && (ch < '0' || ch > '9')) break;
    running[len++] = ch;
  }
  running[len] = '\0';
  if (std::strcmp(built, running) == 0) {
    return true;
  }
  char message[200];
  PyOS_snprintf(message, sizeof message,
                "compiletime version %s of module '%.100s' does not match runtime version %s",
                built, kModuleName, running);
  if (PyErr_WarnEx(nullptr, message, 1) < 0) {
    return VK_FAILED(1);
  }
  return true;
}

bool make_empty_objects() {
  PyObject *tuple = PyTuple_New(0);
  if (!tuple) return VK_FAILED(1);
  store(state.empty_tuple, tuple);
  PyObject *bytes = PyBytes_FromStringAndSize("", 0);
  if (!bytes) return VK_FAILED(1);
  store(state.empty_bytes, bytes);
  return true;
}

// Finds the function type on the shared type module, or readies the
// module's own and registers it there.
bool setup_function_type() {
  Ref shared = Ref::borrow(PyImport_AddModule(kSharedTypeModuleName));
  if (!shared) return VK_FAILED(1);
  Ref found = Ref::steal(PyObject_GetAttrString(shared.get(), kFunctionTypeName));
  if (found) {
    if (!PyType_Check(found.get())) {
      PyErr_Format(PyExc_TypeError, "shared function type %.200s is not a type object",
                   kFunctionTypeName);
      return VK_FAILED(1);
    }
    if (reinterpret_cast<PyTypeObject *>(found.get())->tp_basicsize !=
        static_cast<Py_ssize_t>(sizeof(FunctionObject))) {
      PyErr_Format(PyExc_TypeError,
                   "shared function type %.200s has the wrong size, try recompiling",
                   kFunctionTypeName);
      return VK_FAILED(1);
    }
    store(state.function_type, reinterpret_cast<PyTypeObject *>(found.release()));
    return true;
  }
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return VK_FAILED(1);
  PyErr_Clear();
  if (PyType_Ready(&function_type_own) < 0) return VK_FAILED(1);
  if (PyObject_SetAttrString(shared.get(), kFunctionTypeName,
                             reinterpret_cast<PyObject *>(&function_type_own)) < 0) {
    return VK_FAILED(1);
  }
  Py_INCREF(&function_type_own);
  store(state.function_type, &function_type_own);
  return true;
}

bool setup_namespace(ImportRun &run) {
  PyObject *ns = PyModule_GetDict(state.module);
  if (!ns) return VK_FAILED(1);
  store(state.ns, Py_NewRef(ns));
  run.have_namespace = true;
  state.builtins = PyImport_AddModule("builtins");
  if (!state.builtins) return VK_FAILED(1);
  state.tb_support = PyImport_AddModule(kTracebackSupportModuleName);
  if (!state.tb_support) return VK_FAILED(1);
  if (PyObject_SetAttrString(state.module, "__builtins__", state.builtins) < 0) {
    return VK_FAILED(1);
  }
  return true;
}

bool make_constants() {
  for (const TextConstant &text : kTexts) {
    PyObject *obj = text.interned
                        ? PyUnicode_InternFromString(text.utf8)
                        : PyUnicode_FromStringAndSize(text.utf8, static_cast<Py_ssize_t>(std::strlen(text.utf8)));
    if (!obj) return VK_FAILED(1);
    store(state.s[text.slot], obj);
    if (PyObject_Hash(obj) == -1) return VK_FAILED(1);
  }
  for (int i = 0; i < kPredictionRows; ++i) {
    PyObject *user = PyLong_FromLong(kPredictionTable[i].user);
    if (!user) return VK_FAILED(1);
    store(state.n[i], user);
  }
  const long others[][2] = {{num::one, 1}, {num::ten, 10}, {num::minus_one, -1}};
  for (const auto &other : others) {
    PyObject *value = PyLong_FromLong(other[1]);
    if (!value) return VK_FAILED(1);
    store(state.n[other[0]], value);
  }
  return true;
}

bool apply_main_flag() {
  if (module_is_main_vornheskal != 0 &&
      PyObject_SetAttrString(state.module, "__name__", state.s[str::dunder_main]) < 0) {
    return VK_FAILED(1);
  }
  return true;
}

// Enters the module in sys.modules unless an entry of its name exists. The
// name constant serves as the key, so that the look-up cannot fail for want
// of a key object and replace an existing entry.
bool register_module(ImportRun &run) {
  PyObject *modules = PyImport_GetModuleDict();
  if (!modules) return VK_FAILED(1);
  PyObject *name = state.s[str::module_name];
  if (!PyDict_GetItemWithError(modules, name)) {
    if (PyErr_Occurred() || PyDict_SetItem(modules, name, state.module) < 0) return VK_FAILED(1);
    run.registered = true;
  }
  return true;
}

PyObject *make_code(PyObject *name, PyObject *varnames, int argcount, int firstlineno) {
  PyObject *t = state.empty_tuple;
#if PY_VERSION_HEX >= 0x030C0000
  // 3.12 renamed the constructor (same arguments) and deprecated the old name
  return reinterpret_cast<PyObject *>(PyUnstable_Code_New(
#else
  return reinterpret_cast<PyObject *>(PyCode_New(
#endif
      argcount, 0, static_cast<int>(PyTuple_GET_SIZE(varnames)), 0, CO_OPTIMIZED | CO_NEWLOCALS,
      state.empty_bytes, t, t, varnames, t, t, state.s[str::source_file], name, name, firstlineno,
      state.empty_bytes, state.empty_bytes));
}

bool make_cached_constants() {
  PyObject *fillna_args = PyTuple_Pack(1, int_zero());
  if (!fillna_args) return VK_FAILED(1);
  store(state.fillna_args, fillna_args);
  PyObject *drop_args = PyTuple_Pack(1, state.s[str::predict]);
  if (!drop_args) return VK_FAILED(1);
  store(state.drop_args, drop_args);
  PyObject *show_code = make_code(state.s[str::show], state.empty_tuple, 0, 2211);
  if (!show_code) return VK_FAILED(1);
  store(state.show_code, show_code);
  PyObject *const *s = state.s;
  Ref varnames = Ref::steal(PyTuple_Pack(10, s[str::train], s[str::test], s[str::keys], s[str::col],
                                         s[str::val], s[str::op], s[str::predict_df],
                                         s[str::cols_sel], s[str::df], s[str::c]));
  if (!varnames) return VK_FAILED(1);
  PyObject *pivot_code = make_code(s[str::pivot], varnames.get(), 7, 2214);
  if (!pivot_code) return VK_FAILED(1);
  store(state.pivot_code, pivot_code);
  return true;
}

bool run_setup(ImportRun &run) {
  if (!check_version() || !make_empty_objects() || !setup_function_type()) {
    return false;
  }
  PyObject *module = PyModule_Create2(&module_def, PYTHON_API_VERSION);
  if (!module) return VK_FAILED(1);
  state.module = module;
  return setup_namespace(run) && make_constants() && apply_main_flag() && register_module(run) &&
         make_cached_constants();
}

// module body ---------------------------------------------------------------

bool bind(PyObject *name, PyObject *value, int line) {
  if (PyDict_SetItem(state.ns, name, value) < 0) {
    return VK_FAILED(line);
  }
  return true;
}

// Absolute import of a top-level module with the module's globals; the
// builtin __import__ is not consulted.
Ref import_module(PyObject *name) {
  Ref fromlist = Ref::steal(PyList_New(0));
  if (!fromlist) return Ref();
  PyObject *globals = PyModule_GetDict(state.module);
  Ref locals = Ref::steal(PyDict_New());
  if (!locals) return Ref();
  return Ref::steal(
      PyImport_ImportModuleLevelObject(name, globals, locals.get(), fromlist.get(), 0));
}

bool import_as(int module_slot, int bind_slot, int line) {
  Ref module = import_module(state.s[module_slot]);
  if (!module) {
    return VK_FAILED(line);
  }
  return bind(state.s[bind_slot], module.get(), line);
}

// Appends item to a list-like object: straight into spare capacity of an
// exact list, through PyList_Append otherwise, and through the object's own
// append for anything else.
bool append_item(PyObject *target, PyObject *item) {
  if (PyList_CheckExact(target)) {
    PyListObject *list = reinterpret_cast<PyListObject *>(target);
    Py_ssize_t len = Py_SIZE(list);
    Py_ssize_t cap = list->allocated;
    if (len < cap && len > (cap >> 1)) {
      PyList_SET_ITEM(target, len, Py_NewRef(item));
      Py_SET_SIZE(list, len + 1);
      return true;
    }
    return PyList_Append(target, item) == 0;
  }
  Ref append = Ref::steal(PyObject_GetAttr(target, state.s[str::append]));
  if (!append) return false;
  Ref result;
  if (PyMethod_Check(append.get()) && PyMethod_GET_SELF(append.get())) {
    Ref args = Ref::steal(PyTuple_Pack(2, PyMethod_GET_SELF(append.get()), item));
    if (args) result = call_object(PyMethod_GET_FUNCTION(append.get()), args.get(), nullptr);
  } else {
    Ref args = Ref::steal(PyTuple_Pack(1, item));
    if (args) result = call_object(append.get(), args.get(), nullptr);
  }
  append.reset();
  return static_cast<bool>(result);
}

bool append_parent_dir() {
  Ref sys = lookup_global(state.s[str::sys]);
  if (!sys) {
    return VK_FAILED(3);
  }
  Ref path = Ref::steal(PyObject_GetAttr(sys.get(), state.s[str::path]));
  if (!path) {
    return VK_FAILED(3);
  }
  sys.reset();
  if (!append_item(path.get(), state.s[str::parent_dir])) {
    return VK_FAILED(3);
  }
  return true;
}

// The prediction table as a list of [user, predict] lists; row i belongs to
// source line 7 + i.
bool bind_prediction_table() {
  Ref rows[kPredictionRows];
  for (int i = 0; i < kPredictionRows; ++i) {
    PyObject *row = PyList_New(2);
    if (!row) {
      return VK_FAILED(7 + i);
    }
    rows[i] = Ref::steal(row);
    PyObject *predict = kPredictionTable[i].predict ? state.n[num::one] : int_zero();
    PyList_SET_ITEM(row, 0, Py_NewRef(state.n[i]));
    PyList_SET_ITEM(row, 1, Py_NewRef(predict));
  }
  Ref table = Ref::steal(PyList_New(kPredictionRows));
  if (!table) {
    return VK_FAILED(6);
  }
  for (int i = 0; i < kPredictionRows; ++i) {
    PyList_SET_ITEM(table.get(), i, rows[i].release());
  }
  return bind(state.s[str::predict_df], table.get(), 6);
}

// predict_df = pd.DataFrame(predict_df)
bool bind_prediction_frame() {
  constexpr int line = 2208;
  Ref pd = lookup_global(state.s[str::pd]);
  if (!pd) {
    return VK_FAILED(line);
  }
  Ref frame_type = Ref::steal(PyObject_GetAttr(pd.get(), state.s[str::DataFrame]));
  if (!frame_type) {
    return VK_FAILED(line);
  }
  pd.reset();
  Ref rows = lookup_global(state.s[str::predict_df]);
  if (!rows) {
    return VK_FAILED(line);
  }
  Ref args = Ref::steal(PyTuple_Pack(1, rows.get()));
  if (!args) {
    return VK_FAILED(line);
  }
  Ref frame = call_object(frame_type.get(), args.get(), nullptr);
  if (!frame) {
    return VK_FAILED(line);
  }
  args.reset();
  frame_type.reset();
  rows.reset();
  return bind(state.s[str::predict_df], frame.get(), line);
}

// predict_df.columns = [uid, "predict"]
bool label_prediction_frame() {
  constexpr int line = 2209;
  Ref uid = lookup_global(state.s[str::uid]);
  if (!uid) {
    return VK_FAILED(line);
  }
  Ref labels = Ref::steal(PyList_New(2));
  if (!labels) {
    return VK_FAILED(line);
  }
  PyList_SET_ITEM(labels.get(), 0, uid.release());
  PyList_SET_ITEM(labels.get(), 1, Py_NewRef(state.s[str::predict]));
  Ref frame = lookup_global(state.s[str::predict_df]);
  if (!frame) {
    return VK_FAILED(line);
  }
  if (PyObject_SetAttr(frame.get(), state.s[str::columns], labels.get()) < 0) {
    return VK_FAILED(line);
  }
  return true;
}

bool define_show() {
  constexpr int line = 2211;
  Ref show = function_new(state.function_type, &show_method, state.s[str::show],
                          state.s[str::module_name], state.ns, state.show_code);
  if (!show) {
    return VK_FAILED(line);
  }
  return bind(state.s[str::show], show.get(), line);
}

// pivot, with the current predict_df as the default of its last parameter.
bool define_pivot() {
  constexpr int line = 2214;
  Ref pivot = function_new(state.function_type, &pivot_method, state.s[str::pivot],
                           state.s[str::module_name], state.ns, state.pivot_code);
  if (!pivot) {
    return VK_FAILED(line);
  }
  FunctionObject *f = as_function(pivot.get());
  f->defaults_block =
      static_cast<PyObject **>(PyObject_Malloc(kPivotDefaultSlots * sizeof(PyObject *)));
  if (!f->defaults_block) {
    PyErr_NoMemory();
    return VK_FAILED(line);
  }
  f->defaults_block[kDefaultPredictDf] = nullptr;
  f->defaults_count = kPivotDefaultSlots;
  Ref frame = lookup_global(state.s[str::predict_df]);
  if (!frame) {
    return VK_FAILED(line);
  }
  f->defaults_block[kDefaultPredictDf] = frame.release();
  f->defaults_getter = pivot_defaults_getter;
  return bind(state.s[str::pivot], pivot.get(), line);
}

bool bind_test_dict() {
  Ref tests = Ref::steal(PyDict_New());
  if (!tests) {
    return VK_FAILED(1);
  }
  return bind(state.s[str::dunder_test], tests.get(), 1);
}

bool run_body() {
  return import_as(str::pandas, str::pd, 1) && import_as(str::sys, str::sys, 2) &&
         append_parent_dir() && bind(state.s[str::uid], state.s[str::uid_label], 5) &&
         bind_prediction_table() && bind_prediction_frame() && label_prediction_frame() &&
         define_show() && define_pivot() && bind_test_dict();
}

// Removes the entry that this run made in sys.modules, so that the next
// import runs the import entry again instead of finding a half-built module.
void unregister_module() {
  PyObject *exc_type, *exc_value, *exc_tb;
  PyErr_Fetch(&exc_type, &exc_value, &exc_tb);
  PyObject *modules = PyImport_GetModuleDict();
  PyObject *name = state.s[str::module_name];
  if (modules && PyDict_GetItemWithError(modules, name) == state.module) {
    PyDict_DelItem(modules, name);
  }
  PyErr_Clear();
  PyErr_Restore(exc_type, exc_value, exc_tb);
}

}  // namespace
}  // namespace vornheskal

PyMODINIT_FUNC PyInit_vornheskal(void) {
  using namespace vornheskal;
  if (state.module) {
    return Py_NewRef(state.module);
  }
  ImportRun run;
  if (run_setup(run) && run_body()) {
    // The state keeps a reference of its own for the re-entry guard: the
    // import system may drop the module again after this entry returned.
    return Py_NewRef(state.module);
  }
  // the single error exit; the statements released what they held
  if (state.module) {
    if (run.have_namespace) {
      add_traceback("init vornheskal", 0, nullptr, failure_position.line,
                    failure_position.source_file);
    }
    if (run.registered) {
      unregister_module();
    }
    PyObject *module = state.module;
    state.module = nullptr;
    Py_DECREF(module);
  } else if (!PyErr_Occurred()) {
    PyErr_SetString(PyExc_ImportError, "init vornheskal");
  }
  return nullptr;
}
