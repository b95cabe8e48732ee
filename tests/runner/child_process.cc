/*
 * Starts a program with posix_spawnp, optionally reads lines from a pipe it writes to, and reaps
 * it. The constructor sets pid_ and report_; read_line keeps unread bytes in pending_, and
 * wait_for_exit stores the wait status in status_, which terminate consults before it sends a
 * signal. The destructor ends the child first and closes the pipe afterwards.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

extern char** environ;

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Environment& environment,
                           std::optional<int> report_fd) {
  // These pointers borrow the strings of argv, which outlive the spawn call; the array must end in
  // a null pointer.
  std::vector<char*> arguments;
  for (const auto& argument : argv) {
    arguments.push_back(const_cast<char*>(argument.c_str()));
  }
  arguments.push_back(nullptr);
  std::vector<std::string> entries;
  for (const auto& [name, value] : environment) {
    entries.push_back(name + "=" + value);
  }
  // Taken only once entries is complete: a growing vector moves its strings, which would leave
  // earlier pointers dangling.
  std::vector<char*> envp;
  for (auto& entry : entries) {
    envp.push_back(entry.data());
  }
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int pipe_fds[2] = {-1, -1};
  if (report_fd) {
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe2 failed");
    }
    // dup2 clears close-on-exec on the copy, so only the numbered descriptor reaches the child.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], *report_fd);
  }
  // The error comes back as the return value, not in errno. A name without a slash is looked up in
  // PATH.
  int error = posix_spawnp(&pid_, arguments[0], &actions, nullptr, arguments.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (report_fd) {
    // While the parent held this write end open, read_line could never see end of file after the
    // child exits.
    close(pipe_fds[1]);
    report_ = pipe_fds[0];
  }
  if (error != 0) {
    throw std::runtime_error("cannot start " + argv[0]);
  }
}

ChildProcess::~ChildProcess() {
  terminate();
  if (report_ >= 0) {
    close(report_);
  }
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Buffered text is served first: if one read brings "a\nb\n", this call returns "a" and the
    // next returns "b" without touching the pipe.
    if (auto newline = pending_.find('\n'); newline != std::string::npos) {
      std::string line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (report_ < 0 || left.count() <= 0) {
      return std::nullopt;
    }
    pollfd readable{report_, POLLIN, 0};
    // A time-out and an interrupting signal both go back to the top, where the remaining time is
    // worked out again and ends the loop once used up.
    if (poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
      continue;
    }
    char buffer[256];
    ssize_t got = read(report_, buffer, sizeof buffer);
    // Text after the last newline is not returned at end of file; it stays in pending_.
    if (got <= 0) {
      return std::nullopt;
    }
    pending_.append(buffer, static_cast<size_t>(got));
  }
}

std::optional<int> ChildProcess::wait_for_exit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // A child can be reaped only once, so the stored status answers later calls. Even a zero
  // time-out checks the child once before giving up.
  while (!status_) {
    int status = 0;
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      status_ = status;
    } else if (std::chrono::steady_clock::now() >= deadline) {
      return std::nullopt;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return status_;
}

void ChildProcess::terminate() {
  // Once the child is reaped, the system may give its pid to another process, which a signal would
  // then hit.
  if (pid_ <= 0 || status_) {
    return;
  }
  kill(pid_, SIGTERM);
  if (!wait_for_exit(std::chrono::seconds(3))) {
    kill(pid_, SIGKILL);
    wait_for_exit(std::chrono::seconds(3));
  }
}

ChildProcess::Environment environment_with(const ChildProcess::Environment& changes) {
  ChildProcess::Environment environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    // Splits at the first equals sign, so "A=b=c" becomes the name "A" with the value "b=c".
    auto equals = text.find('=');
    if (equals != std::string::npos) {
      environment[text.substr(0, equals)] = text.substr(equals + 1);
    }
  }
  for (const auto& [name, value] : changes) {
    if (value.empty()) {
      environment.erase(name);
    } else {
      environment[name] = value;
    }
  }
  return environment;
}
