// Traceback entries of the module: a frame per failing function and line,
// built on a code object that is made once per place and cached.
#ifndef VORNHESKAL_TRACEBACK_H
#define VORNHESKAL_TRACEBACK_H

#include "ref.h"

namespace vornheskal {

// Adds one entry to the traceback of the pending exception: function name
// funcname, file source_file, line line. impl_line != 0 asks for the
// implementation position (impl_file:impl_line) to be shown with the name,
// which happens only when the option on the traceback support module is
// true. Never fails its caller: without memory the entry is left out.
void add_traceback(const char *funcname, int impl_line, const char *impl_file, int line,
                   const char *source_file);

}  // namespace vornheskal

#endif
