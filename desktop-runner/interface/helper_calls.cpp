#include "helper_calls.hpp"

#include "client/requests.hpp"
#include "client/status.hpp"

namespace vantrel::interface {

namespace {

client::Context within(const client::Context& context, std::chrono::milliseconds limit) {
    client::Context limited = context;
    limited.api_limit = limit;
    return limited;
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
        // The command worth copying is the one that needs an administrator (or the other user):
        // the user can run the others, such as a look at the service, from the steps as they are.
        for (const client::Step& step : report.next) {
            if (step.command.starts_with("sudo ") || step.command.starts_with("pkexec ")) {
                readiness.command = step.command;
                break;
            }
        }
        break;
    }
    readiness.sentence = report.sentence;
    for (const client::Step& step : report.next) {
        readiness.next.push_back(client::step_line(step));
    }
    return readiness;
}

LogsOutcome fetch_logs(const client::Context& context) {
    client::LogsResult got = client::fetch_logs(within(context, LOGS_LIMIT));
    if (got.advice.problem != client::Problem::None) {
        return {std::nullopt, got.advice.cause};
    }
    return {std::move(got.lines), {}};
}

StartOutcome start_core(const client::Context& context, const std::string& control_socket,
                        const std::string& session_id) {
    const client::StartResult got = client::start_core(within(context, START_LIMIT), control_socket, session_id);
    if (got.advice.problem != client::Problem::None || !got.started) {
        return {std::nullopt, got.advice.cause};
    }
    return {static_cast<pid_t>(got.started->pid), {}};
}

StopOutcome stop_core(const client::Context& context, const std::string& session_id) {
    const client::StopResult got = client::stop_core(within(context, STOP_LIMIT), session_id);
    if (got.advice.problem != client::Problem::None) {
        return {false, got.advice.cause};
    }
    return {true, {}};
}

} // namespace vantrel::interface
