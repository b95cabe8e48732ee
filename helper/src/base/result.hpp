#pragma once

#include <tl/expected.hpp>

#include "base/error_chain.hpp"

namespace vantrel {

template <class T>
using Result = tl::expected<T, ErrorChain>;

using Status = Result<void>;

inline tl::unexpected<ErrorChain> fail(ErrorChain error) { return tl::unexpected<ErrorChain>(std::move(error)); }

inline tl::unexpected<ErrorChain> fail(std::string message) {
    return tl::unexpected<ErrorChain>(ErrorChain(std::move(message)));
}

} // namespace vantrel

// Unwraps a Result or returns its error from the enclosing function.
#define TRY(expr)                                                                                                      \
    ({                                                                                                                 \
        auto&& _try_result = (expr);                                                                                   \
        if (!_try_result) {                                                                                            \
            return ::tl::unexpected<::vantrel::ErrorChain>(std::move(_try_result).error());                            \
        }                                                                                                              \
        std::move(_try_result).value();                                                                                \
    })

// Like TRY, but for errors that need a context phrase first.
#define TRY_CONTEXT(expr, ...)                                                                                         \
    ({                                                                                                                 \
        auto&& _try_result = (expr);                                                                                   \
        if (!_try_result) {                                                                                            \
            return ::tl::unexpected<::vantrel::ErrorChain>(std::move(_try_result).error().context(__VA_ARGS__));       \
        }                                                                                                              \
        std::move(_try_result).value();                                                                                \
    })
