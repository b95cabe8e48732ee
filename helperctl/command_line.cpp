/*
 * Turns the words of a command line into a CommandLine, and holds the help text and the test for
 * output meant for people. One pass over the words sets the option fields and gathers the command
 * word and its arguments. The command is looked up in a table after that pass, since its argument
 * count is known only once the last word is read. What is wrong with a line is told in its error
 * field, so a caller looks at help and version, then at error, before it acts on the command.
 */
#include "command_line.hpp"

#include <array>
#include <string_view>

#include "base/translation.hpp"

namespace vantrel::ctl {

namespace {

// One row per command word; the two bounds are inclusive and count the words after the command,
// options left out.
struct CommandShape {
    std::string_view name;
    Command command;
    std::size_t min_args;
    std::size_t max_args;
    // The message for a wrong count. Empty only in rows whose bounds are both 0, which
    // read_command relies on.
    std::string_view arguments;
};

// "takes …": what the command's arguments are, translated where it is said.
constexpr std::array<CommandShape, 10> COMMANDS{{
    {"status", Command::Status, 0, 0, ""},
    {"ping", Command::Ping, 0, 1, N_("'{command}' takes at most one DIGEST")},
    {"start", Command::Start, 2, 2, N_("'{command}' takes ADDRESS and SESSION")},
    {"stop", Command::Stop, 0, 1, N_("'{command}' takes at most one SESSION")},
    {"logs", Command::Logs, 0, 0, ""},
    {"setup", Command::Setup, 0, 0, ""},
    {"remove", Command::Remove, 0, 0, ""},
    {"running-core", Command::RunningCore, 0, 0, ""},
    {"unit-runs", Command::UnitRuns, 1, 1, N_("'{command}' takes one HELPER path")},
    {"package-message", Command::PackageMessage, 1, 3, N_("'{command}' takes a NAME and at most two VALUEs")},
}};

// Sets line.command from the word that names it; an error text when the word or the arguments
// do not fit.
std::string read_command(const std::string& word, CommandLine& line) {
    for (const CommandShape& shape : COMMANDS) {
        if (word != shape.name) {
            continue;
        }
        // Set before the checks, so a line with a wrong argument count carries both its command
        // and an error.
        line.command = shape.command;
        if (line.args.size() < shape.min_args || line.args.size() > shape.max_args) {
            // With both bounds at 0, getting here means at least one argument, so front() exists:
            // "status x" names "x".
            if (shape.arguments.empty()) {
                return trf("'{command}' takes no arguments, but got '{argument}'",
                           {{"command", word}, {"argument", line.args.front()}});
            }
            return trf(std::string(shape.arguments).c_str(), {{"command", word}});
        }
        if (line.follow && line.command != Command::Logs) {
            return tr("--follow goes with 'logs' only");
        }
        return "";
    }
    return trf("unknown command '{command}'", {{"command", word}});
}

} // namespace

CommandLine parse_command_line(const std::vector<std::string>& words) {
    CommandLine line;
    bool options_end = false;
    bool have_command = false;
    std::string command;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        // A lone "-" is too short to be an option and counts as a command or argument, as does
        // every word after "--".
        if (!options_end && word.size() > 1 && word[0] == '-') {
            if (word == "--") {
                options_end = true;
            } else if (word == "-h" || word == "--help") {
                line.help = true;
            } else if (word == "--version") {
                line.version = true;
            } else if (word == "--json") {
                line.json = true;
            } else if (word == "-f" || word == "--follow") {
                line.follow = true;
            } else if (word == "--socket") {
                // The next word is taken as the path whatever it looks like, so "--socket --json"
                // sets the path to "--json" and leaves json off.
                if (i + 1 == words.size()) {
                    line.error = tr("--socket needs a PATH");
                    return line;
                }
                line.socket_path = words[++i];
            } else if (word.starts_with("--socket=")) {
                // Skips the 9 characters of "--socket=". An empty rest is caught after the loop.
                line.socket_path = word.substr(9);
            } else {
                line.error = trf("unknown option '{option}'", {{"option", word}});
                // Ends the pass at once: "--bogus --help" is an error, while "--help --bogus"
                // returns with help already set.
                return line;
            }
        } else if (!have_command) {
            command = word;
            // A flag of its own, because an empty word also counts as a command and is then
            // reported as unknown.
            have_command = true;
        } else {
            line.args.push_back(word);
        }
    }
    if (have_command && command == "help") {
        line.help = true;
    }
    // Comes before the checks below, so neither option needs a command.
    if (line.help || line.version) {
        return line;
    }
    if (!have_command) {
        line.error = tr("no command given");
        return line;
    }
    if (line.socket_path.empty()) {
        line.error = tr("--socket needs a PATH");
        return line;
    }
    line.error = read_command(command, line);
    return line;
}

const char* help_text() {
    // The literals join into one message for a single tr call. The default socket path and the
    // exit statuses are written out here, so a change to them in code must be repeated in this
    // text.
    return tr("Usage: vantrel-helperctl [OPTIONS] COMMAND [ARGUMENTS]\n"
              "\n"
              "Talks to the Vantrel helper service, which starts the VPN Core for one desktop user.\n"
              "\n"
              "Commands:\n"
              "  status                 say whether the helper is ready for you, and what to do if not\n"
              "  ping [DIGEST]          check that the helper accepts the Core this program knows\n"
              "                         (or the Core with that SHA-256 digest)\n"
              "  start ADDRESS SESSION  start the Core for SESSION (32 lower-case hex digits), with the\n"
              "                         control socket ADDRESS (/tmp/QuorvexSocket_N.sock, yours)\n"
              "  stop [SESSION]         stop the Core of SESSION; without one, of the session that\n"
              "                         'start' or the app began here\n"
              "  logs [-f|--follow]     print the helper's recent log lines; with --follow, keep\n"
              "                         printing new ones until interrupted\n"
              "  setup                  register the helper for you (through pkexec or sudo) and check it\n"
              "  remove                 remove the helper's registration (through pkexec or sudo)\n"
              "\n"
              "For the package's scripts, as root:\n"
              "  running-core           name the Core the service runs (PID, session, user), if any\n"
              "  unit-runs HELPER       exit 0 when the registered unit runs HELPER, else 1\n"
              "  package-message NAME [VALUE...]\n"
              "                         print the package's message NAME in your language\n"
              "\n"
              "Options:\n"
              "  --json                 print JSON for scripts instead of text\n"
              "  --socket PATH          talk to the helper at PATH (default: /run/vantrel/helper.sock)\n"
              "  -h, --help             print this help\n"
              "  --version              print the version and the helper protocol version\n"
              "\n"
              "Exit status: 0 done (for status: ready), 1 the helper refused or failed, 2 the command\n"
              "line was not understood, 3 the helper is not available to you. See vantrel-helperctl(1).\n");
}

bool speaks_to_people(const CommandLine& line) {
    // A line whose command was not recognised has Command::None and so counts as for people,
    // unless --json was read.
    return !line.json && line.command != Command::RunningCore && line.command != Command::UnitRuns;
}

} // namespace vantrel::ctl
