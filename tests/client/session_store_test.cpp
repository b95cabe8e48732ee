/*
 * These tests save, load and forget the remembered session on a real file system. Each test gets a
 * fresh temporary directory as the store's runtime directory, and the store keeps its file in a
 * subdirectory there. Several tests look at that subdirectory directly, so its name, its mode and
 * the names of the files in it are part of what they fix.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "client/session_store.hpp"

// The remembered session that the app and vantrel-helperctl share.
namespace vantrel::client {
namespace {

namespace fs = std::filesystem;

// Both values have the forms that the protocol tests accept for a session ID and a control
// address.
const std::string ID = "0123456789abcdef0123456789abcdef";
const std::string SOCKET = "/tmp/QuorvexSocket_7.sock";

class SessionStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // This must be a writable array, because mkdtemp replaces the X characters in place with
        // the name it made.
        char pattern[] = "/tmp/session-store-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        runtime_ = pattern;
    }
    void TearDown() override { fs::remove_all(runtime_); }

    std::string runtime_;
};

TEST_F(SessionStoreTest, KeepsTheSessionForTheNextClientAndForgetsIt) {
    const SessionStore store(runtime_);
    EXPECT_FALSE(store.load());
    // Reading makes nothing: a reader may be root with this user's environment.
    EXPECT_FALSE(fs::exists(runtime_ + "/vantrel-vpn"));
    ASSERT_TRUE(store.save({ID, SOCKET, 4711, std::nullopt}));
    // A second store object does the loading, so the session must come from the file and not from
    // memory kept by the first.
    const auto loaded = SessionStore(runtime_).load();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->id, ID);
    EXPECT_EQ(loaded->control_socket, SOCKET);
    EXPECT_EQ(loaded->core_pid, 4711);
    EXPECT_EQ(loaded->connected_since, std::nullopt);
    struct stat file {};
    ASSERT_EQ(::stat(store.file().c_str(), &file), 0);
    EXPECT_EQ(file.st_mode & 0777, 0600u);
    // Nothing but the session is left beside it: its draft became the file.
    EXPECT_EQ(std::distance(fs::directory_iterator(runtime_ + "/vantrel-vpn"), fs::directory_iterator()), 1);
    store.forget();
    EXPECT_FALSE(store.load());
    EXPECT_FALSE(SessionStore("").load());
    EXPECT_FALSE(SessionStore("").save({ID, SOCKET, std::nullopt, std::nullopt}));
}

TEST_F(SessionStoreTest, ReadsOnlyASessionInAPrivateDirectory) {
    const SessionStore store(runtime_);
    // This save creates the directory and shows that the store works before the mode is loosened.
    ASSERT_TRUE(store.save({ID, SOCKET, std::nullopt, 1700000000}));
    ASSERT_EQ(::chmod((runtime_ + "/vantrel-vpn").c_str(), 0755), 0);
    EXPECT_FALSE(store.load());
    // Saving is refused as well; the store does not carry on in a directory that others can enter.
    EXPECT_FALSE(store.save({ID, SOCKET, std::nullopt, std::nullopt}));
}

// Each writer drafts in a file of its own: another writer's draft is neither removed nor taken.
TEST_F(SessionStoreTest, WritersNeverShareADraft) {
    const SessionStore store(runtime_);
    ASSERT_TRUE(store.save({ID, SOCKET, std::nullopt, std::nullopt}));
    const std::string other_draft = store.file() + ".new";
    // The unnamed stream closes at the end of this statement, so the draft is on disk before the
    // next save.
    std::ofstream(other_draft) << "half of another writer's session";
    ASSERT_TRUE(store.save({ID, SOCKET, 4711, std::nullopt}));
    // If loading failed, the default session would fail the comparison without an empty optional
    // being dereferenced.
    EXPECT_EQ(store.load().value_or(RememberedSession{}).core_pid, 4711);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(runtime_ + "/vantrel-vpn")) {
        names.push_back(entry.path().filename());
    }
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    // The other writer's draft is still there, and the save left no draft of its own.
    EXPECT_EQ(names, (std::vector<std::string>{"session", "session.new"}));
}

TEST_F(SessionStoreTest, ForgetsOnlyTheSessionItIsToldOf) {
    const SessionStore store(runtime_);
    const std::string other = "ffffffffffffffffffffffffffffffff";
    ASSERT_TRUE(store.save({other, SOCKET, std::nullopt, std::nullopt}));
    // A client that holds an old ID must not erase a session that has since replaced it.
    store.forget_if(ID);
    EXPECT_EQ(store.load().value_or(RememberedSession{}).id, other);
    store.forget_if(other);
    EXPECT_FALSE(store.load());
}

} // namespace
} // namespace vantrel::client
