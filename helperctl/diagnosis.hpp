#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "advice.hpp"
#include "helper_client.hpp"
#include "registration_state.hpp"

namespace vantrel::ctl {

// What every command knows before it talks to the helper.
struct Context {
    std::string socket_path;
    // The Core digest this program was built with.
    std::string core_sha256;
    std::uint32_t uid = 0;
};

// What can be learnt about the helper without talking to it.
struct Surroundings {
    Registration registration;
    std::optional<std::string> service;
    // Why the service state is unknown, when it is.
    std::string service_unknown;
    bool socket_present = false;
};

Surroundings look_around(const Context& context);

// Advice for the user running as root, which the helper never serves.
Advice run_as_root_advice();

// The first problem that the surroundings alone show (registration, service, socket), or none.
Advice surroundings_advice(const Context& context, const Surroundings& surroundings);

// The advice for an exchange that got no reply.
Advice exchange_advice(const Context& context, const Surroundings& surroundings, const ApiExchange& exchange);

// Where the digest of a ping came from: a digest the user typed is judged differently from the
// one this program knows.
enum class DigestSource { Built, Given };

struct PingVerdict {
    Advice advice;
    // The helper's executable, from a successful ping.
    std::optional<std::string> helper_path;
    std::optional<std::string> protocol;
};

PingVerdict judge_ping(const ApiReply& reply, const std::string& digest, DigestSource source);

// "{code}: {message}" of a JSON error reply, or its body.
std::string describe_error_reply(const ApiReply& reply);

} // namespace vantrel::ctl
