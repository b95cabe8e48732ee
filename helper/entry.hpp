#pragma once

#include <string>
#include <vector>

#include "base/result.hpp"

namespace vantrel {

// The helper's main function: dispatches the command line (arguments after the program
// name, as raw bytes) to the service or to a registration command.
Status helper_main(const std::vector<std::string>& args);

// Makes sure descriptors 0 to 2 are open and SIGPIPE is ignored; aborts when /dev/null
// cannot be opened.
void prepare_process();

// Readies the process to supervise Cores, before any thread exists: SIGCHLD, SIGTERM and SIGINT
// back at their default actions (an inherited ignored SIGCHLD would have the kernel reap the
// Core behind the helper's back), no signal blocked but SIGCHLD, the helper a child subreaper,
// so that whatever a Core leaves running is re-parented to it and can be ended, and the keeper
// of leftovers started, which reaps each such process as it ends.
Status prepare_supervision();

// The start-up warnings for a host whose kernel lets a user swap a link under a path the
// service has checked: one line for each of protected_symlinks and protected_hardlinks that
// reads 0 in `sysctl_directory`; the service sends them to the journal at priority warning. A
// setting that cannot be read says nothing.
std::vector<std::string> link_protection_warnings(const std::string& sysctl_directory = "/proc/sys/fs");

// Writes "Error: {report}\n" to standard error; a failed write is ignored.
void report_error(const ErrorChain& error);

} // namespace vantrel
