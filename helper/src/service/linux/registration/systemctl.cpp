#include "service/linux/registration/systemctl.hpp"

#include <sys/wait.h>

#include "base/exit_status.hpp"
#include "base/process.hpp"
#include "base/text_lines.hpp"

namespace vantrel {

namespace {

// Used for messages alone; the program receives its arguments as separate strings.
std::string joined(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& arg : args) {
        if (!out.empty()) {
            out += ' ';
        }
        out += arg;
    }
    return out;
}

} // namespace

Status run_systemctl(const std::vector<std::string>& args) {
    const std::string command = joined(args);
    ProgramOutcome outcome =
        TRY_CONTEXT(run_program("systemctl", args, ChildStreams::Inherit), "run systemctl " + command);
    // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED is tested first and a child
    // killed by a signal also fails.
    if (!WIFEXITED(outcome.wait_status) || WEXITSTATUS(outcome.wait_status) != 0) {
        return fail("systemctl " + command + " failed with " + exit_status_text(outcome.wait_status));
    }
    return {};
}

Result<std::optional<std::string_view>> optional_property(std::string_view output, std::string_view name) {
    // The equals sign keeps a name from matching a longer one that starts with it.
    const std::string key = std::string(name) + "=";
    std::optional<std::string_view> value;
    for (std::string_view line : text_lines(output)) {
        if (!line.starts_with(key)) {
            continue;
        }
        if (value) {
            return fail("systemctl reported multiple " + std::string(name) + " values");
        }
        // A line that ends at the equals sign gives an empty value, which still counts as
        // reported.
        value = line.substr(key.size());
    }
    return value;
}

Result<std::string_view> unique_property(std::string_view output, std::string_view name) {
    std::optional<std::string_view> value = TRY(optional_property(output, name));
    if (!value) {
        return fail("systemctl did not report " + std::string(name));
    }
    return *value;
}

} // namespace vantrel
