#include "client/diagnosis.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "base/system.hpp"
#include "client/package_facts.hpp"
#include "client/program.hpp"
#include "protocol/core_digest.hpp"
#include "protocol/protocol.hpp"

namespace vantrel::client {

namespace {

constexpr const char* SYSTEMCTL_STATUS = "systemctl status vantrel-helper";

std::string me(const Context& context) { return describe_user_in_parentheses(context.uid); }

std::string helper_of(const Registration& registration) {
    return registration.executable.value_or(std::string(packaged_helper()));
}

std::vector<Step> uninstall_steps(const Context& context, const Registration& registration, const std::string& text) {
    return root_steps(context.root_tools, RootFor::Helper, text, helper_of(registration) + " uninstall");
}

std::vector<Step> see_why_and_start(const Context& context) {
    std::vector<Step> steps{{"See why", SYSTEMCTL_STATUS}};
    for (Step& step : root_steps(context.root_tools, RootFor::Other, "Start it", "systemctl start vantrel-helper")) {
        steps.push_back(std::move(step));
    }
    return steps;
}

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
    return root_steps(context.root_tools, RootFor::Other, text, "systemctl restart vantrel-helper");
}

Surroundings look_around(const Context& context) {
    Surroundings surroundings;
    surroundings.registration = read_registration();
    surroundings.service = service_state(surroundings.service_unknown, context.systemctl_limit);
    const Result<struct stat> status = sys::stat(context.socket_path);
    surroundings.socket_present = status && S_ISSOCK(status->st_mode);
    return surroundings;
}

Advice run_as_root_advice(const Registration& registration) {
    std::vector<Step> next{{"Run it from the desktop user's own session, without sudo or pkexec.", ""}};
    if (registration.state == Registration::State::Present && registration.owner_uid) {
        return {Problem::RunAsRoot,
                "you are root, and the helper serves only the user it is registered for, " +
                    describe_user(*registration.owner_uid) + ", never root",
                std::move(next)};
    }
    if (registration.state == Registration::State::Present) {
        return {Problem::RunAsRoot, "you are root, and the helper never serves root", std::move(next)};
    }
    return {Problem::RunAsRoot,
            "you are root, but the helper serves only the desktop user it is registered for, never root",
            then(std::move(next), {{"Register the helper from there too", "vantrel-helperctl setup"}})};
}

Advice surroundings_advice(const Context& context, const Surroundings& surroundings) {
    const Registration& registration = surroundings.registration;
    switch (registration.state) {
    case Registration::State::Absent:
        return {Problem::NotRegistered,
                "the helper service is not registered (there is no " + std::string(UNIT_FILE_PATH) + ")",
                then({{"Register it for yourself, from your own desktop session", "vantrel-helperctl setup"}},
                     install_steps(context, "Or register it directly"))};
    case Registration::State::Unreadable:
        return {Problem::RegistrationUnreadable,
                "cannot read " + std::string(UNIT_FILE_PATH) + ": " + registration.error,
                {{"See what systemd makes of it", SYSTEMCTL_STATUS}}};
    case Registration::State::Present: break;
    }
    if (registration.owner_uid != context.uid) {
        std::string owner = registration.owner_uid ? describe_user(*registration.owner_uid) : "nobody it names";
        std::string owner_name =
            registration.owner_uid
                ? user_name(*registration.owner_uid).value_or("UID " + std::to_string(*registration.owner_uid))
                : "Its user";
        return {Problem::RegisteredForOther,
                "the helper service is registered for another user, " + owner +
                    ", and serves only that user, not you (" + me(context) + ")",
                then(uninstall_steps(context, registration,
                                     owner_name + ", or any administrator, can remove the registration"),
                     {{"Then register it for yourself", "vantrel-helperctl setup"}})};
    }
    const auto& state = surroundings.service;
    if (state && *state != "active" && *state != "reloading" && *state != "activating") {
        return {Problem::ServiceNotRunning,
                "the helper service is registered for you but is not running (systemd says: " + *state + ")",
                see_why_and_start(context)};
    }
    if (!surroundings.socket_present) {
        if (!state) {
            return {Problem::ServiceNotRunning,
                    "the helper service is registered for you but does not seem to run: there is no socket at " +
                        context.socket_path,
                    see_why_and_start(context)};
        }
        return {Problem::SocketMissing,
                "the helper service is " + *state + " but its socket " + context.socket_path + " is missing",
                then({{"See why", SYSTEMCTL_STATUS}}, restart_steps(context))};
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
                    "nothing answers at " + context.socket_path + " (" + exchange.detail + ")",
                    see_why_and_start(context)};
        }
        return {Problem::Unreachable,
                "cannot connect to the helper at " + context.socket_path + ": " + exchange.detail,
                {{"See how the service fares", SYSTEMCTL_STATUS}}};
    case Outcome::ListenerNotRoot:
        return {Problem::ListenerNotRoot,
                "what listens at " + context.socket_path + " is not the helper: " + exchange.detail +
                    "; nothing was sent to it",
                {{"See how the service fares", SYSTEMCTL_STATUS}}};
    case Outcome::NoReply:
        // The unit names this user, so the service that runs must have been started for another.
        if (surroundings.registration.owner_uid == context.uid) {
            return {Problem::NoReply,
                    "the helper closed the connection without a reply: the service that runs serves another user "
                    "than you (" +
                        me(context) + "), although its unit now names you",
                    restart_steps(context)};
        }
        return {Problem::NoReply,
                "the helper closed the connection without a reply: it serves another user than you (" + me(context) +
                    ")",
                {{"See whom it is registered for", "vantrel-helperctl status"}}};
    case Outcome::TimedOut:
        return {Problem::TimedOut,
                exchange.detail + " (within " + describe_limit(context.api_limit) + ")",
                {{"See how the service fares", SYSTEMCTL_STATUS}}};
    case Outcome::BadReply: return {Problem::BadReply, "the helper's reply could not be read: " + exchange.detail, {}};
    }
    return {};
}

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
    if (advice.problem == Problem::None || impostor || (refused && advice.problem != Problem::RegisteredForOther)) {
        advice = exchange_advice(context, surroundings, exchange);
    }
    return advice;
}

std::vector<Step> stale_helper_steps(const Context& context) {
    return then(restart_steps(context, "If the package was just upgraded, restart the service"),
                {{"Otherwise reinstall the package and register again", "vantrel-helperctl setup"}});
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
                "the helper refused the Core digest " + digest + ": it starts only the one Core it was built with",
                {{"Leave out the digest to check the Core this program knows", "vantrel-helperctl ping"}}};
        } else {
            verdict.advice = {
                Problem::CoreMismatch,
                "the helper does not accept the Core this vantrel-helperctl knows (SHA-256 " + digest +
                    "): the helper that runs was built for another Core, so the two come from different builds or "
                    "versions, and the desktop application would be refused as well",
                stale_helper_steps(context)};
        }
        return verdict;
    } else if (reply.status == 409) {
        verdict.advice = {Problem::CoreUnavailable,
                          "the helper cannot use its Core: " + reply.body,
                          {{"Reinstall the package: the Core, VantrelCore, lies beside the helper", ""}}};
        return verdict;
    } else {
        verdict.advice = {Problem::HelperError,
                          "the helper answered the ping with " + std::to_string(reply.status) + " " +
                              describe_error_reply(reply),
                          {}};
        return verdict;
    }
    if (reply.protocol != PROTOCOL_VERSION) {
        verdict.advice = {Problem::ProtocolMismatch,
                          "the helper speaks protocol " + reply.protocol.value_or("(none)") +
                              ", this vantrel-helperctl protocol " + std::string(PROTOCOL_VERSION),
                          restart_steps(context, "Install matching versions: reinstall the package, then "
                                                 "restart the service")};
    }
    return verdict;
}

Advice first_problem(const Context& context, const Surroundings& surroundings, const std::optional<ApiExchange>& ping,
                     const std::optional<PingVerdict>& verdict) {
    if (context.uid == 0) {
        return run_as_root_advice(surroundings.registration);
    }
    Advice advice = surroundings_advice(context, surroundings);
    if (ping && (advice.problem == Problem::None || ping->outcome == ApiExchange::Outcome::ListenerNotRoot)) {
        advice = exchange_advice(context, surroundings, *ping);
    }
    if (advice.problem == Problem::None && verdict) {
        advice = verdict->advice;
    }
    return advice;
}

std::string describe_error_reply(const ApiReply& reply) {
    if (auto error = parse_error_reply(reply.body)) {
        return error->code + ": " + error->message;
    }
    return reply.body;
}

} // namespace vantrel::client
