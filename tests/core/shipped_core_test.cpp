// The helper as it ships: the digest compiled into helper_lib is the shipped Core's, and a
// copy of that Core lies beside this test executable.

#include <algorithm>
#include <array>
#include <filesystem>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <unistd.h>

#include "protocol/control_protocol.hpp"
#include "core_test_support.hpp"
#include "protocol/core_digest.hpp"
#include "service/hub/core_operations.hpp"
#include "service/hub/logs.hpp"
#include "service/hub/responses.hpp"
#include "tests/client/owned_listener.hpp"

namespace vantrel::test {
namespace {

std::string file_sha256(const std::string& path) {
    std::string content = read_file(path);
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(content.data()), content.size(), digest.data());
    std::string hex;
    for (unsigned char byte : digest) {
        static constexpr char HEX[] = "0123456789abcdef";
        hex += HEX[byte >> 4];
        hex += HEX[byte & 0x0F];
    }
    return hex;
}

std::string shipped_digest() { return file_sha256(executable_directory() + "/VantrelCore"); }

std::string upper(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

std::string status_line(pid_t pid, std::string_view field) {
    std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    std::string key = std::string(field) + ":";
    auto at = status.find("\n" + key);
    if (at == std::string::npos) {
        return {};
    }
    auto end = status.find('\n', at + 1);
    return status.substr(at + 1, end - at - 1);
}

// What arrives on `connection` until `count` lines have, or 5 s pass.
std::string control_lines(int connection, int count) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::count(text.begin(), text.end(), '\n') < count && std::chrono::steady_clock::now() < deadline) {
        pollfd readable{connection, POLLIN, 0};
        char buffer[256];
        if (::poll(&readable, 1, 100) == 1) {
            const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
            if (got <= 0) {
                break;
            }
            text.append(buffer, static_cast<std::size_t>(got));
        }
    }
    return text;
}

class ShippedCore : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "launching the Core needs root";
        }
        act_as_service();
    }
    void TearDown() override { release_core_on_shutdown(); }
};

TEST_F(ShippedCore, CompiledDigestIsTheShippedCoresDigest) {
    EXPECT_EQ(expected_core_sha256(), shipped_digest());
    EXPECT_EQ(expected_core_sha256().size(), 64u);
}

TEST_F(ShippedCore, PingAcceptsOnlyTheExactDigest) {
    const std::string digest = shipped_digest();
    Reply accepted = ping_operation(PingParams{digest});
    EXPECT_EQ(accepted.result_int(), 200u);
    // The helper's own path, not the Core's.
    EXPECT_EQ(accepted.body(), std::filesystem::read_symlink("/proc/self/exe").string());
    EXPECT_EQ(accepted[PROTOCOL_HEADER], PROTOCOL_VERSION);
    EXPECT_EQ(accepted[boost::beast::http::field::content_type], "text/plain; charset=utf-8");

    struct Case {
        const char* name;
        std::string claimed;
    };
    const Case mismatches[] = {
        {"upper case", upper(digest)},
        {"63 characters", digest.substr(0, 63)},
        {"65 characters", digest + "0"},
        {"empty", ""},
        {"another digest", std::string(64, '0')},
    };
    for (const auto& mismatch : mismatches) {
        SCOPED_TRACE(mismatch.name);
        const std::size_t lines_before = snapshot_logs().size();
        Reply refused = ping_operation(PingParams{mismatch.claimed});
        EXPECT_EQ(refused.result_int(), 409u);
        EXPECT_EQ(refused.body(), error_body("coreSha256Mismatch", "Core SHA256 mismatch"));
        EXPECT_EQ(refused[PROTOCOL_HEADER], PROTOCOL_VERSION);
        EXPECT_EQ(refused[boost::beast::http::field::content_type], "application/json");
        auto lines = snapshot_logs();
        EXPECT_TRUE(lines.size() == lines_before + 1 || lines.size() == MAX_LOG_LINES);
        EXPECT_EQ(lines.back(), "Helper ping rejected a Core SHA256 mismatch");
    }
}

// Everything the Core is given, read back from the kernel: identity, directory, arguments,
// descriptors and signal dispositions; and what it says on its control socket.
TEST_F(ShippedCore, RunsAsTheOwnerWithOnlyItsArgumentAndStandardDescriptors) {
    // The owner's own listener, as the desktop interface makes it: the Core speaks to no other.
    const std::string control = client::control_address(static_cast<std::uint32_t>(::getpid()) * 1000 + 999);
    const UniqueFd listener = client::listen_as(OWNER_UID, control);
    ASSERT_TRUE(listener.valid()) << os_text(errno);
    const std::string session = new_session_id();
    const std::string core = executable_directory() + "/VantrelCore";

    pid_t pid = started_pid(start_operation(StartParams{control, session}), session);
    ASSERT_GT(pid, 0);
    const std::string proc = "/proc/" + std::to_string(pid);
    // Once the Core has written its lines it is past its start-up, where the loader briefly
    // holds files of its own open, and waits for a signal.
    ASSERT_TRUE(eventually([] { return log_has("VantrelCore running with real uid 4242, effective uid 0"); },
                           std::chrono::seconds(5)));
    EXPECT_TRUE(log_has("VantrelCore control socket: " + control));
    ASSERT_TRUE(
        eventually([] { return log_has("VantrelCore reported up on its control socket"); }, std::chrono::seconds(5)));
    const UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(connection.valid()) << os_text(errno);
    EXPECT_EQ(control_lines(connection.get(), 1), "up " + std::to_string(pid) + "\n");

    EXPECT_EQ(status_line(pid, "Uid"), "Uid:\t4242\t0\t0\t0");
    EXPECT_EQ(status_line(pid, "Gid"), "Gid:\t4343\t0\t0\t0");
    EXPECT_EQ(status_line(pid, "Groups"), status_line(::getpid(), "Groups"));
    EXPECT_EQ(std::filesystem::read_symlink(proc + "/cwd").string(), executable_directory());
    EXPECT_EQ(std::filesystem::read_symlink(proc + "/exe").string(), core);
    EXPECT_EQ(read_file(proc + "/cmdline"), core + '\0' + control + '\0');

    // Its standard descriptors, and the one it opened itself: the control connection.
    std::set<std::string> descriptors;
    for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd")) {
        descriptors.insert(entry.path().filename().string());
    }
    EXPECT_EQ(descriptors, (std::set<std::string>{"0", "1", "2", "3"}));
    EXPECT_TRUE(std::filesystem::read_symlink(proc + "/fd/3").string().starts_with("socket:"));
    EXPECT_EQ(std::filesystem::read_symlink(proc + "/fd/0"), std::filesystem::read_symlink("/proc/self/fd/0"));
    EXPECT_EQ(std::filesystem::read_symlink(proc + "/fd/1"), std::filesystem::read_symlink("/proc/self/fd/1"));
    EXPECT_TRUE(std::filesystem::read_symlink(proc + "/fd/2").string().starts_with("pipe:"));

    // The helper ignores SIGPIPE; the Core must not inherit that.
    const unsigned long ignored = std::stoul(status_line(pid, "SigIgn").substr(8), nullptr, 16);
    EXPECT_EQ(ignored & (1ul << (SIGPIPE - 1)), 0u);
    // Nothing of the helper's signal mask carries over: the Core blocks only its stop signals,
    // itself (and the kernel shows them unblocked while it waits for them).
    const unsigned long blocked = std::stoul(status_line(pid, "SigBlk").substr(8), nullptr, 16);
    EXPECT_EQ(blocked & ~((1ul << (SIGTERM - 1)) | (1ul << (SIGINT - 1))), 0u);

    // A process group of its own, so that whatever it starts ends with it, in the helper's session.
    EXPECT_EQ(::getpgid(pid), pid);
    EXPECT_EQ(::getsid(pid), ::getsid(0));

    Reply stopped = stop_operation(StopParams{session});
    EXPECT_EQ(stopped.result_int(), 200u);
    EXPECT_EQ(stopped.body(), stopped_body(session));
    EXPECT_FALSE(process_exists(pid));
    EXPECT_TRUE(eventually([] { return log_has("VantrelCore received SIGTERM, exiting"); }, std::chrono::seconds(5)));
    EXPECT_EQ(control_lines(connection.get(), 1), "down SIGTERM\n");
    EXPECT_TRUE(children().empty());
    ::unlink(control.c_str());
}

} // namespace
} // namespace vantrel::test
