#include "service/hub/responses.hpp"

#include <boost/beast/http/field.hpp>

#include "base/utf8.hpp"

namespace vantrel {

namespace http = boost::beast::http;

namespace {

constexpr std::string_view JSON_TYPE = "application/json";
constexpr std::string_view TEXT_TYPE = "text/plain; charset=utf-8";

class JsonWriter {
public:
    JsonWriter() { out_.reserve(128); }

    void begin() { out_ += '{'; }
    void end() { out_ += '}'; }

    void key(std::string_view name) {
        if (out_.back() != '{') {
            out_ += ',';
        }
        string(name);
        out_ += ':';
    }

    void string(std::string_view text) {
        static constexpr char hex[] = "0123456789abcdef";
        out_ += '"';
        for (char c : text) {
            switch (c) {
            case '"':
                out_ += "\\\"";
                break;
            case '\\':
                out_ += "\\\\";
                break;
            case '\b':
                out_ += "\\b";
                break;
            case '\t':
                out_ += "\\t";
                break;
            case '\n':
                out_ += "\\n";
                break;
            case '\f':
                out_ += "\\f";
                break;
            case '\r':
                out_ += "\\r";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    out_ += "\\u00";
                    out_ += hex[static_cast<unsigned char>(c) >> 4];
                    out_ += hex[static_cast<unsigned char>(c) & 0xF];
                } else {
                    out_ += c;
                }
            }
        }
        out_ += '"';
    }

    void integer(std::int64_t value) { out_ += std::to_string(value); }
    void boolean(bool value) { out_ += value ? "true" : "false"; }

    std::string take() { return std::move(out_); }

private:
    std::string out_;
};

Reply make_reply(unsigned status, std::string_view content_type, std::string body) {
    Reply reply;
    reply.result(status);
    // Named by string so that the name goes out in lower case.
    reply.set("content-type", content_type);
    reply.body() = std::move(body);
    reply.prepare_payload();
    return reply;
}

} // namespace

std::string to_json(const ErrorReply& reply) {
    JsonWriter json;
    json.begin();
    json.key("code");
    json.string(reply.code);
    json.key("message");
    json.string(reply.message);
    if (reply.details) {
        json.key("details");
        json.begin();
        json.key("osError");
        json.integer(reply.details->os_error);
        json.end();
    }
    json.end();
    return json.take();
}

std::string to_json(const StartReply& reply) {
    JsonWriter json;
    json.begin();
    json.key("sessionId");
    json.string(reply.session_id);
    json.key("pid");
    json.integer(reply.pid);
    json.end();
    return json.take();
}

std::string to_json(const StopReply& reply) {
    JsonWriter json;
    json.begin();
    json.key("sessionId");
    json.string(reply.session_id);
    json.key("stopped");
    json.boolean(reply.stopped);
    if (reply.reason) {
        json.key("reason");
        json.string(*reply.reason);
    }
    json.end();
    return json.take();
}

Reply json_response(const ErrorReply& reply, unsigned status) { return make_reply(status, JSON_TYPE, to_json(reply)); }
Reply json_response(const StartReply& reply, unsigned status) { return make_reply(status, JSON_TYPE, to_json(reply)); }
Reply json_response(const StopReply& reply, unsigned status) { return make_reply(status, JSON_TYPE, to_json(reply)); }

Reply error_response(std::string_view code, std::string_view message, unsigned status) {
    return json_response(ErrorReply{std::string(code), std::string(message), std::nullopt}, status);
}

Reply ping_response(const Result<std::string>& result) {
    Reply reply = result ? make_reply(200, TEXT_TYPE, lossy_utf8(*result))
                         : make_reply(409, TEXT_TYPE, result.error().message());
    reply.set(PROTOCOL_HEADER, PROTOCOL_VERSION);
    return reply;
}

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
            error_response("invalidRequest", "browser origins and non-local hosts are not allowed", 403),
            "connection", "close");
    }
    if (rejection.contains(BadQuery)) {
        return with_header(error_response("invalidRequest", "invalid ping query", 400), PROTOCOL_HEADER,
                           PROTOCOL_VERSION);
    }
    if (rejection.contains(BadJsonBody)) {
        return error_response("invalidRequest", "invalid JSON request body", 400);
    }
    if (rejection.contains(BodyTooLarge)) {
        return with_header(error_response("invalidRequest", "request body exceeds 4096 bytes", 413), "connection",
                           "close");
    }
    if (rejection.contains(MissingLength)) {
        return error_response("invalidRequest", "request body length is required", 411);
    }
    if (rejection.contains(BadHeaderValue)) {
        return error_response("invalidRequest", "invalid request header", 400);
    }
    if (rejection.contains(WrongMethod)) {
        return error_response("invalidRequest", "Helper endpoint does not accept this method", 405);
    }
    return error_response("internalError", "unhandled Helper request rejection", 500);
}

} // namespace vantrel
