#include <gtest/gtest.h>
#include <sys/wait.h>

#include "helper_process.hpp"

namespace vantrel::testing {
namespace {

TEST(Entry, RefusesCommandLinesItDoesNotKnow) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const std::vector<Case> cases{
        {{"status"}, "unknown helper command: status"},
        {{"Install"}, "unknown helper command: Install"},
        {{"install "}, "unknown helper command: install "},
        {{"--help"}, "unknown helper command: --help"},
        {{""}, "unknown helper command: "},
        {{"bad\xff\xfe"}, "unknown helper command: bad\xEF\xBF\xBD\xEF\xBF\xBD"},
        {{"status", "install"}, "unknown helper command: status"},
        {{"install", "now"}, "helper accepts at most one command"},
        {{"uninstall", ""}, "helper accepts at most one command"},
    };
    for (const auto& c : cases) {
        HelperRun run = run_helper({.args = c.args});
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1) << c.error;
        EXPECT_EQ(run.err, "Error: " + c.error + "\n");
        EXPECT_EQ(run.out, "");
    }
}

TEST(Entry, ServiceNeedsAUsableOwnerBeforeAnythingElse) {
    struct Case {
        std::map<std::string, std::optional<std::string>> env;
        std::string error;
    };
    const std::vector<Case> cases{
        {{{"QUORVEX_HELPER_OWNER_UID", std::nullopt}, {"QUORVEX_HELPER_OWNER_GID", "1000"}},
         "Error: QUORVEX_HELPER_OWNER_UID is not set\n\nCaused by:\n    environment variable not found\n"},
        {{{"QUORVEX_HELPER_OWNER_UID", "abc"}, {"QUORVEX_HELPER_OWNER_GID", std::nullopt}},
         "Error: QUORVEX_HELPER_OWNER_UID is not a usable ID\n\nCaused by:\n"
         "    0: expected an unsigned ID\n    1: invalid digit found in string\n"},
        {{{"QUORVEX_HELPER_OWNER_UID", "1000"}, {"QUORVEX_HELPER_OWNER_GID", " 0 "}},
         "Error: QUORVEX_HELPER_OWNER_GID is not a usable ID\n\nCaused by:\n    expected a non-root ID\n"},
    };
    for (const auto& c : cases) {
        HelperRun run = run_helper({.env = c.env});
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1);
        EXPECT_EQ(run.err, c.error);
    }
}

} // namespace
} // namespace vantrel::testing
