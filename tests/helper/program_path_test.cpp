#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "base/process.hpp"
#include "base/program_path.hpp"
#include "temp_dir.hpp"

namespace vantrel {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// The process stands in a directory of someone else's for the life of the object.
class ScopedWorkingDirectory {
public:
    explicit ScopedWorkingDirectory(const std::filesystem::path& directory)
        : previous_(std::filesystem::current_path()) {
        std::filesystem::current_path(directory);
    }
    ScopedWorkingDirectory(const ScopedWorkingDirectory&) = delete;
    ScopedWorkingDirectory& operator=(const ScopedWorkingDirectory&) = delete;
    ~ScopedWorkingDirectory() { std::filesystem::current_path(previous_); }

private:
    std::filesystem::path previous_;
};

// Where a program is looked for and what then runs agree, whatever PATH holds: a program planted
// in the current directory, or below it, runs neither through an empty entry (which execvp takes
// for ".") nor through a relative one.
TEST(ProgramPath, OnlyAbsoluteEntriesCountForFindingAndRunning) {
    TempDir tools;
    TempDir planted;
    tools.write_script("vantrel-probe", "echo tool");
    planted.write_script("vantrel-probe", "echo planted");
    std::filesystem::create_directory(planted.path() / "bin");
    std::filesystem::copy_file(planted.path() / "vantrel-probe", planted.path() / "bin" / "vantrel-probe");
    const std::string tool = (tools.path() / "vantrel-probe").string();
    const std::string dir = tools.path().string();
    struct Case {
        std::string path;
        std::optional<std::string> found;
    };
    // "bin" and "." are relative to the planted directory, where the process stands.
    const Case cases[] = {
        {":" + dir, tool}, {dir + ":", tool},   {".:" + dir, tool}, {"bin:" + dir, tool},    {"./bin::" + dir, tool},
        {dir + "/", tool}, {":", std::nullopt}, {"", std::nullopt}, {".:bin", std::nullopt},
    };
    const ScopedWorkingDirectory in_planted(planted.path());
    for (const Case& c : cases) {
        SCOPED_TRACE("PATH=" + c.path);
        const ScopedEnv path("PATH", c.path.c_str());
        EXPECT_EQ(find_program("vantrel-probe"), c.found);
        auto ran = run_program("vantrel-probe", {}, ChildStreams::Capture);
        if (c.found) {
            ASSERT_TRUE(ran) << ran.error().report();
            EXPECT_EQ(ran->standard_output, "tool\n");
        } else {
            ASSERT_FALSE(ran) << "ran " << ran->standard_output;
            EXPECT_EQ(ran.error().os_error(), ENOENT);
        }
    }
}

TEST(ProgramPath, FindsOnlyExecutableFilesAndTakesANameWithASlashAsItIs) {
    TempDir first;
    TempDir second;
    first.write("vantrel-probe", "#!/bin/sh\n"); // not executable
    std::filesystem::create_directory(first.path() / "vantrel-dir");
    second.write_script("vantrel-probe", "");
    second.write_script("vantrel-dir", "");
    const ScopedEnv path("PATH", (first.path().string() + ":" + second.path().string()).c_str());
    EXPECT_EQ(find_program("vantrel-probe"), (second.path() / "vantrel-probe").string());
    EXPECT_EQ(find_program("vantrel-dir"), (second.path() / "vantrel-dir").string());
    EXPECT_EQ(find_program("vantrel-no-such-program"), std::nullopt);
    EXPECT_EQ(find_program(""), std::nullopt);
    EXPECT_EQ(program_candidates("./here/x"), std::vector<std::string>{"./here/x"});
    EXPECT_EQ(find_program((second.path() / "vantrel-probe").string()), (second.path() / "vantrel-probe").string());

    const ScopedEnv unset("PATH", nullptr);
    EXPECT_EQ(program_candidates("systemctl"),
              (std::vector<std::string>{"/usr/local/bin/systemctl", "/usr/bin/systemctl", "/bin/systemctl"}));
}

} // namespace
} // namespace vantrel
