#pragma once

#include <exception>
#include <string>

namespace vantrel {

// The text of an exception that reached a place where nothing else could handle it: a system
// error in the helper's "{description} (os error {number})" form, otherwise its message.
std::string exception_text(std::exception_ptr exception);

// Runs `body` and logs whatever it throws as "Helper caught an unexpected exception {where}: ...".
// For the tops of threads, where an escaping exception would end the process.
template <class F>
void logging_exceptions(const char* where, F&& body) noexcept;

void log_unexpected_exception(const char* where, std::exception_ptr exception) noexcept;

template <class F>
void logging_exceptions(const char* where, F&& body) noexcept {
    try {
        body();
    } catch (...) {
        log_unexpected_exception(where, std::current_exception());
    }
}

} // namespace vantrel
