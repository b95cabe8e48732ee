#pragma once

#include <tl/expected.hpp>

#include "base/error_chain.hpp"

namespace vantrel {

// A value or the error that stands in for it. Dropping one unread is almost always a lost
// error, so the compiler says so; a caller that means it writes (void) and why.
template <class T>
class [[nodiscard]] Result : public tl::expected<T, ErrorChain> {
public:
    using tl::expected<T, ErrorChain>::expected;
    Result() = default;
    // What map, and_then and their kin return.
    Result(tl::expected<T, ErrorChain> base) : tl::expected<T, ErrorChain>(std::move(base)) {}
};

using Status = Result<void>;

inline tl::unexpected<ErrorChain> fail(ErrorChain error) { return tl::unexpected<ErrorChain>(std::move(error)); }

inline tl::unexpected<ErrorChain> fail(std::string message) {
    return tl::unexpected<ErrorChain>(ErrorChain(std::move(message)));
}

namespace detail {

template <class T>
T take_value(tl::expected<T, ErrorChain>&& result) {
    return std::move(result).value();
}

inline void take_value(tl::expected<void, ErrorChain>&&) {}

} // namespace detail

} // namespace vantrel

// Unwraps a Result or returns its error from the enclosing function.
#define TRY(expr)                                                                                                      \
    ({                                                                                                                 \
        auto&& _try_result = (expr);                                                                                   \
        if (!_try_result) {                                                                                            \
            return ::tl::unexpected<::vantrel::ErrorChain>(std::move(_try_result).error());                            \
        }                                                                                                              \
        ::vantrel::detail::take_value(std::move(_try_result));                                                         \
    })

// Like TRY, but for errors that need a context phrase first.
#define TRY_CONTEXT(expr, ...)                                                                                         \
    ({                                                                                                                 \
        auto&& _try_result = (expr);                                                                                   \
        if (!_try_result) {                                                                                            \
            return ::tl::unexpected<::vantrel::ErrorChain>(std::move(_try_result).error().context(__VA_ARGS__));       \
        }                                                                                                              \
        ::vantrel::detail::take_value(std::move(_try_result));                                                         \
    })

// TRY for coroutines: unwraps a Result or co_returns its error from the enclosing coroutine,
// whose value must be a Result.
#define CO_TRY(expr)                                                                                                   \
    ({                                                                                                                 \
        auto&& _try_result = (expr);                                                                                   \
        if (!_try_result) {                                                                                            \
            co_return ::tl::unexpected<::vantrel::ErrorChain>(std::move(_try_result).error());                         \
        }                                                                                                              \
        ::vantrel::detail::take_value(std::move(_try_result));                                                         \
    })
