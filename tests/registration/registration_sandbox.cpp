#include "registration_sandbox.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/process.hpp"
#include "protocol/unit_file.hpp"

namespace vantrel::testing {

namespace fs = std::filesystem;

namespace {

// The fake records every call, reports which of its descriptors lead to the registration lock
// (none should: the lock is close-on-exec), and answers "show" with the file the test wrote.
constexpr const char* FAKE_SYSTEMCTL = R"sh(#!/bin/sh
state="${0%/*}/systemctl.d"
printf '%s\n' "$*" >> "$state/calls"
case "$(ls -l /proc/$$/fd/)" in *registration.lock*) echo "$*" >> "$state/lock-descriptors" ;; esac
if [ "$1" = show ]; then
    [ ! -e "$state/show" ] || cat "$state/show"
    status=0
    [ ! -e "$state/show-status" ] || read -r status < "$state/show-status"
    exit "$status"
fi
[ ! -e "$state/fail-$1" ] || exit 1
)sh";

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

} // namespace

void RegistrationSandbox::SetUp() {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root for a private mount namespace";
    }
    // The namespace belongs to the process and outlives a single test, so later tests reuse it and
    // renew only the mounts. Helper processes inherit it.
    static bool in_private_namespace = false;
    if (!in_private_namespace) {
        if (::unshare(CLONE_NEWNS) != 0) {
            GTEST_SKIP() << errno_text("cannot create a mount namespace");
        }
        // A new namespace copies the mounts with their propagation, and on a shared / the mounts
        // below would spread to the machine. Making everything private first prevents that, hence
        // the flag is set after this step.
        ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << errno_text("make / private");
        in_private_namespace = true;
    }
    ASSERT_EQ(::mount("registration-test", "/run", "tmpfs", 0, "mode=0755"), 0) << errno_text("mount /run");
    // mounted_ is still false here, so TearDown would not remove the /run mount; it is undone on
    // the spot.
    if (::mount("registration-test", "/etc/systemd/system", "tmpfs", 0, "mode=0755") != 0) {
        ::umount2("/run", MNT_DETACH);
        FAIL() << errno_text("mount /etc/systemd/system");
    }
    mounted_ = true;

    // The helper must lie where only root can change anything on its way: not below /tmp,
    // whose stickiness lets any user take a name there once it is free. A fresh tmpfs over a
    // root-owned directory of the base system is such a place.
    struct stat mount_point {};
    // lstat does not follow links, so a linked /srv is skipped as well. The mask 0022 picks the
    // write bits of group and others: 0755 leaves 0, while 0775 leaves 0020 and skips the test.
    if (::lstat(SCRATCH_MOUNT, &mount_point) != 0 || !S_ISDIR(mount_point.st_mode) || mount_point.st_uid != 0 ||
        (mount_point.st_mode & 0022) != 0) {
        GTEST_SKIP() << SCRATCH_MOUNT << " is not a directory of root's that only root can write";
    }
    ASSERT_EQ(::mount("registration-test", SCRATCH_MOUNT, "tmpfs", 0, "mode=0755"), 0) << errno_text("mount /srv");
    scratch_mounted_ = true;
    char pattern[] = "/srv/registration-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    scratch_ = pattern;
    // mkdtemp creates the directory with mode 0700. Runs under another UID must be able to pass
    // through it to the helper and the fakes.
    fs::permissions(scratch_, fs::perms(0755));
    fakes_ = scratch_ / "fakes";
    // The script derives this directory from its own path, so systemctl.d has to lie beside it.
    fs::create_directories(fakes_ / "systemctl.d");
    fs::permissions(fakes_, fs::perms(0755));
    write_file(fakes_ / "systemctl", FAKE_SYSTEMCTL, 0755);
    helper_ = place_helper("opt");
}

void RegistrationSandbox::TearDown() {
    // TearDown also runs after SetUp has skipped or failed, possibly before anything was mounted.
    if (mounted_) {
        ::umount2("/etc/systemd/system", MNT_DETACH);
        ::umount2("/run", MNT_DETACH);
    }
    // Lazily, with every mount a test made below it.
    if (scratch_mounted_) {
        ::umount2(SCRATCH_MOUNT, MNT_DETACH);
    }
}

// Each directory name gives a copy with its own path, which tests use as a separate installation.
// The same name again overwrites the earlier copy.
fs::path RegistrationSandbox::place_helper(const std::string& directory_name) {
    const fs::path directory = scratch_ / directory_name;
    fs::create_directories(directory);
    fs::permissions(directory, fs::perms(0755));
    const fs::path helper = directory / "helper";
    fs::copy_file(VANTREL_HELPER_BINARY, helper, fs::copy_options::overwrite_existing);
    fs::permissions(helper, fs::perms(0755));
    return helper;
}

HelperRun RegistrationSandbox::run(const std::string& command, const std::vector<std::string>& env,
                                   std::optional<std::uint32_t> as_uid) {
    return run_at(helper_, command, env, as_uid);
}

HelperRun RegistrationSandbox::run_at(const fs::path& helper, const std::string& command,
                                      const std::vector<std::string>& env, std::optional<std::uint32_t> as_uid) {
    return run_command({helper.string(), command}, env, as_uid);
}

// Runs sh -c 'umask 077; exec "$@"' sh env -i PATH=... followed by the extra variables and the
// command. The sh after the script becomes $0, so "$@" starts at env. With as_uid 1, the whole
// line is preceded by setpriv --reuid=1 --regid=1 --clear-groups. Because of exec no shell stays
// in between, and the wait status is that of the command itself.
HelperRun RegistrationSandbox::run_command(const std::vector<std::string>& command, const std::vector<std::string>& env,
                                           std::optional<std::uint32_t> as_uid) {
    std::vector<std::string> args;
    std::string program = "sh";
    if (as_uid) {
        program = "setpriv";
        args = {"--reuid=" + std::to_string(*as_uid), "--regid=" + std::to_string(*as_uid), "--clear-groups", "sh"};
    }
    for (std::string arg : {"-c", "umask 077; exec \"$@\"", "sh", "env", "-i"}) {
        args.push_back(arg);
    }
    args.push_back("PATH=" + fakes_.string() + ":/usr/sbin:/usr/bin:/sbin:/bin");
    // These follow PATH, so an entry for PATH in env would replace the one with the fakes.
    args.insert(args.end(), env.begin(), env.end());
    args.insert(args.end(), command.begin(), command.end());

    auto outcome = run_program(program, args, ChildStreams::Capture);
    if (!outcome) {
        ADD_FAILURE() << "cannot run the helper: " << outcome.error().report();
        return {};
    }
    HelperRun result;
    // A run ended by a signal gives -1, the same value as a run that could not be started.
    result.exit_code = WIFEXITED(outcome->wait_status) ? WEXITSTATUS(outcome->wait_status) : -1;
    result.standard_output = std::move(outcome->standard_output);
    result.standard_error = std::move(outcome->standard_error);
    return result;
}

// Without this call the fake answers "show" with no output and status 0. The settings stay in
// force for later runs of the same test until they are overwritten.
void RegistrationSandbox::set_show(const std::string& output, int status) {
    write_file(fakes_ / "systemctl.d" / "show", output);
    write_file(fakes_ / "systemctl.d" / "show-status", std::to_string(status));
}

// Describes the accepted state: the executable appears as both path and argv, the fragment is the
// helper's unit file and there are no drop-ins. A main_pid of 0 stands for no running process.
std::string RegistrationSandbox::loaded_show(const fs::path& executable, std::uint32_t main_pid) {
    const std::string path = executable.string();
    return "MainPID=" + std::to_string(main_pid) + "\nExecStart={ path=" + path + " ; argv[]=" + path +
           " ; ignore_errors=no ; start_time=[n/a] ; stop_time=[n/a] ; pid=0 ; code=(null) ; status=0/0 }\n"
           "FragmentPath=" +
           UNIT_PATH + "\nDropInPaths=\n";
}

// The text must contain an empty DropInPaths line, as loaded_show gives it; otherwise the replace
// at npos throws.
std::string RegistrationSandbox::with_drop_in(std::string show) {
    const std::string empty = "DropInPaths=\n";
    return show.replace(show.find(empty), empty.size(),
                        "DropInPaths=/etc/systemd/system/vantrel-helper.service.d/override.conf\n");
}

std::string RegistrationSandbox::unknown_show() { return "MainPID=0\nFragmentPath=\nDropInPaths=\n"; }

// The script records the call before it looks for this file, so a failed call still shows up in
// systemctl_calls. "show" exits earlier and ignores it; its status comes from set_show.
void RegistrationSandbox::fail_systemctl(const std::string& verb) {
    write_file(fakes_ / "systemctl.d" / ("fail-" + verb), "");
}

// Calls add up over all runs of a test. Arguments are joined by spaces, so their boundaries are
// not visible here. Without a record file the list is empty.
std::vector<std::string> RegistrationSandbox::systemctl_calls() const {
    std::vector<std::string> calls;
    std::ifstream in(fakes_ / "systemctl.d" / "calls");
    for (std::string line; std::getline(in, line);) {
        calls.push_back(line);
    }
    return calls;
}

std::string RegistrationSandbox::systemctl_lock_descriptors() const {
    std::error_code ignored;
    return fs::exists(fakes_ / "systemctl.d" / "lock-descriptors", ignored)
               ? read_file(fakes_ / "systemctl.d" / "lock-descriptors")
               : "";
}

// The output is placed between single quotes in the script and so must not contain one. No line
// feed is added to it.
void RegistrationSandbox::fake_id(const std::string& output) {
    write_file(fakes_ / "id", "#!/bin/sh\nprintf '%s' '" + output + "'\n", 0755);
}

// A missing file also reads as an empty string, so where the difference matters a test has to
// check existence separately.
std::string RegistrationSandbox::read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void RegistrationSandbox::write_file(const fs::path& path, const std::string& text, unsigned mode) {
    {
        // The inner block closes the file before the mode is set. On return the text is complete,
        // and a script can be executed, which Linux refuses while a file is open for writing.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    fs::permissions(path, fs::perms(mode));
}

} // namespace vantrel::testing
