#include "service/linux/registration/systemctl.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>

#include "base/text_lines.hpp"

namespace vantrel {
namespace {

TEST(TextLines, EndsLinesAtLineFeedsAndDropsTheCarriageReturnBeforeThem) {
    struct Case {
        std::string text;
        std::vector<std::string_view> expected;
    };
    // A line feed ends a line rather than starting a new one, so "a\n\n" gives two lines and an
    // empty text none. Just one CR directly before the line feed is dropped: "a\r\r\nb\r" keeps
    // one CR on the first line, and the CR at the end stays because no line feed follows.
    const Case cases[] = {
        {"", {}},
        {"a\nb\n", {"a", "b"}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"a\nlast", {"a", "last"}},
        {"a\n\n", {"a", ""}},
        {"a\r\r\nb\r", {"a\r", "b\r"}},
        {"\n", {""}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text_lines(c.text), c.expected) << c.text;
    }
}

TEST(UniqueProperty, ReturnsTheValueOfTheOneLineWithTheKey) {
    struct Case {
        std::string output;
        std::string name;
        std::string expected;
    };
    // The value runs from the first equals sign to the line end, so the later ones in x=b=c are
    // part of it. An empty value still counts as reported. In the last case the longer key and the
    // indented line are passed over, which leaves 3 as the one match.
    const Case cases[] = {
        {"MainPID=42\nFragmentPath=/x\n", "MainPID", "42"},
        {"FragmentPath=/x\r\nMainPID=7\r\n", "FragmentPath", "/x"},
        {"DropInPaths=\nMainPID=0\n", "DropInPaths", ""},
        {"ExecStart={ path=/a ; x=b=c }", "ExecStart", "{ path=/a ; x=b=c }"},
        // Only a line that starts with the exact key counts.
        {"MainPIDX=1\n MainPID=2\nMainPID=3\n", "MainPID", "3"},
    };
    for (const auto& c : cases) {
        auto value = unique_property(c.output, c.name);
        ASSERT_TRUE(value) << c.output << ": " << value.error().report();
        EXPECT_EQ(*value, c.expected) << c.output;
    }
}

TEST(UniqueProperty, RefusesMissingAndRepeatedProperties) {
    struct Case {
        std::string output;
        std::string name;
        std::string message;
    };
    // Repetition is refused even if both values agree, and an unterminated last line with an empty
    // value counts as a repetition too.
    const Case cases[] = {
        {"", "FragmentPath", "systemctl did not report FragmentPath"},
        {" MainPID=1\nMainPIDs=2\n", "MainPID", "systemctl did not report MainPID"},
        {"MainPID=1\nMainPID=1\n", "MainPID", "systemctl reported multiple MainPID values"},
        {"MainPID=1\nFragmentPath=\nMainPID=", "MainPID", "systemctl reported multiple MainPID values"},
    };
    for (const auto& c : cases) {
        auto value = unique_property(c.output, c.name);
        ASSERT_FALSE(value) << c.output;
        EXPECT_EQ(value.error().message(), c.message);
        // The message stands alone because no system error lies behind it.
        EXPECT_TRUE(value.error().causes().empty());
    }
}

// Absence is a success holding nullopt, distinct from a property reported with an empty value.
// Repetition stays an error, just as with unique_property.
TEST(OptionalProperty, TreatsOnlyAnAbsentPropertyAsEmpty) {
    auto absent = optional_property("MainPID=0\n", "ExecStart");
    ASSERT_TRUE(absent);
    EXPECT_EQ(*absent, std::nullopt);
    auto repeated = optional_property("ExecStart=\nExecStart=\n", "ExecStart");
    ASSERT_FALSE(repeated);
    EXPECT_EQ(repeated.error().message(), "systemctl reported multiple ExecStart values");
}

// Puts a fake systemctl first on PATH for one test.
class FakeSystemctl : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/systemctl-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        const char* path = std::getenv("PATH");
        // Copies the value, since the setenv below may invalidate the pointer from getenv. A null
        // pointer means PATH was not set and must not be made into a string.
        saved_path_ = path ? std::optional<std::string>(path) : std::nullopt;
        ::setenv("PATH", (dir_.string() + ":/usr/bin:/bin").c_str(), 1);
    }
    void TearDown() override {
        if (saved_path_) {
            ::setenv("PATH", saved_path_->c_str(), 1);
        }
        std::filesystem::remove_all(dir_);
    }
    void write_systemctl(const std::string& body) {
        const auto path = dir_ / "systemctl";
        // The temporary stream closes at the end of this statement, so the script is complete
        // before it is made executable. A second call in the same test replaces the earlier
        // script.
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
    std::string file(const std::string& name) const { return (dir_ / name).string(); }

    std::filesystem::path dir_;
    std::optional<std::string> saved_path_;
};

TEST_F(FakeSystemctl, PassesTheArgumentsAndSucceedsOnExitStatusZero) {
    // printf repeats its format for each argument, so the bars show the boundaries. Arguments
    // joined into one would be recorded as "disable --now vantrel-helper|".
    write_systemctl("printf '%s|' \"$@\" > " + file("args"));
    ASSERT_TRUE(run_systemctl({"disable", "--now", "vantrel-helper"}));
    std::string recorded;
    std::getline(std::ifstream(file("args")), recorded);
    EXPECT_EQ(recorded, "disable|--now|vantrel-helper|");
}

TEST_F(FakeSystemctl, ReportsTheExitStatusOrSignal) {
    write_systemctl("exit 3");
    auto failed = run_systemctl({"enable", "vantrel-helper"});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().report(), "systemctl enable vantrel-helper failed with exit status: 3");

    // $$ is the script's own shell, so the process that run_systemctl waits for dies by the signal
    // instead of exiting with a status.
    write_systemctl("kill -9 $$");
    auto killed = run_systemctl({"restart", "vantrel-helper"});
    ASSERT_FALSE(killed);
    EXPECT_EQ(killed.error().report(), "systemctl restart vantrel-helper failed with signal: 9 (SIGKILL)");
}

// PATH is cut down to the empty test directory, so the machine's own systemctl cannot be found
// either.
TEST_F(FakeSystemctl, ReportsAProgramThatCannotStart) {
    ::setenv("PATH", dir_.c_str(), 1);
    auto missing = run_systemctl({"daemon-reload"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().report(),
              "run systemctl daemon-reload\n\nCaused by:\n    No such file or directory (os error 2)");
}

} // namespace
} // namespace vantrel
