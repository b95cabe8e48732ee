#include "service/linux/registration/effective_unit.hpp"

#include <optional>
#include <sys/wait.h>

#include "base/decimal.hpp"
#include "base/process.hpp"
#include "base/system.hpp"
#include "base/utf8.hpp"
#include "service/linux/registration/systemctl.hpp"
#include "protocol/unit_file.hpp"

namespace vantrel {

namespace {

constexpr std::string_view NOT_OWNED = "effective helper unit is not the owned unit without overrides";

// systemctl prints a command as
// "{ path=P ; argv[]=A ; ignore_errors=no ; start_time=... ; status=... }"; the helper's own is
// its executable with no further argument, whose failure is not ignored, and no second command.
Status check_exec_start(std::string_view exec_start, std::string_view executable) {
    constexpr std::string_view path_key = "{ path=";
    constexpr std::string_view argv_key = " ; argv[]=";
    constexpr std::string_view flags_key = " ; ignore_errors=";
    if (!exec_start.starts_with(path_key)) {
        return fail("unknown effective helper ExecStart");
    }
    std::string_view rest = exec_start.substr(path_key.size());
    // The text is cut at the first occurrence of each key, in the order systemctl prints them. A
    // program path that itself contained a key would be cut short and so fail the comparison
    // below, not pass it.
    const auto argv_at = rest.find(argv_key);
    if (argv_at == std::string_view::npos) {
        return fail("unknown effective helper ExecStart arguments");
    }
    const std::string_view program = rest.substr(0, argv_at);
    rest.remove_prefix(argv_at + argv_key.size());
    const auto flags_at = rest.find(flags_key);
    if (flags_at == std::string_view::npos) {
        return fail("unknown effective helper ExecStart flags");
    }
    const std::string_view arguments = rest.substr(0, flags_at);
    const std::string_view flags = rest.substr(flags_at + flags_key.size());
    // For /opt/h/helper the program and the arguments must both be exactly that path, since argv[]
    // starts with the program's own name; "/opt/h/helper -v" fails. The search for " } {" finds a
    // second command, which the check of the closing brace alone would let through.
    const bool own = program == executable && arguments == executable && flags.size() >= 5 &&
                     flags.starts_with("no ; ") && flags.ends_with(" }") &&
                     flags.find(" } {") == std::string_view::npos;
    if (!own) {
        return fail("effective helper ExecStart belongs to another installation");
    }
    return {};
}

bool unit_file_exists() { return sys::stat(std::string(UNIT_FILE_PATH)).has_value(); }

} // namespace

Result<std::uint32_t> check_effective_unit(const EffectiveUnitReport& report, std::string_view executable) {
    if (auto error = validate_utf8(report.output)) {
        return fail(ErrorChain("systemctl returned invalid UTF-8", {utf8_error_text(*error)}));
    }
    // These properties have to be present even when empty, which is why the query passes --all:
    // without it systemctl leaves out empty ones.
    const std::string_view fragment_path = TRY(unique_property(report.output, "FragmentPath"));
    const std::string_view drop_in_paths = TRY(unique_property(report.output, "DropInPaths"));
    // systemd prints no ExecStart line at all for a unit it does not know; only then does a
    // missing line mean an empty command.
    const std::string_view exec_start = fragment_path.empty()
                                            ? TRY(optional_property(report.output, "ExecStart")).value_or("")
                                            : TRY(unique_property(report.output, "ExecStart"));
    const std::string_view main_pid_text = TRY(unique_property(report.output, "MainPID"));
    const std::uint32_t main_pid = TRY_CONTEXT(parse_u32_decimal(main_pid_text), "invalid helper MainPID");

    if (fragment_path.empty()) {
        // An empty FragmentPath counts as absent when everything else agrees: no drop-ins, no
        // command, no process, and no file on disk. A file that exists while systemd reports no
        // fragment is therefore refused instead of being taken for a free name.
        if (!drop_in_paths.empty() || !exec_start.empty() || main_pid != 0 || report.unit_file_exists) {
            return fail(std::string(NOT_OWNED));
        }
        // Nothing of the unit is loaded, so there is nothing systemctl could have failed to
        // verify and no process to check.
        return 0u;
    }
    if (fragment_path != UNIT_FILE_PATH || !drop_in_paths.empty()) {
        return fail(std::string(NOT_OWNED));
    }
    // Ownership is judged before the exit status, so a foreign unit is named as such even when
    // systemctl failed as well.
    TRY(check_exec_start(exec_start, executable));
    // WEXITSTATUS has meaning only after a normal exit, so WIFEXITED is tested first; a systemctl
    // ended by a signal is refused too.
    if (!WIFEXITED(report.wait_status) || WEXITSTATUS(report.wait_status) != 0) {
        return fail("systemctl could not verify the effective helper unit");
    }
    return main_pid;
}

Status ensure_process_runs(std::uint32_t pid, std::string_view executable) {
    const std::string target =
        TRY_CONTEXT(sys::process_executable(static_cast<pid_t>(pid)), "resolve running helper executable");
    // A view into target, which has to stay alive until the comparison at the end.
    std::string_view path(target);
    if (!is_utf8(path)) {
        return fail("running helper executable is not UTF-8");
    }
    // The kernel marks an executable that was removed or replaced after the process started.
    constexpr std::string_view deleted_mark = " (deleted)";
    // After an upgrade the link may read "/opt/h/helper (deleted)"; without the mark it is
    // "/opt/h/helper" again and compares equal.
    if (path.ends_with(deleted_mark)) {
        path.remove_suffix(deleted_mark.size());
    }
    if (path != executable) {
        return fail("running helper MainPID belongs to another installation");
    }
    return {};
}

namespace {

Result<EffectiveUnitReport> ask_systemd() {
    ProgramOutcome outcome = TRY_CONTEXT(
        run_program("systemctl",
                    {"show", std::string(UNIT_NAME), "--all", "--full", "--no-pager", "--property=FragmentPath",
                     "--property=DropInPaths", "--property=ExecStart", "--property=MainPID"},
                    ChildStreams::Capture),
        "inspect effective helper unit");
    return EffectiveUnitReport{std::move(outcome.standard_output), outcome.wait_status, unit_file_exists()};
}

Status ensure_own(const EffectiveUnitReport& report, std::string_view executable) {
    const std::uint32_t main_pid = TRY(check_effective_unit(report, executable));
    if (main_pid == 0) {
        return {};
    }
    return ensure_process_runs(main_pid, executable);
}

} // namespace

bool is_refused_own_unit(const EffectiveUnitReport& report, std::string_view executable, std::string_view unit_text) {
    // A path that is not UTF-8 is written with U+FFFD in place of its invalid bytes, so its unit
    // text would be just as much another path's; no install ever wrote one.
    if (!is_utf8(executable) || !systemd_refused_character(executable) || !is_unit_contents(unit_text, executable) ||
        !is_utf8(report.output) || !WIFEXITED(report.wait_status) || WEXITSTATUS(report.wait_status) != 0) {
        return false;
    }
    const Result<std::string_view> fragment_path = unique_property(report.output, "FragmentPath");
    const Result<std::string_view> drop_in_paths = unique_property(report.output, "DropInPaths");
    // systemd prints no ExecStart line for a unit whose command it refused.
    const Result<std::optional<std::string_view>> exec_start = optional_property(report.output, "ExecStart");
    const Result<std::string_view> main_pid_text = unique_property(report.output, "MainPID");
    if (!fragment_path || !drop_in_paths || !exec_start || !main_pid_text) {
        return false;
    }
    const Result<std::uint32_t> main_pid = parse_u32_decimal(*main_pid_text);
    return *fragment_path == UNIT_FILE_PATH && drop_in_paths->empty() && exec_start->value_or("").empty() && main_pid &&
           *main_pid == 0;
}

Status ensure_systemd_unit_ownership(std::string_view executable) { return ensure_own(TRY(ask_systemd()), executable); }

Result<UnitInEffect> systemd_unit_to_remove(std::string_view executable, std::string_view unit_text) {
    const EffectiveUnitReport report = TRY(ask_systemd());
    Status own = ensure_own(report, executable);
    if (own) {
        return UnitInEffect::Own;
    }
    if (is_refused_own_unit(report, executable, unit_text)) {
        return UnitInEffect::RefusedOwn;
    }
    return fail(std::move(own).error());
}

} // namespace vantrel
