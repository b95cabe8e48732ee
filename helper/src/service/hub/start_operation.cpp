#include <sys/stat.h>

#include "base/lock.hpp"
#include "base/system.hpp"
#include "base/system_error.hpp"
#include "service/hub/core_launch.hpp"
#include "service/hub/core_operations.hpp"
#include "service/hub/core_verification.hpp"
#include "service/hub/logs.hpp"
#include "service/hub/managed_core.hpp"
#include "service/hub/responses.hpp"
#include "service/hub/owner.hpp"

namespace vantrel {

namespace {

constexpr std::string_view ADDRESS_PREFIX = "/tmp/QuorvexSocket_";
constexpr std::string_view ADDRESS_SUFFIX = ".sock";

// "/tmp/QuorvexSocket_", 1 to 10 ASCII digits, ".sock", and nothing else.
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

Reply invalid_request(std::string_view message) { return error_response("invalidRequest", message, 400); }

// Replaces whatever Core runs with a new one for `params`, run as `owner`. The caller holds the
// slot's lock.
Reply restart_core(std::optional<ManagedCore>& slot, const HelperOwner& owner, const StartParams& params) {
    if (Status released = release_managed_core(slot); !released) {
        const std::string& text = released.error().message();
        log_message("Helper could not release the managed Core: " + text, LogPriority::Error);
        return error_response("coreStopFailed", text, 500);
    }
    Result<VerifiedCore> verified = verify_core();
    if (!verified) {
        return error_response("coreVerificationFailed", verified.error().message(), 409);
    }
    Result<ManagedCore> core = launch(*verified, owner, params.address, params.session_id);
    if (!core) {
        const ErrorChain& error = core.error();
        log_message(error.message(), LogPriority::Error);
        ErrorReply reply{"processLaunchFailed", error.message(), std::nullopt};
        if (auto errnum = error.os_error()) {
            reply.details = ErrorDetails{*errnum};
        }
        return json_response(reply, 500);
    }
    pid_t pid = core->child.pid;
    slot = std::move(*core);
    // The verified Core, and with it the hashed file, is released only after this reply.
    return json_response(StartReply{params.session_id, static_cast<std::uint32_t>(pid)}, 200);
}

} // namespace

Reply start_operation(const StartParams& params) {
    if (!is_valid_core_address(params.address)) {
        return invalid_request("invalid Core address");
    }
    if (!is_valid_session_id(params.session_id)) {
        return invalid_request("invalid Core session ID");
    }
    Result<HelperOwner> owner = owner_from_env();
    if (!owner) {
        return invalid_request(owner.error().message());
    }
    // A link is not followed: the Core is handed this very path, and it must be the owner's
    // socket itself.
    Result<struct stat> status = sys::lstat(params.address);
    if (!status) {
        return invalid_request(status.error().message());
    }
    if (!S_ISSOCK(status->st_mode) || status->st_uid != owner->uid) {
        return invalid_request("Core address is not a socket owned by the Helper owner");
    }

    ManagedCoreSlot& slot = MANAGED_CORE();
    auto lock = lock_surviving_poison(slot.mutex);
    return restart_core(slot.core, *owner, params);
}

} // namespace vantrel
