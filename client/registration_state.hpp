#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "protocol/protocol.hpp"

namespace vantrel::client {

// What the unit file says about the registration, read without any privilege (it is 0644).
struct Registration {
    enum class State { Absent, Present, Unreadable };
    State state = State::Absent;
    // Why the file could not be read, for Unreadable.
    std::string error;
    // The owner and the helper the unit names, read as the helper reads its own unit (see
    // unit_owner() and unit_executable()); absent when the file does not name one once, as the
    // helper writes it.
    std::optional<std::uint32_t> owner_uid;
    std::optional<std::string> executable;
};

Registration read_registration(const std::string& unit_file = std::string(UNIT_FILE_PATH));

// The parts of a unit file's text that say whom it serves and what it runs, by the unit file's
// codec.
Registration parse_unit_text(const std::string& text);

inline constexpr std::chrono::seconds SYSTEMCTL_TIME_LIMIT{10};

// `systemctl is-active vantrel-helper`: the unit's active state ("active", "inactive", "failed",
// ...), or nothing when systemd cannot be asked within `limit`; then `why` says what systemctl
// said.
std::optional<std::string> service_state(std::string& why, std::chrono::milliseconds limit = SYSTEMCTL_TIME_LIMIT);

// "name" of a user ID, or nothing when the system knows no such user.
std::optional<std::string> user_name(std::uint32_t uid);

// "alice (UID 1000)", or "UID 1000" for an ID without a name.
std::string describe_user(std::uint32_t uid);

// The same inside parentheses: "alice, UID 1000", or "UID 1000".
std::string describe_user_in_parentheses(std::uint32_t uid);

} // namespace vantrel::client
