#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantrel {

// The conventional name of a Linux signal ("SIGKILL"), when it has one.
std::optional<std::string_view> signal_name(int signal);

// "exit status: 1", "signal: 9 (SIGKILL)" or "signal: 11 (SIGSEGV) (core dumped)" for a wait status.
std::string exit_status_text(int wait_status);

} // namespace vantrel
