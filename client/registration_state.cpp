#include "client/registration_state.hpp"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/wait.h>
#include <vector>

#include "base/system.hpp"
#include "client/program.hpp"
#include "protocol/unit_file.hpp"

namespace vantrel::client {

Registration parse_unit_text(const std::string& text) {
    Registration registration;
    registration.state = Registration::State::Present;
    const UnitLines lines = unit_lines(text);
    registration.owner_uid = unit_owner(lines);
    registration.executable = unit_executable(lines);
    return registration;
}

Registration read_registration(const std::string& unit_file) {
    Registration registration;
    Result<UniqueFd> file = sys::open(unit_file, O_RDONLY | O_NOCTTY);
    if (!file) {
        // A missing file keeps the default state, Absent. Any other error becomes Unreadable, so
        // that "not registered" is not confused with "could not find out".
        if (file.error().os_error() != ENOENT) {
            registration.state = Registration::State::Unreadable;
            registration.error = file.error().message();
        }
        return registration;
    }
    std::string text;
    std::array<char, 4096> buffer;
    while (true) {
        const Result<std::size_t> got = sys::read(file->get(), buffer);
        if (!got) {
            registration.state = Registration::State::Unreadable;
            registration.error = got.error().message();
            return registration;
        }
        // The size is tested before the append, so the text can pass 1 MiB by at most one buffer
        // of 4096 bytes; what was read up to then is parsed.
        if (*got == 0 || text.size() > 1024 * 1024) {
            break;
        }
        text.append(buffer.data(), *got);
    }
    return parse_unit_text(text);
}

std::optional<std::string> service_state(std::string& why, std::chrono::milliseconds limit) {
    auto outcome = run_program_within("systemctl", {"is-active", std::string(UNIT_NAME)}, limit);
    if (!outcome) {
        why = "systemctl: " + outcome.error().report();
        return std::nullopt;
    }
    // The exit status is not consulted, because is-active exits non-zero for an inactive or failed
    // unit too; the printed word decides. Without a newline, the whole output is taken.
    std::string state = outcome->standard_output.substr(0, outcome->standard_output.find('\n'));
    // The states systemd reports for a unit; anything else means systemd could not be asked.
    static const std::array<std::string_view, 8> known{"active",     "reloading",    "inactive",    "failed",
                                                       "activating", "deactivating", "maintenance", "refreshing"};
    for (std::string_view name : known) {
        if (state == name) {
            return state;
        }
    }
    std::string said = outcome->standard_error.empty() ? outcome->standard_output : outcome->standard_error;
    why = "systemctl: " + said.substr(0, said.find('\n'));
    return std::nullopt;
}

std::optional<std::string> user_name(std::uint32_t uid) {
    // A user database that cannot be read names nobody; the UID alone is shown then.
    return sys::user_name(uid).value_or(std::nullopt);
}

std::string describe_user(std::uint32_t uid) {
    auto name = user_name(uid);
    return name ? *name + " (UID " + std::to_string(uid) + ")" : "UID " + std::to_string(uid);
}

std::string describe_user_in_parentheses(std::uint32_t uid) {
    auto name = user_name(uid);
    return name ? *name + ", UID " + std::to_string(uid) : "UID " + std::to_string(uid);
}

} // namespace vantrel::client
