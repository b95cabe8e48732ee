#pragma once

#include <string>
#include <vector>

namespace vantrel::ctl {

// Why the helper cannot serve this user (or cannot serve as asked), first cause first.
enum class Problem {
    None,
    RunAsRoot,
    NotRegistered,
    RegistrationUnreadable,
    RegisteredForOther,
    ServiceNotRunning,
    SocketMissing,
    Unreachable,
    NoReply,
    TimedOut,
    BadReply,
    CoreMismatch,
    CoreUnavailable,
    ProtocolMismatch,
    HelperError,
};

// A message that names the cause and the commands that come next.
struct Advice {
    Problem problem = Problem::None;
    std::string cause;
    std::vector<std::string> next;
};

// The name scripts see in --json output, e.g. "notRegistered".
const char* problem_name(Problem problem);

// The exit status for a problem: 3 when the helper is not available to this user (not
// registered, another user's, not running, unreachable, run as root), 1 when it answered but
// cannot do what was asked, 0 for none.
int exit_status_for(Problem problem);

} // namespace vantrel::ctl
