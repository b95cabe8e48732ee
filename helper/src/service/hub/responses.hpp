#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "protocol/protocol.hpp"
#include "service/hub/reply.hpp"

namespace vantrel {

// The protocol version and the reply records are the clients' as much as the service's.
using client::ErrorDetails;
using client::ErrorReply;
using client::PROTOCOL_HEADER;
using client::PROTOCOL_VERSION;
using client::StartReply;
using client::StopReply;

// The compact JSON text of a reply record, members in declared order.
std::string to_json(const ErrorReply& reply);
std::string to_json(const StartReply& reply);
std::string to_json(const StopReply& reply);

Reply json_response(const ErrorReply& reply, unsigned status);
Reply json_response(const StartReply& reply, unsigned status);
Reply json_response(const StopReply& reply, unsigned status);

Reply error_response(std::string_view code, std::string_view message, unsigned status);

// 200 with the success text (made valid UTF-8), or 409 with the error's text; both plain
// text with the protocol header.
Reply ping_response(const Result<std::string>& result);

// 200 with the log's kept lines as plain text, never cached.
Reply logs_response(ReplyText lines);

// The same reply with one header set, replacing any header of that name.
Reply with_header(Reply reply, std::string_view name, std::string_view value);

enum class RejectionKind : std::uint16_t {
    NoRoute = 1u << 0,
    ForbiddenClient = 1u << 1,
    BadQuery = 1u << 2,
    BadJsonBody = 1u << 3,
    BodyTooLarge = 1u << 4,
    MissingLength = 1u << 5,
    BadHeaderValue = 1u << 6,
    WrongMethod = 1u << 7,
    BadContentType = 1u << 8,
    BodyReadFailed = 1u << 9,
};

// The kinds raised by the route alternatives that refused a request.
class RequestRejection {
public:
    RequestRejection() = default;
    explicit RequestRejection(RejectionKind kind) { add(kind); }

    void add(RejectionKind kind) { kinds_ |= static_cast<std::uint16_t>(kind); }
    bool contains(RejectionKind kind) const { return (kinds_ & static_cast<std::uint16_t>(kind)) != 0; }
    // NoRoute counts only when nothing else was raised.
    bool only_no_route() const { return kinds_ == static_cast<std::uint16_t>(RejectionKind::NoRoute); }
    bool empty() const { return kinds_ == 0; }

private:
    std::uint16_t kinds_ = 0;
};

// Always a reply, by the first rule that applies.
Reply handle_rejection(const RequestRejection& rejection);

} // namespace vantrel
