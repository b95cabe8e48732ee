#include "status.hpp"

#include <algorithm>
#include <array>
#include <boost/json/value_from.hpp>

#include "base/decimal.hpp"
#include "base/translation.hpp"
#include "protocol/protocol.hpp"
#include "client/terminal_text.hpp"

namespace vantrel::ctl {

using namespace client;

namespace {

// The characters of a UTF-8 text: every byte but the continuation bytes.
std::size_t characters(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(
        text.begin(), text.end(), [](char byte) { return (static_cast<unsigned char>(byte) & 0xC0) != 0x80; }));
}

std::string registered_text(const HelperStatus& status) {
    const Registration& registration = status.surroundings.registration;
    switch (registration.state) {
    case Registration::State::Absent: return tr("no");
    case Registration::State::Unreadable: return trf("unknown ({error})", {{"error", registration.error}});
    case Registration::State::Present: break;
    }
    if (!registration.owner_uid) {
        return tr("yes, but the unit names no user");
    }
    if (*registration.owner_uid == status.context.uid) {
        return trf("yes, for you ({you})", {{"you", describe_user_in_parentheses(status.context.uid)}});
    }
    return trf("yes, for {owner}, not for you ({you})", {{"owner", describe_user(*registration.owner_uid)},
                                                         {"you", describe_user_in_parentheses(status.context.uid)}});
}

std::string reachable_text(const HelperStatus& status) {
    if (status.context.uid == 0) {
        return tr("not tried (root is never served)");
    }
    if (!status.ping) {
        return tr("no (no socket)");
    }
    switch (status.ping->outcome) {
    case ApiExchange::Outcome::Replied: return tr("yes");
    case ApiExchange::Outcome::NoReply: return tr("no (closed without a reply: it serves another user)");
    default: return trf("no ({detail})", {{"detail", status.ping->detail}});
    }
}

std::string core_digest_text(const HelperStatus& status) {
    if (!status.verdict) {
        return tr("unknown");
    }
    const std::string protocol = status.verdict->protocol.value_or(tr("unknown"));
    switch (status.verdict->advice.problem) {
    case Problem::CoreMismatch:
        return trf("refused (this program knows SHA-256 {digest}), protocol {protocol}",
                   {{"digest", status.context.core_sha256}, {"protocol", protocol}});
    case Problem::CoreUnavailable:
    case Problem::HelperError: return trf("unknown ({error})", {{"error", status.verdict->advice.cause}});
    default:
        return trf("accepted (SHA-256 {digest}…), protocol {protocol}",
                   {{"digest", status.context.core_sha256.substr(0, 12)}, {"protocol", protocol}});
    }
}

std::string core_text(const HelperStatus& status) {
    if (!status.core.known) {
        return tr("unknown");
    }
    return status.core.pid ? trf("running, pid {pid}", {{"pid", std::to_string(*status.core.pid)}})
                           : std::string(tr("not running"));
}

// Both arms are spelled as json::value because a string and nullptr have no common type for the
// conditional operator.
boost::json::value optional_string(const std::optional<std::string>& text) {
    return text ? boost::json::value(*text) : boost::json::value(nullptr);
}

boost::json::value user_json(std::uint32_t uid) {
    return boost::json::object{{"name", optional_string(user_name(uid))}, {"uid", uid}};
}

// The remembered session, while a Core runs that it can be: a file left from a Core that ended
// names nothing `stop` could end.
std::optional<std::string> shown_session(const HelperStatus& status) {
    return status.core.pid ? status.context.remembered_session : std::nullopt;
}

} // namespace

boost::json::value protocol_json(const std::optional<std::string>& protocol) {
    if (!protocol) {
        return nullptr;
    }
    // The text "6" becomes the number 6; text that does not parse stays a string, so a reader has
    // to expect either type, or null.
    auto number = parse_u32_decimal(*protocol);
    return number ? boost::json::value(*number) : boost::json::value(*protocol);
}

std::string status_text(const HelperStatus& status) {
    // Every value may come from elsewhere (the unit file, the helper, a Core's log lines), so
    // each is escaped on its own: a line feed in one cannot pass for a line of this report.
    auto safe = [](const std::string& value) { return escape_control_characters(value); };
    std::string text = safe(status_sentence(status)) + "\n";
    // The labels line up in the widest one's column, counted in characters: a translation may
    // be longer than the English, and may hold more than ASCII.
    const std::array<const char*, 8> labels{tr("Registered:"), tr("Executable:"), tr("Service:"), tr("Socket:"),
                                            tr("Reachable:"),  tr("Core file:"),  tr("Core:"),    tr("Session:")};
    std::size_t column = 0;
    for (const char* label : labels) {
        column = std::max(column, characters(label) + 2);
    }
    auto field = [&](std::string_view label, const std::string& value) {
        text += "  ";
        text += label;
        text.append(column - characters(label), ' ');
        text += safe(value);
        text += '\n';
    };
    text += '\n';
    field(labels[0], registered_text(status));
    if (const auto& executable = status.surroundings.registration.executable) {
        field(labels[1], *executable);
    }
    field(labels[2], status.surroundings.service
                         ? *status.surroundings.service
                         : trf("unknown ({error})", {{"error", status.surroundings.service_unknown}}));
    field(labels[3], status.surroundings.socket_present
                         ? status.context.socket_path
                         : trf("{socket} (missing)", {{"socket", status.context.socket_path}}));
    field(labels[4], reachable_text(status));
    field(labels[5], core_digest_text(status));
    field(labels[6], core_text(status));
    if (const std::optional<std::string> session = shown_session(status)) {
        field(labels[7], trf("{session} (started here; vantrel-helperctl stop ends it)", {{"session", *session}}));
    }
    if (status.last_logs) {
        if (status.last_logs->empty()) {
            text += "\n" + std::string(tr("The helper's log is empty.")) + "\n";
        } else {
            text += "\n" + std::string(tr("Last log lines (all of them: vantrel-helperctl logs):")) + "\n";
            for (const auto& line : *status.last_logs) {
                text += "  " + safe(line) + "\n";
            }
        }
    }
    if (!status.advice.next.empty()) {
        text += '\n';
        for (const auto& step : status.advice.next) {
            text += safe(step_line(step)) + "\n";
        }
    }
    return text;
}

// Strings go in unescaped, unlike in status_text, because the JSON serializer escapes control
// characters itself.
boost::json::object status_json(const HelperStatus& status) {
    namespace json = boost::json;
    const Registration& registration = status.surroundings.registration;
    json::object out;
    out["ready"] = status.advice.problem == Problem::None;
    out["problem"] = status.advice.problem == Problem::None ? json::value(nullptr)
                                                            : json::value(problem_name(status.advice.problem));
    out["message"] = status.advice.cause;
    out["next"] = json::value_from(step_lines(status.advice));
    out["user"] = user_json(status.context.uid);
    json::object unit{{"file", UNIT_FILE_PATH}};
    unit["registered"] = registration.state == Registration::State::Unreadable
                             ? json::value(nullptr)
                             : json::value(registration.state == Registration::State::Present);
    unit["owner"] = registration.owner_uid ? user_json(*registration.owner_uid) : json::value(nullptr);
    unit["executable"] = optional_string(registration.executable);
    out["registration"] = std::move(unit);
    out["service"] = optional_string(status.surroundings.service);
    out["socket"] = json::object{{"path", status.context.socket_path}, {"present", status.surroundings.socket_present}};
    // A helper that replies with an error still counts as reachable; what it said shows in problem
    // and coreAccepted. Null means that no ping was made.
    out["reachable"] =
        status.ping ? json::value(status.ping->outcome == ApiExchange::Outcome::Replied) : json::value(nullptr);
    out["coreSha256"] = status.context.core_sha256;
    // Only these three problems settle whether the digest was accepted. With CoreUnavailable or
    // HelperError there is a verdict, but it says nothing about the digest, so the answer is null
    // rather than false.
    if (status.verdict && (status.verdict->advice.problem == Problem::None ||
                           status.verdict->advice.problem == Problem::ProtocolMismatch ||
                           status.verdict->advice.problem == Problem::CoreMismatch)) {
        out["coreAccepted"] = status.verdict->advice.problem != Problem::CoreMismatch;
    } else {
        out["coreAccepted"] = nullptr;
    }
    out["protocol"] = status.verdict ? protocol_json(status.verdict->protocol) : json::value(nullptr);
    if (status.core.known) {
        // The pid key exists only while a Core runs; otherwise the object is just running: false.
        json::object core{{"running", status.core.pid.has_value()}};
        if (status.core.pid) {
            core["pid"] = *status.core.pid;
        }
        out["core"] = std::move(core);
    } else {
        out["core"] = nullptr;
    }
    out["session"] = optional_string(shown_session(status));
    out["logs"] = status.last_logs ? json::value_from(*status.last_logs) : json::value(nullptr);
    return out;
}

} // namespace vantrel::ctl
