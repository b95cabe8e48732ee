#pragma once

// The line protocol on the Core's control socket. The desktop interface listens on a Unix stream
// socket of its own at "/tmp/QuorvexSocket_<N>.sock"; the Core connects to it with its real
// user's rights, only to a socket file of that user's (not through a link), checks that the
// listener belongs to that user, and writes one line per event:
//
//   "up <pid>"         once per connection, right after connecting: the Core runs;
//   "down <reason>"    its last word before it exits ("SIGTERM" or "SIGINT").
//
// Lines are UTF-8, end with a line feed and hold at most CONTROL_LINE_MAX bytes with it. The
// interface sends nothing and ignores lines it does not know, and believes them only from the
// Core it had started (root's effective UID, the PID the helper named). When the connection is
// lost, or the path holds what is not the user's, the Core keeps running and tries again every
// second.
//
// Header-only and free of any library, so that a Core can include it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::client {

inline constexpr std::string_view CONTROL_SOCKET_PREFIX = "/tmp/QuorvexSocket_";
inline constexpr std::string_view CONTROL_SOCKET_SUFFIX = ".sock";
inline constexpr std::size_t CONTROL_SOCKET_MAX_DIGITS = 10;

inline constexpr std::size_t CONTROL_LINE_MAX = 256;
inline constexpr std::string_view CONTROL_UP = "up";
inline constexpr std::string_view CONTROL_DOWN = "down";
inline constexpr std::string_view CONTROL_REASON_SIGTERM = "SIGTERM";
inline constexpr std::string_view CONTROL_REASON_SIGINT = "SIGINT";
// How long the Core waits before it tries to connect again.
inline constexpr int CONTROL_RETRY_MILLISECONDS = 1000;

// "/tmp/QuorvexSocket_", 1 to 10 ASCII digits, ".sock", and nothing else: the one form the
// helper hands to a Core.
constexpr bool is_control_address(std::string_view address) {
    if (address.size() < CONTROL_SOCKET_PREFIX.size() + CONTROL_SOCKET_SUFFIX.size() ||
        !address.starts_with(CONTROL_SOCKET_PREFIX) || !address.ends_with(CONTROL_SOCKET_SUFFIX)) {
        return false;
    }
    const std::size_t digits = address.size() - CONTROL_SOCKET_PREFIX.size() - CONTROL_SOCKET_SUFFIX.size();
    if (digits < 1 || digits > CONTROL_SOCKET_MAX_DIGITS) {
        return false;
    }
    for (char c : address.substr(CONTROL_SOCKET_PREFIX.size(), digits)) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// The address for control socket number `number`.
inline std::string control_address(std::uint32_t number) {
    return std::string(CONTROL_SOCKET_PREFIX) + std::to_string(number) + std::string(CONTROL_SOCKET_SUFFIX);
}

struct ControlEvent {
    enum class Kind { Up, Down, Unknown };
    Kind kind = Kind::Unknown;
    // The Core's process ID, for Up.
    std::int32_t pid = 0;
    // Why the Core ends, for Down: "SIGTERM", "SIGINT", or a reason a later Core gives.
    std::string reason;

    bool operator==(const ControlEvent&) const = default;
};

// One line without its line feed. A line that is not exactly one of the forms above, including
// an "up" whose PID is not a positive decimal number, is Unknown.
inline ControlEvent parse_control_line(std::string_view line) {
    ControlEvent unknown;
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) {
        return unknown;
    }
    const std::string_view word = line.substr(0, space);
    const std::string_view value = line.substr(space + 1);
    if (word == CONTROL_UP) {
        if (value.empty() || value.size() > 10 || value.front() == '0') {
            return unknown;
        }
        std::int64_t pid = 0;
        for (char c : value) {
            if (c < '0' || c > '9') {
                return unknown;
            }
            pid = pid * 10 + (c - '0');
        }
        if (pid > INT32_MAX) {
            return unknown;
        }
        return {ControlEvent::Kind::Up, static_cast<std::int32_t>(pid), {}};
    }
    if (word == CONTROL_DOWN) {
        if (value.empty()) {
            return unknown;
        }
        for (char c : value) {
            if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) {
                return unknown;
            }
        }
        return {ControlEvent::Kind::Down, 0, std::string(value)};
    }
    return unknown;
}

// Cuts what arrives on the control socket into lines. A line longer than CONTROL_LINE_MAX is not
// a line of the protocol: it is dropped up to its line feed, and what follows is read as usual.
class ControlLineReader {
public:
    // The complete lines in `bytes` and whatever came before them, without their line feeds.
    std::vector<std::string> feed(std::string_view bytes) {
        std::vector<std::string> lines;
        for (char c : bytes) {
            if (c == '\n') {
                if (!overlong_) {
                    lines.push_back(std::move(pending_));
                }
                pending_.clear();
                overlong_ = false;
            } else if (!overlong_) {
                if (pending_.size() + 1 >= CONTROL_LINE_MAX) {
                    overlong_ = true;
                    pending_.clear();
                } else {
                    pending_ += c;
                }
            }
        }
        return lines;
    }

private:
    std::string pending_;
    bool overlong_ = false;
};

} // namespace vantrel::client
