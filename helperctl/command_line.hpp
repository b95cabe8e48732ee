#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "protocol/protocol.hpp"

namespace vantrel::ctl {

inline constexpr std::string_view DEFAULT_SOCKET = client::HELPER_SOCKET_PATH;

// The commands, dispatched by a switch that the compiler checks covers each of them.
enum class Command { None, Status, Ping, Start, Stop, Logs, Setup, Remove, RunningCore, UnitRuns, PackageMessage };

struct CommandLine {
    // None when the line names no command, or one that does not exist (see error).
    Command command = Command::None;
    std::vector<std::string> args;
    bool json = false;
    bool help = false;
    bool version = false;
    bool follow = false;
    std::string socket_path = std::string(DEFAULT_SOCKET);
    // Set when the command line is not understood; the text names what was wrong.
    std::string error;
};

// Options may come before or after the command, as with systemctl; "--" ends them.
CommandLine parse_command_line(const std::vector<std::string>& words);

// The --help text.
const char* help_text();

// Whether what the line prints is for people, in their language. JSON and what the package's
// scripts ask about the service (running-core, unit-runs) stay in English whatever the locale,
// since programs read them.
bool speaks_to_people(const CommandLine& line);

} // namespace vantrel::ctl
