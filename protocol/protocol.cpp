#include "protocol/protocol.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <limits>

namespace vantrel::client {

namespace {

namespace json = boost::json;

std::optional<json::object> parse_object(std::string_view body) {
    boost::system::error_code ec;
    json::value parsed = json::parse(body, ec);
    if (ec || !parsed.is_object()) {
        return std::nullopt;
    }
    return std::move(parsed.as_object());
}

const json::string* string_member(const json::object& object, std::string_view name) {
    const json::value* value = object.if_contains(name);
    return value && value->is_string() ? &value->as_string() : nullptr;
}

template <class Number>
std::optional<Number> number_member(const json::object& object, std::string_view name) {
    const json::value* value = object.if_contains(name);
    if (!value) {
        return std::nullopt;
    }
    if (value->is_int64()) {
        const std::int64_t number = value->as_int64();
        if (number < static_cast<std::int64_t>(std::numeric_limits<Number>::min()) ||
            number > static_cast<std::int64_t>(std::numeric_limits<Number>::max())) {
            return std::nullopt;
        }
        return static_cast<Number>(number);
    }
    if (value->is_uint64() && value->as_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<Number>::max())) {
        return static_cast<Number>(value->as_uint64());
    }
    return std::nullopt;
}

} // namespace

std::optional<ErrorReply> parse_error_reply(std::string_view body) {
    auto object = parse_object(body);
    if (!object) {
        return std::nullopt;
    }
    const json::string* code = string_member(*object, "code");
    const json::string* message = string_member(*object, "message");
    if (!code || !message) {
        return std::nullopt;
    }
    ErrorReply reply{std::string(*code), std::string(*message), std::nullopt};
    if (const json::value* details = object->if_contains("details"); details && details->is_object()) {
        if (auto os_error = number_member<std::int32_t>(details->as_object(), "osError")) {
            reply.details = ErrorDetails{*os_error};
        }
    }
    return reply;
}

std::optional<StartReply> parse_start_reply(std::string_view body) {
    auto object = parse_object(body);
    if (!object) {
        return std::nullopt;
    }
    const json::string* session = string_member(*object, "sessionId");
    auto pid = number_member<std::uint32_t>(*object, "pid");
    if (!session || !pid) {
        return std::nullopt;
    }
    return StartReply{std::string(*session), *pid};
}

std::optional<StopReply> parse_stop_reply(std::string_view body) {
    auto object = parse_object(body);
    if (!object) {
        return std::nullopt;
    }
    const json::string* session = string_member(*object, "sessionId");
    const json::value* stopped = object->if_contains("stopped");
    if (!session || !stopped || !stopped->is_bool()) {
        return std::nullopt;
    }
    StopReply reply{std::string(*session), stopped->as_bool(), std::nullopt};
    if (const json::string* reason = string_member(*object, "reason")) {
        reply.reason = std::string(*reason);
    }
    return reply;
}

std::string ping_target(std::string_view digest) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string target(PING_PATH);
    target += '?';
    target += PING_DIGEST_PARAMETER;
    target += '=';
    for (unsigned char c : digest) {
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' ||
            c == '_' || c == '*') {
            target += static_cast<char>(c);
        } else {
            target += '%';
            target += HEX[c >> 4];
            target += HEX[c & 15];
        }
    }
    return target;
}

} // namespace vantrel::client
