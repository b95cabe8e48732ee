/*
 * Maps a problem to the name that scripts read and to an exit status. Both switches list the
 * enumerators without a default, so a compiler that warns about unhandled ones points at a new
 * problem missing here.
 */
#include "advice.hpp"

namespace vantrel::ctl {

const char* problem_name(Problem problem) {
    switch (problem) {
    case Problem::None: return "none";
    case Problem::RunAsRoot: return "runAsRoot";
    case Problem::NotRegistered: return "notRegistered";
    case Problem::RegistrationUnreadable: return "registrationUnreadable";
    // This name is longer than its enumerator, so names cannot be derived from the enumerators.
    case Problem::RegisteredForOther: return "registeredForOtherUser";
    case Problem::ServiceNotRunning: return "serviceNotRunning";
    case Problem::SocketMissing: return "socketMissing";
    case Problem::Unreachable: return "unreachable";
    case Problem::NoReply: return "noReply";
    case Problem::TimedOut: return "timedOut";
    case Problem::BadReply: return "badReply";
    case Problem::CoreMismatch: return "coreMismatch";
    case Problem::CoreUnavailable: return "coreUnavailable";
    case Problem::ProtocolMismatch: return "protocolMismatch";
    case Problem::HelperError: return "helperError";
    }
    return "unknown";
}

int exit_status_for(Problem problem) {
    switch (problem) {
    case Problem::None: return 0;
    case Problem::RunAsRoot:
    case Problem::NotRegistered:
    case Problem::RegistrationUnreadable:
    case Problem::RegisteredForOther:
    case Problem::ServiceNotRunning:
    case Problem::SocketMissing:
    case Problem::Unreachable:
    // Silence counts as unavailable, so NoReply and TimedOut give 3, while BadReply, where
    // something did answer, gives 1.
    case Problem::NoReply:
    case Problem::TimedOut: return 3;
    case Problem::BadReply:
    case Problem::CoreMismatch:
    case Problem::CoreUnavailable:
    case Problem::ProtocolMismatch:
    case Problem::HelperError: return 1;
    }
    // Reached only by a value outside the enumerators, which counts as a failure rather than as 0.
    return 1;
}

} // namespace vantrel::ctl
