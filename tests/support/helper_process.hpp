#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "base/unique_fd.hpp"

namespace vantrel::testing {

// The built helper executable, from the HELPER_BINARY compile definition or the environment.
std::string helper_binary();

struct HelperLaunch {
    // The executable to run; empty means helper_binary().
    std::string binary;
    std::vector<std::string> args;
    // Added to (or, with an empty optional, removed from) the test's own environment.
    std::map<std::string, std::optional<std::string>> env;
    // The service's group, as systemd's Group= would set it; the socket file gets it.
    std::optional<std::uint32_t> gid;
    std::optional<unsigned long> max_open_files;
};

// One run of the real helper executable with its standard output and error captured.
class HelperProcess {
public:
    explicit HelperProcess(const HelperLaunch& launch);
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;
    ~HelperProcess();

    pid_t pid() const { return pid_; }
    void signal(int number) const;

    // Waits until `path` accepts connections (or the process ended); false on time-out.
    bool wait_for_socket(const std::string& path, std::chrono::milliseconds limit = std::chrono::seconds(10));

    // Waits for the process to end and returns its wait status; nothing on time-out.
    std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(20));

    // Everything written so far to standard output and standard error (after wait()).
    const std::string& standard_output() const { return out_; }
    const std::string& standard_error() const { return err_; }

private:
    void drain_output();

    pid_t pid_ = -1;
    bool reaped_ = false;
    std::optional<int> status_;
    UniqueFd out_pipe_;
    UniqueFd err_pipe_;
    std::string out_;
    std::string err_;
};

// The descriptors process `pid` has open, lowest first, from /proc; empty when it is gone.
std::vector<int> descriptors_of(pid_t pid);

// Runs the helper to completion: {wait status, stdout, stderr}.
struct HelperRun {
    int status = -1;
    std::string out;
    std::string err;
};
HelperRun run_helper(const HelperLaunch& launch);

} // namespace vantrel::testing
