#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/advice.hpp"

namespace vantrel::client {

// The words separated by single spaces: "/usr/bin/pkexec /usr/lib/vantrel/helper install".
std::string joined(const std::vector<std::string>& words);

// The words as a person types them: the program by its name, "pkexec /usr/lib/vantrel/helper install".
std::string typed(const std::vector<std::string>& words);

// The programs that can give a desktop user root rights on this machine, each by the absolute
// path it was found at, which is the one run.
struct RootTools {
    std::optional<std::string> pkexec;
    // The polkit action that lets pkexec run the packaged helper with the desktop user's own
    // password; without it pkexec asks for an administrator's.
    bool helper_action = false;
    std::optional<std::string> sudo;

    bool operator==(const RootTools&) const = default;
};

// Looks for pkexec and sudo on PATH (by find_program's rule) and for the helper's polkit action.
RootTools find_root_tools();

// Which commands a command needs root for: the packaged helper, which pkexec runs through its own
// polkit action, or any other program (systemctl), which pkexec runs for an administrator.
enum class RootFor { Helper, Other };

// The words that run `argv` as root, one way per entry, the preferred first: pkexec when it is
// installed (and, for the helper, its action is there), sudo when it is installed, and pkexec
// without the action when nothing else is there. Empty when neither is installed: then only a
// root shell can run it. The first word is the tool's absolute path, so what runs is the tool
// that was found.
std::vector<std::vector<std::string>> root_invocations(const RootTools& tools, RootFor what,
                                                       const std::vector<std::string>& argv);

// The same as the lines a person types: "pkexec /usr/lib/vantrel/helper install".
std::vector<std::string> root_commands(const RootTools& tools, RootFor what, const std::string& command);

// The steps that run `command` as root: "{text}: pkexec …", then "Or with sudo: sudo …"; when
// neither is installed, one step that says to run it from a root shell.
std::vector<Step> root_steps(const RootTools& tools, RootFor what, const std::string& text, const std::string& command);

} // namespace vantrel::client
