/*
 * Maps a request head to a decision: a finished refusal, or the endpoint to run with its ping
 * parameters or the body length to read. The Origin and Host checks come before the path is looked
 * at; then the table's entries are tried in turn, and those that refuse add their reasons to one
 * shared set. Only when no entry accepts does that set become a reply. Start and stop bodies come
 * later, through the static methods at the end.
 */
#include "service/hub/routes.hpp"

#include <array>

#include "base/decimal.hpp"
#include "service/hub/client_guard.hpp"
#include "service/hub/media_type.hpp"
#include "service/hub/ping_query.hpp"
#include "service/hub/request_decoding.hpp"

namespace vantrel {

namespace http = boost::beast::http;

namespace {

struct RouteEntry {
    std::string_view word;
    http::verb method;
    Endpoint endpoint;
};

constexpr std::array<RouteEntry, 4> ROUTES{{
    {"ping", http::verb::get, Endpoint::Ping},
    {"start", http::verb::post, Endpoint::Start},
    {"stop", http::verb::post, Endpoint::Stop},
    {"logs", http::verb::get, Endpoint::Logs},
}};

// The lookup ignores case and yields the first header of that name. The view points into `headers`
// and is valid only as long as they are unchanged.
std::optional<std::string_view> first_header(const http::fields& headers, std::string_view name) {
    auto it = headers.find(name);
    if (it == headers.end()) {
        return std::nullopt;
    }
    return std::string_view(it->value().data(), it->value().size());
}

// The path word matches when it is the whole first segment, followed by nothing or one "/".
bool path_matches(std::string_view path, std::string_view word) {
    if (path.empty() || path.front() != '/') {
        return false;
    }
    path.remove_prefix(1);
    // substr stops at the end of the path, so a path shorter than the word simply does not match.
    // For "ping", "/ping/" leaves "/" and is accepted, while "/pingx" leaves "x" and is not.
    if (path.substr(0, word.size()) != word) {
        return false;
    }
    std::string_view rest = path.substr(word.size());
    return rest.empty() || rest == "/";
}

// Every Content-Length header must hold the same decimal number.
std::optional<std::uint64_t> content_length(const http::fields& headers) {
    std::optional<std::uint64_t> length;
    auto [begin, end] = headers.equal_range(http::field::content_length);
    for (auto it = begin; it != end; ++it) {
        Result<std::uint64_t> value = parse_u64_digits(std::string_view(it->value().data(), it->value().size()));
        // Two headers of 10 and 10 pass, 10 and 12 do not. A missing header also gives nothing, so
        // the caller reports both cases as MissingLength.
        if (!value || (length && *length != *value)) {
            return std::nullopt;
        }
        length = *value;
    }
    return length;
}

} // namespace

RouteDecision RouteTree::route(http::verb method, std::string_view target, const http::fields& headers) const {
    RouteDecision decision;
    // `decision` is captured by reference, so without the move the reply would be copied. It is
    // left moved-from, and callers must return at once.
    auto refuse = [&decision](const RequestRejection& rejection) -> RouteDecision {
        decision.reply = handle_rejection(rejection);
        return std::move(decision);
    };

    auto origin = first_header(headers, "origin");
    auto host = first_header(headers, "host");
    if ((origin && !is_visible_header_value(*origin)) || (host && !is_visible_header_value(*host))) {
        return refuse(RequestRejection(RejectionKind::BadHeaderValue));
    }
    // HTTP/1.1 wants a 400 for more than one Host: checking only the first would let a local
    // name vouch for another that a proxy or the client's library reads instead.
    if (headers.count(http::field::host) > 1) {
        return refuse(RequestRejection(RejectionKind::BadHeaderValue));
    }
    // Any Origin is refused, even a local one, whereas a request without a Host header passes.
    if (origin || (host && !is_local_host_authority(*host))) {
        return refuse(RequestRejection(RejectionKind::ForbiddenClient));
    }

    // The split is at the first "?": "/ping?coreSha256=ab" gives the path "/ping" and the query
    // "coreSha256=ab".
    const std::size_t question = target.find('?');
    const std::string_view path = target.substr(0, question);
    const std::string_view query =
        question == std::string_view::npos ? std::string_view() : target.substr(question + 1);

    // Reasons add up over all entries. A POST to "/ping" collects WrongMethod from the ping entry
    // and NoRoute from the other three, and is answered with 405.
    RequestRejection rejection;
    for (const RouteEntry& entry : ROUTES) {
        if (!path_matches(path, entry.word)) {
            rejection.add(RejectionKind::NoRoute);
            continue;
        }
        if (method != entry.method) {
            rejection.add(RejectionKind::WrongMethod);
            continue;
        }
        // Logs needs no input, so a query is ignored here.
        if (entry.endpoint == Endpoint::Logs) {
            decision.endpoint = Endpoint::Logs;
            return decision;
        }
        if (entry.endpoint == Endpoint::Ping) {
            auto params = decode_ping_query(query);
            if (!params) {
                rejection.add(RejectionKind::BadQuery);
                continue;
            }
            decision.endpoint = Endpoint::Ping;
            decision.ping = std::move(*params);
            return decision;
        }
        auto length = content_length(headers);
        if (!length) {
            rejection.add(RejectionKind::MissingLength);
            continue;
        }
        // Judged by the declared length, before the body is read: 4096 is accepted and 4097 is
        // refused.
        if (*length > BODY_LIMIT) {
            rejection.add(RejectionKind::BodyTooLarge);
            continue;
        }
        auto content_type = first_header(headers, "content-type");
        // A missing Content-Type is accepted; only one that is present must name JSON.
        if (content_type && !is_json_media_type(*content_type)) {
            rejection.add(RejectionKind::BadContentType);
            continue;
        }
        // Start and stop share the checks above, so the endpoint comes from the entry.
        decision.endpoint = entry.endpoint;
        decision.body_length = *length;
        return decision;
    }
    return refuse(rejection);
}

Reply RouteTree::body_read_failed() {
    // NoRoute alone would give a 404. With BodyReadFailed added, which has no rule of its own in
    // handle_rejection, the reply is the final 500.
    RequestRejection rejection(RejectionKind::NoRoute);
    rejection.add(RejectionKind::BodyReadFailed);
    return handle_rejection(rejection);
}

std::optional<StartParams> RouteTree::start_params(std::string_view body) { return decode_start_params(body); }

std::optional<StopParams> RouteTree::stop_params(std::string_view body) { return decode_stop_params(body); }

// For the caller to send when start_params or stop_params returns nothing.
Reply RouteTree::bad_json_body() { return handle_rejection(RequestRejection(RejectionKind::BadJsonBody)); }

} // namespace vantrel
