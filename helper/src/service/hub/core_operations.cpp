#include "service/hub/core_operations.hpp"

namespace vantrel {

CoreOperations core_operations() { return CoreOperations{&ping_operation, &start_operation, &stop_operation}; }

} // namespace vantrel
