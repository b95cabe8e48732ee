#pragma once

#include "service/hub/reply.hpp"
#include "service/hub/request_records.hpp"

namespace vantrel {

// The blocking bodies of the ping, start and stop endpoints. Each runs on a blocking-pool
// thread and returns the complete reply.
Reply ping_operation(const PingParams& params);
Reply start_operation(const StartParams& params);
Reply stop_operation(const StopParams& params);

// The blocking operations the routes hand to workers; replaced by cheap fakes in tests and
// fuzzing.
struct CoreOperations {
    Reply (*ping)(const PingParams&);
    Reply (*start)(const StartParams&);
    Reply (*stop)(const StopParams&);
};

// The real operations above.
CoreOperations core_operations();

// The last step of the service's shutdown: stops and forgets the managed Core, if any.
// Never fails; a failure goes to the helper log.
void release_core_on_shutdown();

} // namespace vantrel
