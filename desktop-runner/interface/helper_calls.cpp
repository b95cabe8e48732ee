#include "helper_calls.hpp"

#include "base/translation.hpp"

#include <exception>

#include "client/requests.hpp"
#include "client/status.hpp"

namespace vantrel::interface {

namespace {

// Changes a copy, so the caller's context keeps its limit for the next call. Only api_limit is
// replaced; systemctl_limit stays as it was.
client::Context within(const client::Context& context, std::chrono::milliseconds limit) {
    client::Context limited = context;
    limited.api_limit = limit;
    return limited;
}

// These calls run at the top of a worker thread, so nothing may escape them: a failure that the
// library throws (out of memory, say) becomes the call's own failure, said in words.
template <class Call, class Failed>
auto guarded(Call call, Failed failed) -> decltype(call()) {
    try {
        return call();
    } catch (const std::exception& error) {
        return failed(std::string(error.what()));
    } catch (...) {
        return failed(std::string("unknown failure"));
    }
}

Readiness readiness_of(const client::Context& context) {
    const client::HelperStatus status = client::gather_status(context);
    const client::ReadinessReport report = client::readiness_report(status);
    Readiness readiness;
    switch (report.readiness) {
    case client::Readiness::Ready: readiness.kind = Readiness::Kind::Ready; break;
    case client::Readiness::NotRegistered: readiness.kind = Readiness::Kind::NotSetUp; break;
    default:
        switch (report.readiness) {
        case client::Readiness::RegisteredForOther: readiness.kind = Readiness::Kind::OtherUser; break;
        case client::Readiness::ServiceNotRunning: readiness.kind = Readiness::Kind::ServiceStopped; break;
        case client::Readiness::OtherBuild: readiness.kind = Readiness::Kind::OtherBuild; break;
        case client::Readiness::RunAsRoot: readiness.kind = Readiness::Kind::AsRoot; break;
        default: readiness.kind = Readiness::Kind::Unavailable; break;
        }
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

} // namespace

client::Context window_context(const std::string& helper_socket) {
    client::Context context = client::own_context(helper_socket);
    context.api_limit = CHECK_LIMIT;
    context.systemctl_limit = CHECK_LIMIT;
    return context;
}

Readiness check_readiness(const client::Context& context) {
    return guarded([&] { return readiness_of(context); },
                   [](const std::string& what) {
                       Readiness failed;
                       failed.kind = Readiness::Kind::Unavailable;
                       failed.sentence = trf("vantrel-helper could not be checked: {error}", {{"error", what}});
                       return failed;
                   });
}

LogsOutcome fetch_logs(const client::Context& context) {
    return guarded(
        [&]() -> LogsOutcome {
            client::LogsResult got = client::fetch_logs(within(context, LOGS_LIMIT));
            if (got.advice.problem != client::Problem::None) {
                return {std::nullopt, got.advice.cause};
            }
            return {std::move(got.lines), {}};
        },
        [](const std::string& what) {
            return LogsOutcome{std::nullopt, what};
        });
}

StartOutcome start_core(const client::Context& context, const std::string& control_socket,
                        const std::string& session_id) {
    return guarded(
        [&]() -> StartOutcome {
            const client::StartResult got =
                client::start_core(within(context, START_LIMIT), control_socket, session_id);
            // Both tests are needed: started is dereferenced below, so an answer that names no
            // problem but carries no started Core must also take the failure path.
            if (got.advice.problem != client::Problem::None || !got.started) {
                return {std::nullopt, got.advice.cause};
            }
            return {static_cast<pid_t>(got.started->pid), {}};
        },
        [](const std::string& what) {
            return StartOutcome{std::nullopt, what};
        });
}

StopOutcome stop_core(const client::Context& context, const std::string& session_id) {
    return guarded(
        [&]() -> StopOutcome {
            const client::StopResult got = client::stop_core(within(context, STOP_LIMIT), session_id);
            if (got.advice.problem != client::Problem::None) {
                return {false, got.advice.cause};
            }
            return {true, {}};
        },
        [](const std::string& what) {
            return StopOutcome{false, what};
        });
}

} // namespace vantrel::interface
