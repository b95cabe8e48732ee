/*
 * Checks how a wait status is turned into text and how a signal number is turned into its name.
 * The small helpers build raw statuses by hand, so no child process has to run, and each table row
 * goes through the function under test and is compared with the exact expected text. The second
 * test also pins numbers that must yield no name.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "base/exit_status.hpp"

namespace vantrel {
namespace {

// Wait statuses as the kernel encodes them.
constexpr int exited(int code) { return (code & 0xFF) << 8; }
constexpr int killed(int signal) { return signal & 0x7F; }
// Bit 0x80 marks the core dump beside the signal number: SIGSEGV is 11 (0x0B), so its dumped
// status is 0x8B.
constexpr int dumped(int signal) { return (signal & 0x7F) | 0x80; }

TEST(ExitStatus, DescribesExitsAndSignals) {
    struct Case {
        int wait_status;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {exited(0), "exit status: 0"},
        {exited(1), "exit status: 1"},
        {exited(255), "exit status: 255"},
        {killed(SIGKILL), "signal: 9 (SIGKILL)"},
        {killed(SIGTERM), "signal: 15 (SIGTERM)"},
        {dumped(SIGSEGV), "signal: 11 (SIGSEGV) (core dumped)"},
        {dumped(SIGABRT), "signal: 6 (SIGABRT) (core dumped)"},
        // Real-time signals have no conventional name.
        {killed(SIGRTMIN + 2), "signal: " + std::to_string(SIGRTMIN + 2)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(exit_status_text(c.wait_status), c.expected) << c.wait_status;
    }
}

TEST(ExitStatus, NamesEveryStandardLinuxSignal) {
    struct Case {
        int signal;
        std::string_view name;
    };
    // The numbers are written out instead of using the macros, so number and name are pinned
    // independently.
    const std::vector<Case> cases = {
        {1, "SIGHUP"},   {2, "SIGINT"},     {3, "SIGQUIT"},  {4, "SIGILL"},     {5, "SIGTRAP"},  {6, "SIGABRT"},
        {7, "SIGBUS"},   {8, "SIGFPE"},     {9, "SIGKILL"},  {10, "SIGUSR1"},   {11, "SIGSEGV"}, {12, "SIGUSR2"},
        {13, "SIGPIPE"}, {14, "SIGALRM"},   {15, "SIGTERM"}, {16, "SIGSTKFLT"}, {17, "SIGCHLD"}, {18, "SIGCONT"},
        {19, "SIGSTOP"}, {20, "SIGTSTP"},   {21, "SIGTTIN"}, {22, "SIGTTOU"},   {23, "SIGURG"},  {24, "SIGXCPU"},
        {25, "SIGXFSZ"}, {26, "SIGVTALRM"}, {27, "SIGPROF"}, {28, "SIGWINCH"},  {29, "SIGIO"},   {30, "SIGPWR"},
        {31, "SIGSYS"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(signal_name(c.signal), c.name) << c.signal;
    }
    // Zero and the real-time signals tried here yield an empty optional, not a placeholder string.
    EXPECT_EQ(signal_name(0), std::nullopt);
    EXPECT_EQ(signal_name(SIGRTMIN), std::nullopt);
    EXPECT_EQ(signal_name(64), std::nullopt);
}

} // namespace
} // namespace vantrel
