#include "service/hub/api_handler.hpp"

#include <string>
#include <utility>

#include "service/hub/logs.hpp"
#include "service/hub/responses.hpp"

namespace vantrel {

namespace {

// Takes the same ping_response path as a ping that ran and failed, whereas start and stop failures
// become plain 500 errors.
Reply ping_task_failed(std::string_view why) {
    return ping_response(fail("Helper ping task failed: " + std::string(why)));
}

Reply start_task_failed(std::string_view why) {
    return error_response("internalError", "Core start task failed: " + std::string(why), 500);
}

Reply stop_task_failed(std::string_view why) {
    return error_response("internalError", "Core stop task failed: " + std::string(why), 500);
}

} // namespace

Decision ApiHandler::decide(const RequestHead& head) const {
    RouteDecision decision = routes_.route(head.method(), head.target(), head);
    if (decision.reply) {
        return std::move(*decision.reply);
    }
    switch (decision.endpoint) {
    // Every reply of one version of the log refers to the same lines: a thousand readers that
    // never read their replies cost a thousand references, not a thousand copies.
    case Endpoint::Logs: return logs_response(ReplyText(shared_logs()));
    case Endpoint::Ping: {
        // A ping only looks at the Core's file and the helper's own path.
        auto work = [ping = operations_.ping, params = std::move(decision.ping)] { return ping(params); };
        return BlockingWork{std::move(work), &ping_task_failed, true};
    }
    case Endpoint::Start:
    case Endpoint::Stop: return ReadBody{decision.body_length, decision.endpoint};
    }
    // Not reached: the switch names every endpoint.
    return RouteTree::body_read_failed();
}

Answer ApiHandler::decide(const ReadBody& asked, std::string_view body) const {
    if (asked.endpoint == Endpoint::Start) {
        auto params = RouteTree::start_params(body);
        if (!params) {
            return RouteTree::bad_json_body();
        }
        // The operation pointer and parameters are captured by value, so the work does not refer
        // back to this handler when it runs later.
        auto work = [start = operations_.start, params = std::move(*params)] { return start(params); };
        return BlockingWork{std::move(work), &start_task_failed, false};
    }
    auto params = RouteTree::stop_params(body);
    if (!params) {
        return RouteTree::bad_json_body();
    }
    auto work = [stop = operations_.stop, params = std::move(*params)] { return stop(params); };
    return BlockingWork{std::move(work), &stop_task_failed, false};
}

} // namespace vantrel
