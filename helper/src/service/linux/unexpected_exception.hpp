#pragma once

#include <exception>
#include <string>

namespace vantrel {

// The text of an exception that reached a place where nothing else could handle it: a system
// error in the helper's "{description} (os error {number})" form, otherwise its message.
std::string exception_text(std::exception_ptr exception);

// Logs "Helper caught an unexpected exception {where}: {text}"; never fails.
void log_unexpected_exception(const char* where, std::exception_ptr exception) noexcept;

// Runs `body` and logs whatever it throws. For the tops of threads and loops, where an
// escaping exception would otherwise end the process.
template <class F>
void logging_exceptions(const char* where, F&& body) noexcept {
    try {
        body();
    } catch (...) {
        log_unexpected_exception(where, std::current_exception());
    }
}

} // namespace vantrel
