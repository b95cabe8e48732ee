#pragma once

#include <optional>
#include <sys/types.h>

namespace vantrel::client {

struct CoreProcess {
    // False when /proc could not be read (mounted with hidepid, for instance).
    bool known = false;
    std::optional<pid_t> pid;
};

// The Core the helper runs, found without asking the helper anything: the helper starts no
// other child while it serves, so a live child of the helper's process is its Core.
CoreProcess find_core_process(pid_t helper_pid);

} // namespace vantrel::client
