/*
 * Turns a program name into paths to try, then settles on one by looking at the files.
 * program_candidates works from the text of the name and PATH alone; find_program walks its list
 * in order and stops at the first match.
 */
#include "base/program_path.hpp"

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "base/system.hpp"

namespace vantrel {

namespace {

constexpr std::string_view DEFAULT_PATH = "/usr/local/bin:/usr/bin:/bin";

} // namespace

std::vector<std::string> program_candidates(std::string_view program) {
    if (program.find('/') != std::string_view::npos) {
        return {std::string(program)};
    }
    // Without this, an empty name would yield the directories themselves, such as "/usr/bin/".
    if (program.empty()) {
        return {};
    }
    const char* path = std::getenv("PATH");
    std::string_view rest = path != nullptr ? std::string_view(path) : DEFAULT_PATH;
    std::vector<std::string> candidates;
    while (true) {
        const std::size_t colon = rest.find(':');
        const std::string_view directory = rest.substr(0, colon);
        if (directory.starts_with('/')) {
            std::string candidate(directory);
            if (!candidate.ends_with('/')) {
                candidate += '/';
            }
            candidate += program;
            candidates.push_back(std::move(candidate));
        }
        if (colon == std::string_view::npos) {
            return candidates;
        }
        rest.remove_prefix(colon + 1);
    }
}

std::optional<std::string> find_program(std::string_view program) {
    for (std::string& candidate : program_candidates(program)) {
        const Result<struct stat> status = sys::stat(candidate);
        // X_OK on a directory means search permission, so the file type is tested too; sys::stat
        // follows links, so a link to a regular file passes.
        if (status && S_ISREG(status->st_mode) && sys::access(candidate, X_OK)) {
            return std::move(candidate);
        }
    }
    return std::nullopt;
}

} // namespace vantrel
