#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.hpp"
#include "base/result.hpp"

namespace vantrel::client {

// Runs `program`, found by find_program's rule when named without a "/", with `args` (standard input /dev/null, output and error captured) and waits for
// it, but no longer than `limit`: a program still running then is killed and reaped, and the
// result is an error that says it did not finish in time.
Result<ProgramOutcome> run_program_within(std::string_view program, const std::vector<std::string>& args,
                                          std::chrono::milliseconds limit);

// "30 seconds", "1 second", "250 ms": a time limit as a sentence names it.
std::string describe_limit(std::chrono::milliseconds limit);

} // namespace vantrel::client
