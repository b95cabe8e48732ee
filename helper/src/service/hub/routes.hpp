#pragma once

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>
#include <cstdint>
#include <optional>
#include <string_view>

#include "service/hub/reply.hpp"
#include "service/hub/request_records.hpp"
#include "service/hub/responses.hpp"

namespace vantrel {

enum class Endpoint { Ping, Start, Stop, Logs };

// What the route tree makes of a request head: either a refusal to send as it is, or the
// endpoint that answers, after reading `body_length` bytes for start and stop.
struct RouteDecision {
    std::optional<Reply> reply;
    Endpoint endpoint = Endpoint::Ping;
    PingParams ping;
    std::uint64_t body_length = 0;
};

// The API's four routes (ping, start, stop, logs) behind the client guard. It only decides:
// no endpoint runs here.
class RouteTree {
public:
    static constexpr std::uint64_t BODY_LIMIT = 4096;

    RouteDecision route(boost::beast::http::verb method, std::string_view target,
                        const boost::beast::http::fields& headers) const;

    // The reply of a start or stop whose body could not be read in full.
    static Reply body_read_failed();

    // Decodes a start or stop body; nothing when it is not the expected JSON.
    static std::optional<StartParams> start_params(std::string_view body);
    static std::optional<StopParams> stop_params(std::string_view body);
    static Reply bad_json_body();
};

} // namespace vantrel
