#pragma once

#include <cstdint>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace vantrel::testing {

struct HelperRun {
    int exit_code = -1;
    std::string standard_output;
    std::string standard_error;
};

// Each test runs the real helper as root in a private mount namespace with fresh tmpfs over /run,
// /etc/systemd/system and /srv, so neither the machine's systemd nor its /run is ever touched.
// The scratch area lies on the tmpfs over /srv, where only root can change anything on the way
// to the helper. A fake systemctl first on PATH records its arguments and prints the "show"
// output a test chooses.
class RegistrationSandbox : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Copies the helper into a root-owned directory of the scratch area and returns its path.
    std::filesystem::path place_helper(const std::string& directory_name);

    // Runs the placed helper with a clean environment (PATH with the fakes first, plus `env`),
    // under umask 077, as root unless `as_uid` is given.
    HelperRun run(const std::string& command, const std::vector<std::string>& env = {},
                  std::optional<std::uint32_t> as_uid = std::nullopt);
    HelperRun run_at(const std::filesystem::path& helper, const std::string& command,
                     const std::vector<std::string>& env = {}, std::optional<std::uint32_t> as_uid = std::nullopt);
    // The same for any command line, such as the helper's run through another program.
    HelperRun run_command(const std::vector<std::string>& command, const std::vector<std::string>& env = {},
                          std::optional<std::uint32_t> as_uid = std::nullopt);

    // What the fake systemctl prints for "show" and the status it exits with then.
    void set_show(const std::string& output, int status = 0);
    // "show" output of the helper's own unit loaded by systemd for `executable`.
    static std::string loaded_show(const std::filesystem::path& executable, std::uint32_t main_pid = 0);
    // `show` output with a drop-in overriding the unit.
    static std::string with_drop_in(std::string show);
    // The exact output systemd 252 gives for a unit it does not know.
    static std::string unknown_show();
    // Makes the fake systemctl fail when called with this first argument.
    void fail_systemctl(const std::string& verb);
    // The argument lists systemctl was called with, one string per call.
    std::vector<std::string> systemctl_calls() const;
    // The systemctl calls that had a descriptor of the registration lock open, one per line.
    std::string systemctl_lock_descriptors() const;
    // Installs a fake `id` that prints `output`.
    void fake_id(const std::string& output);

    static std::string read_file(const std::filesystem::path& path);
    static void write_file(const std::filesystem::path& path, const std::string& text, unsigned mode = 0644);

    std::filesystem::path scratch_;
    std::filesystem::path fakes_;
    std::filesystem::path helper_;
    bool mounted_ = false;
    bool scratch_mounted_ = false;
};

inline constexpr const char* SCRATCH_MOUNT = "/srv";
inline const std::string UNIT_PATH = "/etc/systemd/system/vantrel-helper.service";
inline const std::string SHOW_CALL = "show vantrel-helper --all --full --no-pager --property=FragmentPath "
                                     "--property=DropInPaths --property=ExecStart --property=MainPID";

} // namespace vantrel::testing
