// The preferences file and the autostart entry: what is read back, what a bad file gives, and an
// entry that desktop-file-validate accepts and that starts the app hidden.

#include "preferences.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <glib.h>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>

namespace vantrel::interface {
namespace {

namespace fs = std::filesystem;

class PreferencesTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_autofree gchar* made = g_dir_make_tmp("vantrel-preferences-XXXXXX", nullptr);
        ASSERT_NE(made, nullptr);
        directory_ = made;
        path_ = (directory_ / "vantrel-vpn" / "preferences.conf").string();
    }
    void TearDown() override { fs::remove_all(directory_); }

    void write(const std::string& contents) {
        fs::create_directories(fs::path(path_).parent_path());
        std::ofstream(path_) << contents;
    }
    static std::string read(const std::string& path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    fs::path directory_;
    std::string path_;
};

TEST_F(PreferencesTest, MissingFileGivesTheDefaults) {
    auto loaded = load_preferences(path_);
    ASSERT_TRUE(loaded) << loaded.error().report();
    EXPECT_EQ(*loaded, Preferences{});
}

TEST_F(PreferencesTest, SavedPreferencesReadBackAndKeepOtherKeys) {
    write("# mine\n[preferences]\nfuture-key=7\n[other]\nkept=yes\n");
    const Preferences wanted{true, Preferences::WhenQuittingConnected::KeepConnected, true};
    Status saved = save_preferences(path_, wanted);
    ASSERT_TRUE(saved) << saved.error().report();
    auto loaded = load_preferences(path_);
    ASSERT_TRUE(loaded) << loaded.error().report();
    EXPECT_EQ(*loaded, wanted);
    const std::string text = read(path_);
    EXPECT_NE(text.find("future-key=7"), std::string::npos) << text;
    EXPECT_NE(text.find("kept=yes"), std::string::npos) << text;
    EXPECT_NE(text.find("when-quitting-connected=keep-connected"), std::string::npos) << text;
    // Nothing but the file itself is left beside it: the temporary one was renamed over it.
    EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(path_).parent_path()), fs::directory_iterator{}), 1);
}

TEST_F(PreferencesTest, SaveCreatesAPrivateDirectoryAndFile) {
    ASSERT_FALSE(fs::exists(fs::path(path_).parent_path()));
    Status saved = save_preferences(path_, Preferences{false, Preferences::WhenQuittingConnected::Disconnect, false});
    ASSERT_TRUE(saved) << saved.error().report();
    EXPECT_EQ(load_preferences(path_)->when_quitting_connected, Preferences::WhenQuittingConnected::Disconnect);
    EXPECT_EQ(fs::status(fs::path(path_).parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(PreferencesTest, BadFilesAreErrorsThatNameTheFileAndTheKey) {
    struct Case {
        const char* name;
        const char* contents;
        const char* said;
    };
    const Case cases[] = {
        {"not a key file", "this is not\x01 a key file\n", "cannot read the preferences in"},
        {"a boolean that is not one", "[preferences]\nconnect-at-start=maybe\n", "connect-at-start"},
        {"an unknown choice", "[preferences]\nwhen-quitting-connected=explode\n", "\"explode\" is none of"},
        {"a bad flag after good keys", "[preferences]\nconnect-at-start=true\ntold-about-status-area=2\n",
         "told-about-status-area"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.contents);
        auto loaded = load_preferences(path_);
        ASSERT_FALSE(loaded);
        const std::string report = loaded.error().report();
        EXPECT_NE(report.find(path_), std::string::npos) << report;
        EXPECT_NE(report.find(c.said), std::string::npos) << report;
    }
}

TEST_F(PreferencesTest, UnreadableFileIsAnErrorAndSaveReplacesAGarbledOne) {
    write("[preferences\n");
    EXPECT_FALSE(load_preferences(path_));
    Status saved = save_preferences(path_, Preferences{true, Preferences::WhenQuittingConnected::Ask, false});
    ASSERT_TRUE(saved) << saved.error().report();
    ASSERT_TRUE(load_preferences(path_));
    EXPECT_TRUE(load_preferences(path_)->connect_at_start);
}

TEST_F(PreferencesTest, SaveIntoADirectoryThatCannotBeMadeFails) {
    write("");
    // A file where the directory would be.
    const std::string blocked = (fs::path(path_) / "preferences.conf").string();
    Status saved = save_preferences(blocked, Preferences{});
    ASSERT_FALSE(saved);
    EXPECT_NE(saved.error().report().find(path_), std::string::npos) << saved.error().report();
}

// desktop-file-validate prints nothing and exits 0 for an entry it accepts.
std::string validate(const std::string& path) {
    const std::string command = "desktop-file-validate '" + path + "' 2>&1";
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return "popen failed";
    }
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) {
        output += buffer;
    }
    const int status = pclose(pipe);
    return std::to_string(WEXITSTATUS(status)) + ":" + output;
}

TEST_F(PreferencesTest, AutostartOnWritesAValidEntryThatStartsHiddenAndOffRemovesIt) {
    const std::string entry = (directory_ / "autostart" / "network.vantrel.vpn.desktop").string();
    struct Case {
        const char* command;
        const char* exec;
    };
    const Case cases[] = {
        {"vantrel", "Exec=vantrel --hidden"},
        {"/opt/my apps/desktop-runner", "Exec=\"/opt/my apps/desktop-runner\" --hidden"},
        {"/opt/100%/run$", "Exec=\"/opt/100%%/run\\\\$\" --hidden"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_FALSE(autostart_enabled(entry));
        Status on = set_autostart(entry, c.command, true);
        ASSERT_TRUE(on) << on.error().report();
        EXPECT_TRUE(autostart_enabled(entry));
        EXPECT_EQ(validate(entry), "0:");
        const std::string text = read(entry);
        EXPECT_NE(text.find(std::string("\n") + c.exec + "\n"), std::string::npos) << text;
        Status off = set_autostart(entry, c.command, false);
        ASSERT_TRUE(off) << off.error().report();
        EXPECT_FALSE(fs::exists(entry));
        // Off again, with nothing left to remove.
        EXPECT_TRUE(set_autostart(entry, c.command, false));
    }
}

TEST_F(PreferencesTest, AutostartOffThatCannotRemoveTheEntrySaysSo) {
    // A directory in the entry's place cannot be unlinked.
    const fs::path entry = directory_ / "autostart" / "network.vantrel.vpn.desktop";
    fs::create_directories(entry / "inside");
    Status off = set_autostart(entry.string(), "vantrel", false);
    ASSERT_FALSE(off);
    EXPECT_NE(off.error().report().find("cannot remove " + entry.string()), std::string::npos) << off.error().report();
}

} // namespace
} // namespace vantrel::interface
