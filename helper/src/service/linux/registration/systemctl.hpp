#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace vantrel {

// Runs systemctl (found through PATH) with the helper's own standard streams, so its messages
// reach whoever runs the command, and fails unless it exits with status 0.
Status run_systemctl(const std::vector<std::string>& args);

// The value of `name` in the output of "systemctl show": the rest of the one line that starts
// with "{name}=". Fails when no line or more than one line carries it.
Result<std::string_view> unique_property(std::string_view output, std::string_view name);

// Like unique_property, but a property that is not reported at all is empty rather than an error.
Result<std::optional<std::string_view>> optional_property(std::string_view output, std::string_view name);

} // namespace vantrel
