#include <fcntl.h>

#include "base/system.hpp"
#include "service/hub/core_digest.hpp"
#include "service/hub/core_operations.hpp"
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

} // namespace

Reply ping_operation(const PingParams& params) {
    // An exact byte comparison: another spelling of the right digest is still a mismatch.
    if (params.core_sha256 != expected_core_sha256()) {
        log_message("Helper ping rejected a Core SHA256 mismatch", LogPriority::Warning);
        return with_header(error_response("coreSha256Mismatch", "Core SHA256 mismatch", 409), PROTOCOL_HEADER,
                           PROTOCOL_VERSION);
    }
    Result<std::string> text = ping_text();
    if (!text) {
        log_message("Helper ping failed: " + text.error().message(), LogPriority::Error);
    }
    return ping_response(text);
}

} // namespace vantrel
