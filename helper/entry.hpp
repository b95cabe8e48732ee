#pragma once

#include <string>
#include <vector>

#include "base/result.hpp"

namespace vantrel {

// The helper's main function: dispatches the command line (arguments after the program
// name, as raw bytes) to the service or to a registration command.
Status helper_main(const std::vector<std::string>& args);

// Makes sure descriptors 0 to 2 are open and SIGPIPE is ignored; aborts when /dev/null
// cannot be opened.
void prepare_process();

// Writes "Error: {report}\n" to standard error; a failed write is ignored.
void report_error(const ErrorChain& error);

} // namespace vantrel
