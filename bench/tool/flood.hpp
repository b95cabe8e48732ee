#pragma once

#include <string>

#include "base/unique_fd.hpp"
#include "processes.hpp"

namespace vantrel::bench {

// A process of another user that connects to the helper's socket and hangs up as fast as it can.
class Flood {
public:
    static Expected<Flood> start(const std::string& socket);

    // Stops the flood; the number of connections it made.
    long stop();

private:
    Flood(Child child, UniqueFd count);

    Child child_;
    UniqueFd count_;
};

} // namespace vantrel::bench
