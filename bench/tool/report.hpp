#pragma once

#include <string>

#include "measurements.hpp"

namespace vantrel::bench {

// The bench's table in Markdown, headed by the date, the processors and the load average at
// the time of writing.
std::string render_report(const Measurements& m);

} // namespace vantrel::bench
