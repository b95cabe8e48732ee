/*
 * Runs the helper's install command, and uninstall where a refused place must not prevent removal,
 * in a sandbox with a fake systemctl whose "show" output the tests choose. An install checks the
 * executable's path and the invoking user, asks systemctl what is in effect, writes the unit file,
 * then reloads, enables and restarts. The tests compare exit code, error text, unit file and
 * recorded systemctl calls to see how far a run got. Cases in one table share a sandbox, so what
 * an earlier case left has to be cleared or overwritten before the next run.
 */
#include <csignal>
#include <functional>
#include <sys/mount.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "registration_sandbox.hpp"
#include "protocol/unit_file.hpp"

namespace vantrel::testing {
namespace {

namespace fs = std::filesystem;

// Serves as user ID and as group ID in the expected units, and as the owner of files that must not
// belong to root.
constexpr std::uint32_t NOBODY = 65534;
// An environment entry for the helper, which learns from it for whom it is installed. The process
// itself still runs as root unless a test passes a user ID to run.
const std::string AS_NOBODY = "SUDO_UID=65534";
// A second user who is neither root nor the owner in the units, needed to show that one user
// cannot take over the registration of another.
const std::string AS_DAEMON = "SUDO_UID=1";

using InstallTest = RegistrationSandbox;

struct FileStatus {
    mode_t mode;
    uid_t uid;
};

// Uses lstat, so a symbolic link at the path is reported as a link and not as the file it points
// to.
FileStatus status_of(const std::string& path) {
    struct stat status {};
    // ASSERT cannot be used in a function that returns a value. After a failure the zeroed status
    // is returned, which then fails the caller's checks as well.
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return {status.st_mode, status.st_uid};
}

TEST_F(InstallTest, RegistersTheInvokingUserOnAFreshMachine) {
    // systemd knows no unit and no unit file exists, which is the state in which an install may
    // create one.
    set_show(unknown_show());
    HelperRun run_result = run("install", {AS_NOBODY});
    ASSERT_EQ(run_result.exit_code, 0) << run_result.standard_error;
    EXPECT_EQ(run_result.standard_error, "");

    EXPECT_EQ(read_file(UNIT_PATH), unit_contents(helper_.string(), NOBODY, NOBODY));
    const FileStatus unit = status_of(UNIT_PATH);
    EXPECT_TRUE(S_ISREG(unit.mode));
    // The mask keeps the permission bits along with setuid, setgid and sticky, and drops the file
    // type that st_mode also holds.
    EXPECT_EQ(unit.mode & 07777, 0644u) << "the unit must stay readable whatever the umask";
    EXPECT_EQ(unit.uid, 0u);
    // The whole list is compared, so an extra or misplaced call fails too. The question comes
    // before any change, and daemon-reload has to come before enable and restart, or systemd would
    // go on working with what it had loaded before.
    EXPECT_EQ(systemctl_calls(), (std::vector<std::string>{SHOW_CALL, "daemon-reload", "enable vantrel-helper",
                                                           "restart vantrel-helper"}));
    EXPECT_EQ(systemctl_lock_descriptors(), "") << "systemctl inherited the registration lock";
    EXPECT_EQ(std::distance(fs::directory_iterator("/etc/systemd/system"), fs::directory_iterator()), 1)
        << "only the unit file may be left";
    // The lock's directory and file stay for later runs.
    EXPECT_EQ(status_of("/run/vantrel-helper-registration").mode & 07777, 0700u);
    EXPECT_EQ(status_of("/run/vantrel-helper-registration/registration.lock").mode & 07777, 0600u);
}

TEST_F(InstallTest, ReinstallBySameOwnerRewritesAndRestarts) {
    // An older unit of this helper for the same owner, loaded and running an executable that has
    // since been replaced on disk by an upgrade.
    fs::copy_file("/bin/sleep", helper_, fs::copy_options::overwrite_existing);
    const pid_t sleeper = ::fork();
    // Must stop the test when fork fails: the kill further down would get -1, which signals every
    // process the caller may signal.
    ASSERT_GE(sleeper, 0);
    // The child becomes a process whose executable is the helper's path. The exit code 127 is
    // reached only if exec fails.
    if (sleeper == 0) {
        ::execl(helper_.c_str(), "sleep", "60", nullptr);
        ::_exit(127);
    }
    ::usleep(50'000);
    // Written under a new name and then renamed over the old one, as writing to a file that is
    // being executed fails with "Text file busy". The rename gives the path a new file while the
    // sleeper keeps the old one.
    const fs::path upgrade = helper_.parent_path() / "helper.new";
    fs::copy_file(VANTREL_HELPER_BINARY, upgrade);
    fs::permissions(upgrade, fs::perms(0755));
    fs::rename(upgrade, helper_);
    // Group 4242 and mode 0600 both differ from what an install writes, so the checks below can
    // tell that text and mode were really replaced.
    write_file(UNIT_PATH, unit_contents(helper_.string(), NOBODY, 4242), 0600);
    // The sleeper is named as the unit's main process. Its link in /proc now carries " (deleted)"
    // after the path, and the install still has to accept it as this helper's.
    set_show(loaded_show(helper_, static_cast<std::uint32_t>(sleeper)));

    HelperRun run_result = run("install", {AS_NOBODY});
    ::kill(sleeper, SIGKILL);
    ::waitpid(sleeper, nullptr, 0);

    // The sleeper is killed and reaped before this check, because a failing ASSERT leaves the test
    // at once and would otherwise leave it running.
    ASSERT_EQ(run_result.exit_code, 0) << run_result.standard_error;
    EXPECT_EQ(read_file(UNIT_PATH), unit_contents(helper_.string(), NOBODY, NOBODY));
    EXPECT_EQ(status_of(UNIT_PATH).mode & 07777, 0644u);
    EXPECT_EQ(systemctl_calls().back(), "restart vantrel-helper");
}

TEST_F(InstallTest, PathWithBlanksAndPercentIsQuotedInTheUnit) {
    // The blanks need quotes in ExecStart, and a percent sign starts a specifier in a unit file.
    // So "100%" has to be written as "100%%" to reach systemd as the real path.
    helper_ = place_helper("my apps 100%");
    set_show(unknown_show());
    HelperRun run_result = run("install", {AS_NOBODY});
    ASSERT_EQ(run_result.exit_code, 0) << run_result.standard_error;
    // The line feeds in the search text tie it to one whole line, so an argument after the closing
    // quote would not match.
    EXPECT_NE(read_file(UNIT_PATH).find("\nExecStart=\"" + scratch_.string() + "/my apps 100%%/helper\"\n"),
              std::string::npos);
}

// Refusals while a registration exists, each changing nothing: the unit file stays as it was
// and systemctl is asked nothing beyond "show".
TEST_F(InstallTest, RefusesRegistrationsItDoesNotOwn) {
    // The registration of the user who installs in most of the cases. Those cases leave the file
    // as it should be and vary what systemd says or who asks.
    const std::string own_unit = unit_contents(helper_.string(), NOBODY, NOBODY);
    // The same program in another directory. It is the path that decides ownership, not what the
    // file holds.
    const fs::path other_copy = place_helper("other");
    struct Case {
        std::string name;
        std::string unit;
        std::string show;
        // The user the install runs for. With AS_DAEMON the unit is right in every other respect,
        // and the refusal names the UID found in it, 65534.
        std::string invoker;
        std::string error;
        // Empty where the text of the unit file settles the refusal. The other cases need
        // systemd's view, so exactly one "show" is expected; for the running copy, the process
        // named is this test program.
        std::vector<std::string> calls;
    };
    // One case a line.
    // clang-format off
    const std::vector<Case> cases = {
        {"another user", own_unit, loaded_show(helper_), AS_DAEMON,
         "the Helper is already installed for UID 65534; uninstall it as that user first", {}},
        {"another executable", unit_contents(other_copy.string(), NOBODY, NOBODY), loaded_show(other_copy), AS_NOBODY,
         "vantrel-helper belongs to another or unknown installation; refusing to change it", {}},
        {"unit written but systemd not reloaded", own_unit, unknown_show(), AS_NOBODY,
         "effective helper unit is not the owned unit without overrides", {SHOW_CALL}},
        {"overridden by a drop-in", own_unit, with_drop_in(loaded_show(helper_)), AS_NOBODY,
         "effective helper unit is not the owned unit without overrides", {SHOW_CALL}},
        {"systemd runs another copy", own_unit,
         loaded_show(helper_, static_cast<std::uint32_t>(::getpid())), AS_NOBODY,
         "running helper MainPID belongs to another installation", {SHOW_CALL}},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(UNIT_PATH, c.unit);
        set_show(c.show);
        // Drops the calls of the previous case, so the comparison below sees only this run.
        fs::remove(fakes_ / "systemctl.d" / "calls");
        HelperRun run_result = run("install", {c.invoker});
        EXPECT_EQ(run_result.exit_code, 1);
        EXPECT_EQ(run_result.standard_error, "Error: " + c.error + "\n");
        // Compared with the text written above: a refused install must not touch a unit it does
        // not own, nor its own while systemd disagrees with it.
        EXPECT_EQ(read_file(UNIT_PATH), c.unit);
        EXPECT_EQ(systemctl_calls(), c.calls);
    }
}

TEST_F(InstallTest, StopsAtTheFirstFailingSystemctlCommand) {
    struct Case {
        std::string failing;
        // Ends with the failing command, which was called but after which nothing else may follow.
        std::vector<std::string> calls;
    };
    // One case a line.
    // clang-format off
    const Case cases[] = {
        {"daemon-reload", {SHOW_CALL, "daemon-reload"}},
        {"enable", {SHOW_CALL, "daemon-reload", "enable vantrel-helper"}},
        {"restart", {SHOW_CALL, "daemon-reload", "enable vantrel-helper", "restart vantrel-helper"}},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failing);
        // Clears what the previous case left for the fake systemctl, its list of calls included.
        // The answers for this case are set only after the directory exists again.
        fs::remove_all(fakes_ / "systemctl.d");
        fs::create_directory(fakes_ / "systemctl.d");
        // The previous case leaves its unit file behind. Together with an answer that knows no
        // unit, it would be refused as a unit systemd has not loaded, and the install would never
        // get to the failing command.
        fs::remove(UNIT_PATH);
        set_show(unknown_show());
        fail_systemctl(c.failing);
        HelperRun run_result = run("install", {AS_NOBODY});
        EXPECT_EQ(run_result.exit_code, 1);
        // The message repeats the full command: for "enable" it reads "systemctl enable
        // vantrel-helper failed with exit status: 1".
        EXPECT_EQ(run_result.standard_error, "Error: systemctl " + c.calls.back() + " failed with exit status: 1\n");
        EXPECT_EQ(systemctl_calls(), c.calls);
        // The unit stays in place after a later step fails; the install does not take the file
        // back.
        EXPECT_EQ(read_file(UNIT_PATH), unit_contents(helper_.string(), NOBODY, NOBODY));
    }
}

TEST_F(InstallTest, ReportsSystemctlMissingFromThePath) {
    // Only the fakes are on the search path, so the machine's own systemctl cannot stand in.
    fs::remove(fakes_ / "systemctl");
    // The search path below holds only the fakes, so the group lookup needs a fake id as well, or
    // the run could end there and never get to systemctl.
    fake_id("65534");
    HelperRun run_result = run_at(helper_, "install", {AS_NOBODY, "PATH=" + fakes_.string()});
    EXPECT_EQ(run_result.exit_code, 1);
    // Failing to start systemctl at all is told apart from systemctl running and failing: the
    // error gives the system's reason instead of an exit status.
    EXPECT_EQ(run_result.standard_error, "Error: inspect effective helper unit\n\nCaused by:\n    No such file or "
                                         "directory (os error 2)\n");
}

// A full disk while writing must leave the former unit whole, not an empty or partial one.
TEST_F(InstallTest, FailedWriteKeepsTheFormerUnit) {
    // Takes away what is mounted on the unit directory, so that the tiny file system mounted next
    // is the one the helper writes to.
    ASSERT_EQ(::umount2("/etc/systemd/system", MNT_DETACH), 0);
    // One block is all the space there is, and the former unit takes it. A second file can still
    // be created, but its first write finds no room.
    ASSERT_EQ(::mount("registration-test", "/etc/systemd/system", "tmpfs", 0, "mode=0755,nr_blocks=1"), 0);
    // Group 4242 makes this text differ from the one the install would write, so an unchanged file
    // cannot be mistaken for a successful rewrite.
    const std::string former = unit_contents(helper_.string(), NOBODY, 4242);
    write_file(UNIT_PATH, former);
    set_show(loaded_show(helper_));

    HelperRun run_result = run("install", {AS_NOBODY});
    EXPECT_EQ(run_result.exit_code, 1);
    EXPECT_EQ(run_result.standard_error,
              "Error: write " + UNIT_PATH + "\n\nCaused by:\n    No space left on device (os error 28)\n");
    EXPECT_EQ(read_file(UNIT_PATH), former);
    EXPECT_EQ(std::distance(fs::directory_iterator("/etc/systemd/system"), fs::directory_iterator()), 1)
        << "the temporary file must be removed";
    // Nothing after the write may run: reloading or restarting would suggest that the new
    // registration is in effect.
    EXPECT_EQ(systemctl_calls(), std::vector<std::string>{SHOW_CALL});
}

TEST_F(InstallTest, ReplacesATemporaryFileLeftByAnEarlierCrash) {
    // The name under which the helper prepares a new unit. A leftover must neither block the
    // install nor end up in the unit, hence the text that could not be part of one.
    write_file("/etc/systemd/system/.vantrel-helper.service.new", "partial", 0600);
    set_show(unknown_show());
    HelperRun run_result = run("install", {AS_NOBODY});
    ASSERT_EQ(run_result.exit_code, 0) << run_result.standard_error;
    EXPECT_EQ(read_file(UNIT_PATH), unit_contents(helper_.string(), NOBODY, NOBODY));
    EXPECT_FALSE(fs::exists("/etc/systemd/system/.vantrel-helper.service.new"));
}

// The executable and owner checks come before the lock, so a refusal leaves /run untouched.
TEST_F(InstallTest, RefusesUnsafeExecutablesAndUnusableOwnersBeforeTakingTheLock) {
    const std::string must_be_root =
        " must be owned by root and not writable by group or others to run as a service; install the package "
        "instead of running an unpacked bundle";
    const std::string cannot_represent = "helper executable path cannot be represented safely in a systemd unit: ";
    const std::string systemd_refuses = ", which systemd does not accept in the path of a program; move the helper "
                                        "to a directory whose path has none";
    struct Case {
        std::string name;
        // Run inside the loop and not when the table is built, since a case may change shared
        // state: the one for the root group replaces the fake id, which has to happen after the
        // loop removes the old one.
        std::function<fs::path()> prepare;
        // The pkexec case gives an unusable PKEXEC_UID next to a valid SUDO_UID. It must fail,
        // because falling back to the second would register a user other than the one pkexec
        // names.
        std::vector<std::string> env;
        std::string error;
    };
    // One case a line.
    // clang-format off
    const std::vector<Case> cases = {
        {"group-writable directory",
         [&] {
             // Here only the directory is at fault, so the error has to name the directory and not
             // the helper in it.
             fs::path helper = place_helper("group-writable");
             fs::permissions(helper.parent_path(), fs::perms(0775));
             return helper;
         },
         {AS_NOBODY}, (scratch_ / "group-writable").string() + must_be_root},
        {"executable of another user",
         [&] {
             fs::path helper = place_helper("foreign-file");
             EXPECT_EQ(::chown(helper.c_str(), NOBODY, NOBODY), 0);
             return helper;
         },
         {AS_NOBODY}, (scratch_ / "foreign-file" / "helper").string() + must_be_root},
        {"other-writable executable",
         [&] {
             fs::path helper = place_helper("open-file");
             fs::permissions(helper, fs::perms(0757));
             return helper;
         },
         {AS_NOBODY}, (scratch_ / "open-file" / "helper").string() + must_be_root},
        {"line feed in the path", [&] { return place_helper("line\nfeed"); }, {AS_NOBODY},
         cannot_represent + "it holds a line feed" + systemd_refuses},
        {"invalid UTF-8 in the path", [&] { return place_helper("bad\xFF"); }, {AS_NOBODY},
         cannot_represent + "it is not UTF-8"},
        // Each a unit systemd would refuse to load, and that would then block every registration.
        {"double quote in the path", [&] { return place_helper("it\"s"); }, {AS_NOBODY},
         cannot_represent + "it holds a double quote (\")" + systemd_refuses},
        {"backslash in the path", [&] { return place_helper("back\\slash"); }, {AS_NOBODY},
         cannot_represent + "it holds a backslash (\\)" + systemd_refuses},
        {"tab in the path", [&] { return place_helper("tab\tbed"); }, {AS_NOBODY},
         cannot_represent + "it holds a tab" + systemd_refuses},
        {"single quote in the path", [&] { return place_helper("it's"); }, {AS_NOBODY},
         cannot_represent + "it holds a single quote (')" + systemd_refuses},
        {"no invoking user", [&] { return helper_; }, {},
         "neither PKEXEC_UID nor SUDO_UID is set; run the installer through pkexec"},
        {"pkexec user wins over sudo user", [&] { return helper_; }, {"PKEXEC_UID=abc", AS_NOBODY},
         "the invoking user ID is not usable\n\nCaused by:\n    0: expected an unsigned ID\n    1: invalid digit "
         "found in string"},
        {"root group",
         [&] {
             // The user ID stays valid at 65534, so only the group can be the reason for the
             // refusal.
             fake_id("0");
             return helper_;
         },
         {AS_NOBODY}, "the invoking group is not usable\n\nCaused by:\n    expected a non-root ID"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fake id from an earlier case would otherwise answer for this one too.
        fs::remove(fakes_ / "id");
        const fs::path helper = c.prepare();
        HelperRun run_result = run_at(helper, "install", c.env);
        EXPECT_EQ(run_result.exit_code, 1);
        EXPECT_EQ(run_result.standard_error, "Error: " + c.error + "\n");
        EXPECT_FALSE(fs::exists("/run/vantrel-helper-registration"));
    }
    // Checked once after the loop: the list has collected calls from all cases, and none of them
    // may get as far as systemctl.
    EXPECT_EQ(systemctl_calls(), std::vector<std::string>{});
}

// A user who may rename any directory above the executable may put a program of their own at
// its path, for systemd to run as root. A sticky directory of root's is no safer: once what root
// made there is gone (as /tmp is emptied at boot), anyone may make it again.
TEST_F(InstallTest, RequiresEveryDirectoryAboveTheExecutableToBeRoots) {
    const std::string must_be_root =
        " must be owned by root and not writable by group or others to run as a service; install the package "
        "instead of running an unpacked bundle";
    struct Case {
        std::string name;
        // Relative to scratch_. The helper goes into the last directory, and only the one named by
        // unsafe is altered, which may be more than one level up.
        std::string helper_directory;
        std::string unsafe;
        // The leading 1 in 01777 is the sticky bit. It does not make a directory acceptable, not
        // even one of root's.
        unsigned mode;
        // Used as user and as group of the directory.
        std::uint32_t owner;
        bool accepted;
    };
    // One case a line.
    // clang-format off
    const Case cases[] = {
        {"parent owned by the user", "owned/app", "owned", 0755, NOBODY, false},
        {"group-writable parent", "group/app", "group", 0775, 0, false},
        {"other-writable grandparent", "open/middle/app", "open", 0757, 0, false},
        {"other-writable sticky parent of the user", "user-sticky/app", "user-sticky", 01777, NOBODY, false},
        {"sticky parent of root", "shared/app", "shared", 01777, 0, false},
        {"parent of root", "root/app", "root", 0755, 0, true},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The checks below expect the unit and the lock directory to be absent, so nothing from an
        // earlier case may remain.
        fs::remove(UNIT_PATH);
        fs::remove_all("/run/vantrel-helper-registration");
        const fs::path helper = place_helper(c.helper_directory);
        const fs::path unsafe = scratch_ / c.unsafe;
        // Altered once the helper is in place, so the directory gets exactly the mode and owner of
        // the case whatever it was created with.
        fs::permissions(unsafe, fs::perms(c.mode));
        ASSERT_EQ(::chown(unsafe.c_str(), c.owner, c.owner), 0);
        set_show(unknown_show());

        HelperRun installed = run_at(helper, "install", {AS_NOBODY});
        if (c.accepted) {
            EXPECT_EQ(installed.exit_code, 0) << installed.standard_error;
            EXPECT_EQ(read_file(UNIT_PATH), unit_contents(helper.string(), NOBODY, NOBODY));
            continue;
        }
        EXPECT_EQ(installed.exit_code, 1);
        // The error names the directory at fault and not the helper: for "open/middle/app" that is
        // "open", two levels above the helper's own directory.
        EXPECT_EQ(installed.standard_error, "Error: " + unsafe.string() + must_be_root + "\n");
        EXPECT_FALSE(fs::exists("/run/vantrel-helper-registration"));
        EXPECT_FALSE(fs::exists(UNIT_PATH));

        // Removing a registration from such a place is never refused for it.
        HelperRun uninstalled = run_at(helper, "uninstall");
        // No unit was registered here, so this also shows that uninstall succeeds when there is
        // nothing to remove.
        EXPECT_EQ(uninstalled.exit_code, 0) << uninstalled.standard_error;
    }
}

// Places where every directory on the way belongs to root and is writable by no one else, and
// a user can still put a program of their own at the helper's path: by making a directory of
// /tmp again once it is gone, or behind a mount that can go away or that a user controls. Each
// is refused naming the place and why, and a registration made there before is still removed.
TEST_F(InstallTest, RefusesPlacesAUserCanTakeOver) {
    const std::string to_run = " to run as a service; install the package instead of running an unpacked bundle";
    const std::string must_be_root = " must be owned by root and not writable by group or others";
    // A tmpfs of root's over `directory` (made with `mode` for `owner` first), `times` over.
    auto mount_over = [&](const std::string& name, unsigned mode, std::uint32_t owner, unsigned long flags,
                          int times = 1) {
        // Mode and owner are set before mounting, so they end up on the directory beneath. Looking
        // at the path afterwards shows only the tmpfs with root's 0755, and the helper has to look
        // under the mount to find the fault.
        const fs::path directory = scratch_ / name;
        fs::create_directories(directory);
        fs::permissions(directory, fs::perms(mode));
        EXPECT_EQ(::chown(directory.c_str(), owner, owner), 0);
        // Each round mounts on the same path and covers the one before. With two, the original
        // directory lies beneath two mounts.
        for (int i = 0; i < times; ++i) {
            EXPECT_EQ(::mount("registration-test", directory.c_str(), "tmpfs", flags, "mode=0755"), 0) << directory;
        }
        // Placed after mounting, so the helper lies on the new file system and not hidden beneath
        // it.
        return place_helper(name);
    };
    // These directories lie outside scratch_, so the test has to remove them itself at the end.
    std::vector<fs::path> made_in_tmp;
    struct Case {
        std::string name;
        // Called when the case's turn comes, so a mount or directory is made just before the run
        // that needs it.
        std::function<fs::path()> place;
        std::string error;
    };
    // One case a line.
    // clang-format off
    const std::vector<Case> cases = {
        {"directory of root's in /tmp",
         [&] {
             // A writable array, since mkdtemp puts the final name into it in place. The directory
             // starts with mode 0700 and is opened to 0755 below, which leaves /tmp itself as the
             // only thing to refuse.
             char pattern[] = "/tmp/registration-test-XXXXXX";
             EXPECT_NE(::mkdtemp(pattern), nullptr);
             made_in_tmp.emplace_back(pattern);
             fs::permissions(pattern, fs::perms(0755));
             const fs::path helper = fs::path(pattern) / "helper";
             fs::copy_file(VANTREL_HELPER_BINARY, helper);
             fs::permissions(helper, fs::perms(0755));
             return helper;
         },
         "/tmp" + must_be_root + to_run},
        {"user's directory under a mount of root's", [&] { return mount_over("covered", 0755, NOBODY, 0); },
         (scratch_ / "covered").string() + " beneath the mount over it" + must_be_root + to_run},
        {"group-writable directory under a mount of root's",
         [&] { return mount_over("covered-writable", 0775, 0, 0); },
         (scratch_ / "covered-writable").string() + " beneath the mount over it" + must_be_root + to_run},
        {"nosuid mount, named with a blank", [&] { return mount_over("no suid", 0755, 0, MS_NOSUID); },
         "the mount at " + (scratch_ / "no suid").string() +
             " must not be nosuid (as removable media and user mounts are)" + to_run},
        {"nodev mount", [&] { return mount_over("nodev", 0755, 0, MS_NODEV); },
         "the mount at " + (scratch_ / "nodev").string() +
             " must not be nodev (as removable media and user mounts are)" + to_run},
        {"two mounts on one mount point", [&] { return mount_over("stacked", 0755, 0, 0, 2); },
         (scratch_ / "stacked").string() + " must not be covered by more than one mount" + to_run},
        {"mount of root's over a directory of root's", [&] { return mount_over("mounted", 0755, 0, 0); }, ""},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(UNIT_PATH);
        fs::remove_all("/run/vantrel-helper-registration");
        // The list of calls compared at the end of a case is to hold that case's calls alone.
        fs::remove(fakes_ / "systemctl.d" / "calls");
        const fs::path helper = c.place();
        set_show(unknown_show());

        HelperRun installed = run_at(helper, "install", {AS_NOBODY});
        // An empty error marks the place that is accepted: a plain mount of root's over a
        // directory of root's. It shows that being a mount is not the reason for the other
        // refusals.
        if (c.error.empty()) {
            EXPECT_EQ(installed.exit_code, 0) << installed.standard_error;
            EXPECT_EQ(read_file(UNIT_PATH), unit_contents(helper.string(), NOBODY, NOBODY));
            continue;
        }
        EXPECT_EQ(installed.exit_code, 1);
        EXPECT_EQ(installed.standard_error, "Error: " + c.error + "\n");
        EXPECT_FALSE(fs::exists("/run/vantrel-helper-registration"));
        EXPECT_FALSE(fs::exists(UNIT_PATH));

        // As an older helper registered it from there.
        write_file(UNIT_PATH, unit_contents(helper.string(), NOBODY, NOBODY));
        // systemd has to report the same unit as loaded, or the uninstall would meet a file that
        // systemd does not know.
        set_show(loaded_show(helper));
        HelperRun uninstalled = run_at(helper, "uninstall");
        EXPECT_EQ(uninstalled.exit_code, 0) << uninstalled.standard_error;
        EXPECT_FALSE(fs::exists(UNIT_PATH));
        // The refused install made no call, so the whole list belongs to the uninstall. The
        // service is stopped and disabled first, while systemd still knows the unit, and the
        // reload comes last.
        EXPECT_EQ(systemctl_calls(),
                  (std::vector<std::string>{SHOW_CALL, "disable --now vantrel-helper", "daemon-reload"}));
    }
    // Reached even when a check in the loop fails, because the loop uses EXPECT and not ASSERT.
    for (const fs::path& directory : made_in_tmp) {
        fs::remove_all(directory);
    }
}

TEST_F(InstallTest, RefusesWithoutRootAfterResolvingTheOwner) {
    // The user ID after the environment makes the helper run without root. The owner is given and
    // valid, so what remains to refuse is the missing privilege.
    HelperRun run_result = run("install", {AS_NOBODY}, NOBODY);
    EXPECT_EQ(run_result.exit_code, 1);
    EXPECT_EQ(run_result.standard_error, "Error: helper service registration requires root\n");
    EXPECT_FALSE(fs::exists("/run/vantrel-helper-registration"));
}

// Typed without sudo or pkexec: the user learns that root is missing and how to get it.
TEST_F(InstallTest, RunByAUserWithoutSudoOrPkexecSaysTheyAreNotRoot) {
    // With neither variable set, root gets the message about PKEXEC_UID and SUDO_UID. Without root
    // that would mislead, so a different error with the command to type is expected.
    HelperRun run_result = run("install", {}, NOBODY);
    EXPECT_EQ(run_result.exit_code, 1);
    EXPECT_EQ(run_result.standard_error,
              "Error: you are not root: run it with sudo or pkexec, as in \"sudo " + helper_.string() + " install\"\n");
    EXPECT_FALSE(fs::exists("/run/vantrel-helper-registration"));
    EXPECT_EQ(systemctl_calls(), std::vector<std::string>{});
}

} // namespace
} // namespace vantrel::testing
