#pragma once

#include <string>

#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "service/hub/sha256.hpp"

namespace vantrel {

inline constexpr std::string_view CORE_EXECUTABLE_NAME = "VantrelCore";

// A Core executable whose content matched the compiled-in digest. The hashed file stays open
// for as long as the record lives, which is until the start that asked for it has its reply.
struct VerifiedCore {
    // The path that is executed, as core_path() gave it.
    std::string path;
    // Its parent: the Core's working directory.
    std::string directory;
    UniqueFd file;
};

// The helper's own executable, as the kernel reports it (absolute, links resolved).
Result<std::string> running_executable_path();

// The helper's directory joined with "VantrelCore". Whether the file exists is not checked.
Result<std::string> core_path();

// Hashes the Core executable and accepts it only when the digest is the compiled-in one.
Result<VerifiedCore> verify_core();

} // namespace vantrel
