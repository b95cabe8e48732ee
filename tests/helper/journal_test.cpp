/*
 * Checks what the logging functions send to the journal and that the in-memory ring agrees with
 * it. FakeJournal binds a datagram socket in a temporary directory; a test hands its path to
 * enable_journal, logs, then takes entries back one at a time and compares them with what
 * journal_entry builds for the same input. The encoding itself is pinned by literal bytes in the
 * first test, and the others rest on it. The socket must exist before the lines it should receive
 * are logged.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "base/unique_fd.hpp"
#include "service/hub/journal.hpp"
#include "service/hub/logs.hpp"
#include "temp_dir.hpp"

namespace vantrel {
namespace {

using namespace std::string_literals;

TEST(JournalEntry, EncodesFieldsInTheNativeProtocol) {
    struct Case {
        std::string message;
        LogPriority priority;
        std::optional<pid_t> core_pid;
        std::string expected;
    };
    const std::string head = "SYSLOG_IDENTIFIER=vantrel-helper\n";
    // The s suffix on the literals with a binary length keeps their zero bytes, which a plain C
    // string would end at. The length counts the value alone, without the closing line feed:
    // "two\nlines" is 9 bytes, and 300 is 0x012C, so its low byte 2c comes first and 01 second.
    const std::vector<Case> cases = {
        {"Helper ping rejected a Core SHA256 mismatch", LogPriority::Warning, std::nullopt,
         "PRIORITY=4\n" + head + "MESSAGE=Helper ping rejected a Core SHA256 mismatch\n"},
        {"Helper could not stop the managed Core: Core did not exit after termination", LogPriority::Error,
         std::nullopt,
         "PRIORITY=3\n" + head +
             "MESSAGE=Helper could not stop the managed Core: Core did not exit after termination\n"},
        {"", LogPriority::Info, std::nullopt, "PRIORITY=6\n" + head + "MESSAGE=\n"},
        // An equals sign and control bytes other than the line feed need no special form.
        {"a=b\t\x01\r", LogPriority::Notice, std::nullopt, "PRIORITY=5\n" + head + "MESSAGE=a=b\t\x01\r\n"},
        // A line feed in the value: the name, a line feed, the length in 8 little-endian bytes.
        {"two\nlines", LogPriority::Info, std::nullopt,
         "PRIORITY=6\n" + head + "MESSAGE\n\x09\0\0\0\0\0\0\0two\nlines\n"s},
        {std::string(300, '\n'), LogPriority::Info, std::nullopt,
         "PRIORITY=6\n" + head + "MESSAGE\n\x2c\x01\0\0\0\0\0\0"s + std::string(300, '\n') + "\n"},
        {"tunnel up", LogPriority::Info, 4242,
         "PRIORITY=6\n" + head + "MESSAGE=tunnel up\nCORE_PID=4242\nOBJECT_PID=4242\n"},
        {"panic:\nstack", LogPriority::Info, 7,
         "PRIORITY=6\n" + head + "MESSAGE\n\x0c\0\0\0\0\0\0\0panic:\nstack\nCORE_PID=7\nOBJECT_PID=7\n"s},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(journal_entry(c.message, c.priority, c.core_pid), c.expected) << c.message;
    }
}

// A datagram socket standing in for the journal, at a path of its own.
class FakeJournal {
public:
    // A failed bind is recorded with ADD_FAILURE because the ASSERT macros cannot be used in a
    // constructor. The object still exists afterwards, so the test runs on and its reads find
    // nothing.
    FakeJournal() : path_((dir_.path() / "socket").string()) {
        socket_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address is zero-filled and at most one byte less than the array is copied, so
        // sun_path stays null-terminated.
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        if (!socket_.valid() || ::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ADD_FAILURE() << "bind " << path_ << ": " << std::strerror(errno);
        }
    }

    const std::string& path() const { return path_; }

    // The next entry, read from the datagram or from the memory file passed with it; nothing
    // when none arrives within five seconds.
    std::optional<std::string> next_entry() {
        // The socket is a blocking one, so without this bounded wait a missing entry would hang
        // the test in recvmsg instead of failing a comparison.
        pollfd ready{socket_.get(), POLLIN, 0};
        if (::poll(&ready, 1, 5000) != 1) {
            return std::nullopt;
        }
        // recvmsg cuts a datagram that is longer than the buffer without returning an error, so
        // this must be larger than any entry sent inline.
        std::string data(512 * 1024, '\0');
        // The kernel writes a cmsghdr at the start of this buffer, hence the alignment. CMSG_SPACE
        // leaves room for one descriptor with its padding.
        alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
        iovec vector{data.data(), data.size()};
        msghdr message{};
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        ssize_t got = ::recvmsg(socket_.get(), &message, MSG_CMSG_CLOEXEC);
        if (got < 0) {
            return std::nullopt;
        }
        data.resize(static_cast<std::size_t>(got));
        // A passed descriptor means the entry is in the file and not in the datagram. The number
        // is copied out with memcpy, and UniqueFd takes it over at once because the receiver owns
        // its own copy of the descriptor.
        if (cmsghdr* header = CMSG_FIRSTHDR(&message); header && header->cmsg_type == SCM_RIGHTS) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
            UniqueFd file(fd);
            EXPECT_TRUE(data.empty()) << "a memory file comes with an empty datagram";
            EXPECT_EQ(::fcntl(file.get(), F_GET_SEALS) & F_SEAL_WRITE, F_SEAL_WRITE)
                << "the journal takes sealed files only";
            struct stat status {};
            ::fstat(file.get(), &status);
            data.resize(static_cast<std::size_t>(status.st_size));
            // A passed descriptor shares its file offset with the sender's, which may stand at the
            // end after writing, so the read names offset 0 explicitly.
            EXPECT_EQ(::pread(file.get(), data.data(), data.size(), 0), status.st_size);
        }
        return data;
    }

    // Reads until nothing more comes within a short while.
    bool quiet() {
        // One poll of 200 ms that consumes nothing: an entry still queued makes the result false
        // just as a late arrival does, so expected entries must be taken first.
        pollfd ready{socket_.get(), POLLIN, 0};
        return ::poll(&ready, 1, 200) == 0;
    }

private:
    // The order matters: path_ is built from dir_, so dir_ has to be initialised first.
    // Destruction runs backwards, so the socket goes before the directory that holds its path.
    testing::TempDir dir_;
    std::string path_;
    UniqueFd socket_;
};

// Entries are expected in the order they were logged. A call without a priority arrives as Info,
// the invalid byte \xff is replaced by U+FFFD in the journal and the ring alike, and an empty Core
// line still produces an entry.
TEST(Journal, ReceivesEveryLineWithItsPriorityAndTheRingIsUnchanged) {
    FakeJournal journal;
    log_message("before the journal was enabled");
    enable_journal(journal.path());

    log_message("Helper ping rejected a Core SHA256 mismatch", LogPriority::Warning);
    log_message("Helper ping failed: No such file or directory (os error 2)", LogPriority::Error);
    log_message("plain");
    log_core_line("Core says \xff hello", 31337);
    log_core_line("", 31337);

    EXPECT_EQ(journal.next_entry(),
              journal_entry("Helper ping rejected a Core SHA256 mismatch", LogPriority::Warning, std::nullopt));
    EXPECT_EQ(journal.next_entry(), journal_entry("Helper ping failed: No such file or directory (os error 2)",
                                                  LogPriority::Error, std::nullopt));
    EXPECT_EQ(journal.next_entry(), journal_entry("plain", LogPriority::Info, std::nullopt));
    EXPECT_EQ(journal.next_entry(), journal_entry("Core says \xEF\xBF\xBD hello", LogPriority::Info, 31337));
    EXPECT_EQ(journal.next_entry(), journal_entry("", LogPriority::Info, 31337));
    EXPECT_TRUE(journal.quiet()) << "the line logged before enabling is not sent";

    const std::vector<std::string> ring = {
        "before the journal was enabled",
        "Helper ping rejected a Core SHA256 mismatch",
        "Helper ping failed: No such file or directory (os error 2)",
        "plain",
        "Core says \xEF\xBF\xBD hello",
        "",
    };
    EXPECT_EQ(snapshot_logs(), ring);
}

TEST(Journal, ShutdownNoteGoesToTheJournalOnly) {
    FakeJournal journal;
    enable_journal(journal.path());
    log_core_stopped_on_shutdown(4321, "0123456789abcdef0123456789abcdef");
    // The pid appears only in the text. The entry is built without a core_pid, so CORE_PID and
    // OBJECT_PID fields would fail the comparison.
    EXPECT_EQ(journal.next_entry(),
              journal_entry("Helper stopped the Core (pid 4321, session 0123456789abcdef0123456789abcdef) because "
                            "the service is stopping",
                            LogPriority::Notice, std::nullopt));
    EXPECT_TRUE(snapshot_logs().empty());
}

TEST(Journal, EntryTooLargeForADatagramArrivesInASealedMemoryFile) {
    FakeJournal journal;
    enable_journal(journal.path());
    // Larger than any datagram the kernel lets through with its default buffer sizes.
    std::string big(4 * 1024 * 1024, 'x');
    // The line feed forces the length-prefixed form, so the length 4194304 is checked along with
    // the memory file.
    big[1000] = '\n';
    send_to_journal(journal_entry(big, LogPriority::Info, 99));
    EXPECT_EQ(journal.next_entry(), journal_entry(big, LogPriority::Info, 99));
}

// The journal gets the line as the ring keeps it: cut, with the same marker.
TEST(Journal, ALongCoreLineReachesTheJournalCutAsInTheRing) {
    FakeJournal journal;
    enable_journal(journal.path());
    std::string big(4 * 1024 * 1024, 'x');
    big[1000] = '\n';
    log_core_line(big, 99);
    // The marker counts the bytes removed, so the expected line is the first MAX_CORE_LINE bytes
    // plus a marker for all the rest. The journal length must therefore describe the cut line, not
    // the 4 MiB original.
    const std::string cut = big.substr(0, MAX_CORE_LINE) + cut_marker(big.size() - MAX_CORE_LINE);
    EXPECT_EQ(journal.next_entry(), journal_entry(cut, LogPriority::Info, 99));
    EXPECT_EQ(snapshot_logs(), std::vector<std::string>{cut});
}

TEST(Journal, AStalledOrAbsentJournalNeverHoldsUpLogging) {
    {
        // Nobody reads: the socket's queue fills after a few entries, and the rest are dropped
        // instead of blocking (the test would hang here otherwise).
        FakeJournal stalled;
        enable_journal(stalled.path());
        for (int i = 0; i < 5000; ++i) {
            log_message("line " + std::to_string(i), LogPriority::Warning);
        }
        EXPECT_EQ(stalled.next_entry(), journal_entry("line 0", LogPriority::Warning, std::nullopt));
    }
    // The socket is gone now, as when the journal is not running.
    log_message("after");
    EXPECT_EQ(snapshot_logs().back(), "after");
    // With 5001 lines logged the ring is full, and sends that failed took nothing away from it.
    EXPECT_EQ(snapshot_logs().size(), MAX_LOG_LINES);
}

} // namespace
} // namespace vantrel
