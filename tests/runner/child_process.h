#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

// A program the test started, ended (SIGTERM, then SIGKILL) when the value goes away unless it
// has already been waited for.
class ChildProcess {
 public:
  using Environment = std::map<std::string, std::string>;

  // When report_fd is set, the child's descriptor of that number is a pipe that read_line reads.
  ChildProcess(const std::vector<std::string>& argv, const Environment& environment,
               std::optional<int> report_fd = std::nullopt);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // One line from the report pipe without its newline; nullopt on end of file or time-out.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);

  // The wait status once the child has ended, or nullopt if it runs on past the time-out.
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);

  void terminate();

 private:
  pid_t pid_ = -1;
  int report_ = -1;
  std::string pending_;
  std::optional<int> status_;
};

// The test's own environment with the given variables set; an empty value removes a variable.
ChildProcess::Environment environment_with(const ChildProcess::Environment& changes);
