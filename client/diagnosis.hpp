#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "client/advice.hpp"
#include "client/helper_client.hpp"
#include "client/registration_state.hpp"
#include "client/root_command.hpp"

namespace vantrel::client {

// What every question to the helper starts from.
struct Context {
    std::string socket_path = std::string(HELPER_SOCKET_PATH);
    // The Core digest this program was built with (expected_core_sha256()).
    std::string core_sha256;
    // The real user ID of whoever asks.
    std::uint32_t uid = 0;
    // The most each exchange with the helper may take, and each question to systemd.
    std::chrono::milliseconds api_limit = API_TIME_LIMIT;
    std::chrono::milliseconds systemctl_limit = SYSTEMCTL_TIME_LIMIT;
    // How this user can gain root, for the commands the advice names (own_context looks).
    RootTools root_tools{.pkexec = "/usr/bin/pkexec", .helper_action = true, .sudo = std::nullopt};
    // The session a client of this user started the Core for, when one remembers it.
    std::optional<std::string> remembered_session;
};

// The context of this process: its real user ID, this build's Core digest and its root tools.
Context own_context(std::string socket_path = std::string(HELPER_SOCKET_PATH));

// What can be learnt about the helper without talking to it.
struct Surroundings {
    Registration registration;
    std::optional<std::string> service;
    // Why the service state is unknown, when it is.
    std::string service_unknown;
    bool socket_present = false;
};

// Reads the unit file, asks systemd (within the context's limit) and looks for the socket.
Surroundings look_around(const Context& context);

// The steps that register the packaged helper for whoever runs them, as root.
std::vector<Step> install_steps(const Context& context, const std::string& text);

// The steps that restart the helper service: what a stale helper needs.
// Without a text, the step says "Restart it".
std::vector<Step> restart_steps(const Context& context, const std::string& text = "");

// Everything below is a pure function of its arguments (and of the user database, for names).

// Advice for the user running as root, which the helper never serves.
Advice run_as_root_advice(const Registration& registration);

// The first problem that the surroundings alone show (registration, service, socket), or none.
Advice surroundings_advice(const Context& context, const Surroundings& surroundings);

// The advice for an exchange that got no reply.
Advice exchange_advice(const Context& context, const Surroundings& surroundings, const ApiExchange& exchange);

// Why a request got no reply, all things considered: the surroundings name the cause first,
// unless the helper closed the connection on this user, which says more, or nothing is wrong
// with them. For an exchange that got a reply, none.
Advice failed_exchange_advice(const Context& context, const Surroundings& surroundings, const ApiExchange& exchange);

// Where the digest of a ping came from: a digest the user typed is judged differently from the
// one this program knows.
enum class DigestSource { Built, Given };

struct PingVerdict {
    Advice advice;
    // The helper's executable, from a successful ping.
    std::optional<std::string> helper_path;
    std::optional<std::string> protocol;
};

PingVerdict judge_ping(const Context& context, const ApiReply& reply, const std::string& digest, DigestSource source);

// What to do about a helper that runs another build than the Core beside it: restart it first.
std::vector<Step> stale_helper_steps(const Context& context);

// The one problem to name for what status found: root first, then the surroundings, then the
// ping's exchange, then its verdict.
Advice first_problem(const Context& context, const Surroundings& surroundings, const std::optional<ApiExchange>& ping,
                     const std::optional<PingVerdict>& verdict);

// "{code}: {message}" of a JSON error reply, or its body.
std::string describe_error_reply(const ApiReply& reply);

} // namespace vantrel::client
