#include "helper_calls.hpp"

#include <boost/json/serialize.hpp>

#include "client/log_follow.hpp"
#include "client/program.hpp"
#include "client/protocol.hpp"
#include "client/status.hpp"

namespace vantrel::interface {

namespace {

// Why a request got no usable reply, in the diagnosis's words.
std::string failure_text(const client::Context& context, const client::ApiExchange& exchange) {
    const client::Surroundings surroundings = client::look_around(context);
    const client::Advice advice = client::failed_exchange_advice(context, surroundings, exchange);
    return advice.cause.empty() ? exchange.detail : advice.cause;
}

std::string refusal_text(const client::ApiReply& reply) {
    if (auto error = client::parse_error_reply(reply.body)) {
        return error->message + " (" + error->code + ")";
    }
    return "HTTP " + std::to_string(reply.status) + " " + reply.body;
}

} // namespace

client::Context window_context(const std::string& helper_socket) {
    client::Context context = client::own_context(helper_socket);
    context.api_limit = CHECK_LIMIT;
    context.systemctl_limit = CHECK_LIMIT;
    return context;
}

Readiness check_readiness(const client::Context& context) {
    const client::HelperStatus status = client::gather_status(context);
    const client::ReadinessReport report = client::readiness_report(status);
    Readiness readiness;
    switch (report.readiness) {
    case client::Readiness::Ready:
        readiness.kind = Readiness::Kind::Ready;
        break;
    case client::Readiness::NotRegistered:
        readiness.kind = Readiness::Kind::NotSetUp;
        break;
    default:
        readiness.kind = Readiness::Kind::Unavailable;
        readiness.command = report.command;
        break;
    }
    readiness.sentence = report.sentence;
    for (const client::Step& step : report.next) {
        readiness.next.push_back(client::step_line(step));
    }
    return readiness;
}

LogsOutcome fetch_logs(const client::Context& context) {
    client::Context asking = context;
    asking.api_limit = LOGS_LIMIT;
    const client::ApiExchange got =
        client::exchange(asking.socket_path, {client::ApiRequest::Method::Get, std::string(client::LOGS_PATH), {}},
                         asking.api_limit);
    if (got.outcome != client::ApiExchange::Outcome::Replied) {
        return {std::nullopt, got.detail};
    }
    if (got.reply.status != 200) {
        return {std::nullopt, refusal_text(got.reply)};
    }
    return {client::split_log(got.reply.body), {}};
}

StartOutcome start_core(const client::Context& context, const std::string& control_socket,
                        const std::string& session_id) {
    const std::string body =
        boost::json::serialize(boost::json::object{{"address", control_socket}, {"sessionId", session_id}});
    const client::ApiExchange got = client::exchange(
        context.socket_path, {client::ApiRequest::Method::Post, std::string(client::START_PATH), body}, START_LIMIT);
    if (got.outcome != client::ApiExchange::Outcome::Replied) {
        return {std::nullopt, failure_text(context, got)};
    }
    if (got.reply.status != 200) {
        return {std::nullopt, "the helper could not start the Core: " + refusal_text(got.reply)};
    }
    const auto reply = client::parse_start_reply(got.reply.body);
    if (!reply || reply->session_id != session_id) {
        return {std::nullopt, "the helper's reply to the start could not be read: " + got.reply.body};
    }
    return {static_cast<pid_t>(reply->pid), {}};
}

StopOutcome stop_core(const client::Context& context, const std::string& session_id) {
    const std::string body = boost::json::serialize(boost::json::object{{"sessionId", session_id}});
    const client::ApiExchange got = client::exchange(
        context.socket_path, {client::ApiRequest::Method::Post, std::string(client::STOP_PATH), body}, STOP_LIMIT);
    if (got.outcome != client::ApiExchange::Outcome::Replied) {
        return {false, failure_text(context, got)};
    }
    const auto reply = client::parse_stop_reply(got.reply.body);
    if (got.reply.status == 409 && reply && reply->reason == client::STOP_SESSION_MISMATCH) {
        return {false, "the Core that runs belongs to another session, so nothing was stopped"};
    }
    if (got.reply.status != 200 || !reply) {
        return {false, "the helper could not stop the Core: " + refusal_text(got.reply)};
    }
    return {true, {}};
}

} // namespace vantrel::interface
