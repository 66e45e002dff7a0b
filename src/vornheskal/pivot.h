// pivot: its method record, its defaults block and its defaults getter.
#ifndef VORNHESKAL_PIVOT_H
#define VORNHESKAL_PIVOT_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace vornheskal {

// Object slots of pivot's defaults block.
enum PivotDefaultSlot : int {
  kDefaultPredictDf = 0,
  kPivotDefaultSlots = 1
};

extern PyMethodDef pivot_method;

// Builds ((None, "sum", <predict_df default>), None) for __defaults__ and
// __kwdefaults__.
PyObject *pivot_defaults_getter(PyObject *func);

}  // namespace vornheskal

#endif
