/*
 * Exercises the sys:: wrappers over Linux calls against the real kernel: directory listing, Unix
 * sockets, signal masks and signalfd. Calls hand back a Result or Status, so each test asserts on
 * it before using the value or compares os_error() with the errno expected. Files and sockets live
 * in a TempDir declared first in its test, so descriptors opened later are closed before the
 * directory goes. Both ends of a connection are driven from one thread, which makes the order of
 * calls matter.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <span>
#include <string>
#include <sys/signalfd.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "base/system.hpp"
#include "temp_dir.hpp"

namespace vantrel {
namespace {

using testing::TempDir;

// More names than one read of the directory returns, long and short, so the listing has to
// walk records of every length and come back for the rest.
TEST(ListDirectory, NamesEveryEntryButDotAndDotDot) {
    TempDir dir;
    std::vector<std::string> expected;
    for (int i = 0; i < 400; ++i) {
        // The letters give the length and the number keeps names unique: i = 0 gives "a0", and i =
        // 39 gives forty times "n" followed by "39", 42 characters in all.
        expected.push_back(std::string(static_cast<std::size_t>(1 + i % 40), 'a' + static_cast<char>(i % 26)) +
                           std::to_string(i));
        dir.write(expected.back(), "");
    }
    expected.push_back(".hidden");
    dir.write(expected.back(), "");

    Result<UniqueFd> listing = sys::open(dir.path(), O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(listing) << listing.error().report();
    Result<std::vector<std::string>> names = sys::list_directory(listing->get());
    ASSERT_TRUE(names) << names.error().report();
    // The kernel returns entries in no promised order, so both lists are sorted before they are
    // compared.
    std::sort(names->begin(), names->end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(*names, expected);
}

TEST(ListDirectory, FailsWithTheErrnoOnAFile) {
    TempDir dir;
    // Opened without O_DIRECTORY, so the open succeeds and the failure has to come from the
    // listing itself.
    Result<UniqueFd> file = sys::open(dir.write("plain", "text"), O_RDONLY);
    ASSERT_TRUE(file) << file.error().report();
    Result<std::vector<std::string>> names = sys::list_directory(file->get());
    ASSERT_FALSE(names);
    EXPECT_EQ(names.error().os_error(), ENOTDIR);
}

// A whole connection through the layer: the kernel's record of the peer, close-on-exec on both
// ends, and bytes both ways.
TEST(UnixSockets, ConnectAcceptAndPeerCredentials) {
    TempDir dir;
    const std::string path = dir.path() / "listener.sock";
    Result<UniqueFd> listener = sys::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK);
    ASSERT_TRUE(listener) << listener.error().report();
    ASSERT_TRUE(sys::bind(listener->get(), path));
    ASSERT_TRUE(sys::listen(listener->get(), 4));

    Result<UniqueFd> client = sys::socket(AF_UNIX, SOCK_STREAM);
    ASSERT_TRUE(client) << client.error().report();
    // A Unix stream connect completes once the connection is queued on the listener, so one thread
    // can connect first and accept afterwards.
    Status connected = sys::connect(client->get(), path);
    ASSERT_TRUE(connected) << connected.error().report();
    Result<UniqueFd> accepted = sys::accept(listener->get(), SOCK_NONBLOCK);
    ASSERT_TRUE(accepted) << accepted.error().report();

    // Neither call above asked for SOCK_CLOEXEC, so the flag found here must come from the layer.
    for (int fd : {client->get(), accepted->get()}) {
        Result<int> flags = sys::descriptor_flags(fd);
        ASSERT_TRUE(flags);
        EXPECT_TRUE(*flags & FD_CLOEXEC);
    }
    // Linux does not pass O_NONBLOCK on from the listener; it is set here because accept was given
    // SOCK_NONBLOCK.
    EXPECT_TRUE(::fcntl(accepted->get(), F_GETFL) & O_NONBLOCK);

    Result<ucred> peer = sys::peer_credentials(accepted->get());
    ASSERT_TRUE(peer) << peer.error().report();
    EXPECT_EQ(peer->pid, ::getpid());
    EXPECT_EQ(peer->uid, sys::geteuid());

    Result<std::size_t> sent = sys::send(client->get(), "ping", MSG_NOSIGNAL);
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent, 4u);
    char buffer[16];
    Result<std::size_t> got = sys::recv(accepted->get(), buffer, 0);
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(buffer, *got), "ping");

    // Nothing waits on the listener now.
    Result<UniqueFd> none = sys::accept(listener->get(), SOCK_NONBLOCK);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().os_error(), EAGAIN);
}

// The address holds 107 bytes and the terminating zero; one byte more must not be cut short
// into another path.
TEST(UnixSockets, PathLengthLimit) {
    TempDir dir;
    const std::string base = dir.path().string() + "/";
    const std::size_t longest = sizeof(sockaddr_un{}.sun_path) - 1;
    // Guards the subtraction below, which is unsigned and would wrap to a huge count if the
    // temporary directory's path were too long.
    ASSERT_LT(base.size(), longest);
    const std::string fits = base + std::string(longest - base.size(), 'f');
    const std::string too_long = fits + "g";

    Result<UniqueFd> listener = sys::socket(AF_UNIX, SOCK_STREAM);
    ASSERT_TRUE(listener);
    Status bound = sys::bind(listener->get(), fits);
    ASSERT_TRUE(bound) << bound.error().report();
    ASSERT_TRUE(sys::listen(listener->get(), 1));

    Result<UniqueFd> other = sys::socket(AF_UNIX, SOCK_STREAM);
    ASSERT_TRUE(other);
    Status refused = sys::bind(other->get(), too_long);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().os_error(), ENAMETOOLONG);
    EXPECT_EQ(refused.error().message(), "File name too long (os error 36)");

    Result<UniqueFd> client = sys::socket(AF_UNIX, SOCK_STREAM);
    ASSERT_TRUE(client);
    Status unreachable = sys::connect(client->get(), too_long);
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error().os_error(), ENAMETOOLONG);
    // The socket whose connect was just refused is used again, so the refusal must have left it
    // unconnected.
    Status connected = sys::connect(client->get(), fits);
    EXPECT_TRUE(connected) << connected.error().report();
}

// The spawn puts back the mask it got from the first change; a wrong "previous" mask would
// leave the thread with other signals blocked than before.
TEST(SignalMask, ReturnsTheMaskItReplacedAndSignalfdReadsBlockedSignals) {
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    Result<sigset_t> original = sys::set_signal_mask(SIG_BLOCK, usr1);
    ASSERT_TRUE(original);
    ASSERT_FALSE(sigismember(&*original, SIGUSR1));

    sigset_t all;
    sigfillset(&all);
    Result<sigset_t> before_all = sys::set_signal_mask(SIG_SETMASK, all);
    ASSERT_TRUE(before_all);
    EXPECT_TRUE(sigismember(&*before_all, SIGUSR1));
    EXPECT_FALSE(sigismember(&*before_all, SIGUSR2));
    // Goes back to the mask with only SIGUSR1 added, which shows that a returned mask can be
    // handed straight back.
    ASSERT_TRUE(sys::set_signal_mask(SIG_SETMASK, *before_all));

    Result<UniqueFd> signals = sys::signalfd(usr1, SFD_NONBLOCK);
    ASSERT_TRUE(signals) << signals.error().report();
    sigset_t usr2;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    // SIGUSR2 must be blocked before it is raised: its default action would end the test process
    // instead of leaving it pending for the descriptor.
    ASSERT_TRUE(sys::set_signal_mask(SIG_BLOCK, usr2));
    ASSERT_TRUE(sys::change_signalfd(signals->get(), usr2));
    ASSERT_EQ(::raise(SIGUSR2), 0);
    signalfd_siginfo info{};
    // The descriptor was made for SIGUSR1 and then switched. Had the switch not taken effect, this
    // non-blocking read would fail rather than hang.
    Result<std::size_t> got = sys::read(signals->get(), std::span(reinterpret_cast<char*>(&info), sizeof info));
    ASSERT_TRUE(got) << got.error().report();
    EXPECT_EQ(info.ssi_signo, static_cast<std::uint32_t>(SIGUSR2));

    // By now the read has consumed the pending SIGUSR2, so unblocking it delivers nothing.
    ASSERT_TRUE(sys::set_signal_mask(SIG_SETMASK, *original));
}

} // namespace
} // namespace vantrel
