#include "service/linux/registration/helper_executable.hpp"

#include <elf.h>
#include <link.h>
#include <sys/stat.h>

#include "registration_sandbox.hpp"
#include "protocol/unit_file.hpp"

namespace vantrel::testing {
namespace {

namespace fs = std::filesystem;

const std::string TO_RUN_AS_SERVICE = " to run as a service; install the package instead of running an unpacked bundle";

using HelperExecutableTest = RegistrationSandbox;

FileIdentity identity_of(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return {status.st_dev, status.st_ino};
}

// The check opens each component beneath the one before without following links, and compares
// the file it reached with the one that runs: a path that named another file by the time it is
// walked, through a link or a swapped directory, is refused rather than trusted by its name.
TEST_F(HelperExecutableTest, WalksThePathThroughDescriptorsToTheRunningFile) {
    const fs::path other = place_helper("other");
    fs::create_directory_symlink(helper_.parent_path(), scratch_ / "link");
    fs::create_symlink(helper_, helper_.parent_path() / "alias");
    const fs::path round_about = helper_.parent_path() / ".." / helper_.parent_path().filename() / "helper";
    struct Case {
        std::string name;
        fs::path path;
        std::string error;
    };
    const Case cases[] = {
        {"the running file", helper_, ""},
        {"a link to its directory", scratch_ / "link" / "helper",
         (scratch_ / "link").string() + " must not be a symbolic link" + TO_RUN_AS_SERVICE},
        {"a link to the file", helper_.parent_path() / "alias",
         (helper_.parent_path() / "alias").string() + " must not be a symbolic link" + TO_RUN_AS_SERVICE},
        {"a way through ..", round_about, "helper executable path " + round_about.string() + " is not canonical"},
        {"another file than the running one", other,
         other.string() + " is no longer the running helper; it was replaced while it was checked"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Status checked = ensure_root_controlled_chain(c.path.string(), identity_of(helper_));
        EXPECT_EQ(checked ? "" : checked.error().report(), c.error);
    }
}

// The program interpreter this test program names, which is the helper's as well.
std::string program_interpreter() {
    std::string interpreter;
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
                if (info->dlpi_phdr[i].p_type == PT_INTERP) {
                    *static_cast<std::string*>(data) =
                        reinterpret_cast<const char*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
                }
            }
            return 1;
        },
        &interpreter);
    return interpreter;
}

// Run through the dynamic loader, the kernel names the loader as the executable: installing
// would register the loader, and a unit that runs the loader is no registration of the helper's
// that it could remove.
TEST_F(HelperExecutableTest, RefusesToRunThroughTheDynamicLoader) {
    const std::string loader = program_interpreter();
    ASSERT_FALSE(loader.empty());
    const std::string loader_file = fs::canonical(loader).string();
    const std::string error = "Error: the running program is not " + loader_file +
                              "; run the helper itself, not through the dynamic loader or another program\n";
    struct Case {
        std::string command;
        std::optional<std::string> unit;
    };
    const Case cases[] = {
        {"install", std::nullopt},
        {"uninstall", unit_contents(loader_file, 65534, 65534)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        std::error_code ignored;
        fs::remove(UNIT_PATH, ignored);
        if (c.unit) {
            write_file(UNIT_PATH, *c.unit);
            set_show(loaded_show(loader_file));
        } else {
            set_show(unknown_show());
        }
        HelperRun run_result = run_command({loader, helper_.string(), c.command}, {"SUDO_UID=65534"});
        EXPECT_EQ(run_result.exit_code, 1);
        EXPECT_EQ(run_result.standard_error, error);
        EXPECT_EQ(fs::exists(UNIT_PATH), c.unit.has_value());
        EXPECT_EQ(systemctl_calls(), std::vector<std::string>{});
    }
    // Run as itself, the same file is accepted.
    set_show(unknown_show());
    fs::remove(UNIT_PATH);
    HelperRun direct = run("install", {"SUDO_UID=65534"});
    EXPECT_EQ(direct.exit_code, 0) << direct.standard_error;
}

} // namespace
} // namespace vantrel::testing
