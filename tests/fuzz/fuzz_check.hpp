/*
 * Gives the fuzz targets a check that stays active in builds with NDEBUG, unlike assert, and a way
 * to read the raw input as text.
 */
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

// A failed invariant: report it and abort, so libFuzzer keeps the input as a crash.
#define FUZZ_CHECK(condition)                                                                                          \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            std::fprintf(stderr, "%s:%d: invariant failed: %s\n", __FILE__, __LINE__, #condition);                     \
            std::abort();                                                                                              \
        }                                                                                                              \
    } while (false)

namespace vantrel::fuzz {

// Nothing is copied, so the view is valid only as long as `data` is. The length comes from `size`:
// zero bytes are kept and no terminator is needed.
inline std::string_view as_text(const unsigned char* data, std::size_t size) {
    return std::string_view(reinterpret_cast<const char*>(data), size);
}

} // namespace vantrel::fuzz
