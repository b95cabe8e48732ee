// What the helper does when the file beside it is not the Core it was built for. These tests
// change that file, so they run one at a time (see CMakeLists.txt) and restore it afterwards.

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include "core_fixture.hpp"
#include "protocol/core_digest.hpp"
#include "service/hub/logs.hpp"
#include "service/hub/responses.hpp"

namespace vantrel::test {
namespace {

class CoreFile : public CoreFixture {
protected:
    void SetUp() override {
        CoreFixture::SetUp();
        restore();
    }
    void TearDown() override {
        CoreFixture::TearDown();
        restore();
    }
    void restore() { install_file(TEST_CORE_SCRIPT, core_path(), 0755); }

    std::string session = new_session_id();
};

TEST_F(CoreFile, MissingCoreFailsPingAndStart) {
    std::filesystem::remove(core_path());
    const std::string enoent = os_text(ENOENT);

    Reply ping = ping_operation(PingParams{std::string(expected_core_sha256())});
    EXPECT_EQ(ping.result_int(), 409u);
    EXPECT_EQ(ping.body(), enoent);
    EXPECT_EQ(ping[boost::beast::http::field::content_type], "text/plain; charset=utf-8");
    EXPECT_EQ(ping[PROTOCOL_HEADER], PROTOCOL_VERSION);
    EXPECT_EQ(snapshot_logs().back(), "Helper ping failed: " + enoent);

    Reply start = start_operation(StartParams{socket.path(), session});
    EXPECT_EQ(start.result_int(), 409u);
    EXPECT_EQ(start.body(), error_body("coreVerificationFailed", enoent, ENOENT));
    EXPECT_TRUE(children().empty());
}

// A directory can be opened, so the ping passes; hashing it fails at the first read.
TEST_F(CoreFile, DirectoryPassesPingButFailsVerification) {
    std::filesystem::remove(core_path());
    std::filesystem::create_directory(core_path());

    Reply ping = ping_operation(PingParams{std::string(expected_core_sha256())});
    EXPECT_EQ(ping.result_int(), 200u);
    EXPECT_EQ(ping.body(), std::filesystem::read_symlink("/proc/self/exe").string());

    Reply start = start_operation(StartParams{socket.path(), session});
    EXPECT_EQ(start.result_int(), 409u);
    EXPECT_EQ(start.body(), error_body("coreVerificationFailed", os_text(EISDIR), EISDIR));
}

// The content is right, so verification passes; the exec then fails in the new process and
// its errno reaches the reply.
TEST_F(CoreFile, CoreWithoutExecutePermissionFailsToLaunch) {
    ASSERT_EQ(::chmod(core_path().c_str(), 0644), 0);
    const std::string eacces = os_text(EACCES);

    Reply start = start_operation(StartParams{socket.path(), session});
    EXPECT_EQ(start.result_int(), 500u);
    EXPECT_EQ(start.body(),
              "{\"code\":\"processLaunchFailed\",\"message\":\"" + eacces + "\",\"details\":{\"osError\":13}}");
    EXPECT_EQ(snapshot_logs().back(), eacces);
    EXPECT_TRUE(children().empty());
    EXPECT_EQ(stop_operation(StopParams{session}).body(), not_stopped_body(session, "notRunning"));
}

// The running Core is stopped first; the replacement is then refused, so none runs afterwards.
TEST_F(CoreFile, CoreReplacedWhileRunningIsRefusedAtTheNextStart) {
    pid_t pid = start(session);
    ASSERT_GT(pid, 0);

    const std::string changed = core_path() + ".changed";
    std::filesystem::copy_file(core_path(), changed, std::filesystem::copy_options::overwrite_existing);
    { std::ofstream(changed, std::ios::app) << '\n'; }
    std::filesystem::rename(changed, core_path());

    const std::string next = new_session_id();
    Reply start = start_operation(StartParams{socket.path(), next});
    EXPECT_EQ(start.result_int(), 409u);
    EXPECT_EQ(start.body(), error_body("coreVerificationFailed", "Core executable SHA256 mismatch"));
    EXPECT_FALSE(process_exists(pid));
    EXPECT_TRUE(children().empty());
    EXPECT_EQ(stop_operation(StopParams{session}).body(), not_stopped_body(session, "notRunning"));
}

// A link is followed for hashing and executing; the Core is still run by the path beside the
// helper.
TEST_F(CoreFile, SymbolicLinkToTheCoreIsFollowed) {
    const std::string target = executable_directory() + "/linked-core";
    install_file(TEST_CORE_SCRIPT, target, 0755);
    std::filesystem::remove(core_path());
    std::filesystem::create_symlink(target, core_path());

    ASSERT_GT(start(session), 0);
    EXPECT_TRUE(
        eventually([&] { return log_has("test core started: 1 argument(s): " + core_path() + " " + socket.path()); },
                   std::chrono::seconds(5)));
    EXPECT_EQ(stop_operation(StopParams{session}).body(), stopped_body(session));
    std::filesystem::remove(target);
}

} // namespace
} // namespace vantrel::test
