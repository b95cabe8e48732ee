#include "client/requests.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <sys/stat.h>

#include "base/system.hpp"
#include "base/translation.hpp"
#include "protocol/control_protocol.hpp"
#include "client/log_follow.hpp"

namespace vantrel::client {

namespace {

namespace json = boost::json;

// The reply could not be read as the record a success carries.
Advice unreadable_reply(const ApiReply& reply) {
    return {Problem::BadReply, trf("the helper's reply could not be read: {detail}", {{"detail", reply.body}}), {}};
}

// The control socket must be there, and be a socket of the user who asks: the helper refuses
// anything else, and the Core speaks only to a listener of its own user. The name is not
// followed, as the helper does not follow it either.
Advice check_control_socket(const Context& context, const std::string& address) {
    const Result<struct stat> found = sys::lstat(address);
    if (!found) {
        return {Problem::InvalidArgument,
                trf("the control socket {socket} cannot be used: {error}; it must be a socket of yours that exists "
                    "before the Core is started",
                    {{"socket", address}, {"error", found.error().message()}}),
                {}};
    }
    if (!S_ISSOCK(found->st_mode)) {
        return {
            Problem::InvalidArgument, trf("the control socket {socket} is not a socket", {{"socket", address}}), {}};
    }
    if (found->st_uid != context.uid) {
        return {Problem::InvalidArgument,
                trf("the control socket {socket} belongs to {owner}, not to you ({you}); it must be yours",
                    {{"socket", address},
                     {"owner", describe_user(found->st_uid)},
                     {"you", describe_user_in_parentheses(context.uid)}}),
                {}};
    }
    return {};
}

// How to stop a Core of another session than `given`: with the session a client remembers, or,
// when none is known, by restarting the service, which ends whatever Core it runs.
std::vector<Step> other_session_steps(const Context& context, const std::string& given) {
    if (context.remembered_session && *context.remembered_session != given) {
        return {{trf("Stop the session that was started here ({session})", {{"session", *context.remembered_session}}),
                 "vantrel-helperctl stop"}};
    }
    return restart_steps(context, tr("No session that was started here is known; to end the running Core anyway, "
                                     "restart the service"));
}

} // namespace

Advice check_start_arguments(const Context&, const std::string& address, const std::string& session_id) {
    if (!is_control_address(address)) {
        return {Problem::InvalidArgument,
                trf("the control socket address '{address}' is not /tmp/QuorvexSocket_N.sock with N of 1 to 10 digits",
                    {{"address", address}}),
                {}};
    }
    return check_session_id(session_id);
}

Advice check_session_id(const std::string& session_id) {
    if (!is_session_id(session_id)) {
        return {Problem::InvalidArgument,
                trf("the session ID '{session}' is not 32 lower-case hexadecimal digits", {{"session", session_id}}),
                {}};
    }
    return {};
}

Advice check_digest(const std::string& digest) {
    if (!is_core_digest(digest)) {
        return {Problem::InvalidArgument,
                trf("the Core digest '{digest}' is not a SHA-256 digest of 64 lower-case hexadecimal digits",
                    {{"digest", digest}}),
                {}};
    }
    return {};
}

RequestResult ask_helper(const Context& context, const ApiRequest& request) {
    RequestResult result;
    // The registration is read only to word the advice; root gets no exchange at all, and the
    // result has no reply.
    if (context.uid == 0) {
        result.advice = run_as_root_advice(read_registration());
        return result;
    }
    ApiExchange exchanged = exchange(context.socket_path, request, context.api_limit);
    if (exchanged.outcome == ApiExchange::Outcome::Replied) {
        result.reply = std::move(exchanged.reply);
    } else {
        // look_around runs only after a failed exchange, so a request that gets its reply does not
        // wait for the search for a cause.
        result.advice = failed_exchange_advice(context, look_around(context), exchanged);
    }
    return result;
}

Advice refusal_advice(const std::string& what, const ApiReply& reply, std::vector<Step> next) {
    return {Problem::HelperError, trf("{what}: {reply}", {{"what", what}, {"reply", describe_error_reply(reply)}}),
            std::move(next)};
}

PingResult ping_helper(const Context& context, const std::string& digest, DigestSource source) {
    PingResult result;
    // Only a digest given as such has its form checked here; one from another source goes into the
    // request target as it is.
    if (source == DigestSource::Given) {
        result.advice = check_digest(digest);
        if (result.advice.problem != Problem::None) {
            return result;
        }
    }
    // Assigning through the base part replaces advice and reply together and leaves the fields of
    // PingResult alone. The advice overwritten here is the one that said no problem. The start,
    // stop and log calls below fill their results in the same way.
    static_cast<RequestResult&>(result) = ask_helper(context, {ApiRequest::Method::Get, ping_target(digest), {}});
    if (!result.reply) {
        return result;
    }
    // judge_ping gets the reply whatever its status, so acceptance and refusal are both decided
    // there and its advice becomes the final one.
    PingVerdict verdict = judge_ping(context, *result.reply, digest, source);
    result.advice = std::move(verdict.advice);
    result.helper_path = std::move(verdict.helper_path);
    result.protocol = std::move(verdict.protocol);
    return result;
}

StartResult start_core(const Context& context, const std::string& address, const std::string& session_id) {
    StartResult result;
    result.advice = check_start_arguments(context, address, session_id);
    if (result.advice.problem == Problem::None && context.uid != 0) {
        result.advice = check_control_socket(context, address);
    }
    if (result.advice.problem != Problem::None) {
        return result;
    }
    const std::string body = json::serialize(json::object{{"address", address}, {"sessionId", session_id}});
    static_cast<RequestResult&>(result) =
        ask_helper(context, {ApiRequest::Method::Post, std::string(START_PATH), body});
    if (!result.reply) {
        return result;
    }
    if (result.reply->status != 200) {
        std::vector<Step> next;
        if (auto error = parse_error_reply(result.reply->body); error && error->code == CORE_VERIFICATION_FAILED) {
            next = stale_helper_steps(context);
        }
        result.advice = refusal_advice(
            trf("the helper could not start the Core with the control socket {socket}", {{"socket", address}}),
            *result.reply, std::move(next));
        return result;
    }
    result.started = parse_start_reply(result.reply->body);
    if (!result.started) {
        result.advice = unreadable_reply(*result.reply);
    }
    return result;
}

StopResult stop_core(const Context& context, const std::string& session_id) {
    StopResult result;
    result.advice = check_session_id(session_id);
    if (result.advice.problem != Problem::None) {
        return result;
    }
    const std::string body = json::serialize(json::object{{"sessionId", session_id}});
    static_cast<RequestResult&>(result) = ask_helper(context, {ApiRequest::Method::Post, std::string(STOP_PATH), body});
    if (!result.reply) {
        return result;
    }
    result.stop = parse_stop_reply(result.reply->body);
    const bool mismatch = result.stop && result.stop->reason == STOP_SESSION_MISMATCH;
    if (result.reply->status == 409 && mismatch) {
        result.advice = {Problem::HelperError,
                         tr("the Core that runs belongs to another session, so nothing was stopped"),
                         other_session_steps(context, session_id)};
    } else if (result.reply->status != 200) {
        result.advice = refusal_advice(tr("the helper could not stop the Core"), *result.reply);
        result.stop.reset();
    } else if (!result.stop) {
        result.advice = unreadable_reply(*result.reply);
    }
    return result;
}

LogsResult fetch_logs(const Context& context) {
    LogsResult result;
    static_cast<RequestResult&>(result) = ask_helper(context, {ApiRequest::Method::Get, std::string(LOGS_PATH), {}});
    if (!result.reply) {
        return result;
    }
    if (result.reply->status != 200) {
        result.advice = refusal_advice(tr("the helper could not give its log"), *result.reply);
        return result;
    }
    result.lines = split_log(result.reply->body);
    return result;
}

} // namespace vantrel::client
