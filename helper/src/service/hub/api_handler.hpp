#pragma once

#include <boost/beast/http/message.hpp>
#include <cstdint>
#include <functional>
#include <string_view>
#include <variant>

#include "service/hub/core_operations.hpp"
#include "service/hub/reply.hpp"
#include "service/hub/routes.hpp"

namespace vantrel {

using RequestHead = boost::beast::http::request_header<>;

// Blocking work whose value is the reply. It runs on a worker thread, never on a connection's.
struct BlockingWork {
    std::function<Reply()> run;
    // The reply when the work could not run to its end; `why` says what happened instead.
    Reply (*failed)(std::string_view why) = nullptr;
    // Only looks at a local file, so it may wait in turn behind other brief work.
    bool brief = false;
};

// A request's body of `length` bytes is wanted before the API can answer; the connection reads
// it and asks again with it.
struct ReadBody {
    std::uint64_t length = 0;
    Endpoint endpoint = Endpoint::Start;
};

// What the API makes of a whole request: a reply to send as it is, or the work that yields one.
using Answer = std::variant<Reply, BlockingWork>;

// What the API makes of a request head: an answer, or a body to read first.
using Decision = std::variant<Reply, BlockingWork, ReadBody>;

// Decides on the API's requests; the connection moves the bytes and runs the work. Immutable
// and shared by every connection.
class ApiHandler {
public:
    explicit ApiHandler(CoreOperations operations) : operations_(operations) {}

    // Decides on a request from its head: a refusal, the logs, a ping to run, or the body that
    // a start or stop needs.
    Decision decide(const RequestHead& head) const;

    // Decides on a start or stop once the body the head asked for is in.
    Answer decide(const ReadBody& asked, std::string_view body) const;

    // The reply to a request whose body could not be read in full.
    static Reply body_read_failed() { return RouteTree::body_read_failed(); }

private:
    RouteTree routes_;
    CoreOperations operations_;
};

} // namespace vantrel
