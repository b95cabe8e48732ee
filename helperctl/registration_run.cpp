#include "registration_run.hpp"

#include <sys/stat.h>
#include <thread>

#include "base/exit_status.hpp"
#include "base/process.hpp"
#include "base/system.hpp"
#include "base/translation.hpp"
#include "client/package_facts.hpp"
#include "client/session_store.hpp"
#include "client/status.hpp"

namespace vantrel::ctl {

using namespace client;

namespace {

// pkexec's statuses when the user dismissed the dialog or was not authorised.
constexpr int PKEXEC_DISMISSED = 126;
constexpr int PKEXEC_NOT_AUTHORISED = 127;

// The words of the helper's command, run as root by the first way this machine offers.
std::optional<std::vector<std::string>> root_run(const Context& context, RegistrationChange change) {
    const std::string command = change == RegistrationChange::Setup ? "install" : "uninstall";
    auto ways = root_invocations(context.root_tools, RootFor::Helper, {std::string(packaged_helper()), command});
    if (ways.empty()) {
        return std::nullopt;
    }
    return ways.front();
}

Advice failed_run(const Context& context, const std::vector<std::string>& words, const ProgramOutcome& outcome,
                  bool capture) {
    const int status = WIFEXITED(outcome.wait_status) ? WEXITSTATUS(outcome.wait_status) : -1;
    const std::string command = typed(words);
    const std::string status_text = exit_status_text(outcome.wait_status);
    const TextValues values{{"command", command}, {"status", status_text}};
    std::string cause;
    if (words.front() == context.root_tools.pkexec && (status == PKEXEC_DISMISSED || status == PKEXEC_NOT_AUTHORISED)) {
        cause = trf("\"{command}\" failed ({status}) (the authorisation was dismissed or refused)", values);
    } else if (capture && !outcome.standard_error.empty()) {
        std::string said = outcome.standard_error;
        while (!said.empty() && said.back() == '\n') {
            said.pop_back();
        }
        cause = trf("\"{command}\" failed ({status}): {error}",
                    {{"command", command}, {"status", status_text}, {"error", said}});
    } else {
        cause = trf("\"{command}\" failed ({status}) (its own message is above)", values);
    }
    return {Problem::RegistrationFailed, cause, {{tr("See where things stand"), "vantrel-helperctl status"}}};
}

// systemd reports a restart done once the helper runs, which makes its socket a moment later.
void wait_for_socket(const Context& context) {
    constexpr auto STEP = std::chrono::milliseconds(100);
    const auto deadline = std::chrono::steady_clock::now() + context.api_limit;
    // Running out of time is not reported here: the status check that follows finds the socket
    // missing and says so. With a limit of 5 seconds this looks about 50 times.
    while (std::chrono::steady_clock::now() < deadline) {
        const Result<struct stat> found = sys::stat(context.socket_path);
        if (found && S_ISSOCK(found->st_mode)) {
            return;
        }
        std::this_thread::sleep_for(STEP);
    }
}

// The result checked as `status` does; a registration that is not ready says why.
void check_setup(const Context& context, RegistrationRun& run) {
    wait_for_socket(context);
    const HelperStatus found = gather_status(context);
    if (found.advice.problem == Problem::None) {
        run.sentence = trf("vantrel-helper is registered for you ({you}) and ready.",
                           {{"you", describe_user_in_parentheses(context.uid)}});
        return;
    }
    run.advice = found.advice;
    run.advice.cause = trf("the registration ran, but {cause}", {{"cause", found.advice.cause}});
}

void check_removal(RegistrationRun& run) {
    const Registration registration = read_registration();
    if (registration.state == Registration::State::Absent) {
        run.sentence = tr("vantrel-helper is no longer registered; the service is stopped.");
        return;
    }
    run.advice = {Problem::RegistrationFailed,
                  trf("the removal ran, but {file} is still there", {{"file", UNIT_FILE_PATH}}),
                  {{tr("See where things stand"), "vantrel-helperctl status"}}};
}

} // namespace

std::string stopped_sentence(const RunningCore& core, RegistrationChange change) {
    return change == RegistrationChange::Setup
               ? trf("The Core ({core}) was stopped: registering the helper restarts its service, which ends the "
                     "Core it runs.",
                     {{"core", describe_core(core)}})
               : trf("The Core ({core}) was stopped: removing the registration stops the service and the Core it "
                     "runs.",
                     {{"core", describe_core(core)}});
}

RegistrationRun change_registration(const Context& context, RegistrationChange change, bool capture) {
    RegistrationRun run;
    if (context.uid == 0) {
        run.advice = run_as_root_advice(read_registration());
        return run;
    }
    const std::optional<std::vector<std::string>> words = root_run(context, change);
    if (!words) {
        const std::string command =
            std::string(packaged_helper()) + (change == RegistrationChange::Setup ? " install" : " uninstall");
        run.advice = {Problem::NoRootTool,
                      tr("neither pkexec nor sudo is installed, and registering needs root"),
                      {{tr("Run it from a root shell, naming yourself as the invoking user"),
                        "SUDO_UID=" + std::to_string(context.uid) + " " + command}}};
        return run;
    }
    std::optional<RunningCore> before = find_running_core(context, SessionStore::of_this_user().load());
    const std::vector<std::string> args(words->begin() + 1, words->end());
    const Result<ProgramOutcome> outcome =
        run_program(words->front(), args, capture ? ChildStreams::Capture : ChildStreams::Inherit);
    if (before && !still_running(*before)) {
        run.stopped = std::move(before);
    }
    if (!outcome) {
        run.advice = {
            Problem::RegistrationFailed,
            trf("cannot run {command}: {error}", {{"command", typed(*words)}, {"error", outcome.error().message()}}),
            {}};
        return run;
    }
    if (!WIFEXITED(outcome->wait_status) || WEXITSTATUS(outcome->wait_status) != 0) {
        run.advice = failed_run(context, *words, *outcome, capture);
        return run;
    }
    if (change == RegistrationChange::Setup) {
        check_setup(context, run);
    } else {
        check_removal(run);
    }
    return run;
}

} // namespace vantrel::ctl
