#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "base/result.hpp"
#include "protocol/protocol.hpp"
#include "service/hub/api_handler.hpp"
#include "service/hub/owner.hpp"
#include "service/linux/runtime.hpp"

namespace vantrel {

inline constexpr std::string_view SOCKET_PATH = client::HELPER_SOCKET_PATH;

// The helper's life as a service: listens on SOCKET_PATH, serves `api` to the owner's
// connections until SIGTERM or SIGINT, drains (closing whatever is still open after five
// seconds), calls `release_on_shutdown` (which stops the managed Core) and returns. Fails only
// while setting up.
boost::asio::awaitable<Status> run_service(Runtime& runtime, HelperOwner owner, ApiHandler api,
                                           void (*release_on_shutdown)());

} // namespace vantrel
