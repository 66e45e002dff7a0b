// Process-wide module state.
#include "module_state.h"

namespace vornheskal {

ModuleState state;

}  // namespace vornheskal
