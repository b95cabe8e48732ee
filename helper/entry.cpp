#include "entry.hpp"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "base/system.hpp"
#include "base/utf8.hpp"
#include "service/hub/journal.hpp"
#include "service/linux/owner.hpp"
#include "service/linux/registration/registration.hpp"
#include "service/linux/runtime.hpp"
#include "service/linux/service.hpp"

namespace vantrel {

namespace {

Status run_service_path() {
    enable_journal();
    HelperOwner owner = TRY(owner_from_env());
    std::unique_ptr<Runtime> runtime = TRY(Runtime::create());
    Status result = runtime->block_on(run_service(*runtime, owner));
    runtime->shutdown();
    return result;
}

} // namespace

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
        if (::fcntl(fd, F_GETFD) != -1) {
            continue;
        }
        // open() takes the lowest free descriptor, which is this one.
        int opened = ::open("/dev/null", O_RDWR);
        if (opened < 0) {
            std::abort();
        }
        if (opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
    std::signal(SIGPIPE, SIG_IGN);
}

void report_error(const ErrorChain& error) {
    // Standard error may be gone; there is nobody else to tell.
    (void)sys::write_all(STDERR_FILENO, "Error: " + error.report() + "\n");
}

} // namespace vantrel
