#include "service/linux/registration/registration.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/system.hpp"
#include "service/hub/owner.hpp"
#include "service/linux/registration/helper_executable.hpp"
#include "service/linux/registration/owned_unit.hpp"
#include "service/linux/registration/registration_lock.hpp"
#include "service/linux/registration/systemctl.hpp"
#include "protocol/unit_file.hpp"
#include "service/linux/registration/unit_file_write.hpp"
#include "service/linux/registration/effective_unit.hpp"

namespace vantrel {

// Both commands hold the registration lock from its acquisition to their return; dropping
// `lock` on any way out releases it.

Status install() {
    const std::string executable = TRY(helper_executable_path());
    TRY(ensure_installable_executable(executable));
    // A user who runs it without sudo or pkexec learns that, not which variables are missing.
    if (sys::geteuid() != 0 && std::getenv("PKEXEC_UID") == nullptr && std::getenv("SUDO_UID") == nullptr) {
        return fail("you are not root: run it with sudo or pkexec, as in \"sudo " + executable + " install\"");
    }
    const HelperOwner owner = TRY(invoking_owner());

    const RegistrationLock lock = TRY(RegistrationLock::acquire());
    TRY(read_owned_unit(executable, owner.uid));
    TRY(ensure_systemd_unit_ownership(executable));
    TRY(write_unit_file(unit_contents(executable, owner.uid, owner.gid)));
    const std::string unit(UNIT_NAME);
    TRY(run_systemctl({"daemon-reload"}));
    TRY(run_systemctl({"enable", unit}));
    return run_systemctl({"restart", unit});
}

Status uninstall() {
    const std::string executable = TRY(helper_executable_path());

    const RegistrationLock lock = TRY(RegistrationLock::acquire());
    const std::optional<std::string> unit_text = TRY(read_owned_unit_text(executable, std::nullopt));
    if (!unit_text) {
        return {};
    }
    const UnitInEffect in_effect = TRY(systemd_unit_to_remove(executable, *unit_text));
    if (in_effect == UnitInEffect::Own) {
        TRY(run_systemctl({"disable", "--now", std::string(UNIT_NAME)}));
    } else {
        // A unit systemd refused never ran, and systemd fails to stop what it does not hold.
        TRY(run_systemctl({"disable", std::string(UNIT_NAME)}));
    }
    const std::string unit_path(UNIT_FILE_PATH);
    if (Status removed = sys::unlink(unit_path); !removed) {
        // Someone else removed it meanwhile; systemd was already told to forget the unit.
        if (removed.error().os_error() == ENOENT) {
            return {};
        }
        return fail(std::move(removed).error().context("remove " + unit_path));
    }
    return run_systemctl({"daemon-reload"});
}

} // namespace vantrel
