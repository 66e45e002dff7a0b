// Process-wide state of the module: the objects made once by the import and
// read by every function afterwards, the record of the last failure, and the
// small helpers that all functions share (global lookup, calls of foreign
// objects, the cached print).
#ifndef VORNHESKAL_MODULE_STATE_H
#define VORNHESKAL_MODULE_STATE_H

#include <cstdint>

#include "prediction_table.h"
#include "ref.h"

namespace vornheskal {

// Slots of the text constants. The names (up to and including tb_option) are
// interned; the five texts after them are ordinary str objects.
namespace str {
enum : int {
  underscore, DataFrame, aggfunc, append, apply, axis, c, col, cols_sel,
  columns, concat, df, drop, fill_value, fillna, how, index, inplace, keys,
  left, module_name, dunder_main, merge, on, op, pandas, pass, path, pd, pivot,
  lambda_qualname, pivot_table, predict, predict_df, print, replace,
  reset_index, show, sum, sys, test, dunder_test, train, uid, val, values,
  tb_option,
  // not interned
  uid_label, weekday_behaviour, score_label, parent_dir, source_file,
  count
};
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

struct ModuleState {
  PyObject *empty_tuple;
  PyObject *empty_bytes;
  PyTypeObject *function_type;
  PyObject *module;      // one reference once an import succeeded
  PyObject *ns;          // one reference, kept for good
  PyObject *builtins;    // borrowed from sys.modules
  PyObject *tb_support;  // borrowed from sys.modules
  PyObject *s[str::count];
  PyObject *n[num::count];
  PyObject *fillna_args;  // (0,)
  PyObject *drop_args;    // ("predict",)
  PyObject *show_code;
  PyObject *pivot_code;
};

extern ModuleState state;

inline PyObject *int_zero() { return state.n[kZeroUserRow]; }

// File name that traceback entries of the module carry.
constexpr const char kSourceFile[] = "vornheskal";

// Where the last failure of any function of the module happened: the line of
// the module's source file and the position in the implementation.
struct FailurePosition {
  int line;
  const char *source_file;
  int impl_line;
  const char *impl_file;
};

extern FailurePosition failure_position;

inline void record_failure(int line, const char *impl_file, int impl_line) {
  failure_position.line = line;
  failure_position.source_file = kSourceFile;
  failure_position.impl_line = impl_line;
  failure_position.impl_file = impl_file;
}

// Each implementation file defines kImplFile; a failure point records the
// source line it belongs to together with its own position.
#define VK_FAIL(line) ::vornheskal::record_failure((line), kImplFile, __LINE__)
// The same as an expression that gives false: return VK_FAILED(line);
#define VK_FAILED(line) (VK_FAIL(line), false)

// Adds the traceback entry of the current failure to the pending exception.
void add_failure_traceback(const char *funcname);

// Looks a global name up in the module namespace with its stored hash, then
// in the builtins module; a miss raises NameError. Returns a new reference.
Ref lookup_global(PyObject *name);

// Calls an object that the module did not make: recursion-limit check and a
// SystemError for a null result without an exception.
Ref call_object(PyObject *callable, PyObject *args, PyObject *kwargs);

// Calls the cached builtin print (fetched from builtins at the first use)
// with one positional argument. False with an exception set on failure.
bool print_one(PyObject *obj);

// Dictionary lookup by a name constant, with the hash stored at set-up.
inline PyObject *dict_get_name(PyObject *dict, PyObject *name) {
  return _PyDict_GetItem_KnownHash(dict, name, reinterpret_cast<PyASCIIObject *>(name)->hash);
}

}  // namespace vornheskal

#endif
