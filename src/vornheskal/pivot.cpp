// pivot(train, test, keys, col, val=None, op='sum', predict_df=<frame>):
// argument binding, the body with its pandas calls, the converter that the
// scoring branch hands to apply, and the defaults getter.
#include "pivot.h"

#include <utility>

#include "function.h"
#include "module_state.h"
#include "python_calls.h"
#include "source_lines.h"
#include "traceback.h"

namespace vornheskal {
namespace {

constexpr char kImplFile[] = "pivot.cpp";
constexpr char kPivotName[] = "pivot";

enum Param : int { kTrain, kTest, kKeys, kCol, kVal, kOp, kPredictDf, kParamCount };
constexpr Py_ssize_t kRequiredParams = 4;
const int kParamNames[kParamCount] = {str::train, str::test, str::keys,      str::col,
                                      str::val,   str::op,   str::predict_df};

PyObject *param_name(int param) { return state.s[kParamNames[param]]; }

// binding ---------------------------------------------------------------------

void raise_count_error(const char *bound, Py_ssize_t expected, Py_ssize_t given) {
  PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
               kPivotName, bound, expected, "s", given);
}

// 1 when key names the parameter, 0 when not, -1 with an exception set. Only
// identity and the str comparison count, never the key's own __eq__.
int key_names(PyObject *key, PyObject *name) {
  if (key == name) return 1;
  if (!PyUnicode_Check(key)) return 0;
#if PY_VERSION_HEX < 0x030C0000
  if (PyUnicode_READY(key) < 0) return -1;
#endif
  if (PyUnicode_GET_LENGTH(key) != PyUnicode_GET_LENGTH(name)) return 0;
  int order = PyUnicode_Compare(key, name);
  if (order == -1 && PyErr_Occurred()) return -1;
  return order == 0;
}

// Looks parameter p up in the keyword dict by its name, with the name's
// stored hash: an ordinary dict lookup, so any key equal to the name
// matches. The slot takes a reference of its own to the value found before
// anything else runs: a key's __eq__, run by this lookup or a later one,
// can change the dict and drop the dict's reference. 1 when found, 0 when
// not, -1 with the lookup's exception set.
int lookup_keyword(PyObject *kwargs, int p, Ref &slot) {
  PyObject *value = dict_get_name(kwargs, param_name(p));
  if (!value) return PyErr_Occurred() ? -1 : 0;
  slot = Ref::borrow(value);
  return 1;
}

// Matches every key of the keyword dict, in the dict's order, against the
// parameters: for keywords that no lookup took. The first faulty key
// decides. Each key and value is held from the moment the pass takes it:
// dropping what a slot held before can run a __del__ that changes the dict.
bool bind_leftover_keywords(PyObject *kwargs, Py_ssize_t given, Ref *slot, Failure &failure) {
  Py_ssize_t pos = 0;
  PyObject *key_found, *value_found;
  while (PyDict_Next(kwargs, &pos, &key_found, &value_found)) {
    Ref key = Ref::borrow(key_found);
    Ref value = Ref::borrow(value_found);
    int matched = -1;
    for (Py_ssize_t p = given; p < kParamCount && matched < 0; ++p) {
      int r = key_names(key.get(), param_name(static_cast<int>(p)));
      if (r < 0) return VK_FAILED(failure, line::def_pivot);
      if (r) matched = static_cast<int>(p);
    }
    if (matched >= 0) {
      slot[matched] = std::move(value);
      continue;
    }
    if (!PyUnicode_Check(key.get())) {
      PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", kPivotName);
      return VK_FAILED(failure, line::def_pivot);
    }
    for (Py_ssize_t p = 0; p < given; ++p) {
      int r = key_names(key.get(), param_name(static_cast<int>(p)));
      if (r < 0) return VK_FAILED(failure, line::def_pivot);
      if (r) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                     kPivotName, key.get());
        return VK_FAILED(failure, line::def_pivot);
      }
    }
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", kPivotName,
                 key.get());
    return VK_FAILED(failure, line::def_pivot);
  }
  return true;
}

// Maps the call's arguments onto the seven parameters; each slot holds a
// reference of its own from the moment binding takes the object.
bool bind_arguments(PyObject *self, PyObject *args, PyObject *kwargs, Ref *slot,
                    Failure &failure) {
  FunctionObject *f = as_function(self);
  PyObject *frame = f->defaults_block ? f->defaults_block[kDefaultPredictDf] : nullptr;
  slot[kVal] = Ref::borrow(Py_None);
  slot[kOp] = Ref::borrow(state.s[str::sum]);
  slot[kPredictDf] = Ref::borrow(frame ? frame : Py_None);

  Py_ssize_t given = PyTuple_GET_SIZE(args);
  if (given > kParamCount) {
    raise_count_error("at most", kParamCount, given);
    return VK_FAILED(failure, line::def_pivot);
  }
  if (!kwargs && given < kRequiredParams) {
    raise_count_error("at least", kRequiredParams, given);
    return VK_FAILED(failure, line::def_pivot);
  }
  for (Py_ssize_t p = 0; p < given; ++p) {
    slot[p] = Ref::borrow(PyTuple_GET_ITEM(args, p));
  }
  if (!kwargs) {
    return true;
  }
  // keywords that no lookup has taken yet
  Py_ssize_t unmatched = PyDict_GET_SIZE(kwargs);
  for (Py_ssize_t p = given; p < kRequiredParams; ++p) {
    if (lookup_keyword(kwargs, static_cast<int>(p), slot[p]) <= 0) {
      // a failed lookup counts as a missing parameter
      PyErr_Clear();
      raise_count_error("at least", kRequiredParams, p);
      return VK_FAILED(failure, line::def_pivot);
    }
    --unmatched;
  }
  for (Py_ssize_t p = given > kRequiredParams ? given : kRequiredParams;
       p < kParamCount && unmatched > 0; ++p) {
    int found = lookup_keyword(kwargs, static_cast<int>(p), slot[p]);
    if (found < 0) return VK_FAILED(failure, line::def_pivot);
    unmatched -= found;
  }
  return unmatched <= 0 || bind_leftover_keywords(kwargs, given, slot, failure);
}

// body ------------------------------------------------------------------------

// The parameters, borrowed from the references that the call holds for
// them from binding to return.
struct Params {
  PyObject *train, *test, *keys, *col, *val, *op, *predict_df;
};

// The locals that outlive a statement, and where the call failed.
struct Locals {
  Locals() = default;
  Locals(const Locals &) = delete;
  Locals &operator=(const Locals &) = delete;
  // Released in the order of their slots, as a frame releases its locals
  // (the members would go in the reverse order by themselves).
  ~Locals() {
    cols_sel.reset();
    df.reset();
    c.reset();
  }

  Ref cols_sel;
  Ref df;
  Ref c;
  Failure failure;
};

Ref attr(PyObject *obj, int name) { return Ref::steal(PyObject_GetAttr(obj, state.s[name])); }

Ref item(PyObject *obj, PyObject *key) { return Ref::steal(PyObject_GetItem(obj, key)); }

Ref one_list(PyObject *obj) {
  PyObject *list = PyList_New(1);
  if (list) PyList_SET_ITEM(list, 0, Py_NewRef(obj));
  return Ref::steal(list);
}

Ref one_tuple(PyObject *obj) { return Ref::steal(PyTuple_Pack(1, obj)); }

// A new dict with one entry; empty with an exception set on failure.
Ref one_entry_dict(PyObject *key, PyObject *value) {
  Ref dict = Ref::steal(PyDict_New());
  if (dict && PyDict_SetItem(dict.get(), key, value) < 0) dict.reset();
  return dict;
}

// frame[key] = value. The frame gets one more reference for the call, as it
// has on the interpreter's stack when Python code assigns an item: pandas
// reads the frame's reference count to tell a chained assignment (which it
// warns about) from a plain one.
int set_item(PyObject *frame, PyObject *key, PyObject *value) {
  Ref target = Ref::borrow(frame);
  return PyObject_SetItem(target.get(), key, value);
}

Ref add(PyObject *left, PyObject *right) { return Ref::steal(PyNumber_Add(left, right)); }

// str(obj), by the built-in type itself, never looked up by name.
Ref to_str(PyObject *obj) {
  return Ref::steal(PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyUnicode_Type), obj));
}

// print((keys, col, val, op))
bool print_arguments(const Params &a, Locals &l) {
  Ref printed = Ref::steal(PyTuple_Pack(4, a.keys, a.col, a.val, a.op));
  if (!printed || !print_one(printed.get())) return VK_FAILED(l.failure, line::print_arguments);
  return true;
}

// cols_sel = keys + [col] unless col in keys; then + [val] unless val is None
bool select_columns(const Params &a, Locals &l) {
  int contained = PySequence_Contains(a.keys, a.col);
  if (contained < 0) return VK_FAILED(l.failure, line::select_col);
  if (contained) {
    l.cols_sel = Ref::borrow(a.keys);
  } else {
    Ref extra = one_list(a.col);
    if (!extra) return VK_FAILED(l.failure, line::select_col);
    Ref selection = add(a.keys, extra.get());
    if (!selection) return VK_FAILED(l.failure, line::select_col);
    l.cols_sel = std::move(selection);
  }
  if (a.val != Py_None) {
    Ref extra = one_list(a.val);
    if (!extra) return VK_FAILED(l.failure, line::select_val);
    Ref selection = add(l.cols_sel.get(), extra.get());
    if (!selection) return VK_FAILED(l.failure, line::select_val);
    l.cols_sel = std::move(selection);
  }
  return true;
}

// df = pd.concat([train[cols_sel], test[cols_sel]], axis=0).reset_index(drop=True)
bool stack_rows(const Params &a, Locals &l) {
  constexpr int here = line::stack_rows;
  Ref pd = lookup_global(state.s[str::pd]);
  if (!pd) return VK_FAILED(l.failure, here);
  Ref concat = attr(pd.get(), str::concat);
  if (!concat) return VK_FAILED(l.failure, here);
  pd.reset();  // as Python's attribute load drops it
  Ref from_train = item(a.train, l.cols_sel.get());
  if (!from_train) return VK_FAILED(l.failure, here);
  Ref from_test = item(a.test, l.cols_sel.get());
  if (!from_test) return VK_FAILED(l.failure, here);
  Ref parts = Ref::steal(PyList_New(2));
  if (!parts) return VK_FAILED(l.failure, here);
  PyList_SET_ITEM(parts.get(), 0, from_train.release());
  PyList_SET_ITEM(parts.get(), 1, from_test.release());
  Ref args = one_tuple(parts.get());
  if (!args) return VK_FAILED(l.failure, here);
  Ref kwargs = one_entry_dict(state.s[str::axis], int_zero());
  if (!kwargs) return VK_FAILED(l.failure, here);
  Ref stacked = call_object(concat.get(), args.get(), kwargs.get());
  if (!stacked) return VK_FAILED(l.failure, here);
  // the call's arguments (the two selections with them) and concat go when
  // it returns, before reset_index is taken
  args.reset();
  parts.reset();
  kwargs.reset();
  concat.reset();
  Ref reset_index = attr(stacked.get(), str::reset_index);
  if (!reset_index) return VK_FAILED(l.failure, here);
  Ref reset_kwargs = one_entry_dict(state.s[str::drop], Py_True);
  if (!reset_kwargs) return VK_FAILED(l.failure, here);
  Ref df = call_object(reset_index.get(), state.empty_tuple, reset_kwargs.get());
  if (!df) return VK_FAILED(l.failure, here);
  l.df = std::move(df);
  return true;
}

// df["values"] = 1
bool add_constant_column(Locals &l) {
  if (set_item(l.df.get(), state.s[str::values], state.n[num::one]) < 0) {
    return VK_FAILED(l.failure, line::values_column);
  }
  return true;
}

// df = pd.pivot_table(df, index=keys, values=[val or "values"], columns=[col],
//                     aggfunc=op, fill_value=0)
bool make_pivot_table(const Params &a, Locals &l) {
  Ref pd = lookup_global(state.s[str::pd]);
  if (!pd) return VK_FAILED(l.failure, line::pivot_table);
  Ref pivot_table = attr(pd.get(), str::pivot_table);
  if (!pivot_table) return VK_FAILED(l.failure, line::pivot_table);
  Ref args = one_tuple(l.df.get());
  if (!args) return VK_FAILED(l.failure, line::pivot_table);
  Ref kwargs = Ref::steal(PyDict_New());
  if (!kwargs) return VK_FAILED(l.failure, line::pivot_keywords);
  PyObject *kw = kwargs.get();
  if (PyDict_SetItem(kw, state.s[str::index], a.keys) < 0) return VK_FAILED(l.failure, line::pivot_keywords);
  Ref values = one_list(a.val == Py_None ? state.s[str::values] : a.val);
  if (!values) return VK_FAILED(l.failure, line::pivot_values);
  if (PyDict_SetItem(kw, state.s[str::values], values.get()) < 0) return VK_FAILED(l.failure, line::pivot_keywords);
  Ref columns = one_list(a.col);
  if (!columns) return VK_FAILED(l.failure, line::pivot_columns);
  if (PyDict_SetItem(kw, state.s[str::columns], columns.get()) < 0 ||
      PyDict_SetItem(kw, state.s[str::aggfunc], a.op) < 0 ||
      PyDict_SetItem(kw, state.s[str::fill_value], int_zero()) < 0) {
    return VK_FAILED(l.failure, line::pivot_keywords);
  }
  Ref table = call_object(pivot_table.get(), args.get(), kw);
  if (!table) return VK_FAILED(l.failure, line::pivot_table);
  l.df = std::move(table);
  return true;
}

// str(col) + "_" + str(c[0]) + "_" + str(c[1]) + "_" + str(op), left to right
Ref feature_label(const Params &a, PyObject *c) {
  PyObject *sep = state.s[str::underscore];  // a constant: kept for good
  Ref text = to_str(a.col);
  if (!text) return text;
  text = add(text.get(), sep);
  for (PyObject *index : {int_zero(), state.n[num::one]}) {
    if (!text) return text;
    {
      Ref part = item(c, index);
      if (!part) return part;
      part = to_str(part.get());
      if (!part) return part;
      // each + drops its left operand, then its right one, before the next +
      text = add(text.get(), part.get());
    }
    if (!text) return text;
    text = add(text.get(), sep);
  }
  if (!text) return text;
  Ref part = to_str(a.op);
  if (!part) return part;
  text = add(text.get(), part.get());
  return text;
}

// df.columns = [<feature label of c> for c in df]
bool name_features(const Params &a, Locals &l) {
  constexpr int here = line::name_features;
  Ref labels = Ref::steal(PyList_New(0));
  if (!labels) return VK_FAILED(l.failure, here);
  Ref it = Ref::steal(PyObject_GetIter(l.df.get()));
  if (!it) return VK_FAILED(l.failure, here);
  for (;;) {
    Ref next = Ref::steal(PyIter_Next(it.get()));
    if (!next) {
      if (PyErr_Occurred()) return VK_FAILED(l.failure, here);
      break;
    }
    l.c = std::move(next);
    Ref label = feature_label(a, l.c.get());
    if (!label) return VK_FAILED(l.failure, here);
    if (PyList_Append(labels.get(), label.get()) < 0) return VK_FAILED(l.failure, here);
  }
  it.reset();  // c stays bound to the last column key till the exit
  if (PyObject_SetAttr(l.df.get(), state.s[str::columns], labels.get()) < 0) {
    return VK_FAILED(l.failure, here);
  }
  return true;
}

// df.reset_index(inplace=True)
bool reset_keys(Locals &l) {
  constexpr int here = line::reset_keys;
  Ref reset_index = attr(l.df.get(), str::reset_index);
  if (!reset_index) return VK_FAILED(l.failure, here);
  Ref kwargs = one_entry_dict(state.s[str::inplace], Py_True);
  if (!kwargs) return VK_FAILED(l.failure, here);
  Ref ignored = call_object(reset_index.get(), state.empty_tuple, kwargs.get());
  if (!ignored) return VK_FAILED(l.failure, here);
  return true;
}

// col == "星期几-行为类型": 1, 0, or -1 with an exception set
int is_scoring_column(PyObject *col) {
  PyObject *literal = state.s[str::weekday_behaviour];
  if (col == literal) return 1;
  Ref equal = Ref::steal(PyObject_RichCompare(col, literal, Py_EQ));
  if (!equal) return -1;
  return PyObject_IsTrue(equal.get());
}

// df = pd.merge(df, predict_df, on=uid, how="left")
bool merge_predictions(const Params &a, Locals &l) {
  constexpr int here = line::merge;
  Ref pd = lookup_global(state.s[str::pd]);
  if (!pd) return VK_FAILED(l.failure, here);
  Ref merge = attr(pd.get(), str::merge);
  if (!merge) return VK_FAILED(l.failure, here);
  Ref args = Ref::steal(PyTuple_Pack(2, l.df.get(), a.predict_df));
  if (!args) return VK_FAILED(l.failure, here);
  Ref kwargs = Ref::steal(PyDict_New());
  if (!kwargs) return VK_FAILED(l.failure, here);
  Ref uid = lookup_global(state.s[str::uid]);
  if (!uid) return VK_FAILED(l.failure, here);
  if (PyDict_SetItem(kwargs.get(), state.s[str::on], uid.get()) < 0 ||
      PyDict_SetItem(kwargs.get(), state.s[str::how], state.s[str::left]) < 0) {
    return VK_FAILED(l.failure, here);
  }
  Ref merged = call_object(merge.get(), args.get(), kwargs.get());
  if (!merged) return VK_FAILED(l.failure, here);
  l.df = std::move(merged);
  return true;
}

// df["predict"].<method>, taken before the arguments of its call are made;
// empty with an exception set on failure.
Ref prediction_method(Locals &l, int method) {
  Ref column = item(l.df.get(), state.s[str::predict]);
  return column ? attr(column.get(), method) : Ref();
}

// df["predict"] = method(*args), where args holds whatever the statement
// made for the call: the arguments go when the call returns, then the
// method, whether it failed or not, before the item assignment; line is the
// statement's
bool store_prediction_call(Locals &l, Ref method, Ref args, int here) {
  Ref result = call_object(method.get(), args.get(), nullptr);
  args.reset();
  method.reset();
  if (!result) return VK_FAILED(l.failure, here);
  if (set_item(l.df.get(), state.s[str::predict], result.get()) < 0) {
    return VK_FAILED(l.failure, here);
  }
  return true;
}

// df["predict"] = df["predict"].fillna(0)
bool fill_prediction(Locals &l) {
  constexpr int here = line::fill_missing;
  Ref fillna = prediction_method(l, str::fillna);
  if (!fillna) return VK_FAILED(l.failure, here);
  return store_prediction_call(l, std::move(fillna), Ref::borrow(state.fillna_args), here);
}

// df["predict"] = df["predict"].replace({old: new})
bool recode_prediction(Locals &l, PyObject *old_value, PyObject *new_value, int here) {
  Ref replace = prediction_method(l, str::replace);
  if (!replace) return VK_FAILED(l.failure, here);
  Ref mapping = one_entry_dict(old_value, new_value);
  if (!mapping) return VK_FAILED(l.failure, here);
  Ref args = one_tuple(mapping.get());
  if (!args) return VK_FAILED(l.failure, here);
  mapping.reset();  // args holds it
  return store_prediction_call(l, std::move(replace), std::move(args), here);
}

PyObject *converter_entry(PyObject *, PyObject *x);
PyMethodDef converter_method = {"lambda", converter_entry, METH_O, nullptr};

// df["predict"] = df["predict"].apply(lambda x: int(x))
bool convert_prediction(Locals &l) {
  constexpr int here = line::convert;
  Ref apply = prediction_method(l, str::apply);
  if (!apply) return VK_FAILED(l.failure, here);
  // held: the allocation can run the collector, and a finalizer that runs
  // the import again can replace the namespace
  Ref ns = Ref::borrow(state.ns);
  Ref converter = function_new(state.function_type, &converter_method,
                               state.s[str::lambda_qualname], state.s[str::module_name], ns.get(),
                               nullptr);
  if (!converter) return VK_FAILED(l.failure, here);
  Ref args = one_tuple(converter.get());
  if (!args) return VK_FAILED(l.failure, here);
  converter.reset();  // args holds it
  return store_prediction_call(l, std::move(apply), std::move(args), here);
}

// df["星期几-行为类型_values_5-6_sum"] = df["predict"]
bool copy_prediction(Locals &l) {
  constexpr int here = line::copy_score;
  Ref column = item(l.df.get(), state.s[str::predict]);
  if (!column) return VK_FAILED(l.failure, here);
  if (set_item(l.df.get(), state.s[str::score_label], column.get()) < 0) {
    return VK_FAILED(l.failure, here);
  }
  return true;
}

// df = df.drop("predict", axis=1)
bool drop_prediction(Locals &l) {
  constexpr int here = line::drop_predict;
  Ref drop = attr(l.df.get(), str::drop);
  if (!drop) return VK_FAILED(l.failure, here);
  Ref kwargs = one_entry_dict(state.s[str::axis], state.n[num::one]);
  if (!kwargs) return VK_FAILED(l.failure, here);
  Ref dropped = call_object(drop.get(), state.drop_args, kwargs.get());
  if (!dropped) return VK_FAILED(l.failure, here);
  l.df = std::move(dropped);
  return true;
}

bool score(const Params &a, Locals &l) {
  return merge_predictions(a, l) &&
         recode_prediction(l, state.n[num::one], state.n[num::ten], line::recode_one) &&
         recode_prediction(l, int_zero(), state.n[num::minus_one], line::recode_zero) &&
         fill_prediction(l) && convert_prediction(l) &&
         copy_prediction(l) && drop_prediction(l);
}

bool run_body(const Params &a, Locals &l) {
  if (!(print_arguments(a, l) && select_columns(a, l) && stack_rows(a, l) &&
        add_constant_column(l) && make_pivot_table(a, l) && name_features(a, l) &&
        reset_keys(l))) {
    return false;
  }
  int scoring = is_scoring_column(a.col);
  if (scoring < 0) return VK_FAILED(l.failure, line::scoring_test);
  return !scoring || score(a, l);
}

PyObject *pivot_entry(PyObject *self, PyObject *args, PyObject *kwargs) {
  if (!runs_in_state_interpreter(kPivotName)) {
    return nullptr;
  }
  PyObject *result = nullptr;
  Ref slot[kParamCount];
  Locals l;
  if (bind_arguments(self, args, kwargs, slot, l.failure)) {
    const Params a{slot[kTrain].get(), slot[kTest].get(), slot[kKeys].get(), slot[kCol].get(),
                   slot[kVal].get(),   slot[kOp].get(),   slot[kPredictDf].get()};
    if (run_body(a, l)) {
      result = l.df.release();
    }
  }
  if (!result) {
    add_traceback("vornheskal.pivot", l.failure);
  }
  return result;  // the locals go here, after the entry
}

// lambda x: int(x)
PyObject *converter_entry(PyObject *, PyObject *x) {
  if (!runs_in_state_interpreter(converter_method.ml_name)) {
    return nullptr;
  }
  if (PyLong_CheckExact(x)) {
    return Py_NewRef(x);
  }
  PyObject *result = PyNumber_Long(x);
  if (!result) {
    Failure failure;
    VK_FAIL(failure, line::convert);
    add_traceback("vornheskal.pivot.lambda", failure);
  }
  return result;
}

}  // namespace

PyMethodDef pivot_method = {"pivot", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(pivot_entry)),
                            METH_VARARGS | METH_KEYWORDS, nullptr};

PyObject *pivot_defaults_getter(PyObject *func) {
  FunctionObject *f = as_function(func);
  Ref defaults = Ref::steal(
      PyTuple_Pack(3, Py_None, state.s[str::sum], f->defaults_block[kDefaultPredictDf]));
  Ref pair;
  if (defaults) pair = Ref::steal(PyTuple_New(2));
  if (!pair) {
    Failure failure;
    VK_FAIL(failure, line::def_pivot);
    add_traceback("vornheskal.__defaults__", failure);
    return nullptr;
  }
  PyTuple_SET_ITEM(pair.get(), 0, defaults.release());
  PyTuple_SET_ITEM(pair.get(), 1, Py_NewRef(Py_None));
  return pair.release();
}

}  // namespace vornheskal
