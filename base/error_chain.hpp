#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vantrel {

// The helper's one error value: an outermost message and its causes, innermost last.
// A system error also keeps its errno, through every context added on the way up, so that the
// API can report it for whatever system call failed.
class ErrorChain {
public:
    explicit ErrorChain(std::string message, std::vector<std::string> causes = {},
                        std::optional<int> os_error = std::nullopt);

    // Wraps this error under a new outermost message; the old message becomes the first cause,
    // and the errno stays.
    [[nodiscard]] ErrorChain context(std::string message) &&;
    [[nodiscard]] ErrorChain context(std::string message) const&;

    const std::string& message() const { return message_; }
    const std::vector<std::string>& causes() const { return causes_; }
    // The errno of the system call this error describes, when it is one.
    std::optional<int> os_error() const { return os_error_; }

    // The report body printed after "Error: ".
    std::string report() const;
    // The message and its causes on one line, outermost first: "hold the Core by a pidfd: Too
    // many open files (os error 24)".
    std::string summary() const;

private:
    std::string message_;
    std::vector<std::string> causes_;
    std::optional<int> os_error_;
};

} // namespace vantrel
