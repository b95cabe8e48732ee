#include "package_message.hpp"

#include <array>
#include <cstdio>
#include <string_view>

#include "base/text_lines.hpp"
#include "base/translation.hpp"
#include "client/terminal_text.hpp"

namespace vantrel::ctl {

namespace {

struct Message {
    std::string_view name;
    // The names of the values, in the order the scripts pass them.
    std::array<std::string_view, 2> values;
    const char* text;
};

// clang-format off
constexpr std::array<Message, 7> MESSAGES{{
    {"first-install", {"helper", ""},
     N_("to use the VPN, register the helper once as the desktop user, from that user's session: "
        "vantrel-helperctl setup\n"
        "(it runs \"pkexec {helper} install\" or \"sudo {helper} install\", whichever this machine has)")},
    {"upgrade-stops-core", {"core", ""},
     N_("restarting vantrel-helper.service for the new helper stops the Core it runs ({core}); connect again once "
        "it is back.")},
    {"restart-timed-out", {"", ""},
     N_("vantrel-helper.service did not restart within 60 seconds; see: systemctl status vantrel-helper")},
    {"restart-failed", {"", ""}, N_("could not restart vantrel-helper.service; restart it to use the new helper.")},
    {"removal-stops-core", {"core", ""},
     N_("removing the package stops the VPN: the helper service ends the Core it runs ({core}).")},
    {"registration-kept", {"helper", "unit"},
     N_("the helper service of this package stays registered, because \"{helper} uninstall\"\n"
        "refused (see above). Once this package is removed, take it away by hand:\n"
        "  systemctl disable --now vantrel-helper.service\n"
        "  rm {unit}\n"
        "  rm -r {unit}.d   (if there are drop-ins)\n"
        "  systemctl daemon-reload")},
    {"unit-of-another", {"unit", ""}, N_("{unit} belongs to another installation; it was left alone.")},
}};
// clang-format on

void write_out(std::FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

} // namespace

int package_message(const CommandLine& line) {
    constexpr int USAGE = 2;
    const std::string& name = line.args.front();
    for (const Message& message : MESSAGES) {
        if (message.name != name) {
            continue;
        }
        const std::size_t wanted = message.values[1].empty() ? (message.values[0].empty() ? 0 : 1) : 2;
        if (line.args.size() - 1 != wanted) {
            write_out(stderr,
                      "vantrel-helperctl: " +
                          fill(trn("the package message '{name}' takes {count} value",
                                   "the package message '{name}' takes {count} values", wanted),
                               {{"name", client::escape_control_characters(name)}, {"count", std::to_string(wanted)}}) +
                          "\n");
            return USAGE;
        }
        const std::string first = wanted > 0 ? client::escape_control_characters(line.args[1]) : "";
        const std::string second = wanted > 1 ? client::escape_control_characters(line.args[2]) : "";
        const std::string text = trf(message.text, {{message.values[0], first}, {message.values[1], second}});
        std::string out;
        for (const std::string_view text_line : text_lines(text)) {
            out += "vantrel: ";
            out += text_line;
            out += '\n';
        }
        write_out(stdout, out);
        return 0;
    }
    write_out(stderr, "vantrel-helperctl: " +
                          trf("unknown package message '{name}'", {{"name", client::escape_control_characters(name)}}) +
                          "\n");
    return USAGE;
}

} // namespace vantrel::ctl
