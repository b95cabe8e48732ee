#pragma once

#include <string>
#include <vector>

namespace vantrel::ctl {

// Runs vantrel-helperctl with its arguments (without the program name) and returns the exit
// status. Output goes to standard output, messages to standard error.
int run_helperctl(const std::vector<std::string>& words);

} // namespace vantrel::ctl
