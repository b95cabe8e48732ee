#include "client/running_core.hpp"

#include "base/translation.hpp"

#include <fcntl.h>

#include "base/decimal.hpp"
#include "base/exit_status.hpp"
#include "base/system.hpp"
#include "protocol/control_protocol.hpp"
#include "client/core_process.hpp"
#include "client/program.hpp"

namespace vantrel::client {

namespace {

std::optional<pid_t> service_main_pid(const Context& context) {
    const Result<ProgramOutcome> shown =
        run_program_within("systemctl", {"show", "--property=MainPID", "--value", std::string(UNIT_NAME) + ".service"},
                           context.systemctl_limit);
    if (!shown || !WIFEXITED(shown->wait_status) || WEXITSTATUS(shown->wait_status) != 0) {
        return std::nullopt;
    }
    std::string text = shown->standard_output;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    const auto pid = parse_u32_decimal(text);
    if (!pid || *pid == 0) {
        return std::nullopt;
    }
    return static_cast<pid_t>(*pid);
}

// The Core's control socket: the second of its two arguments.
std::optional<std::string> control_socket_of(pid_t pid) {
    Result<UniqueFd> file = sys::open("/proc/" + std::to_string(pid) + "/cmdline", O_RDONLY);
    if (!file) {
        return std::nullopt;
    }
    const Result<std::string> text = sys::read_all(file->get());
    if (!text) {
        return std::nullopt;
    }
    // The arguments in cmdline each end with a NUL byte. For "core" and
    // "/tmp/QuorvexSocket_7.sock" the NULs are at 4 and 30, so 25 characters are taken from
    // position 5. Without a second NUL the length is huge and substr stops at the end of the text.
    const std::size_t first_end = text->find('\0');
    if (first_end == std::string::npos) {
        return std::nullopt;
    }
    const std::size_t second_end = text->find('\0', first_end + 1);
    std::string address = text->substr(first_end + 1, second_end - first_end - 1);
    if (!is_control_address(address)) {
        return std::nullopt;
    }
    return address;
}

} // namespace

std::optional<RunningCore> find_running_core(const Context& context,
                                             const std::optional<RememberedSession>& remembered) {
    const std::optional<pid_t> helper = service_main_pid(context);
    if (!helper) {
        return std::nullopt;
    }
    const CoreProcess child = find_core_process(*helper);
    if (!child.pid) {
        return std::nullopt;
    }
    RunningCore core = core_at(*child.pid);
    // The control socket is the only link between the process and the remembered session; if the
    // two differ, session stays empty.
    if (remembered && remembered->control_socket == core.control_socket) {
        core.session = remembered->id;
    }
    return core;
}

RunningCore core_at(pid_t pid) {
    RunningCore core;
    // Held first: the process it names is the one whose argument is read next.
    core.process = Process::watch(pid);
    core.control_socket = control_socket_of(pid).value_or("");
    return core;
}

bool still_running(const RunningCore& core) {
    if (core.process.held()) {
        return !core.process.ended();
    }
    return control_socket_of(core.process.pid()).value_or("") == core.control_socket && !core.control_socket.empty();
}

std::string describe_core(const RunningCore& core) {
    const std::string pid = std::to_string(core.process.pid());
    if (core.session) {
        return trf("PID {pid}, session {session}", {{"pid", pid}, {"session", *core.session}});
    }
    if (!core.control_socket.empty()) {
        return trf("PID {pid}, control socket {socket}", {{"pid", pid}, {"socket", core.control_socket}});
    }
    return trf("PID {pid}", {{"pid", pid}});
}

} // namespace vantrel::client
