/*
 * Runs the real helper against prepared states of its lock directory and lock file and checks what
 * it does before touching the registration. Unsafe paths must end in exit code 1 with an exact
 * message, an unchanged unit file and no systemctl call. Further tests hold the lock from the test
 * process to provoke a conflict, and check that a failed run leaves the lock free. The fixture
 * supplies the private /run on which these states are built.
 */
#include <fcntl.h>
#include <functional>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/unique_fd.hpp"
#include "registration_sandbox.hpp"
#include "service/linux/registration/registration_lock.hpp"

namespace vantrel::testing {
namespace {

namespace fs = std::filesystem;

// Strings in one file are initialised from top to bottom, so this one has to stay above those
// built from it.
const std::string DIRECTORY = "/run/vantrel-helper-registration";
const std::string LOCK = DIRECTORY + "/registration.lock";
const std::string UNSAFE_DIRECTORY = DIRECTORY + " must be a safe root-owned directory without symlinks";
const std::string UNSAFE_LOCK = "helper registration lock must be a private root-owned regular file";

using RegistrationLockTest = RegistrationSandbox;

// The umask can take bits away from the mode given to mkdir, so chmod sets the exact one. A failed
// assertion leaves just this function; the caller carries on with the failure recorded.
void make_directory(const std::string& path, unsigned mode) {
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// Both commands take the lock before they read anything of the registration, so every refusal
// shows up the same way in either; uninstall needs no owner and is used here.
TEST_F(RegistrationLockTest, RefusesUnsafeDirectoriesAndLockFiles) {
    struct Case {
        std::string name;
        std::function<void()> prepare;
        std::string error;
    };
    // Each case should have one thing wrong. Cases about the lock file therefore start with a
    // root-owned 0700 directory, and the links point to targets whose own mode is private. The
    // sticky bit does not excuse a world-writable /run. In the last two cases opening the file
    // already fails, so the report carries a system error as its cause.
    const std::vector<Case> cases = {
        {"world-writable /run", [] { ASSERT_EQ(::chmod("/run", 01777), 0); },
         "/run must be a safe root-owned directory without symlinks"},
        {"directory readable by others", [] { make_directory(DIRECTORY, 0755); }, UNSAFE_DIRECTORY},
        {"directory of another user",
         [] {
             make_directory(DIRECTORY, 0700);
             ASSERT_EQ(::chown(DIRECTORY.c_str(), 65534, 65534), 0);
         },
         UNSAFE_DIRECTORY},
        {"symbolic link to a private directory",
         [] {
             make_directory("/run/elsewhere", 0700);
             ASSERT_EQ(::symlink("/run/elsewhere", DIRECTORY.c_str()), 0);
         },
         UNSAFE_DIRECTORY},
        {"a file in the directory's place", [] { RegistrationSandbox::write_file(DIRECTORY, "", 0600); },
         UNSAFE_DIRECTORY},
        {"lock file readable by others",
         [] {
             make_directory(DIRECTORY, 0700);
             RegistrationSandbox::write_file(LOCK, "", 0644);
         },
         UNSAFE_LOCK},
        {"lock file with a second link",
         [] {
             make_directory(DIRECTORY, 0700);
             RegistrationSandbox::write_file(LOCK, "", 0600);
             // Gives the otherwise acceptable file a link count of 2.
             ASSERT_EQ(::link(LOCK.c_str(), "/run/second-name"), 0);
         },
         UNSAFE_LOCK},
        {"lock file of another user",
         [] {
             make_directory(DIRECTORY, 0700);
             RegistrationSandbox::write_file(LOCK, "", 0600);
             ASSERT_EQ(::chown(LOCK.c_str(), 65534, 65534), 0);
         },
         UNSAFE_LOCK},
        {"lock directory in the file's place",
         [] {
             make_directory(DIRECTORY, 0700);
             make_directory(LOCK, 0700);
         },
         "open helper registration lock\n\nCaused by:\n    Is a directory (os error 21)"},
        {"symbolic link as the lock file",
         [] {
             make_directory(DIRECTORY, 0700);
             RegistrationSandbox::write_file("/run/target", "", 0600);
             ASSERT_EQ(::symlink("/run/target", LOCK.c_str()), 0);
         },
         "open helper registration lock\n\nCaused by:\n    Too many levels of symbolic links (os error 40)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Swaps the tmpfs instead of deleting files, which also undoes a changed mode of /run
        // itself. One mount is removed for each one added, so the single unmount in TearDown still
        // fits.
        ASSERT_EQ(::umount2("/run", MNT_DETACH), 0);
        ASSERT_EQ(::mount("registration-test", "/run", "tmpfs", 0, "mode=0755"), 0);
        c.prepare();
        // This text is no unit the helper would accept. If the unit were judged before the lock,
        // the error would speak of another installation instead.
        write_file(UNIT_PATH, "left alone");
        HelperRun run_result = run("uninstall");
        EXPECT_EQ(run_result.exit_code, 1);
        EXPECT_EQ(run_result.standard_error, "Error: " + c.error + "\n");
        EXPECT_EQ(read_file(UNIT_PATH), "left alone");
    }
    // The record lies below /srv and survives the swaps of /run, so this covers the runs of all
    // cases together.
    EXPECT_EQ(systemctl_calls(), std::vector<std::string>{});
}

TEST_F(RegistrationLockTest, RefusesAtOnceWhileAnotherRunHoldsTheLock) {
    make_directory(DIRECTORY, 0700);
    // Close-on-exec keeps the helper processes from inheriting this descriptor, so they have to
    // compete for the lock with one of their own.
    UniqueFd held(::open(LOCK.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(held.valid());
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);

    // SUDO_UID names an owner for install; uninstall gets it too but needs none. Error 11 shows
    // that the helper asks for the lock without waiting, as a blocking request would hang here.
    for (const std::string command : {"install", "uninstall"}) {
        HelperRun run_result = run(command, {"SUDO_UID=65534"});
        EXPECT_EQ(run_result.exit_code, 1) << command;
        EXPECT_EQ(run_result.standard_error, "Error: another helper service registration is active\n\nCaused "
                                             "by:\n    Resource temporarily unavailable (os error 11)\n")
            << command;
    }
    EXPECT_EQ(systemctl_calls(), std::vector<std::string>{});

    // Once the other run lets go, the next one proceeds, reusing the directory and the file.
    held.reset();
    HelperRun run_result = run("uninstall");
    EXPECT_EQ(run_result.exit_code, 0) << run_result.standard_error;
}

TEST_F(RegistrationLockTest, IsReleasedWhenARunFails) {
    set_show("garbage\n");
    write_file(UNIT_PATH, "not ours");
    // Had the first run left the lock held, the second would report an active registration instead
    // of the foreign unit.
    for (int attempt = 0; attempt < 2; ++attempt) {
        HelperRun run_result = run("uninstall");
        EXPECT_EQ(run_result.standard_error,
                  "Error: vantrel-helper belongs to another or unknown installation; refusing to change it\n");
    }
    // Without O_CREAT this also requires that the lock file still exists after the runs. LOCK_NB
    // turns a lock that is still held into a failed check rather than a hang.
    UniqueFd lock(::open(LOCK.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(lock.valid());
    EXPECT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
}

} // namespace
} // namespace vantrel::testing
