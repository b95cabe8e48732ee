#pragma once

#include <string>
#include <vector>

#include "processes.hpp"

namespace vantrel::bench {

// The physical limit of a request and reply on a Unix socket: a server that reads each request
// head and writes back fixed bytes of the helper's reply size, a thread per connection.
struct CannedReply {
    std::string socket_path;
    std::string reply; // the whole reply, head and body
};

// Binds every socket (mode 0666), then serves them from a child process until it is dropped.
Expected<Child> start_ping_pong(const std::vector<CannedReply>& replies);

} // namespace vantrel::bench
