#pragma once

#include <string>
#include <vector>

namespace vantrel::client {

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
    ListenerNotRoot,
    NoReply,
    TimedOut,
    BadReply,
    CoreMismatch,
    CoreUnavailable,
    ProtocolMismatch,
    HelperError,
    // An argument that the helper would refuse, caught before it was sent.
    InvalidArgument,
    // Registering needs root, and neither pkexec nor sudo is there to give it.
    NoRootTool,
    // The registration (or its removal) was run and failed; the helper said why.
    RegistrationFailed,
};

// One thing to do next: what to do, and the command that does it, when there is one. A person
// reads them as one line, "{text}: {command}"; an interface may offer the command to copy.
struct Step {
    std::string text;
    std::string command;

    bool operator==(const Step&) const = default;
};

// "{text}: {command}", or the text alone.
std::string step_line(const Step& step);

// A message that names the cause and the steps that come next.
struct Advice {
    Problem problem = Problem::None;
    std::string cause;
    std::vector<Step> next;
};

// The next steps as the lines a person reads.
std::vector<std::string> step_lines(const Advice& advice);

// The name scripts see in --json output, e.g. "notRegistered".
const char* problem_name(Problem problem);

// The exit status for a problem: 3 when the helper is not available to this user (not
// registered, another user's, not running, unreachable, run as root), 2 for an argument it would
// refuse, 1 when it answered but cannot do what was asked, 0 for none.
int exit_status_for(Problem problem);

// Where a user stands with the helper, in the few states an interface shows; each Problem falls
// in one.
enum class Readiness {
    // The helper serves this user and accepts this Core.
    Ready,
    // No helper is registered: the user can register it.
    NotRegistered,
    // The helper serves another user; only that user or an administrator can change it.
    RegisteredForOther,
    // Registered for this user, but the service does not run (or lost its socket).
    ServiceNotRunning,
    // A helper from another build, which does not accept this Core or speaks another protocol.
    OtherBuild,
    // The user is root, whom the helper never serves.
    RunAsRoot,
    // Something else went wrong; the sentence says what.
    CannotTell,
};

Readiness readiness_of(Problem problem);

} // namespace vantrel::client
