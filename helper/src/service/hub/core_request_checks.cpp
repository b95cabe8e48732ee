#include "service/hub/core_request_checks.hpp"

#include <sys/stat.h>

#include "base/system.hpp"

namespace vantrel {

Result<HelperOwner> check_start_request(const StartParams& params) {
    if (!is_valid_core_address(params.address)) {
        return fail("invalid Core address");
    }
    if (!is_valid_session_id(params.session_id)) {
        return fail("invalid Core session ID");
    }
    HelperOwner owner = TRY(owner_from_env());
    // A link is not followed: the Core is handed this very path, and it must be the owner's
    // socket itself.
    const struct stat status = TRY(sys::lstat(params.address));
    if (!S_ISSOCK(status.st_mode) || status.st_uid != owner.uid) {
        return fail("Core address is not a socket owned by the Helper owner");
    }
    return owner;
}

} // namespace vantrel
