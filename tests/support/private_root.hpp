#pragma once

#include <string>

namespace vantrel::testing {

// Moves the calling process into a mount namespace of its own and lays an empty tmpfs over
// each of `paths` (e.g. "/run"), so the real helper can use its fixed root paths without
// touching the machine's. Must run before any thread starts. Aborts the test run on failure.
void enter_private_mounts(std::initializer_list<const char*> paths);

// Creates a directory (and its parents) with `mode`.
void make_directory(const std::string& path, unsigned mode = 0755);

} // namespace vantrel::testing
