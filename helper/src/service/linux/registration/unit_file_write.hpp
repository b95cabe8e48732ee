#pragma once

#include <string_view>

#include "base/result.hpp"

namespace vantrel {

// Replaces the unit file with `contents`, mode 0644, all at once: the text goes to a temporary
// file in the same directory, is flushed to disk and then renamed over the unit, so a failure
// part-way leaves the former unit whole instead of an empty or partial one systemd might load.
Status write_unit_file(std::string_view contents);

} // namespace vantrel
