#include "client/diagnosis.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "base/system.hpp"
#include "base/translation.hpp"
#include "client/package_facts.hpp"
#include "client/program.hpp"
#include "protocol/core_digest.hpp"
#include "protocol/protocol.hpp"

namespace vantrel::client {

namespace {

constexpr const char* SYSTEMCTL_STATUS = "systemctl status vantrel-helper";

std::string me(const Context& context) { return describe_user_in_parentheses(context.uid); }

// Prefers the executable that the registration names, so that the uninstall command runs the
// registered helper even when it is not the packaged one.
std::string helper_of(const Registration& registration) {
    return registration.executable.value_or(std::string(packaged_helper()));
}

std::vector<Step> uninstall_steps(const Context& context, const Registration& registration, const std::string& text) {
    return root_steps(context.root_tools, RootFor::Helper, text, helper_of(registration) + " uninstall");
}

std::vector<Step> see_why_and_start(const Context& context) {
    std::vector<Step> steps{{tr("See why"), SYSTEMCTL_STATUS}};
    for (Step& step :
         root_steps(context.root_tools, RootFor::Other, tr("Start it"), "systemctl start vantrel-helper")) {
        steps.push_back(std::move(step));
    }
    return steps;
}

// Keeps the order, first before second, because the steps are read as a sequence.
std::vector<Step> then(std::vector<Step> first, std::vector<Step> second) {
    for (Step& step : second) {
        first.push_back(std::move(step));
    }
    return first;
}

} // namespace

Context own_context(std::string socket_path) {
    Context context;
    context.socket_path = std::move(socket_path);
    context.core_sha256 = std::string(expected_core_sha256());
    context.uid = static_cast<std::uint32_t>(::getuid());
    context.root_tools = find_root_tools();
    return context;
}

std::vector<Step> install_steps(const Context& context, const std::string& text) {
    return root_steps(context.root_tools, RootFor::Helper, text, std::string(packaged_helper()) + " install");
}

std::vector<Step> restart_steps(const Context& context, const std::string& text) {
    return root_steps(context.root_tools, RootFor::Other, text.empty() ? std::string(tr("Restart it")) : text,
                      "systemctl restart vantrel-helper");
}

// Sends the helper nothing, so it works whether or not the helper runs. The results are a
// snapshot: the service may change before a later exchange, which is why callers weigh the two
// against each other.
Surroundings look_around(const Context& context) {
    Surroundings surroundings;
    surroundings.registration = read_registration();
    surroundings.service = service_state(surroundings.service_unknown, context.systemctl_limit);
    const Result<struct stat> status = sys::stat(context.socket_path);
    // A failed stat and a path that holds something other than a socket both count as no socket.
    surroundings.socket_present = status && S_ISSOCK(status->st_mode);
    return surroundings;
}

Advice run_as_root_advice(const Registration& registration) {
    std::vector<Step> next{{tr("Run it from the desktop user's own session, without sudo or pkexec."), ""}};
    if (registration.state == Registration::State::Present && registration.owner_uid) {
        return {Problem::RunAsRoot,
                trf("you are root, and the helper serves only the user it is registered for, {user}, never root",
                    {{"user", describe_user(*registration.owner_uid)}}),
                std::move(next)};
    }
    if (registration.state == Registration::State::Present) {
        return {Problem::RunAsRoot, tr("you are root, and the helper never serves root"), std::move(next)};
    }
    return {Problem::RunAsRoot,
            tr("you are root, but the helper serves only the desktop user it is registered for, never root"),
            then(std::move(next), {{tr("Register the helper from there too"), "vantrel-helperctl setup"}})};
}

Advice surroundings_advice(const Context& context, const Surroundings& surroundings) {
    const Registration& registration = surroundings.registration;
    switch (registration.state) {
    case Registration::State::Absent:
        return {Problem::NotRegistered,
                trf("the helper service is not registered (there is no {file})", {{"file", UNIT_FILE_PATH}}),
                then({{tr("Register it for yourself, from your own desktop session"), "vantrel-helperctl setup"}},
                     install_steps(context, tr("Or register it directly")))};
    case Registration::State::Unreadable:
        return {Problem::RegistrationUnreadable,
                trf("cannot read {file}: {error}", {{"file", UNIT_FILE_PATH}, {"error", registration.error}}),
                {{tr("See what systemd makes of it"), SYSTEMCTL_STATUS}}};
    case Registration::State::Present: break;
    }
    if (registration.owner_uid != context.uid) {
        std::string owner = registration.owner_uid ? describe_user(*registration.owner_uid) : tr("nobody it names");
        std::string owner_name =
            registration.owner_uid
                ? user_name(*registration.owner_uid).value_or("UID " + std::to_string(*registration.owner_uid))
                : tr("Its user");
        return {Problem::RegisteredForOther,
                trf("the helper service is registered for another user, {owner}, and serves only that user, not you "
                    "({you})",
                    {{"owner", owner}, {"you", me(context)}}),
                then(uninstall_steps(
                         context, registration,
                         trf("{owner}, or any administrator, can remove the registration", {{"owner", owner_name}})),
                     {{tr("Then register it for yourself"), "vantrel-helperctl setup"}})};
    }
    const auto& state = surroundings.service;
    if (state && *state != "active" && *state != "reloading" && *state != "activating") {
        return {Problem::ServiceNotRunning,
                trf("the helper service is registered for you but is not running (systemd says: {state})",
                    {{"state", *state}}),
                see_why_and_start(context)};
    }
    if (!surroundings.socket_present) {
        if (!state) {
            return {Problem::ServiceNotRunning,
                    trf("the helper service is registered for you but does not seem to run: there is no socket at "
                        "{socket}",
                        {{"socket", context.socket_path}}),
                    see_why_and_start(context)};
        }
        return {Problem::SocketMissing,
                trf("the helper service is {state} but its socket {socket} is missing",
                    {{"state", *state}, {"socket", context.socket_path}}),
                then({{tr("See why"), SYSTEMCTL_STATUS}}, restart_steps(context))};
    }
    return {};
}

Advice exchange_advice(const Context& context, const Surroundings& surroundings, const ApiExchange& exchange) {
    using Outcome = ApiExchange::Outcome;
    switch (exchange.outcome) {
    case Outcome::Replied: return {};
    case Outcome::ConnectFailed:
        if (exchange.os_error == ECONNREFUSED || exchange.os_error == ENOENT) {
            return {Problem::ServiceNotRunning,
                    trf("nothing answers at {socket} ({detail})",
                        {{"socket", context.socket_path}, {"detail", exchange.detail}}),
                    see_why_and_start(context)};
        }
        return {Problem::Unreachable,
                trf("cannot connect to the helper at {socket}: {detail}",
                    {{"socket", context.socket_path}, {"detail", exchange.detail}}),
                {{tr("See how the service fares"), SYSTEMCTL_STATUS}}};
    case Outcome::ListenerNotRoot:
        return {Problem::ListenerNotRoot,
                trf("what listens at {socket} is not the helper: {detail}; nothing was sent to it",
                    {{"socket", context.socket_path}, {"detail", exchange.detail}}),
                {{tr("See how the service fares"), SYSTEMCTL_STATUS}}};
    case Outcome::NoReply:
        // The unit names this user, so the service that runs must have been started for another.
        if (surroundings.registration.owner_uid == context.uid) {
            return {Problem::NoReply,
                    trf("the helper closed the connection without a reply: the service that runs serves another "
                        "user than you ({you}), although its unit now names you",
                        {{"you", me(context)}}),
                    restart_steps(context)};
        }
        return {Problem::NoReply,
                trf("the helper closed the connection without a reply: it serves another user than you ({you})",
                    {{"you", me(context)}}),
                {{tr("See whom it is registered for"), "vantrel-helperctl status"}}};
    case Outcome::TimedOut:
        return {Problem::TimedOut,
                trf("{detail} (within {limit})",
                    {{"detail", exchange.detail}, {"limit", describe_limit(context.api_limit)}}),
                {{tr("See how the service fares"), SYSTEMCTL_STATUS}}};
    case Outcome::BadReply:
        return {Problem::BadReply,
                trf("the helper's reply could not be read: {detail}", {{"detail", exchange.detail}}),
                {}};
    }
    return {};
}

// For a request that got no reply. The surroundings usually explain more than the failed exchange:
// if the service is "failed", that is reported rather than the refused connection it caused.
Advice failed_exchange_advice(const Context& context, const Surroundings& surroundings, const ApiExchange& exchange) {
    if (exchange.outcome == ApiExchange::Outcome::Replied) {
        return {};
    }
    Advice advice = surroundings_advice(context, surroundings);
    // A helper that closed the connection runs and refuses this user: unless the unit names
    // whom it serves, that says more than what the unit file or systemd say. A listener that is
    // not root is not the helper at all, whatever the unit file says.
    const bool refused = exchange.outcome == ApiExchange::Outcome::NoReply;
    const bool impostor = exchange.outcome == ApiExchange::Outcome::ListenerNotRoot;
    // With no unit file and a NoReply, the exchange wins, since a helper evidently runs. With a
    // unit that names another user, RegisteredForOther stays, because it can say who that user is.
    // A TimedOut replaces the surroundings' advice only when that found no problem.
    if (advice.problem == Problem::None || impostor || (refused && advice.problem != Problem::RegisteredForOther)) {
        advice = exchange_advice(context, surroundings, exchange);
    }
    return advice;
}

std::vector<Step> stale_helper_steps(const Context& context) {
    return then(restart_steps(context, tr("If the package was just upgraded, restart the service")),
                {{tr("Otherwise reinstall the package and register again"), "vantrel-helperctl setup"}});
}

PingVerdict judge_ping(const Context& context, const ApiReply& reply, const std::string& digest, DigestSource source) {
    PingVerdict verdict;
    verdict.protocol = reply.protocol;
    const std::optional<ErrorReply> error = parse_error_reply(reply.body);
    if (reply.status == 200) {
        verdict.helper_path = reply.body;
    } else if (reply.status == 409 && error && error->code == CORE_DIGEST_MISMATCH) {
        if (source == DigestSource::Given) {
            verdict.advice = {
                Problem::CoreMismatch,
                trf("the helper refused the Core digest {digest}: it starts only the one Core it was built with",
                    {{"digest", digest}}),
                {{tr("Leave out the digest to check the Core this program knows"), "vantrel-helperctl ping"}}};
        } else {
            verdict.advice = {
                Problem::CoreMismatch,
                trf("the helper does not accept the Core this vantrel-helperctl knows (SHA-256 {digest}): the "
                    "helper that runs was built for another Core, so the two come from different builds or "
                    "versions, and the desktop application would be refused as well",
                    {{"digest", digest}}),
                stale_helper_steps(context)};
        }
        return verdict;
    } else if (reply.status == 409) {
        verdict.advice = {Problem::CoreUnavailable,
                          trf("the helper cannot use its Core: {reply}", {{"reply", reply.body}}),
                          {{tr("Reinstall the package: the Core, VantrelCore, lies beside the helper"), ""}}};
        return verdict;
    } else {
        verdict.advice = {Problem::HelperError,
                          trf("the helper answered the ping with {status} {reply}",
                              {{"status", std::to_string(reply.status)}, {"reply", describe_error_reply(reply)}}),
                          {}};
        return verdict;
    }
    if (reply.protocol != PROTOCOL_VERSION) {
        verdict.advice = {Problem::ProtocolMismatch,
                          trf("the helper speaks protocol {theirs}, this vantrel-helperctl protocol {ours}",
                              {{"theirs", reply.protocol.value_or(tr("(none)"))}, {"ours", PROTOCOL_VERSION}}),
                          restart_steps(context, tr("Install matching versions: reinstall the package, then "
                                                    "restart the service"))};
    }
    return verdict;
}

// Reports one problem, the earliest cause. Root is checked first, because root is refused however
// healthy the service is. ping and verdict may be empty when no ping was made or none could be
// judged.
Advice first_problem(const Context& context, const Surroundings& surroundings, const std::optional<ApiExchange>& ping,
                     const std::optional<PingVerdict>& verdict) {
    if (context.uid == 0) {
        return run_as_root_advice(surroundings.registration);
    }
    Advice advice = surroundings_advice(context, surroundings);
    // A listener that is not root overrides what the surroundings say, as it is not the helper.
    // Otherwise the ping counts only if they found nothing; a Replied ping then yields None and
    // leaves the decision to the verdict below.
    if (ping && (advice.problem == Problem::None || ping->outcome == ApiExchange::Outcome::ListenerNotRoot)) {
        advice = exchange_advice(context, surroundings, *ping);
    }
    if (advice.problem == Problem::None && verdict) {
        advice = verdict->advice;
    }
    return advice;
}

// Gives "code: message" when the body parses as an error reply and the raw body otherwise, so that
// an unexpected answer still reaches the user.
std::string describe_error_reply(const ApiReply& reply) {
    if (auto error = parse_error_reply(reply.body)) {
        return error->code + ": " + error->message;
    }
    return reply.body;
}

} // namespace vantrel::client
