// Owning reference to a Python object.
//
// A Ref holds exactly one reference of its own, or nothing. It is made only
// through a named constructor, so every call site says whether it takes over
// a new reference (steal) or adds one to a borrowed pointer (borrow); there is
// no implicit conversion from a raw pointer. release() hands the reference to
// the caller. Rebinding takes the new object first and drops the old one
// last, because dropping may run arbitrary code.
#ifndef VORNHESKAL_REF_H
#define VORNHESKAL_REF_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace vornheskal {

class Ref {
 public:
  Ref() noexcept = default;
  Ref(const Ref &) = delete;
  Ref &operator=(const Ref &) = delete;
  Ref(Ref &&other) noexcept : ptr_(other.ptr_) { other.ptr_ = nullptr; }
  Ref &operator=(Ref &&other) noexcept {
    PyObject *old = ptr_;
    ptr_ = other.ptr_;
    other.ptr_ = nullptr;
    Py_XDECREF(old);
    return *this;
  }
  ~Ref() { Py_XDECREF(ptr_); }

  // Takes over a new reference (null is allowed and gives an empty Ref).
  static Ref steal(PyObject *p) noexcept { return Ref(p); }
  // Adds a reference of its own to a borrowed pointer (null allowed).
  static Ref borrow(PyObject *p) noexcept {
    Py_XINCREF(p);
    return Ref(p);
  }

  PyObject *get() const noexcept { return ptr_; }
  explicit operator bool() const noexcept { return ptr_ != nullptr; }
  // Hands the reference to the caller; the Ref is empty afterwards.
  PyObject *release() noexcept {
    PyObject *p = ptr_;
    ptr_ = nullptr;
    return p;
  }
  // Drops the reference now (the object may be destroyed here).
  void reset() noexcept { Py_CLEAR(ptr_); }

 private:
  explicit Ref(PyObject *p) noexcept : ptr_(p) {}
  PyObject *ptr_ = nullptr;
};

}  // namespace vornheskal

#endif
