#include "service/hub/core_operations.hpp"

#include <fcntl.h>

#include "base/system.hpp"
#include "protocol/core_digest.hpp"
#include "service/hub/core_request_checks.hpp"
#include "service/hub/core_supervisor.hpp"
#include "service/hub/core_verification.hpp"
#include "service/hub/logs.hpp"
#include "service/hub/responses.hpp"

namespace vantrel {

namespace {

// The ping proves that the Core is present and readable without hashing it, so it stays cheap
// however large the Core is; the hash is checked when a start needs it.
Result<std::string> ping_text() {
    std::string core = TRY(core_path());
    TRY(sys::open(core, O_RDONLY));
    return running_executable_path();
}

Reply invalid_request(std::string_view message) { return error_response(client::INVALID_REQUEST, message, 400); }

} // namespace

Reply ping_operation(const PingParams& params) {
    // An exact byte comparison: another spelling of the right digest is still a mismatch.
    if (params.core_sha256 != expected_core_sha256()) {
        log_message("Helper ping rejected a Core SHA256 mismatch", LogPriority::Warning);
        return with_header(error_response(client::CORE_DIGEST_MISMATCH, "Core SHA256 mismatch", 409), PROTOCOL_HEADER,
                           PROTOCOL_VERSION);
    }
    Result<std::string> text = ping_text();
    if (!text) {
        log_message("Helper ping failed: " + text.error().message(), LogPriority::Error);
    }
    return ping_response(text);
}

Reply start_operation(const StartParams& params) {
    Result<HelperOwner> owner = check_start_request(params);
    if (!owner) {
        return invalid_request(owner.error().message());
    }
    return MANAGED_CORE().start(*owner, params);
}

Reply stop_operation(const StopParams& params) {
    if (!is_valid_session_id(params.session_id)) {
        return invalid_request("invalid Core session ID");
    }
    return MANAGED_CORE().stop(params.session_id);
}

void release_core_on_shutdown() { MANAGED_CORE().release_on_shutdown(); }

CoreOperations core_operations() { return CoreOperations{&ping_operation, &start_operation, &stop_operation}; }

} // namespace vantrel
