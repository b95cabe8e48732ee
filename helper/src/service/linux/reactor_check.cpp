/*
 * Compares the process's open descriptors before and after Asio objects are built on a context,
 * which singles out the epoll, eventfd and timerfd descriptors that came with them. The new epoll
 * instance's watch list must then hold the other two kinds. A listing that cannot be read, or no
 * new epoll instance, ends in success without a verdict.
 */
#include "service/linux/reactor_check.hpp"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/system.hpp"
#include "base/unique_fd.hpp"

namespace vantrel {

namespace asio = boost::asio;

namespace {

std::optional<std::set<int>> open_descriptors() {
    Result<UniqueFd> listing = sys::open("/proc/self/fd", O_RDONLY | O_DIRECTORY);
    if (!listing) {
        return std::nullopt;
    }
    Result<std::vector<std::string>> names = sys::list_directory(listing->get());
    if (!names) {
        return std::nullopt;
    }
    std::set<int> fds;
    for (const std::string& name : *names) {
        const int fd = std::atoi(name.c_str());
        // The listing's own descriptor shows up in the directory it reads. With 0 to 2 open it
        // would be 3; kept in the set taken before, it would hide a new epoll instance that gets
        // number 3 once the listing is closed.
        if (fd != listing->get()) {
            fds.insert(fd);
        }
    }
    return fds;
}

// A failed lookup gives an empty string, which matches none of the link names compared below, so
// that descriptor is passed over.
std::string link_target(int fd) { return sys::readlink("/proc/self/fd/" + std::to_string(fd)).value_or(std::string()); }

// The descriptors an epoll instance watches ("tfd:" lines of its fdinfo).
std::optional<std::set<int>> watched_by(int epoll_fd) {
    Result<UniqueFd> info = sys::open("/proc/self/fdinfo/" + std::to_string(epoll_fd), O_RDONLY);
    if (!info) {
        return std::nullopt;
    }
    Result<std::string> text = sys::read_all(info->get());
    if (!text) {
        return std::nullopt;
    }
    std::set<int> watched;
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.starts_with("tfd:")) {
            // atoi skips the padding after the four characters of the key and stops at the blank
            // after the number.
            watched.insert(std::atoi(line.c_str() + 4));
        }
    }
    return watched;
}

} // namespace

Status prepare_context(asio::io_context& context) {
    const std::optional<std::set<int>> before = open_descriptors();

    asio::steady_timer timer(context);
    asio::local::stream_protocol::socket socket(context);
    asio::local::stream_protocol::acceptor acceptor(context);
    asio::posix::stream_descriptor descriptor(context);

    const std::optional<std::set<int>> after = open_descriptors();
    if (!before || !after) {
        return {};
    }
    int epoll_fd = -1;
    std::set<int> own;
    // With {0,1,2} before and {0,1,2,3,4,5} after, 3 to 5 are examined; if 3 is the epoll instance
    // and 4 and 5 are an eventfd and a timerfd, the watch list must contain both 4 and 5.
    for (int fd : *after) {
        if (before->contains(fd)) {
            continue;
        }
        const std::string target = link_target(fd);
        if (target == "anon_inode:[eventpoll]") {
            epoll_fd = fd;
        } else if (target == "anon_inode:[eventfd]" || target == "anon_inode:[timerfd]") {
            own.insert(fd);
        }
    }
    if (epoll_fd < 0) {
        return {};
    }
    const std::optional<std::set<int>> watched = watched_by(epoll_fd);
    if (!watched) {
        return {};
    }
    for (int fd : own) {
        if (!watched->contains(fd)) {
            return fail("the reactor could not watch its own wake-up and timer descriptors");
        }
    }
    return {};
}

} // namespace vantrel
