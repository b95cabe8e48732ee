#include "client/program.hpp"

#include <cerrno>

#include "base/program_path.hpp"
#include "base/translation.hpp"
#include "base/system_error.hpp"

namespace vantrel::client {

Result<ProgramOutcome> run_program_within(std::string_view program, const std::vector<std::string>& args,
                                          std::chrono::milliseconds limit) {
    const std::optional<std::string> found = find_program(program);
    if (!found) {
        return fail(os_error(ENOENT));
    }
    Result<ProgramOutcome> outcome =
        run_program(*found, args, ChildStreams::Capture, std::chrono::steady_clock::now() + limit);
    if (!outcome && outcome.error().os_error() == ETIMEDOUT) {
        return fail(
            trf("{program} did not finish within {limit}", {{"program", program}, {"limit", describe_limit(limit)}}));
    }
    return outcome;
}

std::string describe_limit(std::chrono::milliseconds limit) {
    const auto ms = limit.count();
    if (ms % 1000 != 0) {
        return trf("{count} ms", {{"count", std::to_string(ms)}});
    }
    const auto seconds = static_cast<unsigned long>(ms / 1000);
    return fill(trn("{count} second", "{count} seconds", seconds), {{"count", std::to_string(seconds)}});
}

} // namespace vantrel::client
