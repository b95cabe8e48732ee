/*
 * Feeds made-up systemctl property output to the checks that decide whether the unit systemd has
 * in effect is the helper's own. Each report holds that text, the wait status of systemctl and a
 * flag for whether the unit file is on disk. One check returns the main process ID or an error
 * whose full text is compared; a second, for units systemd refused to load, gives only yes or no.
 * The last tests leave text behind and compare the executable of a real process with a path.
 */
#include "service/linux/registration/effective_unit.hpp"
#include "protocol/unit_file.hpp"

#include <climits>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vantrel {
namespace {

// The same path is spelled out inside OWN_EXEC_START, so the two have to change together.
constexpr std::string_view EXECUTABLE = "/opt/vantrel/helper";
// Shared by the cases where the file, the drop-ins, the command or the process do not fit
// together, so the message alone does not tell which of them was wrong.
const std::string NOT_OWNED = "effective helper unit is not the owned unit without overrides";
// The cases below vary path, argv[] and ignore_errors. The fields after them describe the last
// run, here of a command that has not been started.
const std::string OWN_EXEC_START = "{ path=/opt/vantrel/helper ; argv[]=/opt/vantrel/helper ; ignore_errors=no ; "
                                   "start_time=[n/a] ; stop_time=[n/a] ; pid=0 ; code=(null) ; status=0/0 }";

// Wait statuses as waitpid gives them, not plain exit codes: the exit code sits in the second
// byte, so exit code 1 is 1 << 8 = 256.
constexpr int EXITED_0 = 0;
constexpr int EXITED_1 = 1 << 8;

// systemd prints the properties in its own order, not the order asked for.
std::string show(std::string_view main_pid, std::string_view exec_start, std::string_view fragment,
                 std::string_view drop_ins = "") {
    // An empty argument still prints its line, as in "ExecStart=", which is not the same input as
    // a missing line. The closing line feed lets a case append further properties.
    return "MainPID=" + std::string(main_pid) + "\nExecStart=" + std::string(exec_start) +
           "\nFragmentPath=" + std::string(fragment) + "\nDropInPaths=" + std::string(drop_ins) + "\n";
}

// A process ID of 0 means that no main process runs: the unit is loaded but stopped.
const std::string LOADED = show("0", OWN_EXEC_START, "/etc/systemd/system/vantrel-helper.service");
// What systemd 252 prints for a unit it does not know: no ExecStart line at all.
const std::string UNKNOWN = "MainPID=0\nFragmentPath=\nDropInPaths=\n";

// Two states pass: systemd knows no unit and no file is on disk, or the loaded unit is exactly the
// helper's. A failed systemctl is tolerated only in the first; the same status on a loaded unit is
// an error in the next test.
TEST(EffectiveUnit, AcceptsAnAbsentUnitOrTheOwnUnit) {
    struct Case {
        std::string name;
        EffectiveUnitReport report;
        // The value returned on success, 0 when nothing runs. The running case prints "+1234" and
        // expects 1234, so a leading plus sign is accepted.
        std::uint32_t main_pid;
    };
    // One case a line.
    // clang-format off
    const Case cases[] = {
        {"unknown unit", {UNKNOWN, EXITED_0, false}, 0},
        {"unknown unit with an empty ExecStart line", {show("0", "", ""), EXITED_0, false}, 0},
        {"unknown unit and systemctl failed", {UNKNOWN, EXITED_1, false}, 0},
        {"loaded, stopped", {LOADED, EXITED_0, true}, 0},
        {"loaded, stopped, file gone from disk", {LOADED, EXITED_0, false}, 0},
        {"loaded, running",
         {show("+1234", OWN_EXEC_START, "/etc/systemd/system/vantrel-helper.service"), EXITED_0, true},
         1234},
        {"CR LF output", {"FragmentPath=\r\nDropInPaths=\r\nMainPID=0\r\n", EXITED_0, false}, 0},
    };
    // clang-format on
    for (const auto& c : cases) {
        auto pid = check_effective_unit(c.report, EXECUTABLE);
        // Has to end the test on failure, since the next line reads a value that an error result
        // does not hold.
        ASSERT_TRUE(pid) << c.name << ": " << pid.error().report();
        EXPECT_EQ(*pid, c.main_pid) << c.name;
    }
}

// The cases go from output that cannot be parsed, through a unit from the wrong place or with
// overrides, to an ExecStart that differs in one part. Most change a single thing against an
// accepted report, so the message shows which rule refused it.
TEST(EffectiveUnit, RefusesAnythingElse) {
    const std::string unit_path = "/etc/systemd/system/vantrel-helper.service";
    // Stops right after the value of ignore_errors, without the closing brace. The flags argument
    // has to bring it, which lets a case leave the brace out or put a second command behind the
    // first.
    auto exec_start = [](std::string_view program, std::string_view argv, std::string_view flags) {
        return "{ path=" + std::string(program) + " ; argv[]=" + std::string(argv) +
               " ; ignore_errors=" + std::string(flags);
    };
    // With EXECUTABLE as program and argv, exec_start and these flags give exactly OWN_EXEC_START,
    // so a refusal in those cases comes from the one part that was changed.
    const std::string own_flags = "no ; start_time=[n/a] ; stop_time=[n/a] ; pid=0 ; code=(null) ; status=0/0 }";
    // Expected when the command has the known shape but other contents. A command whose shape is
    // not recognised gets one of the "unknown effective helper ExecStart" messages instead.
    const std::string foreign = "effective helper ExecStart belongs to another installation";
    struct Case {
        std::string name;
        EffectiveUnitReport report;
        // The whole report with its chain of causes. In the UTF-8 case "FragmentPath=" takes bytes
        // 0 to 12, so the bad byte is at index 13; 4294967296 is one more than 32 bits can hold.
        std::string message;
    };
    // One case a line.
    // clang-format off
    const Case cases[] = {
        {"no output", {"", EXITED_0, false}, "systemctl did not report FragmentPath"},
        {"invalid UTF-8",
         {"FragmentPath=\xFF\n", EXITED_0, false},
         "systemctl returned invalid UTF-8\n\nCaused by:\n    invalid utf-8 sequence of 1 bytes from index 13"},
        {"repeated DropInPaths", {UNKNOWN + "DropInPaths=\n", EXITED_0, false},
         "systemctl reported multiple DropInPaths values"},
        {"loaded unit without ExecStart", {"FragmentPath=" + unit_path + "\nDropInPaths=\nMainPID=0\n", EXITED_0, true},
         "systemctl did not report ExecStart"},
        {"repeated ExecStart of an unknown unit", {UNKNOWN + "ExecStart=\nExecStart=\n", EXITED_0, false},
         "systemctl reported multiple ExecStart values"},
        {"no MainPID", {"FragmentPath=\nDropInPaths=\n", EXITED_0, false}, "systemctl did not report MainPID"},
        {"MainPID negative", {show("-1", "", ""), EXITED_0, false},
         "invalid helper MainPID\n\nCaused by:\n    invalid digit found in string"},
        {"MainPID empty", {show("", "", ""), EXITED_0, false},
         "invalid helper MainPID\n\nCaused by:\n    cannot parse integer from empty string"},
        {"MainPID too large", {show("4294967296", "", ""), EXITED_0, false},
         "invalid helper MainPID\n\nCaused by:\n    number too large to fit in target type"},
        {"MainPID with a blank", {show(" 1", "", ""), EXITED_0, false},
         "invalid helper MainPID\n\nCaused by:\n    invalid digit found in string"},
        {"unit file written but not loaded", {UNKNOWN, EXITED_0, true}, NOT_OWNED},
        {"unknown unit with drop-ins", {show("0", "", "", "/run/x.conf"), EXITED_0, false}, NOT_OWNED},
        {"unknown unit with a command", {show("0", OWN_EXEC_START, ""), EXITED_0, false}, NOT_OWNED},
        {"unknown unit with a process", {show("5", "", ""), EXITED_0, false}, NOT_OWNED},
        {"loaded from another file", {show("0", OWN_EXEC_START, "/lib/systemd/system/vantrel-helper.service"),
                                      EXITED_0, true}, NOT_OWNED},
        {"overridden", {show("0", OWN_EXEC_START, unit_path, "/etc/systemd/system/vantrel-helper.service.d/x.conf"),
                        EXITED_0, true}, NOT_OWNED},
        {"ExecStart in another shape", {show("0", "/opt/vantrel/helper", unit_path), EXITED_0, true},
         "unknown effective helper ExecStart"},
        {"ExecStart without argv", {show("0", "{ path=/opt/vantrel/helper ; ignore_errors=no }", unit_path),
                                    EXITED_0, true}, "unknown effective helper ExecStart arguments"},
        {"ExecStart without flags", {show("0", "{ path=/opt/vantrel/helper ; argv[]=/opt/vantrel/helper }",
                                          unit_path), EXITED_0, true}, "unknown effective helper ExecStart flags"},
        {"another program", {show("0", exec_start("/opt/other/helper", EXECUTABLE, own_flags), unit_path),
                             EXITED_0, true}, foreign},
        {"an extra argument", {show("0", exec_start(EXECUTABLE, "/opt/vantrel/helper --x", own_flags), unit_path),
                               EXITED_0, true}, foreign},
        {"errors ignored", {show("0", exec_start(EXECUTABLE, EXECUTABLE, "yes ; pid=0 ; code=(null) ; status=0/0 }"),
                                 unit_path), EXITED_0, true}, foreign},
        {"a second command", {show("0", exec_start(EXECUTABLE, EXECUTABLE, "no ; pid=0 } { path=/bin/sh ; argv[]=sh "
                                                                          "; ignore_errors=no ; pid=0 }"),
                                   unit_path), EXITED_0, true}, foreign},
        {"flags not closed", {show("0", exec_start(EXECUTABLE, EXECUTABLE, "no ; pid=0"), unit_path), EXITED_0, true},
         foreign},
        {"systemctl failed on a loaded unit", {LOADED, EXITED_1, true},
         "systemctl could not verify the effective helper unit"},
    };
    // clang-format on
    for (const auto& c : cases) {
        auto pid = check_effective_unit(c.report, EXECUTABLE);
        // A success here means a foreign or broken unit was taken for the helper's own. The test
        // must stop, because there is no error to read below.
        ASSERT_FALSE(pid) << c.name;
        EXPECT_EQ(pid.error().report(), c.message) << c.name;
    }
}

// A unit systemd refused (LoadState bad-setting) is shown with its file, no command and no
// process, as systemd 252 prints it. Uninstall may remove it only when every part of it is the
// helper's own.
TEST(EffectiveUnit, RecognisesOnlyItsOwnRefusedUnit) {
    // The double quote is what makes systemd refuse the unit. With a path that systemd accepts,
    // the same report is not recognised, as the first negative case shows.
    const std::string refused_path = "/opt/it\"s/helper";
    const std::string unit_path = "/etc/systemd/system/vantrel-helper.service";
    const std::string own_text = unit_contents(refused_path, 65534, 65534);
    // Differs from UNKNOWN only in naming the unit file. That is the trace of a unit systemd found
    // but did not load, and it has no ExecStart line.
    const std::string refused = "MainPID=0\nFragmentPath=" + unit_path + "\nDropInPaths=\n";
    struct Case {
        std::string name;
        std::string executable;
        // What the unit file on disk holds. It has to equal the text generated for the executable
        // in full; a single added line is enough to lose the match.
        std::string text;
        EffectiveUnitReport report;
        // False also covers reports that cannot be read properly, such as a repeated or missing
        // MainPID: doubt counts as not recognised, so the unit is not removed.
        bool recognised;
    };
    // One case a line.
    // clang-format off
    const Case cases[] = {
        {"its own refused unit", refused_path, own_text, {refused, EXITED_0, true}, true},
        {"with an empty ExecStart line", refused_path, own_text, {refused + "ExecStart=\n", EXITED_0, true}, true},
        {"a path systemd accepts", std::string(EXECUTABLE), unit_contents(EXECUTABLE, 65534, 65534),
         {refused, EXITED_0, true}, false},
        {"a file with one more line", refused_path, own_text + "ExecStartPre=/bin/true\n", {refused, EXITED_0, true},
         false},
        {"a file for another path", refused_path, unit_contents("/opt/its/helper", 65534, 65534),
         {refused, EXITED_0, true}, false},
        // The unit file is UTF-8, so the unit of a path holding U+FFFD is also what a path with an
        // invalid byte in its place would write: the text cannot tell which of the two wrote it.
        {"a path that is not UTF-8", "/opt/it\"s\xFF/helper", unit_contents("/opt/it\"s\uFFFD/helper", 65534, 65534),
         {refused, EXITED_0, true}, false},
        {"a command in effect", refused_path, own_text, {refused + "ExecStart=" + OWN_EXEC_START + "\n", EXITED_0, true},
         false},
        {"a process running", refused_path, own_text,
         {"MainPID=42\nFragmentPath=" + unit_path + "\nDropInPaths=\n", EXITED_0, true}, false},
        {"a drop-in", refused_path, own_text,
         {"MainPID=0\nFragmentPath=" + unit_path + "\nDropInPaths=/run/x.conf\n", EXITED_0, true}, false},
        {"another unit file", refused_path, own_text,
         {"MainPID=0\nFragmentPath=/lib/systemd/system/vantrel-helper.service\nDropInPaths=\n", EXITED_0, true},
         false},
        {"systemd knows no unit", refused_path, own_text, {UNKNOWN, EXITED_0, true}, false},
        {"systemctl failed", refused_path, own_text, {refused, EXITED_1, true}, false},
        {"MainPID repeated", refused_path, own_text, {refused + "MainPID=0\n", EXITED_0, true}, false},
        {"no MainPID", refused_path, own_text, {"FragmentPath=" + unit_path + "\nDropInPaths=\n", EXITED_0, true},
         false},
    };
    // clang-format on
    for (const auto& c : cases) {
        // EXPECT rather than ASSERT, as nothing later depends on the result and the remaining
        // cases can still run.
        EXPECT_EQ(is_refused_own_unit(c.report, c.executable, c.text), c.recognised) << c.name;
    }
}

// Path of this test program as the kernel reports it, or an empty string if the link cannot be
// read.
std::string own_executable() {
    char buffer[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    // readlink does not end the text with a null byte, so the string has to be built from the
    // returned length.
    return length > 0 ? std::string(buffer, static_cast<std::size_t>(length)) : std::string();
}

TEST(RunningExecutable, ComparesTheProcessExecutableWithThePath) {
    // The test process stands in for the running helper: it is alive, and its executable is known.
    const auto self = static_cast<std::uint32_t>(::getpid());
    EXPECT_TRUE(ensure_process_runs(self, own_executable()));

    // The same live process with a path it does not run. The link can be read, so the error has to
    // be the mismatch and not a failure to resolve it.
    auto other = ensure_process_runs(self, "/opt/vantrel/helper");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().report(), "running helper MainPID belongs to another installation");
}

TEST(RunningExecutable, ReportsAProcessThatCannotBeRead) {
    // A reaped child's process ID is free, so nothing can be read for it.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, so it neither runs the remaining tests nor flushes output
    // buffers copied from the parent.
    if (child == 0) {
        ::_exit(0);
    }
    // Until it is reaped, an ended child keeps its entry in /proc as a zombie. Waiting first makes
    // the lookup fail because the process is gone.
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    auto gone = ensure_process_runs(static_cast<std::uint32_t>(child), "/opt/vantrel/helper");
    ASSERT_FALSE(gone);
    // A process that has ended is reported as an error of its own, not as belonging to another
    // installation.
    EXPECT_EQ(gone.error().report(),
              "resolve running helper executable\n\nCaused by:\n    No such file or directory (os error 2)");
}

} // namespace
} // namespace vantrel
