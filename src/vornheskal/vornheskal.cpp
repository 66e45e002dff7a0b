// Import entry of the module: the set-up that creates the module and fills
// the module state, the module body that fills the namespace, the error exit
// of a failed import, and the function show.
#include "ref.h"

#include <cstdint>
#include <cstring>
#include <utility>

#include "function.h"
#include "module_state.h"
#include "pivot.h"
#include "prediction_table.h"
#include "python_calls.h"
#include "source_lines.h"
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
#define VORNHESKAL_TEXT_ROW(slot, text, interned) {str::slot, text, interned},
const TextConstant kTexts[] = {VORNHESKAL_TEXTS(VORNHESKAL_TEXT_ROW)};
#undef VORNHESKAL_TEXT_ROW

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

// What this run of the import has made, for its error exit, and where it
// failed.
struct ImportRun {
  // The module that this run made: the one reference that its creation
  // made. While the run lives, it is the state's module too (a later call of
  // the entry can neither replace it nor clear it); the state keeps that
  // reference when the run succeeds.
  Ref module;
  // A nested run of the entry made the module while this one ran its first
  // steps (an entry called from Python code that those steps ran): this run
  // returns that module and does nothing more.
  bool superseded = false;
  bool have_namespace = false;
  bool registered = false;
  Ref initializing_spec;  // the module's __spec__ while the body runs
  Failure failure;
};

// show ----------------------------------------------------------------------

PyObject *show_entry(PyObject *, PyObject *) {
  if (!runs_in_state_interpreter("show")) {
    return nullptr;
  }
  if (!print_one(state.s[str::pass])) {
    Failure failure;
    VK_FAIL(failure, line::show_print);
    add_traceback("vornheskal.show", failure);
    return nullptr;
  }
  return Py_NewRef(Py_None);
}

PyMethodDef show_method = {"show", show_entry, METH_NOARGS, nullptr};

// set-up --------------------------------------------------------------------

// The interpreter's major.minor must be the one the module was built for.
bool check_version(ImportRun &run) {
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
    return VK_FAILED(run.failure, line::setup);
  }
  return true;
}

// Fills a slot of the module state that is still empty with the new
// reference that make returns; a slot that an earlier run filled keeps its
// object (see ModuleState). False with an exception set when make fails.
template <typename T, typename Make>
bool keep(T *&slot, Make make) {
  if (!slot) {
    slot = make();
  }
  return slot != nullptr;
}

// Stores obj, a new reference, in a slot of the module state that every run
// fills anew. An object that the slot held before is not released: code
// that an earlier run made may still use it borrowed (see ModuleState).
template <typename T>
void store_kept(T *&slot, T *obj) {
  if (slot == obj) {
    Py_DECREF(obj);  // the slot's own reference stays
  } else {
    slot = obj;  // the earlier object keeps the slot's reference for good
  }
}

bool make_empty_objects(ImportRun &run) {
  if (!keep(state.empty_tuple, [] { return PyTuple_New(0); })) {
    return VK_FAILED(run.failure, line::setup);
  }
  return true;
}

// Finds the function type on the shared type module, or readies the
// module's own and registers it there; every run looks again. A type found
// there is taken only when it is a static type of the function type's name
// and size: a class that Python code planted there has neither the layout
// nor the slots that the module's functions need.
bool setup_function_type(ImportRun &run) {
  Ref shared = Ref::borrow(PyImport_AddModule(kSharedTypeModuleName));
  if (!shared) return VK_FAILED(run.failure, line::setup);
  Ref found = Ref::steal(PyObject_GetAttrString(shared.get(), kFunctionTypeName));
  if (found) {
    if (!PyType_Check(found.get())) {
      PyErr_Format(PyExc_TypeError, "shared function type %.200s is not a type object",
                   kFunctionTypeName);
      return VK_FAILED(run.failure, line::setup);
    }
    PyTypeObject *type = reinterpret_cast<PyTypeObject *>(found.get());
    if (type->tp_basicsize != static_cast<Py_ssize_t>(sizeof(FunctionObject))) {
      PyErr_Format(PyExc_TypeError,
                   "shared function type %.200s has the wrong size, try recompiling",
                   kFunctionTypeName);
      return VK_FAILED(run.failure, line::setup);
    }
    if (PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE) ||
        std::strcmp(type->tp_name, kFunctionTypeName) != 0) {
      PyErr_Format(PyExc_TypeError,
                   "shared function type %.200s is not the module's function type",
                   kFunctionTypeName);
      return VK_FAILED(run.failure, line::setup);
    }
    store_kept(state.function_type, reinterpret_cast<PyTypeObject *>(found.release()));
    return true;
  }
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return VK_FAILED(run.failure, line::setup);
  PyErr_Clear();
  if (PyType_Ready(&function_type_own) < 0) return VK_FAILED(run.failure, line::setup);
  if (PyObject_SetAttrString(shared.get(), kFunctionTypeName,
                             reinterpret_cast<PyObject *>(&function_type_own)) < 0) {
    return VK_FAILED(run.failure, line::setup);
  }
  store_kept(state.function_type, reinterpret_cast<PyTypeObject *>(Py_NewRef(&function_type_own)));
  return true;
}

// The namespace, the builtins module and the traceback support module are
// this run's, and so is the interpreter whose objects the state holds (set
// first: releasing an earlier namespace can run Python code).
bool setup_namespace(ImportRun &run) {
  PyObject *ns = PyModule_GetDict(run.module.get());
  if (!ns) return VK_FAILED(run.failure, line::setup);
  std::int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (interpreter < 0) return VK_FAILED(run.failure, line::setup);
  state.interpreter = interpreter;
  Py_XSETREF(state.ns, Py_NewRef(ns));
  run.have_namespace = true;
  for (auto [slot, name] : {std::pair{&state.builtins, "builtins"},
                            std::pair{&state.tb_support, kTracebackSupportModuleName}}) {
    PyObject *found = PyImport_AddModule(name);
    if (!found) return VK_FAILED(run.failure, line::setup);
    store_kept(*slot, Py_NewRef(found));
  }
  if (PyObject_SetAttrString(run.module.get(), "__builtins__", state.builtins) < 0) {
    return VK_FAILED(run.failure, line::setup);
  }
  return true;
}

PyObject *make_text(const TextConstant &text) {
  PyObject *obj = text.interned ? PyUnicode_InternFromString(text.utf8)
                                : PyUnicode_FromStringAndSize(
                                      text.utf8, static_cast<Py_ssize_t>(std::strlen(text.utf8)));
  if (obj && PyObject_Hash(obj) == -1) {
    Py_CLEAR(obj);
  }
  return obj;
}

bool make_constants(ImportRun &run) {
  for (const TextConstant &text : kTexts) {
    if (!keep(state.s[text.slot], [&] { return make_text(text); })) {
      return VK_FAILED(run.failure, line::setup);
    }
  }
  for (int i = 0; i < kPredictionRows; ++i) {
    if (!keep(state.n[i], [&] { return PyLong_FromLong(kPredictionTable[i].user); })) {
      return VK_FAILED(run.failure, line::setup);
    }
  }
  const long others[][2] = {{num::one, 1}, {num::ten, 10}, {num::minus_one, -1}};
  for (const auto &other : others) {
    if (!keep(state.n[other[0]], [&] { return PyLong_FromLong(other[1]); })) {
      return VK_FAILED(run.failure, line::setup);
    }
  }
  return true;
}

bool apply_main_flag(ImportRun &run) {
  if (module_is_main_vornheskal != 0 &&
      PyObject_SetAttrString(run.module.get(), "__name__", state.s[str::dunder_main]) < 0) {
    return VK_FAILED(run.failure, line::setup);
  }
  return true;
}

// Absolute import of a top-level module with the globals of the run's
// module; the builtin __import__ is not consulted.
Ref import_module(const ImportRun &run, PyObject *name) {
  Ref fromlist = Ref::steal(PyList_New(0));
  if (!fromlist) return Ref();
  Ref globals = Ref::borrow(PyModule_GetDict(run.module.get()));
  Ref locals = Ref::steal(PyDict_New());
  if (!locals) return Ref();
  return Ref::steal(
      PyImport_ImportModuleLevelObject(name, globals.get(), locals.get(), fromlist.get(), 0));
}

// Marks the module as initializing for the time of its body, as the import
// system marks a Python module while its code runs: its __spec__ is a spec
// whose _initializing is true. An import of the module in another thread
// that finds it in sys.modules then waits for this import to end instead of
// taking the half-built module. Comes before the module enters sys.modules.
bool mark_initializing(ImportRun &run) {
  PyObject *const *s = state.s;
  Ref bootstrap = import_module(run, s[str::frozen_importlib]);
  if (!bootstrap) return VK_FAILED(run.failure, line::setup);
  Ref spec_type = Ref::steal(PyObject_GetAttr(bootstrap.get(), s[str::ModuleSpec]));
  if (!spec_type) return VK_FAILED(run.failure, line::setup);
  bootstrap.reset();
  Ref args = Ref::steal(PyTuple_Pack(2, s[str::module_name], Py_None));
  if (!args) return VK_FAILED(run.failure, line::setup);
  Ref spec = call_object(spec_type.get(), args.get(), nullptr);
  if (!spec) return VK_FAILED(run.failure, line::setup);
  Ref ns = Ref::borrow(state.ns);
  if (PyObject_SetAttr(spec.get(), s[str::initializing], Py_True) < 0 ||
      PyDict_SetItem(ns.get(), s[str::dunder_spec], spec.get()) < 0) {
    return VK_FAILED(run.failure, line::setup);
  }
  run.initializing_spec = std::move(spec);
  return true;
}

// Gives the module back the __spec__ it had before the mark (None; the
// import system sets the real spec after the import entry returns), unless
// code of the body replaced the mark. Keeps a pending exception.
void unmark_initializing(ImportRun &run) {
  if (!run.initializing_spec) {
    return;
  }
  ExceptionSetAside pending;
  Ref ns = Ref::borrow(state.ns);
  PyObject *key = state.s[str::dunder_spec];
  if (PyDict_GetItemWithError(ns.get(), key) == run.initializing_spec.get()) {
    // replaces the value of an existing entry: needs no memory
    PyDict_SetItem(ns.get(), key, Py_None);
  }
  run.initializing_spec.reset();
}

// Enters the module in sys.modules unless an entry of its name exists. The
// name constant serves as the key, so that the look-up cannot fail for want
// of a key object and replace an existing entry.
bool register_module(ImportRun &run) {
  PyObject *modules = PyImport_GetModuleDict();
  if (!modules) return VK_FAILED(run.failure, line::setup);
  PyObject *name = state.s[str::module_name];
  if (!PyDict_GetItemWithError(modules, name)) {
    if (PyErr_Occurred() || PyDict_SetItem(modules, name, run.module.get()) < 0) {
      return VK_FAILED(run.failure, line::setup);
    }
    run.registered = true;
  }
  return true;
}

// The __code__ of show or pivot: its name, file, first line, argument count
// and variable names serve introspection. Its body is the one that
// PyCode_NewEmpty makes for this interpreter (it raises when run), so that
// running the code object raises instead of running past its end.
PyObject *make_code(PyObject *name, PyObject *varnames, int argcount, int firstlineno) {
  const char *name_utf8 = PyUnicode_AsUTF8(name);
  if (!name_utf8) return nullptr;
  Ref empty = Ref::steal(
      reinterpret_cast<PyObject *>(PyCode_NewEmpty(kSourceFile, name_utf8, firstlineno)));
  if (!empty) return nullptr;
  PyCodeObject *model = reinterpret_cast<PyCodeObject *>(empty.get());
  Ref body = Ref::steal(PyCode_GetCode(model));
  if (!body) return nullptr;
  PyObject *t = state.empty_tuple;
#if PY_VERSION_HEX >= 0x030C0000
  auto code_new = PyUnstable_Code_New;
#else
  auto code_new = PyCode_New;
#endif
  return reinterpret_cast<PyObject *>(code_new(
      argcount, 0, static_cast<int>(PyTuple_GET_SIZE(varnames)), model->co_stacksize,
      CO_OPTIMIZED | CO_NEWLOCALS, body.get(), t, t, varnames, t, t, state.s[str::source_file],
      name, name, firstlineno, model->co_linetable, model->co_exceptiontable));
}

bool make_cached_constants(ImportRun &run) {
  PyObject *const *s = state.s;
  auto pivot_code = [s] {
    Ref varnames = Ref::steal(PyTuple_Pack(10, s[str::train], s[str::test], s[str::keys],
                                           s[str::col], s[str::val], s[str::op],
                                           s[str::predict_df], s[str::cols_sel], s[str::df],
                                           s[str::c]));
    return varnames ? make_code(s[str::pivot], varnames.get(), 7, line::def_pivot) : nullptr;
  };
  if (!keep(state.fillna_args, [] { return PyTuple_Pack(1, int_zero()); }) ||
      !keep(state.drop_args, [s] { return PyTuple_Pack(1, s[str::predict]); }) ||
      !keep(state.show_code,
            [s] { return make_code(s[str::show], state.empty_tuple, 0, line::def_show); }) ||
      !keep(state.pivot_code, pivot_code)) {
    return VK_FAILED(run.failure, line::setup);
  }
  return true;
}

bool create_module(ImportRun &run) {
  Ref module = Ref::steal(PyModule_Create2(&module_def, PYTHON_API_VERSION));
  if (!module) return VK_FAILED(run.failure, line::setup);
  if (state.module) {
    // The steps so far can run Python code (the warning, the look-up on the
    // shared type module, the collector in an allocation), which can call
    // the entry on this thread: a nested run has made the module meanwhile.
    // Once the module exists, nothing else runs.
    run.superseded = true;
    return true;
  }
  state.module = module.get();
  run.module = std::move(module);
  return true;
}

bool run_setup(ImportRun &run) {
  if (!check_version(run) || !make_empty_objects(run) || !setup_function_type(run) ||
      !create_module(run)) {
    return false;
  }
  return run.superseded ||
         (setup_namespace(run) && make_constants(run) && apply_main_flag(run) &&
          mark_initializing(run) && register_module(run) && make_cached_constants(run));
}

// module body ---------------------------------------------------------------

bool bind(ImportRun &run, PyObject *name, PyObject *value, int here) {
  Ref ns = Ref::borrow(state.ns);
  if (PyDict_SetItem(ns.get(), name, value) < 0) {
    return VK_FAILED(run.failure, here);
  }
  return true;
}

bool import_as(ImportRun &run, int module_slot, int bind_slot, int here) {
  Ref module = import_module(run, state.s[module_slot]);
  if (!module) {
    return VK_FAILED(run.failure, here);
  }
  return bind(run, state.s[bind_slot], module.get(), here);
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

bool append_parent_dir(ImportRun &run) {
  Ref sys = lookup_global(state.s[str::sys]);
  if (!sys) {
    return VK_FAILED(run.failure, line::append_path);
  }
  Ref path = Ref::steal(PyObject_GetAttr(sys.get(), state.s[str::path]));
  if (!path) {
    return VK_FAILED(run.failure, line::append_path);
  }
  sys.reset();
  if (!append_item(path.get(), state.s[str::parent_dir])) {
    return VK_FAILED(run.failure, line::append_path);
  }
  return true;
}

// The prediction table as a list of [user, predict] lists; row i belongs to
// source line line::first_row + i.
bool bind_prediction_table(ImportRun &run) {
  Ref rows[kPredictionRows];
  for (int i = 0; i < kPredictionRows; ++i) {
    PyObject *row = PyList_New(2);
    if (!row) {
      return VK_FAILED(run.failure, line::first_row + i);
    }
    rows[i] = Ref::steal(row);
    PyObject *predict = kPredictionTable[i].predict ? state.n[num::one] : int_zero();
    PyList_SET_ITEM(row, 0, Py_NewRef(state.n[i]));
    PyList_SET_ITEM(row, 1, Py_NewRef(predict));
  }
  Ref table = Ref::steal(PyList_New(kPredictionRows));
  if (!table) {
    return VK_FAILED(run.failure, line::prediction_list);
  }
  for (int i = 0; i < kPredictionRows; ++i) {
    PyList_SET_ITEM(table.get(), i, rows[i].release());
  }
  return bind(run, state.s[str::predict_df], table.get(), line::prediction_list);
}

// predict_df = pd.DataFrame(predict_df)
bool bind_prediction_frame(ImportRun &run) {
  constexpr int here = line::prediction_frame;
  Ref pd = lookup_global(state.s[str::pd]);
  if (!pd) {
    return VK_FAILED(run.failure, here);
  }
  Ref frame_type = Ref::steal(PyObject_GetAttr(pd.get(), state.s[str::DataFrame]));
  if (!frame_type) {
    return VK_FAILED(run.failure, here);
  }
  pd.reset();
  Ref rows = lookup_global(state.s[str::predict_df]);
  if (!rows) {
    return VK_FAILED(run.failure, here);
  }
  Ref args = Ref::steal(PyTuple_Pack(1, rows.get()));
  if (!args) {
    return VK_FAILED(run.failure, here);
  }
  Ref frame = call_object(frame_type.get(), args.get(), nullptr);
  if (!frame) {
    return VK_FAILED(run.failure, here);
  }
  args.reset();
  frame_type.reset();
  rows.reset();
  return bind(run, state.s[str::predict_df], frame.get(), here);
}

// predict_df.columns = [uid, "predict"]
bool label_prediction_frame(ImportRun &run) {
  constexpr int here = line::frame_labels;
  Ref uid = lookup_global(state.s[str::uid]);
  if (!uid) {
    return VK_FAILED(run.failure, here);
  }
  Ref labels = Ref::steal(PyList_New(2));
  if (!labels) {
    return VK_FAILED(run.failure, here);
  }
  PyList_SET_ITEM(labels.get(), 0, uid.release());
  PyList_SET_ITEM(labels.get(), 1, Py_NewRef(state.s[str::predict]));
  Ref frame = lookup_global(state.s[str::predict_df]);
  if (!frame) {
    return VK_FAILED(run.failure, here);
  }
  if (PyObject_SetAttr(frame.get(), state.s[str::columns], labels.get()) < 0) {
    return VK_FAILED(run.failure, here);
  }
  return true;
}

bool define_show(ImportRun &run) {
  constexpr int here = line::def_show;
  // held: the allocation can run the collector, and with it Python code
  Ref ns = Ref::borrow(state.ns);
  Ref show = function_new(state.function_type, &show_method, state.s[str::show],
                          state.s[str::module_name], ns.get(), state.show_code);
  if (!show) {
    return VK_FAILED(run.failure, here);
  }
  return bind(run, state.s[str::show], show.get(), here);
}

// pivot, with the current predict_df as the default of its last parameter.
bool define_pivot(ImportRun &run) {
  constexpr int here = line::def_pivot;
  Ref ns = Ref::borrow(state.ns);
  Ref pivot = function_new(state.function_type, &pivot_method, state.s[str::pivot],
                           state.s[str::module_name], ns.get(), state.pivot_code);
  if (!pivot) {
    return VK_FAILED(run.failure, here);
  }
  FunctionObject *f = as_function(pivot.get());
  f->defaults_block =
      static_cast<PyObject **>(PyObject_Malloc(kPivotDefaultSlots * sizeof(PyObject *)));
  if (!f->defaults_block) {
    PyErr_NoMemory();
    return VK_FAILED(run.failure, here);
  }
  f->defaults_block[kDefaultPredictDf] = nullptr;
  f->defaults_count = kPivotDefaultSlots;
  Ref frame = lookup_global(state.s[str::predict_df]);
  if (!frame) {
    return VK_FAILED(run.failure, here);
  }
  f->defaults_block[kDefaultPredictDf] = frame.release();
  f->defaults_getter = pivot_defaults_getter;
  return bind(run, state.s[str::pivot], pivot.get(), here);
}

bool bind_test_dict(ImportRun &run) {
  Ref tests = Ref::steal(PyDict_New());
  if (!tests) {
    return VK_FAILED(run.failure, line::test_dict);
  }
  return bind(run, state.s[str::dunder_test], tests.get(), line::test_dict);
}

bool run_body(ImportRun &run) {
  return import_as(run, str::pandas, str::pd, line::import_pandas) &&
         import_as(run, str::sys, str::sys, line::import_sys) && append_parent_dir(run) &&
         bind(run, state.s[str::uid], state.s[str::uid_label], line::uid) &&
         bind_prediction_table(run) && bind_prediction_frame(run) &&
         label_prediction_frame(run) && define_show(run) && define_pivot(run) &&
         bind_test_dict(run);
}

// Removes the entry that this run made in sys.modules, so that the next
// import runs the import entry again instead of finding a half-built module.
void unregister_module(const ImportRun &run) {
  ExceptionSetAside pending;
  PyObject *modules = PyImport_GetModuleDict();
  PyObject *name = state.s[str::module_name];
  if (modules && PyDict_GetItemWithError(modules, name) == run.module.get()) {
    PyDict_DelItem(modules, name);
  }
}

// The error exit of a run; the statements released what they held. Only
// the run's own module goes: a module that a nested run made and completed
// while this one ran its first steps stays the state's module.
void fail_import(ImportRun &run) {
  if (run.module) {
    if (run.have_namespace) {
      add_traceback("init vornheskal", run.failure, false);
    }
    if (run.registered) {
      unregister_module(run);
    }
    if (state.module == run.module.get()) {
      state.module = nullptr;
    }
    run.module.reset();
  } else if (!PyErr_Occurred()) {
    PyErr_SetString(PyExc_ImportError, "init vornheskal");
  }
}

// A run of the set-up and the body; the module, or null with the exception
// set.
PyObject *run_import() {
  ImportRun run;
  PyObject *result = nullptr;
  bool done = run_setup(run) && (run.superseded || run_body(run));
  unmark_initializing(run);
  if (!done) {
    fail_import(run);
  } else {
    if (run.module) {
      // The state keeps the reference that creation made, for the re-entry
      // guard: the import system may drop the module again after this entry
      // returned. state.module is this run's module (see ImportRun).
      state.module = run.module.release();
    }
    // this run's module, or the one that a nested run made (superseded)
    result = Py_NewRef(state.module);
  }
  return result;
}

#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030D0000
extern "C" int _PyImport_CheckSubinterpIncompatibleExtensionAllowed(const char *name);
#endif

// Whether the running interpreter takes single-phase modules at all.
// CPython 3.12 checks that only after the import entry has returned (3.13
// checks before it calls the entry); the entry asks the same question
// first, so that an interpreter that refuses the module touches nothing of
// it. CPython 3.12 exports the function but declares it in an internal
// header only.
bool interpreter_takes_module() {
#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030D0000
  return _PyImport_CheckSubinterpIncompatibleExtensionAllowed(kModuleName) >= 0;
#else
  return true;
#endif
}

// Enters a call of the entry on thread, unless another thread state's run
// is in progress (see EntryInProgress). Its steps can let another thread
// take the interpreter lock, or start another interpreter on this thread,
// and such a call would find the state and the module half-made. A nested
// call on the same thread state enters. False with ImportError set.
bool enter_entry(PyThreadState *thread) {
  EntryInProgress &run = entry_in_progress;
  if (run.thread && run.thread != thread) {
    PyErr_Format(PyExc_ImportError, "module '%s' is being imported in another thread",
                 kModuleName);
    return false;
  }
  run.thread = thread;
  ++run.calls;
  return true;
}

void leave_entry() {
  EntryInProgress &run = entry_in_progress;
  if (--run.calls == 0) {
    run.thread = nullptr;
  }
}

// The state holds another interpreter's objects, and so do the caches that
// the functions fill from it: forgets them all and releases none.
void forget_other_interpreter() {
  forget_module_state();
  forget_cached_print();
  forget_traceback_codes();
}

// Whether the running interpreter may run the entry, and with which state.
// The state holds objects of one interpreter: the one that ran the newest
// set-up. Another interpreter that runs the entry, as CPython makes one do
// once it has dropped its saved copy of the namespace (when an interpreter
// that imported the module is finalized, or when a refused import did not
// keep one), is refused them; a subinterpreter's objects may be freed, or
// belong to an interpreter that is still running. It is refused the main
// interpreter's module too: finalizing that interpreter would empty the
// module. The main interpreter is never refused: it forgets another
// interpreter's objects without releasing them, and its set-up makes its
// own. Objects of the main interpreter without its module serve every
// interpreter, as they did before (their functions refuse to run elsewhere
// where the interpreter cannot share them, module_state.h).
bool admit_interpreter() {
  if (!state.builtins) {
    return true;  // no set-up has got as far as the interpreter's objects
  }
  std::int64_t here = PyInterpreterState_GetID(PyInterpreterState_Get());
  std::int64_t main = PyInterpreterState_GetID(PyInterpreterState_Main());
  if (here < 0 || main < 0) {
    return false;
  }
  if (here == state.interpreter) {
    return true;
  }
  if (here == main) {
    forget_other_interpreter();
    return true;
  }
  if (state.interpreter != main) {
    PyErr_Format(PyExc_ImportError,
                 "module '%s' was first imported in another subinterpreter and cannot be "
                 "imported in this interpreter",
                 kModuleName);
    return false;
  }
  if (state.module) {
    PyErr_Format(PyExc_ImportError,
                 "module '%s' was imported in the main interpreter and cannot be imported in "
                 "this interpreter",
                 kModuleName);
    return false;
  }
  return true;
}

}  // namespace
}  // namespace vornheskal

PyMODINIT_FUNC PyInit_vornheskal(void) {
  using namespace vornheskal;
  PyObject *result = nullptr;
  if (interpreter_takes_module() && enter_entry(PyThreadState_Get())) {
    if (!admit_interpreter()) {
      // refused: nothing made, nothing entered in sys.modules
    } else if (state.module) {
      result = Py_NewRef(state.module);
    } else {
      result = run_import();
    }
    leave_entry();
  }
  return result;
}
