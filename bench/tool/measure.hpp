#pragma once

#include <chrono>
#include <string>

#include "measurements.hpp"
#include "processes.hpp"

namespace vantrel::bench {

struct Options {
    std::string build;  // the bench build directory: both helpers, their Cores, results/
    std::string source; // the source tree, for bench/nginx.conf.in
    std::chrono::milliseconds duration{1500};
    int rounds = 2;
    // The window over which the idle helper's wake-ups are counted.
    std::chrono::seconds idle_window{60};
    // Rounds of the spin comparison (each of the two builds once a round); 0 leaves it out.
    int spin_rounds = 5;
    // Only the spin comparison, the helper against its own builds (`--only spins`).
    bool only_spins = false;
};

// Runs the whole bench as root: the helper, nginx, the Go peer and the raw ping-pong under the
// same loads,
// then the Core and memory figures. Progress goes to stderr; an error text when a step fails.
Expected<Measurements> measure(const Options& options);

} // namespace vantrel::bench
