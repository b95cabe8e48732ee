#include "client/root_command.hpp"

#include <unistd.h>

#include "base/program_path.hpp"
#include "base/translation.hpp"
#include "protocol/protocol.hpp"

namespace vantrel::client {

namespace {

constexpr const char* HELPER_ACTION_FILE = "/usr/share/polkit-1/actions/network.vantrel.vpn.policy";

} // namespace

std::string joined(const std::vector<std::string>& words) {
    std::string line;
    for (const std::string& word : words) {
        line += line.empty() ? word : " " + word;
    }
    return line;
}

std::string typed(const std::vector<std::string>& words) {
    if (words.empty()) {
        return "";
    }
    std::vector<std::string> named = words;
    named.front() = named.front().substr(named.front().rfind('/') + 1);
    return joined(named);
}

RootTools find_root_tools() {
    return {find_program("pkexec"), ::access(HELPER_ACTION_FILE, R_OK) == 0, find_program("sudo")};
}

std::vector<std::vector<std::string>> root_invocations(const RootTools& tools, RootFor what,
                                                       const std::vector<std::string>& argv) {
    std::vector<std::vector<std::string>> ways;
    auto with = [&](const std::optional<std::string>& program) {
        std::vector<std::string> words{*program};
        words.insert(words.end(), argv.begin(), argv.end());
        ways.push_back(std::move(words));
    };
    if (tools.pkexec && (tools.helper_action || what == RootFor::Other)) {
        with(tools.pkexec);
    }
    if (tools.sudo) {
        with(tools.sudo);
    }
    // pkexec without the helper's action still runs it, for an administrator's password.
    if (ways.empty() && tools.pkexec) {
        with(tools.pkexec);
    }
    return ways;
}

std::vector<std::string> root_commands(const RootTools& tools, RootFor what, const std::string& command) {
    std::vector<std::string> lines;
    for (const auto& words : root_invocations(tools, what, {command})) {
        lines.push_back(typed(words));
    }
    return lines;
}

std::vector<Step> root_steps(const RootTools& tools, RootFor what, const std::string& text,
                             const std::string& command) {
    const std::vector<std::string> lines = root_commands(tools, what, command);
    if (lines.empty()) {
        return {{trf("{step}, as root (neither pkexec nor sudo is installed; use a root shell)", {{"step", text}}),
                 command}};
    }
    std::vector<Step> steps{{text, lines.front()}};
    for (std::size_t i = 1; i < lines.size(); ++i) {
        steps.push_back({trf("Or with {program}", {{"program", lines[i].substr(0, lines[i].find(' '))}}), lines[i]});
    }
    return steps;
}

} // namespace vantrel::client
