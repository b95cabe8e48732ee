#pragma once

// What the helper service and its clients must agree on: where the service is found, how it is
// registered, the version of its API and the records of its replies. The service includes this
// header for the same facts, so the two cannot drift apart. Header-only apart from the reply
// parsers, which only clients link (protocol.cpp).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::client {

// The service's socket, in the runtime directory its unit asks systemd for.
inline constexpr std::string_view HELPER_SOCKET_PATH = "/run/vantrel/helper.sock";

// The systemd unit that registers the service, and its file.
inline constexpr std::string_view UNIT_NAME = "vantrel-helper";
inline constexpr std::string_view UNIT_FILE_PATH = "/etc/systemd/system/vantrel-helper.service";

// The unit's environment names the one user the service works for.
inline constexpr std::string_view OWNER_UID_VARIABLE = "QUORVEX_HELPER_OWNER_UID";
inline constexpr std::string_view OWNER_GID_VARIABLE = "QUORVEX_HELPER_OWNER_GID";

// Every ping reply carries the API version in this header.
inline constexpr std::string_view PROTOCOL_HEADER = "x-quorvex-helper-protocol";
inline constexpr std::string_view PROTOCOL_VERSION = "6";

// The endpoints. A ping names the Core it expects by its SHA-256: "/ping?coreSha256=<digest>".
inline constexpr std::string_view PING_PATH = "/ping";
inline constexpr std::string_view PING_DIGEST_PARAMETER = "coreSha256";
inline constexpr std::string_view START_PATH = "/start";
inline constexpr std::string_view STOP_PATH = "/stop";
inline constexpr std::string_view LOGS_PATH = "/logs";

// The service keeps only its most recent log lines; older ones are evicted first.
inline constexpr std::size_t HELPER_LOG_LINES = 100;

// The error codes and stop reasons of the Core's endpoints. A failure of a system call also
// names its errno in the details.
inline constexpr std::string_view INVALID_REQUEST = "invalidRequest";
inline constexpr std::string_view CORE_DIGEST_MISMATCH = "coreSha256Mismatch";
inline constexpr std::string_view CORE_VERIFICATION_FAILED = "coreVerificationFailed";
inline constexpr std::string_view PROCESS_LAUNCH_FAILED = "processLaunchFailed";
inline constexpr std::string_view CORE_STOP_FAILED = "coreStopFailed";
inline constexpr std::string_view STOP_NOT_RUNNING = "notRunning";
inline constexpr std::string_view STOP_SESSION_MISMATCH = "sessionMismatch";

struct ErrorDetails {
    std::int32_t os_error = 0;
};

// {"code":…,"message":…[,"details":{"osError":…}]}
struct ErrorReply {
    std::string code;
    std::string message;
    std::optional<ErrorDetails> details;
};

// {"sessionId":…,"pid":…}
struct StartReply {
    std::string session_id;
    std::uint32_t pid = 0;
};

// {"sessionId":…,"stopped":…[,"reason":…]}
struct StopReply {
    std::string session_id;
    bool stopped = false;
    std::optional<std::string> reason;
};

// The records from a reply's JSON body; nothing when the body is not that record.
std::optional<ErrorReply> parse_error_reply(std::string_view body);
std::optional<StartReply> parse_start_reply(std::string_view body);
std::optional<StopReply> parse_stop_reply(std::string_view body);

// The ping target for `digest`, form-encoded so that a digest typed with odd characters reaches
// the service as it was typed.
std::string ping_target(std::string_view digest);

// Whether `text` is exactly `digits` lower-case hexadecimal digits.
constexpr bool is_lower_hex(std::string_view text, std::size_t digits) {
    if (text.size() != digits) {
        return false;
    }
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// A session ID as the service takes it: 32 lower-case hexadecimal digits.
constexpr bool is_session_id(std::string_view text) { return is_lower_hex(text, 32); }

// A Core digest as the service compares it: 64 lower-case hexadecimal digits.
constexpr bool is_core_digest(std::string_view text) { return is_lower_hex(text, 64); }

} // namespace vantrel::client
