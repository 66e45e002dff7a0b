// pivot(train, test, keys, col, val=None, op='sum', predict_df=<frame>):
// argument binding, the body with its pandas calls, the converter that the
// scoring branch hands to apply, and the defaults getter.
#include "pivot.h"

#include <utility>

#include "function.h"
#include "module_state.h"
#include "traceback.h"

namespace vornheskal {
namespace {

constexpr char kImplFile[] = "pivot.cpp";
constexpr char kPivotName[] = "pivot";
// pivot's definition line: binding errors and the defaults getter report it
constexpr int kDefinitionLine = 2214;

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
  if (PyUnicode_READY(key) < 0) return -1;
  if (PyUnicode_GET_LENGTH(key) != PyUnicode_GET_LENGTH(name)) return 0;
  int order = PyUnicode_Compare(key, name);
  if (order == -1 && PyErr_Occurred()) return -1;
  return order == 0;
}

// Matches the keywords that the lookups left over against the parameters
// after the positional ones; the first faulty key in dict order decides.
bool bind_leftover_keywords(PyObject *kwargs, Py_ssize_t given, PyObject **slot) {
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(kwargs, &pos, &key, &value)) {
    int matched = -1;
    for (Py_ssize_t p = given; p < kParamCount && matched < 0; ++p) {
      if (key == param_name(static_cast<int>(p))) matched = static_cast<int>(p);
    }
    if (matched < 0) {
      if (!PyUnicode_Check(key)) {
        PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", kPivotName);
        return VK_FAILED(kDefinitionLine);
      }
      for (Py_ssize_t p = given; p < kParamCount && matched < 0; ++p) {
        int r = key_names(key, param_name(static_cast<int>(p)));
        if (r < 0) return VK_FAILED(kDefinitionLine);
        if (r) matched = static_cast<int>(p);
      }
    }
    if (matched >= 0) {
      slot[matched] = value;
      continue;
    }
    for (Py_ssize_t p = 0; p < given; ++p) {
      int r = key_names(key, param_name(static_cast<int>(p)));
      if (r < 0) return VK_FAILED(kDefinitionLine);
      if (r) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                     kPivotName, key);
        return VK_FAILED(kDefinitionLine);
      }
    }
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", kPivotName, key);
    return VK_FAILED(kDefinitionLine);
  }
  return true;
}

// Maps the call's arguments onto the seven parameters without taking a
// reference or building anything.
bool bind_arguments(PyObject *self, PyObject *args, PyObject *kwargs, PyObject **slot) {
  FunctionObject *f = as_function(self);
  slot[kTrain] = slot[kTest] = slot[kKeys] = slot[kCol] = nullptr;
  slot[kVal] = Py_None;
  slot[kOp] = state.s[str::sum];
  slot[kPredictDf] = f->defaults_block ? f->defaults_block[kDefaultPredictDf] : Py_None;

  Py_ssize_t given = PyTuple_GET_SIZE(args);
  if (given > kParamCount) {
    raise_count_error("at most", kParamCount, given);
    return VK_FAILED(kDefinitionLine);
  }
  if (!kwargs && given < kRequiredParams) {
    raise_count_error("at least", kRequiredParams, given);
    return VK_FAILED(kDefinitionLine);
  }
  for (Py_ssize_t p = 0; p < given; ++p) {
    slot[p] = PyTuple_GET_ITEM(args, p);
  }
  if (!kwargs) {
    return true;
  }
  Py_ssize_t unmatched = PyDict_GET_SIZE(kwargs);
  for (Py_ssize_t p = given; p < kRequiredParams; ++p) {
    PyObject *value = dict_get_name(kwargs, param_name(static_cast<int>(p)));
    if (!value) {
      PyErr_Clear();
      raise_count_error("at least", kRequiredParams, p);
      return VK_FAILED(kDefinitionLine);
    }
    slot[p] = value;
    --unmatched;
  }
  for (Py_ssize_t p = given > kRequiredParams ? given : kRequiredParams;
       p < kParamCount && unmatched > 0; ++p) {
    PyObject *value = dict_get_name(kwargs, param_name(static_cast<int>(p)));
    if (value) {
      slot[p] = value;
      --unmatched;
    } else if (PyErr_Occurred()) {
      return VK_FAILED(kDefinitionLine);
    }
  }
  return unmatched <= 0 || bind_leftover_keywords(kwargs, given, slot);
}

// body ------------------------------------------------------------------------

struct Params {
  PyObject *train, *test, *keys, *col, *val, *op, *predict_df;
};

// The locals that outlive a statement.
struct Locals {
  Ref cols_sel;
  Ref df;
  Ref c;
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
bool print_arguments(const Params &a) {
  Ref line = Ref::steal(PyTuple_Pack(4, a.keys, a.col, a.val, a.op));
  if (!line || !print_one(line.get())) return VK_FAILED(2215);
  return true;
}

// cols_sel = keys + [col] unless col in keys; then + [val] unless val is None
bool select_columns(const Params &a, Locals &l) {
  int contained = PySequence_Contains(a.keys, a.col);
  if (contained < 0) return VK_FAILED(2216);
  if (contained) {
    l.cols_sel = Ref::borrow(a.keys);
  } else {
    Ref extra = one_list(a.col);
    if (!extra) return VK_FAILED(2216);
    Ref selection = add(a.keys, extra.get());
    if (!selection) return VK_FAILED(2216);
    l.cols_sel = std::move(selection);
  }
  if (a.val != Py_None) {
    Ref extra = one_list(a.val);
    if (!extra) return VK_FAILED(2217);
    Ref selection = add(l.cols_sel.get(), extra.get());
    if (!selection) return VK_FAILED(2217);
    l.cols_sel = std::move(selection);
  }
  return true;
}

// df = pd.concat([train[cols_sel], test[cols_sel]], axis=0).reset_index(drop=True)
bool stack_rows(const Params &a, Locals &l) {
  constexpr int line = 2218;
  Ref pd = lookup_global(state.s[str::pd]);
  if (!pd) return VK_FAILED(line);
  Ref concat = attr(pd.get(), str::concat);
  if (!concat) return VK_FAILED(line);
  Ref from_train = item(a.train, l.cols_sel.get());
  if (!from_train) return VK_FAILED(line);
  Ref from_test = item(a.test, l.cols_sel.get());
  if (!from_test) return VK_FAILED(line);
  Ref parts = Ref::steal(PyList_New(2));
  if (!parts) return VK_FAILED(line);
  PyList_SET_ITEM(parts.get(), 0, from_train.release());
  PyList_SET_ITEM(parts.get(), 1, from_test.release());
  Ref args = one_tuple(parts.get());
  if (!args) return VK_FAILED(line);
  Ref kwargs = one_entry_dict(state.s[str::axis], int_zero());
  if (!kwargs) return VK_FAILED(line);
  Ref stacked = call_object(concat.get(), args.get(), kwargs.get());
  if (!stacked) return VK_FAILED(line);
  Ref reset_index = attr(stacked.get(), str::reset_index);
  if (!reset_index) return VK_FAILED(line);
  Ref reset_kwargs = one_entry_dict(state.s[str::drop], Py_True);
  if (!reset_kwargs) return VK_FAILED(line);
  Ref df = call_object(reset_index.get(), state.empty_tuple, reset_kwargs.get());
  if (!df) return VK_FAILED(line);
  l.df = std::move(df);
  return true;
}

// df["values"] = 1
bool add_constant_column(Locals &l) {
  if (set_item(l.df.get(), state.s[str::values], state.n[num::one]) < 0) {
    return VK_FAILED(2220);
  }
  return true;
}

// df = pd.pivot_table(df, index=keys, values=[val or "values"], columns=[col],
//                     aggfunc=op, fill_value=0)
bool make_pivot_table(const Params &a, Locals &l) {
  Ref pd = lookup_global(state.s[str::pd]);
  if (!pd) return VK_FAILED(2221);
  Ref pivot_table = attr(pd.get(), str::pivot_table);
  if (!pivot_table) return VK_FAILED(2221);
  Ref args = one_tuple(l.df.get());
  if (!args) return VK_FAILED(2221);
  Ref kwargs = Ref::steal(PyDict_New());
  if (!kwargs) return VK_FAILED(2222);
  PyObject *kw = kwargs.get();
  if (PyDict_SetItem(kw, state.s[str::index], a.keys) < 0) return VK_FAILED(2222);
  Ref values = one_list(a.val == Py_None ? state.s[str::values] : a.val);
  if (!values) return VK_FAILED(2223);
  if (PyDict_SetItem(kw, state.s[str::values], values.get()) < 0) return VK_FAILED(2222);
  Ref columns = one_list(a.col);
  if (!columns) return VK_FAILED(2225);
  if (PyDict_SetItem(kw, state.s[str::columns], columns.get()) < 0 ||
      PyDict_SetItem(kw, state.s[str::aggfunc], a.op) < 0 ||
      PyDict_SetItem(kw, state.s[str::fill_value], int_zero()) < 0) {
    return VK_FAILED(2222);
  }
  Ref table = call_object(pivot_table.get(), args.get(), kw);
  if (!table) return VK_FAILED(2221);
  l.df = std::move(table);
  return true;
}

// str(col) + "_" + str(c[0]) + "_" + str(c[1]) + "_" + str(op), left to right
Ref feature_label(const Params &a, PyObject *c) {
  PyObject *sep = state.s[str::underscore];
  Ref text = to_str(a.col);
  if (!text) return text;
  text = add(text.get(), sep);
  for (PyObject *index : {int_zero(), state.n[num::one]}) {
    if (!text) return text;
    Ref part = item(c, index);
    if (!part) return part;
    part = to_str(part.get());
    if (!part) return part;
    text = add(text.get(), part.get());
    if (!text) return text;
    text = add(text.get(), sep);
  }
  if (!text) return text;
  Ref part = to_str(a.op);
  if (!part) return part;
  return add(text.get(), part.get());
}

// df.columns = [<feature label of c> for c in df]
bool name_features(const Params &a, Locals &l) {
  constexpr int line = 2228;
  Ref labels = Ref::steal(PyList_New(0));
  if (!labels) return VK_FAILED(line);
  Ref it = Ref::steal(PyObject_GetIter(l.df.get()));
  if (!it) return VK_FAILED(line);
  for (;;) {
    Ref next = Ref::steal(PyIter_Next(it.get()));
    if (!next) {
      if (PyErr_Occurred()) return VK_FAILED(line);
      break;
    }
    l.c = std::move(next);
    Ref label = feature_label(a, l.c.get());
    if (!label) return VK_FAILED(line);
    if (PyList_Append(labels.get(), label.get()) < 0) return VK_FAILED(line);
  }
  it.reset();
  if (PyObject_SetAttr(l.df.get(), state.s[str::columns], labels.get()) < 0) {
    return VK_FAILED(line);
  }
  return true;
}

// df.reset_index(inplace=True)
bool reset_keys(Locals &l) {
  constexpr int line = 2229;
  Ref reset_index = attr(l.df.get(), str::reset_index);
  if (!reset_index) return VK_FAILED(line);
  Ref kwargs = one_entry_dict(state.s[str::inplace], Py_True);
  if (!kwargs) return VK_FAILED(line);
  Ref ignored = call_object(reset_index.get(), state.empty_tuple, kwargs.get());
  if (!ignored) return VK_FAILED(line);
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
  constexpr int line = 2233;
  Ref pd = lookup_global(state.s[str::pd]);
  if (!pd) return VK_FAILED(line);
  Ref merge = attr(pd.get(), str::merge);
  if (!merge) return VK_FAILED(line);
  Ref args = Ref::steal(PyTuple_Pack(2, l.df.get(), a.predict_df));
  if (!args) return VK_FAILED(line);
  Ref kwargs = Ref::steal(PyDict_New());
  if (!kwargs) return VK_FAILED(line);
  Ref uid = lookup_global(state.s[str::uid]);
  if (!uid) return VK_FAILED(line);
  if (PyDict_SetItem(kwargs.get(), state.s[str::on], uid.get()) < 0 ||
      PyDict_SetItem(kwargs.get(), state.s[str::how], state.s[str::left]) < 0) {
    return VK_FAILED(line);
  }
  Ref merged = call_object(merge.get(), args.get(), kwargs.get());
  if (!merged) return VK_FAILED(line);
  l.df = std::move(merged);
  return true;
}

// df["predict"].<method>, taken before the arguments of its call are made;
// empty with an exception set on failure.
Ref prediction_method(Locals &l, int method) {
  Ref column = item(l.df.get(), state.s[str::predict]);
  return column ? attr(column.get(), method) : Ref();
}

// df["predict"] = method(*args); line is the statement's
bool store_prediction_call(Locals &l, PyObject *method, PyObject *args, int line) {
  Ref result = call_object(method, args, nullptr);
  if (!result) return VK_FAILED(line);
  if (set_item(l.df.get(), state.s[str::predict], result.get()) < 0) return VK_FAILED(line);
  return true;
}

// df["predict"] = df["predict"].fillna(0)
bool fill_prediction(Locals &l) {
  constexpr int line = 2236;
  Ref fillna = prediction_method(l, str::fillna);
  if (!fillna) return VK_FAILED(line);
  return store_prediction_call(l, fillna.get(), state.fillna_args, line);
}

// df["predict"] = df["predict"].replace({old: new})
bool recode_prediction(Locals &l, PyObject *old_value, PyObject *new_value, int line) {
  Ref replace = prediction_method(l, str::replace);
  if (!replace) return VK_FAILED(line);
  Ref mapping = one_entry_dict(old_value, new_value);
  if (!mapping) return VK_FAILED(line);
  Ref args = one_tuple(mapping.get());
  if (!args) return VK_FAILED(line);
  return store_prediction_call(l, replace.get(), args.get(), line);
}

PyObject *converter_entry(PyObject *, PyObject *x);
PyMethodDef converter_method = {"lambda", converter_entry, METH_O, nullptr};

// df["predict"] = df["predict"].apply(lambda x: int(x))
bool convert_prediction(Locals &l) {
  constexpr int line = 2237;
  Ref apply = prediction_method(l, str::apply);
  if (!apply) return VK_FAILED(line);
  Ref converter = function_new(state.function_type, &converter_method,
                               state.s[str::lambda_qualname], state.s[str::module_name], state.ns,
                               nullptr);
  if (!converter) return VK_FAILED(line);
  Ref args = one_tuple(converter.get());
  if (!args) return VK_FAILED(line);
  Ref result = call_object(apply.get(), args.get(), nullptr);
  if (!result) return VK_FAILED(line);
  args.reset();
  converter.reset();
  apply.reset();
  if (set_item(l.df.get(), state.s[str::predict], result.get()) < 0) return VK_FAILED(line);
  return true;
}

// df["星期几-行为类型_values_5-6_sum"] = df["predict"]
bool copy_prediction(Locals &l) {
  constexpr int line = 2238;
  Ref column = item(l.df.get(), state.s[str::predict]);
  if (!column) return VK_FAILED(line);
  if (set_item(l.df.get(), state.s[str::score_label], column.get()) < 0) {
    return VK_FAILED(line);
  }
  return true;
}

// df = df.drop("predict", axis=1)
bool drop_prediction(Locals &l) {
  constexpr int line = 2239;
  Ref drop = attr(l.df.get(), str::drop);
  if (!drop) return VK_FAILED(line);
  Ref kwargs = one_entry_dict(state.s[str::axis], state.n[num::one]);
  if (!kwargs) return VK_FAILED(line);
  Ref dropped = call_object(drop.get(), state.drop_args, kwargs.get());
  if (!dropped) return VK_FAILED(line);
  l.df = std::move(dropped);
  return true;
}

bool score(const Params &a, Locals &l) {
  return merge_predictions(a, l) &&
         recode_prediction(l, state.n[num::one], state.n[num::ten], 2234) &&
         recode_prediction(l, int_zero(), state.n[num::minus_one], 2235) &&
         fill_prediction(l) && convert_prediction(l) &&
         copy_prediction(l) && drop_prediction(l);
}

bool run_body(const Params &a, Locals &l) {
  if (!(print_arguments(a) && select_columns(a, l) && stack_rows(a, l) &&
        add_constant_column(l) && make_pivot_table(a, l) && name_features(a, l) &&
        reset_keys(l))) {
    return false;
  }
  int scoring = is_scoring_column(a.col);
  if (scoring < 0) return VK_FAILED(2231);
  return !scoring || score(a, l);
}

// Keeps the objects bound from a keyword dict alive for the call. The dict
// can be the caller's own (operator.methodcaller passes the one it stores),
// and user code that pandas runs may empty it while the body still uses
// them.
struct KeywordHold {
  Ref held[kParamCount];
  KeywordHold(PyObject *kwargs, PyObject *const *slot) {
    if (!kwargs) return;
    for (int p = 0; p < kParamCount; ++p) held[p] = Ref::borrow(slot[p]);
  }
};

PyObject *pivot_entry(PyObject *self, PyObject *args, PyObject *kwargs) {
  PyObject *result = nullptr;
  PyObject *slot[kParamCount];
  if (!bind_arguments(self, args, kwargs, slot)) {
    add_failure_traceback("vornheskal.pivot");
  } else {
    KeywordHold hold(kwargs, slot);
    const Params a{slot[kTrain], slot[kTest], slot[kKeys], slot[kCol],
                   slot[kVal],   slot[kOp],   slot[kPredictDf]};
    Locals l;
    if (run_body(a, l)) {
      result = l.df.release();
    } else {
      add_failure_traceback("vornheskal.pivot");
    }
  }
  return result;
}

// lambda x: int(x)
PyObject *converter_entry(PyObject *, PyObject *x) {
  if (PyLong_CheckExact(x)) {
    return Py_NewRef(x);
  }
  PyObject *result = PyNumber_Long(x);
  if (!result) {
    VK_FAIL(2237);
    add_failure_traceback("vornheskal.pivot.lambda");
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
    VK_FAIL(kDefinitionLine);
    add_failure_traceback("vornheskal.__defaults__");
    return nullptr;
  }
  PyTuple_SET_ITEM(pair.get(), 0, defaults.release());
  PyTuple_SET_ITEM(pair.get(), 1, Py_NewRef(Py_None));
  return pair.release();
}

}  // namespace vornheskal
