#include "service/hub/responses.hpp"

#include <boost/beast/http/field.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "base/utf8.hpp"
#include "service/hub/routes.hpp"

namespace vantrel {

namespace http = boost::beast::http;
namespace json = boost::json;

namespace {

constexpr std::string_view JSON_TYPE = "application/json";
constexpr std::string_view TEXT_TYPE = "text/plain; charset=utf-8";

Reply make_reply(unsigned status, std::string_view content_type, std::string body) {
    Reply reply;
    reply.result(status);
    // Named by string so that the name goes out in lower case.
    reply.set("content-type", content_type);
    reply.body() = std::move(body);
    // Derives Content-Length from the body, so it has to run after the body is set.
    reply.prepare_payload();
    return reply;
}

} // namespace

// boost::json::object keeps its members in insertion order, and the serializer writes compact
// text that escapes only what JSON requires, passing every other byte through as it is.
std::string to_json(const ErrorReply& reply) {
    json::object object{{"code", reply.code}, {"message", reply.message}};
    // Without details the member is left out entirely, not sent as null.
    if (reply.details) {
        object["details"] = json::object{{"osError", reply.details->os_error}};
    }
    return json::serialize(object);
}

std::string to_json(const StartReply& reply) {
    return json::serialize(json::object{{"sessionId", reply.session_id}, {"pid", reply.pid}});
}

std::string to_json(const StopReply& reply) {
    json::object object{{"sessionId", reply.session_id}, {"stopped", reply.stopped}};
    // "stopped" is present in every stop reply, "reason" only when the record has one.
    if (reply.reason) {
        object["reason"] = *reply.reason;
    }
    return json::serialize(object);
}

Reply json_response(const ErrorReply& reply, unsigned status) { return make_reply(status, JSON_TYPE, to_json(reply)); }
Reply json_response(const StartReply& reply, unsigned status) { return make_reply(status, JSON_TYPE, to_json(reply)); }
Reply json_response(const StopReply& reply, unsigned status) { return make_reply(status, JSON_TYPE, to_json(reply)); }

// Both texts are copied into the record, so the views need to live only for the call.
Reply error_response(std::string_view code, std::string_view message, unsigned status) {
    return json_response(ErrorReply{std::string(code), std::string(message), std::nullopt}, status);
}

Reply ping_response(const Result<std::string>& result) {
    Reply reply =
        result ? make_reply(200, TEXT_TYPE, lossy_utf8(*result)) : make_reply(409, TEXT_TYPE, result.error().message());
    reply.set(PROTOCOL_HEADER, PROTOCOL_VERSION);
    return reply;
}

Reply logs_response(ReplyText lines) {
    Reply reply;
    reply.result(http::status::ok);
    reply.set("content-type", TEXT_TYPE);
    reply.set("cache-control", "no-store");
    reply.body() = std::move(lines);
    reply.prepare_payload();
    return reply;
}

// Taking the reply by value lets a temporary be moved in and out again, so wrapping a fresh reply
// does not copy its body.
Reply with_header(Reply reply, std::string_view name, std::string_view value) {
    reply.set(name, value);
    return reply;
}

Reply handle_rejection(const RequestRejection& rejection) {
    using enum RejectionKind;
    if (rejection.only_no_route()) {
        return error_response("notFound", "Helper endpoint not found", 404);
    }
    if (rejection.contains(ForbiddenClient)) {
        return with_header(
            error_response(client::INVALID_REQUEST, "browser origins and non-local hosts are not allowed", 403),
            "connection", "close");
    }
    if (rejection.contains(BadQuery)) {
        return with_header(error_response(client::INVALID_REQUEST, "invalid ping query", 400), PROTOCOL_HEADER,
                           PROTOCOL_VERSION);
    }
    if (rejection.contains(BadJsonBody)) {
        return error_response(client::INVALID_REQUEST, "invalid JSON request body", 400);
    }
    if (rejection.contains(BodyTooLarge)) {
        static const std::string too_large = "request body exceeds " + std::to_string(RouteTree::BODY_LIMIT) + " bytes";
        return with_header(error_response(client::INVALID_REQUEST, too_large, 413), "connection", "close");
    }
    if (rejection.contains(MissingLength)) {
        return error_response(client::INVALID_REQUEST, "request body length is required", 411);
    }
    if (rejection.contains(BadHeaderValue)) {
        return error_response(client::INVALID_REQUEST, "invalid request header", 400);
    }
    if (rejection.contains(WrongMethod)) {
        return error_response(client::INVALID_REQUEST, "Helper endpoint does not accept this method", 405);
    }
    return error_response("internalError", "unhandled Helper request rejection", 500);
}

} // namespace vantrel
