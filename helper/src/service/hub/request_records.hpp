#pragma once

#include <string>

namespace vantrel {

// The decoded inputs of the API's three Core operations. Their forms (digest, address,
// session ID) are checked by the operations, not by the decoding.
struct PingParams {
    std::string core_sha256;
};

struct StartParams {
    std::string address;
    std::string session_id;
};

struct StopParams {
    std::string session_id;
};

} // namespace vantrel
