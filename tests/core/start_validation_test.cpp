/*
 * Sends start requests that must be refused and compares each answer in full: status 400 and an
 * exact JSON error body. A request has to pass checks on the address text, the session text, the
 * owner's variables and the file at the address, and the tests spoil these mostly one at a time,
 * with the fixture's `socket` as the good address. Status and error code are the same throughout,
 * so the message is what shows which check refused.
 */
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include "core_fixture.hpp"
#include "service/hub/logs.hpp"

namespace vantrel::test {
namespace {

using StartValidation = CoreFixture;

constexpr const char* INVALID_ADDRESS = "invalid Core address";
constexpr const char* INVALID_SESSION = "invalid Core session ID";
constexpr const char* NOT_OWNERS_SOCKET = "Core address is not a socket owned by the Helper owner";

// Requests refused before the slot is touched: nothing is launched and nothing is logged.
TEST_F(StartValidation, RefusesMalformedRequestsInOrder) {
    const std::string session = new_session_id();
    const std::string absent_short = "/tmp/QuorvexSocket_7.sock";
    const std::string absent_long = "/tmp/QuorvexSocket_9876543210.sock";
    // The two `enoent` cases need these paths to be free: a leftover file there would get a
    // different answer.
    ASSERT_FALSE(std::filesystem::exists(absent_short));
    ASSERT_FALSE(std::filesystem::exists(absent_long));
    const std::string enoent = os_text(ENOENT);

    struct Case {
        std::string address;
        std::string session_id;
        std::string message;
    };
    // The number may have one to ten digits: 7 and 9876543210 pass the form check, while no digits
    // and the eleven of 98765432101 do not. The bytes ef bc 91 are U+FF11, a digit in Unicode but
    // not in ASCII. A session ID is 32 lowercase hex digits, so 31, 33, capitals or a single g
    // make it invalid.
    const Case cases[] = {
        // The shortest and longest accepted forms get as far as looking at the file.
        {absent_short, session, enoent},
        {absent_long, session, enoent},
        {"/tmp/QuorvexSocket_.sock", session, INVALID_ADDRESS},
        {"/tmp/QuorvexSocket_98765432101.sock", session, INVALID_ADDRESS},
        {"/tmp/QuorvexSocket_12a4.sock", session, INVALID_ADDRESS},
        {"/tmp/QuorvexSocket_-1.sock", session, INVALID_ADDRESS},
        {"/tmp/QuorvexSocket_1.SOCK", session, INVALID_ADDRESS},
        {"/tmp/quorvexSocket_1.sock", session, INVALID_ADDRESS},
        {"/tmp/QuorvexSocket_1.sock/", session, INVALID_ADDRESS},
        {" /tmp/QuorvexSocket_1.sock", session, INVALID_ADDRESS},
        {"/tmp/../tmp/QuorvexSocket_1.sock", session, INVALID_ADDRESS},
        {"/tmp/QuorvexSocket_\xef\xbc\x91.sock", session, INVALID_ADDRESS},
        {"", session, INVALID_ADDRESS},
        // The address is named first when both are wrong.
        {"/tmp/QuorvexSocket_x.sock", "nope", INVALID_ADDRESS},
        {socket.path(), session.substr(0, 31), INVALID_SESSION},
        {socket.path(), session + "0", INVALID_SESSION},
        {socket.path(), "0123456789ABCDEF0123456789abcdef", INVALID_SESSION},
        {socket.path(), "0123456789abcdeg0123456789abcdef", INVALID_SESSION},
        {socket.path(), "", INVALID_SESSION},
    };
    const std::size_t lines_before = snapshot_logs().size();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address + " / " + c.session_id);
        Reply reply = start_operation(StartParams{c.address, c.session_id});
        EXPECT_EQ(reply.result_int(), 400u);
        EXPECT_EQ(reply.body(), error_body("invalidRequest", c.message));
        EXPECT_EQ(reply[boost::beast::http::field::content_type], "application/json");
    }
    EXPECT_EQ(snapshot_logs().size(), lines_before);
    EXPECT_TRUE(children().empty());
}

TEST_F(StartValidation, RefusesWhenTheOwnerIsUnknown) {
    const std::string session = new_session_id();
    ::unsetenv("QUORVEX_HELPER_OWNER_UID");
    Reply unset = start_operation(StartParams{socket.path(), session});
    EXPECT_EQ(unset.result_int(), 400u);
    EXPECT_EQ(unset.body(), error_body("invalidRequest", "QUORVEX_HELPER_OWNER_UID is not set"));

    // The group is overridden after this call, so that the call cannot replace the 0 again.
    act_as_service();
    ::setenv("QUORVEX_HELPER_OWNER_GID", "0", 1);
    Reply root_group = start_operation(StartParams{socket.path(), session});
    EXPECT_EQ(root_group.result_int(), 400u);
    EXPECT_EQ(root_group.body(), error_body("invalidRequest", "QUORVEX_HELPER_OWNER_GID is not a usable ID"));
    EXPECT_TRUE(children().empty());
}

// Only a socket that the owner's user owns, at the address itself, is accepted.
TEST_F(StartValidation, RefusesAnythingButTheOwnersSocket) {
    const std::string session = new_session_id();
    ControlSocket roots(0, 0);
    // The group is the owner's and only the user differs, so a wrong user alone must be enough to
    // refuse.
    ControlSocket strangers(OWNER_UID + 1, OWNER_GID);

    ControlSocket link_place;
    ASSERT_EQ(::unlink(link_place.path().c_str()), 0);
    ASSERT_EQ(::symlink(socket.path().c_str(), link_place.path().c_str()), 0);
    // lchown changes the link itself, where chown would follow it. Link and target then both
    // belong to the owner, which leaves being a link as the only ground for refusal: the check
    // must look at the link, not through it.
    ASSERT_EQ(::lchown(link_place.path().c_str(), OWNER_UID, OWNER_GID), 0);

    ControlSocket file_place;
    ASSERT_EQ(::unlink(file_place.path().c_str()), 0);
    { std::ofstream(file_place.path()) << "not a socket"; }
    // With the owner's IDs on it, the file's type is the only thing wrong.
    ASSERT_EQ(::chown(file_place.path().c_str(), OWNER_UID, OWNER_GID), 0);

    for (const auto* address : {&roots.path(), &strangers.path(), &link_place.path(), &file_place.path()}) {
        SCOPED_TRACE(*address);
        Reply reply = start_operation(StartParams{*address, session});
        EXPECT_EQ(reply.result_int(), 400u);
        EXPECT_EQ(reply.body(), error_body("invalidRequest", NOT_OWNERS_SOCKET));
    }
    EXPECT_TRUE(children().empty());
}

} // namespace
} // namespace vantrel::test
