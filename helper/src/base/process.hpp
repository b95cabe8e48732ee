#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace vantrel {

enum class ChildStreams {
    // The child shares the helper's standard input, output and error.
    Inherit,
    // Standard input is /dev/null; standard output and error are captured.
    Capture,
};

struct ProgramOutcome {
    int wait_status = 0;
    std::string standard_output;
    std::string standard_error;
};

// Runs `program` (found through PATH unless it holds a "/") with `args` and waits for it.
// Fails with the system error when it cannot be started or waited for.
Result<ProgramOutcome> run_program(std::string_view program, const std::vector<std::string>& args,
                                   ChildStreams streams);

} // namespace vantrel
