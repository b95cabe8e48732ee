#include "protocol/session_file.hpp"

#include "base/decimal.hpp"
#include "protocol/control_protocol.hpp"
#include "protocol/protocol.hpp"

namespace vantrel::client {

namespace {

std::optional<std::int64_t> positive(const std::string& text) {
    const auto value = parse_u32_decimal(text);
    if (!value || *value == 0) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(*value);
}

} // namespace

std::string session_text(const RememberedSession& session) {
    std::string text = "[session]\nid=" + session.id + "\ncontrol-socket=" + session.control_socket + "\n";
    if (session.core_pid) {
        text += "core-pid=" + std::to_string(*session.core_pid) + "\n";
    }
    if (session.connected_since) {
        text += "connected-since=" + std::to_string(*session.connected_since) + "\n";
    }
    return text;
}

std::optional<RememberedSession> parse_session_text(const std::string& text) {
    RememberedSession session;
    std::optional<std::string> id;
    std::optional<std::string> socket;
    bool in_group = false;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty() || line[0] == '#') {
            continue;
        }
        if (line[0] == '[') {
            in_group = line == "[session]";
            continue;
        }
        const std::size_t equals = line.find('=');
        if (!in_group || equals == std::string::npos) {
            continue;
        }
        const std::string key = line.substr(0, equals);
        const std::string value = line.substr(equals + 1);
        if (key == "id") {
            id = value;
        } else if (key == "control-socket") {
            socket = value;
        } else if (key == "core-pid") {
            session.core_pid = positive(value);
        } else if (key == "connected-since") {
            session.connected_since = positive(value);
        }
    }
    if (!id || !socket || !is_session_id(*id) || !is_control_address(*socket)) {
        return std::nullopt;
    }
    session.id = *id;
    session.control_socket = *socket;
    return session;
}

} // namespace vantrel::client
