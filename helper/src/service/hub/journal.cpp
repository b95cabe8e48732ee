/*
 * Encodes log entries and sends them to the journal as datagrams through one process-wide socket.
 * Nothing is sent until enable_journal has filled the shared sink and set its flag, which
 * send_to_journal checks before it touches the other fields. An entry too large for a datagram is
 * passed as a file descriptor instead. No function reports a failure, so logging cannot disturb
 * its caller.
 */
#include "service/hub/journal.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/system.hpp"

namespace vantrel {

namespace {

// In the "=" form a line feed ends the field, so a value containing one would spill into the next
// field. "MESSAGE" with the three bytes "a\nb" becomes the name, a line feed, the length bytes 03
// 00 00 00 00 00 00 00, the value and a closing line feed.
void append_field(std::string& entry, std::string_view name, std::string_view value) {
    entry += name;
    if (value.find('\n') == std::string_view::npos) {
        entry += '=';
    } else {
        entry += '\n';
        std::uint64_t length = value.size();
        for (int byte = 0; byte < 8; ++byte) {
            // Shifting gives the low byte first whatever the machine's byte order: 300 is written
            // as 2c 01 and six zero bytes.
            entry += static_cast<char>((length >> (8 * byte)) & 0xff);
        }
    }
    entry += value;
    entry += '\n';
}

// The socket is not connected: each datagram names the journal, so a restarted journal is
// reached again without reopening anything.
struct JournalSink {
    UniqueFd socket;
    sockaddr_un address{};
    socklen_t address_length = 0;
    // Publishes the fields above: they are written before it becomes true and are not changed
    // afterwards, so senders need no lock.
    std::atomic<bool> enabled = false;
};

// Never destroyed, for the same reason as the log: a detached reader may log while the process
// exits.
JournalSink& JOURNAL() {
    static JournalSink* sink = new JournalSink;
    return *sink;
}

// The journal accepts an entry of any size as a sealed memory file passed with an empty
// datagram.
void send_as_memory_file(const JournalSink& sink, std::string_view entry) {
    // Without MFD_ALLOW_SEALING the kernel would refuse the seals added below.
    Result<UniqueFd> created = sys::memfd_create("journal-entry", MFD_ALLOW_SEALING);
    if (!created) {
        return;
    }
    const UniqueFd file = std::move(created).value();
    // The seals come after the write because F_SEAL_WRITE forbids further writing; F_SEAL_SEAL
    // then fixes the set of seals. A file that was not fully written or sealed is not sent.
    if (!sys::write_all(file.get(), entry) ||
        !sys::add_seals(file.get(), F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL)) {
        return;
    }
    // CMSG_FIRSTHDR returns a cmsghdr pointer into this buffer, hence the alignment. CMSG_SPACE
    // includes the trailing padding, while the CMSG_LEN stored in the header does not.
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
    msghdr message{};
    message.msg_name = const_cast<sockaddr_un*>(&sink.address);
    message.msg_namelen = sink.address_length;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    const int fd = file.get();
    // Copied bytewise, since CMSG_DATA need not be aligned for an int. A sent message holds its
    // own reference to the file, so closing `file` on return does not take it from the journal.
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    (void)sys::sendmsg(sink.socket.get(), message, MSG_NOSIGNAL | MSG_DONTWAIT);
}

} // namespace

std::string journal_entry(std::string_view message, LogPriority priority, std::optional<pid_t> core_pid) {
    std::string entry;
    entry.reserve(message.size() + 96);
    // The enum values are the syslog numbers themselves: Error gives "PRIORITY=3".
    append_field(entry, "PRIORITY", std::to_string(static_cast<int>(priority)));
    append_field(entry, "SYSLOG_IDENTIFIER", JOURNAL_IDENTIFIER);
    append_field(entry, "MESSAGE", message);
    if (core_pid) {
        const std::string pid = std::to_string(*core_pid);
        append_field(entry, "CORE_PID", pid);
        append_field(entry, "OBJECT_PID", pid);
    }
    return entry;
}

void enable_journal(std::string_view socket_path) {
    JournalSink& sink = JOURNAL();
    // A repeated call changes nothing. The `>=` keeps one byte of sun_path for the terminating
    // zero. Calls must not overlap, as this check and the writes below are separate steps.
    if (sink.enabled.load(std::memory_order_acquire) || socket_path.size() >= sizeof sink.address.sun_path) {
        return;
    }
    Result<UniqueFd> socket = sys::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK);
    if (!socket) {
        return;
    }
    sink.socket = std::move(*socket);
    sink.address.sun_family = AF_UNIX;
    std::memcpy(sink.address.sun_path, socket_path.data(), socket_path.size());
    // Counts the family field, the path and its terminating zero, which the zero-initialised
    // address already holds. For the default path of 27 characters that is 2 + 27 + 1 = 30.
    sink.address_length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_path.size() + 1);
    // Must stay last: the release store makes the socket and address visible to a thread whose
    // acquire load sees true.
    sink.enabled.store(true, std::memory_order_release);
}

bool journal_enabled() { return JOURNAL().enabled.load(std::memory_order_acquire); }

void send_to_journal(std::string_view entry) {
    const JournalSink& sink = JOURNAL();
    if (!sink.enabled.load(std::memory_order_acquire)) {
        return;
    }
    iovec data{const_cast<char*>(entry.data()), entry.size()};
    msghdr message{};
    message.msg_name = const_cast<sockaddr_un*>(&sink.address);
    message.msg_namelen = sink.address_length;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    const Result<std::size_t> sent = sys::sendmsg(sink.socket.get(), message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent) {
        return;
    }
    // A busy journal (EAGAIN) loses the entry rather than stalling the service.
    if (const std::optional<int> error = sent.error().os_error(); error == EMSGSIZE || error == ENOBUFS) {
        // The refused datagram delivered nothing, so sending the whole entry again makes no
        // duplicate.
        send_as_memory_file(sink, entry);
    }
}

} // namespace vantrel
