#include <functional>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "registration_sandbox.hpp"
#include "protocol/unit_file.hpp"

namespace vantrel::testing {
namespace {

namespace fs = std::filesystem;

using UninstallTest = RegistrationSandbox;

// The fresh tmpfs over /etc/systemd/system holds no unit. The helper does not even ask systemd for
// its state, and still reports success.
TEST_F(UninstallTest, DoesNothingWhenNoUnitFileExists) {
    HelperRun run_result = run("uninstall");
    ASSERT_EQ(run_result.exit_code, 0) << run_result.standard_error;
    EXPECT_EQ(systemctl_calls(), std::vector<std::string>{});
}

// Uninstall compares no owner: any root user may remove the registration, and needs no
// PKEXEC_UID or SUDO_UID for it.
TEST_F(UninstallTest, RemovesTheRegistrationOfAnyOwner) {
    // The unit names UID 65534 while the run below has SUDO_UID=1, so any comparison of owners
    // would make it fail.
    write_file(UNIT_PATH, unit_contents(helper_.string(), 65534, 65534));
    set_show(loaded_show(helper_));
    HelperRun run_result = run("uninstall", {"SUDO_UID=1"});
    ASSERT_EQ(run_result.exit_code, 0) << run_result.standard_error;
    EXPECT_FALSE(fs::exists(UNIT_PATH));
    EXPECT_EQ(systemctl_calls(),
              (std::vector<std::string>{SHOW_CALL, "disable --now vantrel-helper", "daemon-reload"}));
    // An empty record means that none of these calls had a descriptor of the lock open.
    EXPECT_EQ(systemctl_lock_descriptors(), "");
}

TEST_F(UninstallTest, RefusesRegistrationsItDoesNotOwn) {
    const std::string own_unit = unit_contents(helper_.string(), 65534, 65534);
    // A second copy at another path. Its unit is well-formed and loaded, but belongs to a
    // different executable than the one run below.
    const fs::path other_copy = place_helper("other");
    struct Case {
        std::string name;
        std::string unit;
        std::string show;
        std::string error;
    };
    // The first two units are refused for their own text. In the other three the file is the
    // helper's own and what systemd reports disagrees: it does not know the unit, adds a drop-in,
    // or has loaded a file from another directory.
    const std::vector<Case> cases = {
        {"another executable", unit_contents(other_copy.string(), 1, 1), loaded_show(other_copy),
         "vantrel-helper belongs to another or unknown installation; refusing to change it"},
        {"no unique owner", own_unit + "Environment=QUORVEX_HELPER_OWNER_UID=1\n", loaded_show(helper_),
         "existing helper unit has no unique owner"},
        {"unit written but systemd not reloaded", own_unit, unknown_show(),
         "effective helper unit is not the owned unit without overrides"},
        {"overridden by a drop-in", own_unit, with_drop_in(loaded_show(helper_)),
         "effective helper unit is not the owned unit without overrides"},
        {"systemd loaded another file", own_unit,
         "MainPID=0\nExecStart=\nFragmentPath=/lib/systemd/system/vantrel-helper.service\nDropInPaths=\n",
         "effective helper unit is not the owned unit without overrides"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(UNIT_PATH, c.unit);
        set_show(c.show);
        HelperRun run_result = run("uninstall");
        EXPECT_EQ(run_result.exit_code, 1);
        EXPECT_EQ(run_result.standard_error, "Error: " + c.error + "\n");
        EXPECT_EQ(read_file(UNIT_PATH), c.unit);
    }
    // Holds for the runs of all cases together. It does not require a "show" call, but it rules
    // out any that would change something.
    for (const auto& call : systemctl_calls()) {
        EXPECT_EQ(call, SHOW_CALL) << "a refusal must not change systemd";
    }
}

// With no unit file a later uninstall does nothing and reports success, as the first test shows.
// The file therefore has to survive a failed disable, or a second attempt would have nothing to
// work on. The recorded calls end at the failure, without a daemon-reload.
TEST_F(UninstallTest, KeepsTheUnitFileWhenDisablingFails) {
    write_file(UNIT_PATH, unit_contents(helper_.string(), 65534, 65534));
    set_show(loaded_show(helper_));
    fail_systemctl("disable");
    HelperRun run_result = run("uninstall");
    EXPECT_EQ(run_result.exit_code, 1);
    EXPECT_EQ(run_result.standard_error, "Error: systemctl disable --now vantrel-helper failed with exit status: 1\n");
    EXPECT_TRUE(fs::exists(UNIT_PATH));
    EXPECT_EQ(systemctl_calls(), (std::vector<std::string>{SHOW_CALL, "disable --now vantrel-helper"}));
}

// The unit reader runs for both commands; these cases go through uninstall, which reaches it
// without an owner to resolve.
TEST_F(UninstallTest, RefusesUnsafeOrUnreadableUnitFiles) {
    const std::string own_unit = unit_contents(helper_.string(), 65534, 65534);
    const std::string unsafe = UNIT_PATH + " is not a safe root-owned regular unit file; refusing to change it";
    struct Case {
        std::string name;
        std::function<void()> prepare;
        std::string error;
    };
    // The unit text is the helper's own in the link, mode and owner cases, so the refusal comes
    // from the file itself. The link's target is root-owned with mode 0644 and would pass under
    // the real name. In the last case the byte FF sits in a comment line, yet reading already
    // fails before any line is judged.
    const std::vector<Case> cases = {
        {"symbolic link to a root-owned unit",
         [&] {
             write_file("/etc/systemd/system/elsewhere", own_unit);
             fs::create_symlink("/etc/systemd/system/elsewhere", UNIT_PATH);
         },
         unsafe},
        {"group-writable", [&] { write_file(UNIT_PATH, own_unit, 0664); }, unsafe},
        {"owned by another user",
         [&] {
             write_file(UNIT_PATH, own_unit);
             EXPECT_EQ(::chown(UNIT_PATH.c_str(), 65534, 65534), 0);
         },
         unsafe},
        {"a directory", [&] { fs::create_directory(UNIT_PATH); }, unsafe},
        {"not UTF-8", [&] { write_file(UNIT_PATH, own_unit + "# \xFF\n"); },
         "read " + UNIT_PATH + "\n\nCaused by:\n    stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case may have left a file, a link or a directory, and remove_all handles
        // each, or nothing at all. It removes a link without its target, which is why the target
        // is deleted separately.
        fs::remove_all(UNIT_PATH);
        fs::remove_all("/etc/systemd/system/elsewhere");
        c.prepare();
        HelperRun run_result = run("uninstall");
        EXPECT_EQ(run_result.exit_code, 1);
        EXPECT_EQ(run_result.standard_error, "Error: " + c.error + "\n");
        // symlink_status looks at the name itself, so the link of the first case counts as present
        // without being followed.
        EXPECT_TRUE(fs::exists(fs::symlink_status(UNIT_PATH)));
    }
    // These units are refused before systemd is asked anything, unlike a foreign or overridden
    // one, where a "show" call is allowed.
    EXPECT_EQ(systemctl_calls(), std::vector<std::string>{});
}

TEST_F(UninstallTest, AcceptsAUnitWithWindowsLineEnds) {
    std::string unit = unit_contents(helper_.string(), 65534, 65534);
    // After the insertion the line feed sits at at + 1, so the search resumes at at + 2; starting
    // any earlier would find the same one again without end. In "a\nb\n" the first is at 1, the
    // text becomes "a\r\nb\n", and the search from 3 finds the next at 4.
    for (auto at = unit.find('\n'); at != std::string::npos; at = unit.find('\n', at + 2)) {
        unit.insert(at, "\r");
    }
    write_file(UNIT_PATH, unit);
    set_show(loaded_show(helper_));
    HelperRun run_result = run("uninstall");
    ASSERT_EQ(run_result.exit_code, 0) << run_result.standard_error;
    EXPECT_FALSE(fs::exists(UNIT_PATH));
}

// A unit written for a path systemd refuses (as an install before it checked for that wrote) is
// loaded as a bad setting: systemd reports its file, no command and no process, and cannot stop
// it. Uninstall from that very executable removes it; anything that is not byte for byte its own
// unit, or that systemd holds otherwise, is still refused.
TEST_F(UninstallTest, RemovesItsOwnUnitThatSystemdRefusedAndNothingElse) {
    const fs::path refused_helper = place_helper("it\"s");
    const std::string own_unit = unit_contents(refused_helper.string(), 65534, 65534);
    const std::string refused_show = "MainPID=0\nFragmentPath=" + UNIT_PATH + "\nDropInPaths=\n";
    const std::string not_reported = "systemctl did not report ExecStart";
    std::string other_group = own_unit;
    other_group.replace(other_group.find("Group=65534"), 11, "Group=1");
    struct Case {
        std::string name;
        fs::path helper;
        std::string unit;
        std::string show;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"an edited unit file", refused_helper, own_unit + "ExecStartPre=/bin/true\n", refused_show, not_reported},
        {"a unit file whose group differs from its owner's group", refused_helper, other_group, refused_show,
         not_reported},
        {"a process running", refused_helper, own_unit, "MainPID=4242\nFragmentPath=" + UNIT_PATH + "\nDropInPaths=\n",
         not_reported},
        {"a drop-in", refused_helper, own_unit, with_drop_in(refused_show), not_reported},
        {"a path systemd accepts", helper_, unit_contents(helper_.string(), 65534, 65534), refused_show, not_reported},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(UNIT_PATH, c.unit);
        set_show(c.show);
        HelperRun refused = run_at(c.helper, "uninstall");
        EXPECT_EQ(refused.exit_code, 1);
        EXPECT_EQ(refused.standard_error, "Error: " + c.error + "\n");
        EXPECT_EQ(read_file(UNIT_PATH), c.unit);
    }
    for (const auto& call : systemctl_calls()) {
        EXPECT_EQ(call, SHOW_CALL) << "a refusal must not change systemd";
    }

    write_file(UNIT_PATH, own_unit);
    set_show(refused_show);
    HelperRun removed = run_at(refused_helper, "uninstall");
    ASSERT_EQ(removed.exit_code, 0) << removed.standard_error;
    EXPECT_FALSE(fs::exists(UNIT_PATH));
    const std::vector<std::string> calls = systemctl_calls();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
              (std::vector<std::string>{SHOW_CALL, "disable vantrel-helper", "daemon-reload"}));
}

} // namespace
} // namespace vantrel::testing
