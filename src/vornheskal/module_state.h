// Process-wide state of the module: the objects made once by the import and
// read by every function afterwards.
#ifndef VORNHESKAL_MODULE_STATE_H
#define VORNHESKAL_MODULE_STATE_H

#include "ref.h"

#include <cstdint>

#include "prediction_table.h"

namespace vornheskal {

// Every text constant of the module: slot, text, and whether it is interned
// (the names are; the texts at the end are ordinary str objects). The table
// is expanded where the constants are made (kSourceFile: traceback.h).
#define VORNHESKAL_TEXTS(X)                                          \
  X(underscore, "_", true)                                          \
  X(DataFrame, "DataFrame", true)                                   \
  X(aggfunc, "aggfunc", true)                                       \
  X(append, "append", true)                                         \
  X(apply, "apply", true)                                           \
  X(axis, "axis", true)                                             \
  X(c, "c", true)                                                   \
  X(col, "col", true)                                               \
  X(cols_sel, "cols_sel", true)                                     \
  X(columns, "columns", true)                                       \
  X(concat, "concat", true)                                         \
  X(df, "df", true)                                                 \
  X(drop, "drop", true)                                             \
  X(fill_value, "fill_value", true)                                 \
  X(fillna, "fillna", true)                                         \
  X(how, "how", true)                                               \
  X(index, "index", true)                                           \
  X(inplace, "inplace", true)                                       \
  X(keys, "keys", true)                                             \
  X(left, "left", true)                                             \
  X(module_name, "vornheskal", true)                                \
  X(dunder_main, "__main__", true)                                  \
  X(dunder_spec, "__spec__", true)                                  \
  X(frozen_importlib, "_frozen_importlib", true)                    \
  X(initializing, "_initializing", true)                            \
  X(ModuleSpec, "ModuleSpec", true)                                 \
  X(merge, "merge", true)                                           \
  X(on, "on", true)                                                 \
  X(op, "op", true)                                                 \
  X(pandas, "pandas", true)                                         \
  X(pass, "pass", true)                                             \
  X(path, "path", true)                                             \
  X(pd, "pd", true)                                                 \
  X(pivot, "pivot", true)                                           \
  X(lambda_qualname, "pivot.<locals>.<lambda>", true)               \
  X(pivot_table, "pivot_table", true)                               \
  X(predict, "predict", true)                                       \
  X(predict_df, "predict_df", true)                                 \
  X(print, "print", true)                                           \
  X(replace, "replace", true)                                       \
  X(reset_index, "reset_index", true)                               \
  X(show, "show", true)                                             \
  X(sum, "sum", true)                                               \
  X(sys, "sys", true)                                               \
  X(test, "test", true)                                             \
  X(dunder_test, "__test__", true)                                  \
  X(train, "train", true)                                           \
  X(uid, "uid", true)                                               \
  X(val, "val", true)                                               \
  X(values, "values", true)                                         \
  X(tb_option, "show_c_lines", true)                                \
  X(uid_label, "用户标识", false)                                   \
  X(weekday_behaviour, "星期几-行为类型", false)                    \
  X(score_label, "星期几-行为类型_values_5-6_sum", false)           \
  X(parent_dir, "../", false)                                       \
  X(source_file, kSourceFile, false)

namespace str {
#define VORNHESKAL_TEXT_SLOT(slot, text, interned) slot,
enum : int { VORNHESKAL_TEXTS(VORNHESKAL_TEXT_SLOT) count };
#undef VORNHESKAL_TEXT_SLOT
}  // namespace str

// Slots of the integer constants: one per user identifier of the prediction
// table (in row order), then 1, 10 and -1.
namespace num {
enum : int {
  one = kPredictionRows,
  ten,
  minus_one,
  count
};
}  // namespace num

// Every field holds a reference of its own. Nothing but module and ns is
// ever released: a later run of the import keeps the constants that an
// earlier one made and, where it fetches an object anew (the function
// type, the builtins module, the traceback support module), keeps the
// earlier one alive beside it. So code may use these borrowed across calls
// that run Python code, and a function of an earlier, failed import never
// loses what it uses. The namespace can change with a run of the import:
// hold it across anything that can run Python code, an allocation too.
struct ModuleState {
  PyObject *empty_tuple;
  PyTypeObject *function_type;
  PyObject *module;      // while an import runs, and once one has succeeded
  PyObject *ns;          // the namespace of the newest run's module
  PyObject *builtins;
  PyObject *tb_support;  // the traceback support module
  // The ID of the interpreter whose objects the state holds: the one that
  // ran the newest set-up.
  std::int64_t interpreter;
  PyObject *s[str::count];
  PyObject *n[num::count];
  PyObject *fillna_args;  // (0,)
  PyObject *drop_args;    // ("predict",)
  PyObject *show_code;
  PyObject *pivot_code;
};

extern ModuleState state;

// Forgets every object of the module state without releasing them: they
// belong to another interpreter, which may have freed them or may still use
// them. The state is then as it was when the module was loaded. The caches
// that the functions fill from the state (the print, the traceback code
// objects) hold that interpreter's objects too: whoever forgets the state
// forgets them as well.
void forget_module_state();

// The run of the import entry in progress: the thread state that runs it,
// and how many calls of the entry on that thread state have not yet
// returned (its own and the nested ones). A run is in progress from the
// entry's first step to its return; while it is, a call of the entry from
// any other thread state (another thread, another interpreter) is refused
// and touches nothing. Kept apart from the state, which a run may forget.
struct EntryInProgress {
  PyThreadState *thread;
  int calls;
};

extern EntryInProgress entry_in_progress;

// Whether the running interpreter may use the objects of the state: from
// CPython 3.12 on, only the one whose objects they are; always on 3.11.
bool state_interpreter_runs();

// Whether a function of the module (named name in the error) may run here:
// from CPython 3.12 on, only in the interpreter whose objects the state
// holds. An interpreter that is handed the module without running the
// import entry (CPython gives a subinterpreter a copy of the namespace that
// another interpreter's import made) cannot use those objects: a call there
// raises RuntimeError and touches nothing of the other interpreter. CPython
// 3.11 runs its interpreters on one allocator and one lock, where such
// calls work; there every call may run. False with the exception set.
bool runs_in_state_interpreter(const char *name);

inline PyObject *int_zero() { return state.n[kZeroUserRow]; }

}  // namespace vornheskal

#endif
