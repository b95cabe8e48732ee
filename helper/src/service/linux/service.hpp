#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "base/result.hpp"
#include "client/protocol.hpp"
#include "service/linux/owner.hpp"
#include "service/linux/runtime.hpp"

namespace vantrel {

inline constexpr std::string_view SOCKET_PATH = client::HELPER_SOCKET_PATH;

// The helper's life as a service: listens on SOCKET_PATH, serves the API to the owner's
// connections until SIGTERM or SIGINT, drains, stops the managed Core and returns. Fails
// only while setting up.
boost::asio::awaitable<Status> run_service(Runtime& runtime, HelperOwner owner);

} // namespace vantrel
