/*
 * Turns the status word of a wait call into readable text. A normal exit is tested first, then
 * death by signal, whose number is looked up in a table of names; anything else is printed as the
 * raw number.
 */
#include "base/exit_status.hpp"

#include <array>
#include <csignal>
#include <sys/wait.h>

namespace vantrel {

std::optional<std::string_view> signal_name(int signal) {
    struct Entry {
        int number;
        std::string_view name;
    };
    // The names are string literals, so the returned views stay valid after the call.
    static constexpr std::array<Entry, 31> names{{
        {SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},       {SIGQUIT, "SIGQUIT"}, {SIGILL, "SIGILL"},
        {SIGTRAP, "SIGTRAP"}, {SIGABRT, "SIGABRT"},     {SIGBUS, "SIGBUS"},   {SIGFPE, "SIGFPE"},
        {SIGKILL, "SIGKILL"}, {SIGUSR1, "SIGUSR1"},     {SIGSEGV, "SIGSEGV"}, {SIGUSR2, "SIGUSR2"},
        {SIGPIPE, "SIGPIPE"}, {SIGALRM, "SIGALRM"},     {SIGTERM, "SIGTERM"}, {SIGSTKFLT, "SIGSTKFLT"},
        {SIGCHLD, "SIGCHLD"}, {SIGCONT, "SIGCONT"},     {SIGSTOP, "SIGSTOP"}, {SIGTSTP, "SIGTSTP"},
        {SIGTTIN, "SIGTTIN"}, {SIGTTOU, "SIGTTOU"},     {SIGURG, "SIGURG"},   {SIGXCPU, "SIGXCPU"},
        {SIGXFSZ, "SIGXFSZ"}, {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"}, {SIGWINCH, "SIGWINCH"},
        {SIGIO, "SIGIO"},     {SIGPWR, "SIGPWR"},       {SIGSYS, "SIGSYS"},
    }};
    for (const auto& entry : names) {
        if (entry.number == signal) {
            return entry.name;
        }
    }
    // Real-time signals end up here, and the status text then shows the number alone.
    return std::nullopt;
}

std::string exit_status_text(int wait_status) {
    if (WIFEXITED(wait_status)) {
        // The exit code is one byte: status 256 gives "exit status: 1".
        return "exit status: " + std::to_string(WEXITSTATUS(wait_status));
    }
    if (WIFSIGNALED(wait_status)) {
        int signal = WTERMSIG(wait_status);
        std::string text = "signal: " + std::to_string(signal);
        if (auto name = signal_name(signal)) {
            text += " (";
            text += *name;
            text += ")";
        }
        // The core flag is a bit apart from the signal number: status 139 is 128 + 11, signal 11
        // with a core dump.
        if (WCOREDUMP(wait_status)) {
            text += " (core dumped)";
        }
        return text;
    }
    // Stopped or continued children are never reported as ended; keep the raw value visible.
    return "unrecognized wait status: " + std::to_string(wait_status);
}

} // namespace vantrel
