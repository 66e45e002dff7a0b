// Traceback entries of the module and the record of where a call failed.
//
// Every entry point of the module (the import entry, show, pivot, the
// converter, the defaults getter) owns one Failure for its call. A failure
// point records its source line and its own position there and returns; the
// entry point adds the traceback entry after the failing statement has
// released what it held. The record is never shared: releasing a temporary
// can run Python code, which may make another call of the module fail on
// this thread or let another thread fail, and neither may touch it.
#ifndef VORNHESKAL_TRACEBACK_H
#define VORNHESKAL_TRACEBACK_H

#include "ref.h"

namespace vornheskal {

// File name that traceback entries of the module carry.
constexpr const char kSourceFile[] = "vornheskal";

struct Failure {
  int line = 0;                      // line of the module's source
  const char *impl_file = nullptr;   // position in the implementation
  int impl_line = 0;

  void record(int source_line, const char *file, int file_line) {
    line = source_line;
    impl_file = file;
    impl_line = file_line;
  }
};

// Each implementation file defines kImplFile; a failure point records the
// source line it belongs to together with its own position:
//   return VK_FAILED(call.failure, line::stack_rows);
#define VK_FAIL(failure, source_line) (failure).record((source_line), kImplFile, __LINE__)
#define VK_FAILED(failure, source_line) (VK_FAIL(failure, source_line), false)

// Adds the entry of failure to the traceback of the pending exception:
// function name funcname, file kSourceFile, the failure's source line.
// with_position asks for the implementation position to be shown with the
// name, which happens only when the option on the traceback support module
// is true. When the entry cannot be made for want of memory, it is missing
// and a MemoryError is pending instead, the original exception as its context.
void add_traceback(const char *funcname, const Failure &failure, bool with_position = true);

// Forgets the cached code objects of the entries without releasing them, as
// the import entry forgets the module state of another interpreter.
void forget_traceback_codes();

}  // namespace vornheskal

#endif
