/*
 * Turns a Problem into the forms its readers need (a name for scripts, an exit status, a readiness
 * state) and the steps of an Advice into lines of text. The three mappings are separate switches
 * over the same enum, with no default case, so a new Problem needs an entry in each of them. Until
 * it has one, it gets the value after the switch: "unknown", 1 or CannotTell.
 */
#include "client/advice.hpp"

namespace vantrel::client {

std::string step_line(const Step& step) { return step.command.empty() ? step.text : step.text + ": " + step.command; }

std::vector<std::string> step_lines(const Advice& advice) {
    std::vector<std::string> lines;
    for (const Step& step : advice.next) {
        lines.push_back(step_line(step));
    }
    return lines;
}

// Scripts compare these strings, so changing one breaks them even if the enumerator keeps its
// name. RegisteredForOther already differs from its string, "registeredForOtherUser".
const char* problem_name(Problem problem) {
    switch (problem) {
    case Problem::None: return "none";
    case Problem::RunAsRoot: return "runAsRoot";
    case Problem::NotRegistered: return "notRegistered";
    case Problem::RegistrationUnreadable: return "registrationUnreadable";
    case Problem::RegisteredForOther: return "registeredForOtherUser";
    case Problem::ServiceNotRunning: return "serviceNotRunning";
    case Problem::SocketMissing: return "socketMissing";
    case Problem::Unreachable: return "unreachable";
    case Problem::ListenerNotRoot: return "listenerNotRoot";
    case Problem::NoReply: return "noReply";
    case Problem::TimedOut: return "timedOut";
    case Problem::BadReply: return "badReply";
    case Problem::CoreMismatch: return "coreMismatch";
    case Problem::CoreUnavailable: return "coreUnavailable";
    case Problem::ProtocolMismatch: return "protocolMismatch";
    case Problem::HelperError: return "helperError";
    case Problem::InvalidArgument: return "invalidArgument";
    case Problem::NoRootTool: return "noRootTool";
    case Problem::RegistrationFailed: return "registrationFailed";
    }
    return "unknown";
}

// The status is coarser than the name: NotRegistered and TimedOut both give 3, and a script that
// must tell them apart needs problem_name.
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
    case Problem::ListenerNotRoot:
    case Problem::NoReply:
    case Problem::TimedOut: return 3;
    case Problem::BadReply:
    case Problem::CoreMismatch:
    case Problem::CoreUnavailable:
    case Problem::ProtocolMismatch:
    case Problem::HelperError:
    case Problem::NoRootTool:
    case Problem::RegistrationFailed: return 1;
    case Problem::InvalidArgument: return 2;
    }
    // Reached only for a value outside the cases above; it counts as a failure, never as success.
    return 1;
}

// Groups by what the user can do next, not by exit status: TimedOut and ServiceNotRunning both
// exit with 3, but a timeout does not show that the service is down, so it maps to CannotTell.
Readiness readiness_of(Problem problem) {
    switch (problem) {
    case Problem::None: return Readiness::Ready;
    case Problem::RunAsRoot: return Readiness::RunAsRoot;
    case Problem::NotRegistered: return Readiness::NotRegistered;
    // A helper that closes the connection unanswered serves someone else.
    case Problem::RegisteredForOther:
    case Problem::NoReply: return Readiness::RegisteredForOther;
    case Problem::ServiceNotRunning:
    case Problem::SocketMissing: return Readiness::ServiceNotRunning;
    // Both mean that a helper answered but does not fit this program, which is why they share one
    // state.
    case Problem::CoreMismatch:
    case Problem::ProtocolMismatch: return Readiness::OtherBuild;
    case Problem::RegistrationUnreadable:
    case Problem::Unreachable:
    case Problem::ListenerNotRoot:
    case Problem::TimedOut:
    case Problem::BadReply:
    case Problem::CoreUnavailable:
    case Problem::HelperError:
    case Problem::InvalidArgument:
    case Problem::NoRootTool:
    case Problem::RegistrationFailed: return Readiness::CannotTell;
    }
    return Readiness::CannotTell;
}

} // namespace vantrel::client
