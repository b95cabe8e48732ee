#pragma once

#include <optional>
#include <string>
#include <vector>

#include "client/diagnosis.hpp"
#include "protocol/protocol.hpp"

namespace vantrel::client {

// What came of one request to the helper: done (advice.problem is None), or why not, in the
// words vantrel-helperctl prints. Each call blocks for at most the context's API limit (and its
// systemctl limit when it looks around for a cause); safe on any thread.
struct RequestResult {
    Advice advice;
    // The helper's reply, whenever it answered (also when it refused).
    std::optional<ApiReply> reply;
};

struct PingResult : RequestResult {
    // The helper's executable, when it accepts the Core.
    std::optional<std::string> helper_path;
    std::optional<std::string> protocol;
};

struct StartResult : RequestResult {
    std::optional<StartReply> started;
};

struct StopResult : RequestResult {
    // Also when nothing was running: then `stopped` is false and the reason STOP_NOT_RUNNING.
    std::optional<StopReply> stop;
};

struct LogsResult : RequestResult {
    std::vector<std::string> lines;
};

// Whether the helper accepts the Core with `digest`, and which protocol it speaks.
PingResult ping_helper(const Context& context, const std::string& digest, DigestSource source);

// Starts the Core for `session_id` with the control socket `address`; the arguments are checked
// first (check_start_arguments).
StartResult start_core(const Context& context, const std::string& address, const std::string& session_id);

// Stops the Core of `session_id` (its form checked first). A Core of another session is left
// running, and said so, with the way to stop it.
StopResult stop_core(const Context& context, const std::string& session_id);

// The helper's kept log lines, oldest first.
LogsResult fetch_logs(const Context& context);

// The reply to one request, or the advice why there is none; root is refused before anything
// is sent, since the helper closes root's connections without a word.
RequestResult ask_helper(const Context& context, const ApiRequest& request);

// The advice for a refusal the helper answered with: "{what}: {code}: {message}".
Advice refusal_advice(const std::string& what, const ApiReply& reply, std::vector<Step> next = {});

// Arguments that the helper would refuse, caught before they are sent: the advice names the
// value and the rule it breaks (Problem::InvalidArgument), or is none.
Advice check_start_arguments(const Context& context, const std::string& address, const std::string& session_id);
Advice check_digest(const std::string& digest);
Advice check_session_id(const std::string& session_id);

} // namespace vantrel::client
