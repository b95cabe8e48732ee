/*
 * Collects what can be learned of the helper into one status, then words it for the user.
 * gather_status looks at the local surroundings first, pings only if a socket is there, and asks
 * for the logs only if the ping was answered. The advice drawn from these findings decides both
 * the sentence and the report, so a status must be gathered before either is asked for.
 */
#include "client/status.hpp"

#include "base/translation.hpp"
#include "client/log_follow.hpp"
#include "protocol/protocol.hpp"

namespace vantrel::client {

HelperStatus gather_status(const Context& context) {
    HelperStatus status;
    status.context = context;
    status.surroundings = look_around(context);
    if (context.uid != 0 && status.surroundings.socket_present) {
        status.ping = exchange(context.socket_path, {ApiRequest::Method::Get, ping_target(context.core_sha256), {}},
                               context.api_limit);
        if (status.ping->outcome == ApiExchange::Outcome::Replied) {
            status.verdict = judge_ping(context, status.ping->reply, context.core_sha256, DigestSource::Built);
            // The PID comes from the ping, so without a reply core keeps its initial value.
            status.core = find_core_process(status.ping->helper_pid);
            auto logs =
                exchange(context.socket_path, {ApiRequest::Method::Get, std::string(LOGS_PATH), {}}, context.api_limit);
            // A failed log request leaves last_logs unset and cannot change the advice, which is
            // not given the logs.
            if (logs.outcome == ApiExchange::Outcome::Replied && logs.reply.status == 200) {
                auto lines = split_log(logs.reply.body);
                // Twelve lines start at index 7, three at 0; the size test keeps the subtraction
                // from going before begin().
                auto first = lines.size() > STATUS_LOG_LINES ? lines.end() - STATUS_LOG_LINES : lines.begin();
                status.last_logs.emplace(first, lines.end());
            }
        }
    }
    // Must come last: it takes the ping and verdict, either still empty if its step was skipped.
    status.advice = first_problem(context, status.surroundings, status.ping, status.verdict);
    return status;
}

std::string status_sentence(const HelperStatus& status) {
    if (status.advice.problem == Problem::None) {
        return trf("vantrel-helper is ready for you ({you}).",
                   {{"you", describe_user_in_parentheses(status.context.uid)}});
    }
    return trf("vantrel-helper is not ready: {cause}.", {{"cause", status.advice.cause}});
}

ReadinessReport readiness_report(const HelperStatus& status) {
    ReadinessReport report;
    report.problem = status.advice.problem;
    report.readiness = readiness_of(report.problem);
    report.sentence = status_sentence(status);
    report.next = status.advice.next;
    // Without the break, a later step's command would replace the first.
    for (const Step& step : report.next) {
        if (!step.command.empty()) {
            report.command = step.command;
            break;
        }
    }
    return report;
}

} // namespace vantrel::client
