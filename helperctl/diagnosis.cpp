/*
 * Turns what can be observed of the helper into an Advice, which holds a problem, its cause and
 * the next steps, and is empty when nothing is wrong. The functions follow the course of a
 * request: the registration, service state and socket are gathered first and searched for a
 * problem, then a failed exchange is explained, or the reply to a ping is judged. They keep no
 * state between calls; the facts travel in the arguments, so a caller has to look around before
 * asking for advice that depends on it.
 */
#include "diagnosis.hpp"

#include <boost/json/parse.hpp>
#include <sys/stat.h>

#include "base/system.hpp"
#include "package_facts.hpp"
#include "service/hub/responses.hpp"

namespace vantrel::ctl {

namespace {

const std::string INSTALL = "pkexec " + std::string(PACKAGED_HELPER) + " install";
constexpr const char* SYSTEMCTL_STATUS = "systemctl status vantrel-helper";

std::string me(const Context& context) { return describe_user_in_parentheses(context.uid); }

// The executable named by the registration comes first, as it may be another copy than the
// packaged one; the packaged path serves when none is named.
std::string uninstall_command(const Registration& registration) {
    return "pkexec " + registration.executable.value_or(PACKAGED_HELPER) + " uninstall";
}

// Gives a code only if the body is a JSON object with a string under "code"; plain text, an array
// or {"code":5} gives nothing. This form of parse reports bad input through `ec` instead of
// throwing, so a plain-text body is an ordinary case.
std::optional<std::string> error_code(const ApiReply& reply) {
    boost::system::error_code ec;
    auto parsed = boost::json::parse(reply.body, ec);
    if (ec || !parsed.is_object()) {
        return std::nullopt;
    }
    const auto* code = parsed.as_object().if_contains("code");
    return code && code->is_string() ? std::optional<std::string>(code->as_string()) : std::nullopt;
}

} // namespace

Surroundings look_around(const Context& context) {
    Surroundings surroundings;
    surroundings.registration = read_registration();
    surroundings.service = service_state(surroundings.service_unknown);
    const Result<struct stat> status = sys::stat(context.socket_path);
    // A failed stat and a path that holds something other than a socket both count as no socket.
    surroundings.socket_present = status && S_ISSOCK(status->st_mode);
    return surroundings;
}

// Needs no surroundings, because root is turned away whatever they show. Callers should test for
// root first, or surroundings_advice could tell root that the helper is registered for another
// user.
Advice run_as_root_advice() {
    return {Problem::RunAsRoot,
            "you are root, but the helper serves only the desktop user it is registered for, "
            "never root",
            {"Run it from the desktop user's own session, without sudo or pkexec.",
             "Register the helper from there too: " + INSTALL}};
}

// The checks go from cause to effect: without a registration there is no service, and without a
// running service no socket. Reporting the first failure keeps the user from chasing its
// consequences, so the order matters.
Advice surroundings_advice(const Context& context, const Surroundings& surroundings) {
    const Registration& registration = surroundings.registration;
    switch (registration.state) {
    case Registration::State::Absent:
        return {Problem::NotRegistered,
                std::string("the helper service is not registered (there is no ") + UNIT_FILE + ")",
                {"Register it for yourself, from your own desktop session: " + INSTALL}};
    case Registration::State::Unreadable:
        return {Problem::RegistrationUnreadable,
                std::string("cannot read ") + UNIT_FILE + ": " + registration.error,
                {std::string("See what systemd makes of it: ") + SYSTEMCTL_STATUS}};
    case Registration::State::Present:
        break;
    }
    // An empty owner never equals a UID, so a unit that names no user ends here too.
    if (registration.owner_uid != context.uid) {
        std::string owner = registration.owner_uid ? describe_user(*registration.owner_uid) : "nobody it names";
        // This name opens the first step below and needs a form for each case: the account name,
        // "UID 1001" if that UID has no account, or "Its user" if the unit names nobody.
        std::string owner_name = registration.owner_uid
                                     ? user_name(*registration.owner_uid).value_or("UID " + std::to_string(*registration.owner_uid))
                                     : "Its user";
        return {Problem::RegisteredForOther,
                "the helper service is registered for another user, " + owner +
                    ", and serves only that user, not you (" + me(context) + ")",
                {owner_name + ", or any administrator, can remove the registration: " + uninstall_command(registration),
                 "Then register it for yourself: " + INSTALL}};
    }
    const auto& state = surroundings.service;
    // Only a known state can fail here: "inactive" or "failed" does, while a service that is still
    // starting passes and is judged by its socket. An unknown state passes too, because failing to
    // ask systemd proves nothing about the helper.
    if (state && *state != "active" && *state != "reloading" && *state != "activating") {
        return {Problem::ServiceNotRunning,
                "the helper service is registered for you but is not running (systemd says: " + *state + ")",
                {std::string("See why: ") + SYSTEMCTL_STATUS, "Start it: sudo systemctl start vantrel-helper"}};
    }
    if (!surroundings.socket_present) {
        // Without a state from systemd the missing socket is the only evidence, hence the careful
        // wording and the advice to start the service. With one, the service is up but lacks its
        // socket, so a restart is advised.
        if (!state) {
            return {Problem::ServiceNotRunning,
                    "the helper service is registered for you but does not seem to run: there is no socket at " +
                        context.socket_path,
                    {std::string("See why: ") + SYSTEMCTL_STATUS, "Start it: sudo systemctl start vantrel-helper"}};
        }
        return {Problem::SocketMissing,
                "the helper service is " + *state + " but its socket " + context.socket_path + " is missing",
                {std::string("See why: ") + SYSTEMCTL_STATUS, "Restart it: sudo systemctl restart vantrel-helper"}};
    }
    return {};
}

Advice exchange_advice(const Context& context, const Surroundings& surroundings, const ApiExchange& exchange) {
    using Outcome = ApiExchange::Outcome;
    switch (exchange.outcome) {
    case Outcome::Replied:
        return {};
    case Outcome::ConnectFailed:
        // ECONNREFUSED means a socket file with nobody listening and ENOENT no file at all, so
        // both point to a stopped service. Other errors, such as EACCES, do not show that, and are
        // reported as they are.
        if (exchange.os_error == ECONNREFUSED || exchange.os_error == ENOENT) {
            return {Problem::ServiceNotRunning,
                    "nothing answers at " + context.socket_path + " (" + exchange.detail + ")",
                    {std::string("See why: ") + SYSTEMCTL_STATUS, "Start it: sudo systemctl start vantrel-helper"}};
        }
        return {Problem::Unreachable, "cannot connect to the helper at " + context.socket_path + ": " + exchange.detail,
                {std::string("See how the service fares: ") + SYSTEMCTL_STATUS}};
    case Outcome::NoReply:
        // The unit names this user, so the service that runs must have been started for another.
        if (surroundings.registration.owner_uid == context.uid) {
            return {Problem::NoReply,
                    "the helper closed the connection without a reply: the service that runs serves another user "
                    "than you (" + me(context) + "), although its unit now names you",
                    {"Restart it: sudo systemctl restart vantrel-helper"}};
        }
        // The registration does not name this user here, so the step leads to the command that
        // shows whom it does name.
        return {Problem::NoReply,
                "the helper closed the connection without a reply: it serves another user than you (" +
                    me(context) + ")",
                {"See whom it is registered for: vantrel-helperctl status"}};
    case Outcome::TimedOut:
        // count() gives the bare number in the constant's own unit, so that unit has to be seconds
        // for this sentence to be true.
        return {Problem::TimedOut, exchange.detail + " (within " + std::to_string(API_TIME_LIMIT.count()) + " seconds)",
                {std::string("See how the service fares: ") + SYSTEMCTL_STATUS}};
    case Outcome::BadReply:
        return {Problem::BadReply, "the helper's reply could not be read: " + exchange.detail, {}};
    }
    // The switch has no default, so a compiler can warn about an outcome it leaves out; such an
    // outcome would end here as an empty advice, which reads as success.
    return {};
}

// The status is judged before the protocol: only a 200 gets as far as the protocol check, and
// every other status returns with its own advice. A 200 with a different protocol therefore yields
// both a helper path and a ProtocolMismatch, so callers must tell success by the advice, not by
// the path.
PingVerdict judge_ping(const ApiReply& reply, const std::string& digest, DigestSource source) {
    PingVerdict verdict;
    verdict.protocol = reply.protocol;
    if (reply.status == 200) {
        verdict.helper_path = reply.body;
    } else if (reply.status == 409 && error_code(reply) == "coreSha256Mismatch") {
        // A 409 has two meanings, a refused digest or a Core the helper cannot use, and only the
        // error code separates them. This case must stay ahead of the plain 409 below, which would
        // otherwise take it in.
        if (source == DigestSource::Given) {
            verdict.advice = {Problem::CoreMismatch,
                              "the helper refused the Core digest " + digest +
                                  ": it starts only the one Core it was built with",
                              {"Leave out the digest to check the Core this program knows: vantrel-helperctl ping"}};
        } else {
            verdict.advice = {
                Problem::CoreMismatch,
                "the helper does not accept the Core this vantrel-helperctl knows (SHA-256 " + digest +
                    "): the helper that runs was built for another Core, so the two come from different builds or "
                    "versions, and the desktop application would be refused as well",
                {"If the package was just upgraded, restart the service: sudo systemctl restart vantrel-helper",
                 "Otherwise reinstall the package and register again: " + INSTALL}};
        }
        return verdict;
    } else if (reply.status == 409) {
        verdict.advice = {Problem::CoreUnavailable, "the helper cannot use its Core: " + reply.body,
                          {"Reinstall the package: the Core, VantrelCore, lies beside the helper"}};
        return verdict;
    } else {
        verdict.advice = {Problem::HelperError,
                          "the helper answered the ping with " + std::to_string(reply.status) + " " +
                              describe_error_reply(reply),
                          {}};
        return verdict;
    }
    // The protocol is optional and an empty one equals nothing, so a reply that states none is a
    // mismatch as well, shown as "(none)".
    if (reply.protocol != PROTOCOL_VERSION) {
        verdict.advice = {Problem::ProtocolMismatch,
                          "the helper speaks protocol " + reply.protocol.value_or("(none)") +
                              ", this vantrel-helperctl protocol " + std::string(PROTOCOL_VERSION),
                          {"Install matching versions: reinstall the package, then restart the service: sudo "
                           "systemctl restart vantrel-helper"}};
    }
    return verdict;
}

// Joins the two only when both are strings: {"code":"busy","message":"try later"} becomes "busy:
// try later". Anything else, an empty body included, is returned unchanged.
std::string describe_error_reply(const ApiReply& reply) {
    boost::system::error_code ec;
    auto parsed = boost::json::parse(reply.body, ec);
    if (!ec && parsed.is_object()) {
        const auto* code = parsed.as_object().if_contains("code");
        const auto* message = parsed.as_object().if_contains("message");
        if (code && message && code->is_string() && message->is_string()) {
            return std::string(code->as_string()) + ": " + std::string(message->as_string());
        }
    }
    return reply.body;
}

} // namespace vantrel::ctl
