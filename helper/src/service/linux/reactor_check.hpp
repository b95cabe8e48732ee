#pragma once

#include <boost/asio/io_context.hpp>

#include "base/result.hpp"

namespace vantrel {

// Brings a context's reactor, and the service behind every kind of I/O object the service
// uses, into being now: Asio makes them when the first such object is made, and throws there
// when the system refuses a descriptor.
//
// Asio also registers the reactor's own wake-up and timer descriptors with its epoll instance
// without looking at the result. A context whose registration failed never wakes for work
// posted from another thread, nor for its timers, so a connection handed to it would hang and
// the drain with it. The kernel lists what an epoll instance watches in /proc/self/fdinfo, so
// that is checked here too; where /proc cannot be read the check is skipped.
//
// Throws what Asio throws; fails when a registration is missing. Call before the context's
// thread starts and while no other thread opens descriptors.
Status prepare_context(boost::asio::io_context& context);

} // namespace vantrel
