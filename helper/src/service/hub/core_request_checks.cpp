#include "service/hub/core_request_checks.hpp"

#include <sys/stat.h>

#include "base/system.hpp"

namespace vantrel {

namespace {

constexpr std::string_view ADDRESS_PREFIX = "/tmp/QuorvexSocket_";
constexpr std::string_view ADDRESS_SUFFIX = ".sock";

} // namespace

bool is_valid_core_address(std::string_view address) {
    if (address.size() < ADDRESS_PREFIX.size() + ADDRESS_SUFFIX.size() || !address.starts_with(ADDRESS_PREFIX) ||
        !address.ends_with(ADDRESS_SUFFIX)) {
        return false;
    }
    std::size_t digits = address.size() - ADDRESS_PREFIX.size() - ADDRESS_SUFFIX.size();
    if (digits < 1 || digits > 10) {
        return false;
    }
    for (char c : address.substr(ADDRESS_PREFIX.size(), digits)) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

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
