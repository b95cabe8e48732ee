#pragma once

#include <optional>
#include <string>

#include "client/diagnosis.hpp"
#include "client/running_core.hpp"

namespace vantrel::ctl {

// `setup` registers the packaged helper for this user, `remove` takes the registration away.
enum class RegistrationChange { Setup, Remove };

// What came of running the helper's install or uninstall as root.
struct RegistrationRun {
    // None when the change was made and checked.
    client::Advice advice;
    // "vantrel-helper is registered for you (alice, UID 1000) and ready.", on success.
    std::string sentence;
    // The Core that the service ran before and that the change stopped.
    std::optional<client::RunningCore> stopped;
};

// Looks for a running Core, runs the helper through pkexec or sudo (the first that can; its
// prompts and messages reach the terminal unless `capture` is set, for --json), then checks the
// result as `status` does. Blocks until the registration ends.
RegistrationRun change_registration(const client::Context& context, RegistrationChange change, bool capture);

// "{the Core} was stopped: ...": why a Core ended with a change of the registration.
std::string stopped_sentence(const client::RunningCore& core, RegistrationChange change);

} // namespace vantrel::ctl
