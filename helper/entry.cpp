#include "entry.hpp"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "base/leftovers.hpp"
#include "base/system.hpp"
#include "base/utf8.hpp"
#include "service/hub/api_handler.hpp"
#include "service/hub/core_operations.hpp"
#include "service/hub/journal.hpp"
#include "service/hub/owner.hpp"
#include "service/linux/registration/registration.hpp"
#include "service/linux/runtime.hpp"
#include "service/linux/service.hpp"

namespace vantrel {

namespace {

Status run_service_path() {
    enable_journal();
    HelperOwner owner = TRY(owner_from_env());
    TRY(prepare_supervision());
    // For the administrator: the journal only, so the ring the desktop shows starts empty.
    for (const std::string& warning : link_protection_warnings()) {
        send_to_journal(journal_entry(warning, LogPriority::Warning, std::nullopt));
    }
    std::unique_ptr<Runtime> runtime = TRY(Runtime::create());
    const ApiHandler api(core_operations());
    Status result = runtime->block_on(run_service(*runtime, owner, api, &release_core_on_shutdown));
    runtime->shutdown();
    return result;
}

} // namespace

Status prepare_supervision() {
    for (int signal : {SIGCHLD, SIGTERM, SIGINT}) {
        TRY_CONTEXT(sys::set_default_signal(signal), "reset the signal dispositions");
    }
    // SIGCHLD alone is blocked, in this thread and so in every thread started later: the
    // keeper of leftovers reads it from a descriptor to reap each adopted child at once.
    sigset_t child_ended;
    sigemptyset(&child_ended);
    sigaddset(&child_ended, SIGCHLD);
    TRY_CONTEXT(sys::set_signal_mask(SIG_SETMASK, child_ended), "reset the signal dispositions");
    TRY_CONTEXT(sys::set_child_subreaper(), "become the reaper of the Cores' descendants");
    TRY(start_leftover_keeper());
    return {};
}

std::vector<std::string> link_protection_warnings(const std::string& sysctl_directory) {
    std::vector<std::string> warnings;
    for (const char* name : {"protected_symlinks", "protected_hardlinks"}) {
        Result<UniqueFd> setting = sys::open(sysctl_directory + "/" + name, O_RDONLY);
        if (!setting) {
            continue;
        }
        Result<std::string> value = sys::read_all(setting->get());
        if (value && value->starts_with("0")) {
            warnings.push_back(std::string("fs.") + name +
                               " is 0, so a user can swap a link under a path the helper has checked before"
                               " a Core uses it; set it to 1");
        }
    }
    return warnings;
}

Status helper_main(const std::vector<std::string>& args) {
    if (args.empty()) {
        return run_service_path();
    }
    const std::string& command = args.front();
    if (command != "install" && command != "uninstall") {
        return fail("unknown helper command: " + lossy_utf8(command));
    }
    if (args.size() > 1) {
        return fail("helper accepts at most one command");
    }
    return command == "install" ? install() : uninstall();
}

void prepare_process() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (sys::descriptor_flags(fd)) {
            continue;
        }
        // open() takes the lowest free descriptor, which is this one.
        Result<UniqueFd> opened = sys::open("/dev/null", O_RDWR);
        if (!opened) {
            std::abort();
        }
        // A standard stream is what children inherit, so it stays open across exec. Neither
        // call can fail on a descriptor just opened.
        if (opened->get() == fd) {
            (void)sys::set_descriptor_flags(opened->release(), 0);
        } else {
            (void)sys::dup2(opened->get(), fd);
        }
    }
    // Only fails for a signal number that does not exist.
    (void)sys::ignore_signal(SIGPIPE);
}

void report_error(const ErrorChain& error) {
    // Standard error may be gone; there is nobody else to tell.
    (void)sys::write_all(STDERR_FILENO, "Error: " + error.report() + "\n");
}

} // namespace vantrel
